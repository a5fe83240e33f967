/*
 * Checks the files that knotFiles and coverageText produce for one fixed set of settings and
 * networks. A Fixture holds the settings, four lines of networks and the database facts. Its
 * files() runs knotFiles on them together with coverageOf's counts. fileText picks one file by its
 * name, and body strips the comment lines, so the tests compare the records exactly while the
 * headers stay free to change. Each test builds its own Fixture and may change the settings before
 * it calls files().
 */
#include "probe-dns/knot_files.h"

#include <gtest/gtest.h>

namespace netcheck::probedns {
namespace {

// The fixture's prefixes are written by hand, so this unwraps parsePrefix's result with value()
// and makes no check of its own.
Prefix must(std::string_view text) { return parsePrefix(text).value(); }

struct Fixture {
  probedns::Settings Settings;
  NetworksByLine Networks;
  // CreatedAt becomes the SOA serial of both zones after a cast to uint32_t, which is why
  // 1667023194 appears in the expected SOA lines.
  DatabaseFacts Database{"2022-10-29", 1667023194};
  Fixture() {
    Settings.Domain = "probe.example.edu.cn";
    Settings.NameServers = {"ns1.example.edu.cn", "ns2.example.net"};
    Settings.Ttl = 60;
    // The mobile line mixes an IPv4 /10 with an IPv6 /20, so one answer covers both families. The
    // empty Unicom list still gives a coverage line of zeros, but in geoip.conf it adds only a
    // label comment, which body removes.
    Networks.Lines = {
        {Line::kMobile, {must("112.0.0.0/10"), must("2409:8000::/20")}},
        {Line::kTelecom, {must("218.0.0.0/16")}},
        {Line::kUnicom, {}},
        {Line::kEducation, {must("166.111.0.0/16")}},
    };
    // 8 << 20 is 8388608 and 1 << 20 is 1048576, so the share on no line comes out as 12.5%.
    Networks.MainlandV4Addresses = 8u << 20;
    Networks.NoLineV4Addresses = 1u << 20;
  }
  // Coverage is computed afresh on each call, so changes made to Settings or Networks after
  // construction reach the files.
  std::vector<KnotFile> files() const {
    return knotFiles(Settings, "/var/lib/netcheck-probe-dns", Networks.Lines, coverageOf(Networks),
                     Database);
  }
};

std::string fileText(const std::vector<KnotFile>& files, std::string_view name) {
  // Returns the named file's text. A missing name records a non-fatal failure and gives an empty
  // text, so the caller's comparison fails as well.
  for (const KnotFile& file : files) {
    if (file.Name == name) return file.Text;
  }
  ADD_FAILURE() << "no " << name;
  return "";
}

// The text without its comments.
std::string body(const std::string& text, char mark) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    size_t first = line.find_first_not_of(' ');
    // Keeps only a line whose first non-space character is not the mark. Blank and all-space lines
    // are dropped too, since find_first_not_of gives npos for them. Indented comments, such as
    // geoip.conf's "  # label" lines, go as well.
    if (first != std::string::npos && line[first] != mark) out += line + "\n";
    at = end + 1;
  }
  return out;
}

// The mobile /10 holds 2^22 = 4194304 addresses, and its /20 is 2^(32-20) = 4096 /32s. Each /16
// holds 65536 addresses.
TEST(KnotFiles, Coverage) {
  Fixture f;
  EXPECT_EQ(coverageText(coverageOf(f.Networks), f.Database.Date),
            "IP location database of 2022-10-29\n"
            "移动: IPv4 1 prefixes, 4194304 addresses; IPv6 1 prefixes, 4096.0 /32s\n"
            "电信: IPv4 1 prefixes, 65536 addresses; IPv6 0 prefixes, 0.0 /32s\n"
            "联通: IPv4 0 prefixes, 0 addresses; IPv6 0 prefixes, 0.0 /32s\n"
            "教育网: IPv4 1 prefixes, 65536 addresses; IPv6 0 prefixes, 0.0 /32s\n"
            "mainland IPv4 space on no line: 12.5% (1048576 of 8388608 addresses)\n");
}

TEST(KnotFiles, ZonesAndList) {
  Fixture f;
  auto files = f.files();
  ASSERT_EQ(files.size(), 4u);
  // DefaultAnswer keeps its default here, so the zone answers 192.0.2.1. Ttl 60 shows both in $TTL
  // and as the SOA minimum.
  EXPECT_EQ(body(fileText(files, "probe.zone"), ';'),
            "$ORIGIN probe.example.edu.cn.\n"
            "$TTL 60\n"
            "@ SOA ns1.example.edu.cn. hostmaster.probe.example.edu.cn. 1667023194 3600 600 "
            "1209600 60\n"
            "@ NS ns1.example.edu.cn.\n"
            "@ NS ns2.example.net.\n"
            "@ A 192.0.2.1\n"
            "whoami NS ns1.example.edu.cn.\n"
            "whoami NS ns2.example.net.\n");
  // The whoami zone's $TTL and SOA minimum are fixed at 1, whatever Settings.Ttl is.
  EXPECT_EQ(body(fileText(files, "whoami.zone"), ';'),
            "$ORIGIN whoami.probe.example.edu.cn.\n"
            "$TTL 1\n"
            "@ SOA ns1.example.edu.cn. hostmaster.probe.example.edu.cn. 1667023194 3600 600 "
            "1209600 1\n"
            "@ NS ns1.example.edu.cn.\n"
            "@ NS ns2.example.net.\n");
  // Each prefix gets its own entry with its line's answer, IPv6 networks included. body strips the
  // header and the per-line label comments.
  EXPECT_EQ(body(fileText(files, "geoip.conf"), '#'),
            "probe.example.edu.cn:\n"
            "  - net: 112.0.0.0/10\n"
            "    A: 112.0.0.139\n"
            "  - net: 2409:8000::/20\n"
            "    A: 112.0.0.139\n"
            "  - net: 218.0.0.0/16\n"
            "    A: 218.0.0.189\n"
            "  - net: 166.111.0.0/16\n"
            "    A: 166.111.0.61\n");
}

TEST(KnotFiles, ConfigurationNamesTheFilesAndKeepsEcsOff) {
  Fixture f;
  // Both values are changed from their defaults so that they can be seen to reach knot.conf and
  // probe.zone.
  f.Settings.Ttl = 30;
  f.Settings.DefaultAnswer = "192.0.2.53";
  auto files = f.files();
  std::string conf = fileText(files, "knot.conf");
  EXPECT_EQ(body(conf, '#'),
            "mod-geoip:\n"
            "  - id: netcheck-probe\n"
            "    config-file: /var/lib/netcheck-probe-dns/geoip.conf\n"
            "    ttl: 30\n"
            "    mode: subnet\n"
            "zone:\n"
            "  - domain: probe.example.edu.cn.\n"
            "    file: /var/lib/netcheck-probe-dns/probe.zone\n"
            "    module: mod-geoip/netcheck-probe\n"
            "    zonefile-sync: -1\n"
            "    zonefile-load: whole\n"
            "    journal-content: none\n"
            "  - domain: whoami.probe.example.edu.cn.\n"
            "    file: /var/lib/netcheck-probe-dns/whoami.zone\n"
            "    module: mod-whoami\n"
            "    zonefile-sync: -1\n"
            "    zonefile-load: whole\n"
            "    journal-content: none\n");
  // The include line exists only in the header comment, after the '#' mark and a space, and it
  // uses the outDir the fixture passes.
  EXPECT_NE(conf.find("#   include: /var/lib/netcheck-probe-dns/knot.conf\n"), std::string::npos);
  EXPECT_NE(fileText(files, "probe.zone").find("@ A 192.0.2.53\n"), std::string::npos);
  // Every file says where its data comes from and why ECS stays off.
  for (const KnotFile& file : files) {
    // All four files share one header, so the date and the ECS note appear in each of them,
    // whatever comment mark the file uses.
    EXPECT_NE(file.Text.find("IP location database of 2022-10-29"), std::string::npos) << file.Name;
    EXPECT_NE(file.Text.find("EDNS Client Subnet off"), std::string::npos) << file.Name;
  }
}

}  // namespace
}  // namespace netcheck::probedns
