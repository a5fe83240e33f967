/*
 * Table tests of the findings. Probe texts run through dnsLineOf and findingOf, and again through
 * findingsOf on a CarrierPlace with only its line set. Configured-resolver lists are matched
 * against the public set. Real egress addresses are labelled with the packaged location database,
 * and override files are checked, including a bad one and one that is gone. The database tests
 * rely on kDefaultLocationDatabase being readable and on where it places the listed addresses.
 */
#include "collector/store/findings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "collector/store/labelling.h"

namespace netcheck::collector {
namespace {

TEST(FindingsTest, FindingFromEgressLineAndProbeResult) {
  struct Case {
    std::string_view Egress;
    std::string_view C4;
    std::string_view DNSLine;
    std::string_view Want;
  };
  // For example, egress 联通 with answers 未知, 联通, 电信 gives DNS line 联通 and so kSameLine, since the
  // first answer whose label names a line wins.
  const Case cases[] = {
      {"电信", "218.0.0.189 (电信)", "电信", kSameLine},
      {"电信", "221.0.0.130 (联通)", "联通", kCrossLine},
      {"教育网", "166.111.0.61 (教育网), 218.0.0.189 (电信)", "教育网", kSameLine},
      // The first answer that names a line speaks for the resolver.
      {"联通", "1.2.3.4 (未知), 221.0.0.130 (联通), 218.0.0.189 (电信)", "联通", kSameLine},
      {"移动", "1.2.3.4 (未知)", "", kLineUnknown},
      {"", "218.0.0.189 (电信)", "电信", kLineUnknown},  // the egress is on no line
      {"移动", "218.0.0.189 (電信)", "", kLineUnknown},  // not a label of ours
      {"移动", "218.0.0.189", "", kLineUnknown},
      {"电信", "解析失败: lookup probe on 10.0.0.1:53: no such host (电信)", "", kProbeFailed},
      {"电信", "", "", kProbeFailed},
      {"", "  ", "", kProbeFailed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dnsLineOf(c.C4), c.DNSLine) << c.C4;
    EXPECT_EQ(findingOf(c.Egress, c.C4), c.Want) << c.Egress << " | " << c.C4;
    // A record's findings say the same.
    ClientData data;
    data.C4Result = std::string(c.C4);
    CarrierPlace egress;
    // An empty or unknown label maps to Line::kNone, so findingsOf leaves EgressLine empty and the
    // same c.Egress expectation holds.
    egress.CarrierLine = lineFromLabel(c.Egress).value_or(Line::kNone);
    // The date is passed through only; these cases do not check it.
    const Findings f = findingsOf(data, egress, "2022-10-29");
    EXPECT_EQ(f.EgressLine, c.Egress) << c.C4;
    EXPECT_EQ(f.DNSLine, c.DNSLine) << c.C4;
    EXPECT_EQ(f.Finding, c.Want) << c.Egress << " | " << c.C4;
  }
}

TEST(FindingsTest, PublicResolversInTheConfiguredList) {
  struct Case {
    std::string_view Configured;
    bool Want;
  };
  // The cases cover both separators, a zone suffix on either address family and a non-canonical
  // IPv6 spelling. They also include near misses: "114.114.114.1145" and "8.8.8.8.in-addr" do not
  // parse as addresses, so they match nothing.
  const Case cases[] = {
      {"10.0.0.1, 114.114.114.114", true}, {"223.5.5.5", true},
      {"10.0.0.1,8.8.8.8", true},          {"2400:3200:0::1", true},  // compared as addresses
      {"fe80::1%eth0, 2620:fe::fe", true}, {"2001:4860:4860::8888%eth0", true},
      {"10.0.0.1, 192.0.2.53", false},     {"114.114.114.1145", false},
      {"8.8.8.8.in-addr", false},          {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(listsPublicResolver(c.Configured), c.Want) << c.Configured;
}

// The packaged location database places real egress addresses.
TEST(FindingsTest, LabelsRealEgressAddressesWithThePackagedDatabase) {
  // An empty override path means no override file is read.
  LabellerResult opened = openLabeller(std::string(kDefaultLocationDatabase), "");
  ASSERT_EQ(opened.Error, "");
  // Ten characters fit the "YYYY-MM-DD" form.
  EXPECT_EQ(opened.Labels.Date.size(), 10u);
  struct Case {
    std::string_view ClientIP;
    std::string_view EgressLine;
    std::string_view Finding;  // with a probe that answered on 电信
  };
  // Every case's probe answers on 电信, so only the telecom egress is kSameLine. An address placed
  // on no line, or text that is not an address, gives kLineUnknown.
  const Case cases[] = {
      {"202.96.128.86", "电信", kSameLine},  {"202.106.0.20", "联通", kCrossLine},
      {"211.136.192.6", "移动", kCrossLine}, {"202.112.0.36", "教育网", kCrossLine},
      {"114.114.114.114", "", kLineUnknown}, {"not an address", "", kLineUnknown},
  };
  for (const Case& c : cases) {
    StoredRecord record;
    record.ClientIP = std::string(c.ClientIP);
    record.Data.C4Result = "218.0.0.189 (电信)";
    record.Data.ConfiguredDNS = "223.5.5.5";
    const Findings got = labelRecord(opened.Labels, record);
    EXPECT_EQ(got.EgressLine, c.EgressLine) << c.ClientIP;
    EXPECT_EQ(got.Finding, c.Finding) << c.ClientIP;
    EXPECT_EQ(got.DNSLine, "电信");
    EXPECT_TRUE(got.PublicDNS);
    EXPECT_EQ(got.LocationDate, opened.Labels.Date);
  }
  // A record with no probe text still gets its AS number and name from the egress placement.
  StoredRecord telecom;
  telecom.ClientIP = "202.96.128.86";
  const Findings got = labelRecord(opened.Labels, telecom);
  EXPECT_EQ(got.EgressAS, 4134);
  EXPECT_EQ(got.EgressASName, "Chinanet Backbone");
}

TEST(FindingsTest, OverridesAndTheirErrors) {
  // mkstemp replaces the XXXXXX and creates the file, returning its descriptor.
  char path[] = "/tmp/collector-overrides-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // A comment line and one prefix line that moves the telecom address onto the education line.
  const std::string text = "# a school's own line\n202.96.128.0/24 教育网\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  LabellerResult opened = openLabeller(std::string(kDefaultLocationDatabase), path);
  ASSERT_EQ(opened.Error, "");
  StoredRecord record;
  record.ClientIP = "202.96.128.86";
  EXPECT_EQ(labelRecord(opened.Labels, record).EgressLine, "教育网");

  const std::string bad = "202.96.128.0/24 somewhere\n";
  std::FILE* file = std::fopen(path, "w");
  std::fputs(bad.c_str(), file);
  std::fclose(file);
  // The error for an unparseable override names its line.
  EXPECT_NE(openLabeller(std::string(kDefaultLocationDatabase), path).Error.find("line 1"),
            std::string::npos);
  unlink(path);
  // Once the file is unlinked, the override path cannot be read and opening fails. A missing
  // database fails too.
  EXPECT_NE(openLabeller(std::string(kDefaultLocationDatabase), path).Error, "");
  EXPECT_NE(openLabeller("/nonexistent/location.db", "").Error, "");
}

}  // namespace
}  // namespace netcheck::collector
