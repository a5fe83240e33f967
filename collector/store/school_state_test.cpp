/*
 * Checks the school-state functions against tables of cases, each walked with EXPECT_EQ that
 * streams the case's input so that a failure shows which case broke. The tables cover which
 * finding a record counts as, and how a school takes the most serious of its machines' latest
 * findings. They also cover how records split into machines and which record is each machine's
 * latest, and which cause a probe's result text yields.
 */
#include "collector/store/school_state.h"

#include <gtest/gtest.h>

namespace netcheck::collector {
namespace {

TEST(SchoolStateTest, WhatARecordCountsAs) {
  struct Case {
    std::string_view Finding;
    bool PublicDNS;
    std::string_view Want;
  };
  // Each finding is tried with and without a public resolver; only 跨网 keeps its own finding when
  // the flag is set.
  const Case cases[] = {
      {kCrossLine, false, kCrossLine},
      {kCrossLine, true, kCrossLine},
      {kSameLine, true, kPublicDNS},
      {kLineUnknown, true, kPublicDNS},
      {kProbeFailed, true, kPublicDNS},
      {kProbeFailed, false, kProbeFailed},
      {kLineUnknown, false, kLineUnknown},
      {kSameLine, false, kSameLine},
      {"", false, ""},  // not labelled yet
  };
  for (const Case& c : cases) {
    Findings findings;
    findings.Finding = std::string(c.Finding);
    findings.PublicDNS = c.PublicDNS;
    EXPECT_EQ(machineFinding(findings), c.Want) << c.Finding << " " << c.PublicDNS;
  }
}

// Only Latest.Finding is set, since it is the one field schoolFinding reads; the rest stay
// default.
std::vector<Machine> machinesWithLatest(const std::vector<std::string_view>& findings) {
  std::vector<Machine> machines;
  for (std::string_view finding : findings) {
    Machine machine;
    machine.Latest.Finding = std::string(finding);
    machines.push_back(machine);
  }
  return machines;
}

TEST(SchoolStateTest, TheSchoolHasTheMostSeriousOfItsMachinesLatestFindings) {
  struct Case {
    std::vector<std::string_view> Input;
    std::string_view Want;
  };
  // Pairs are tried in both orders, to show that the machines' order does not change the result.
  const Case cases[] = {
      {{}, kNotReported},
      {{kSameLine}, kSameLine},
      {{kSameLine, kCrossLine}, kCrossLine},  // the office right, the lab wrong
      {{kCrossLine, kSameLine}, kCrossLine},
      {{kProbeFailed, kPublicDNS}, kPublicDNS},
      {{kLineUnknown, kProbeFailed}, kProbeFailed},
      {{kSameLine, kLineUnknown}, kLineUnknown},
      {{kSameLine, kLineUnknown, kProbeFailed, kPublicDNS, kCrossLine}, kCrossLine},
      {{"", kSameLine}, kSameLine},  // a record not labelled yet ranks below all
      {{""}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(schoolFinding(machinesWithLatest(c.Input)), c.Want) << c.Input.size();
  }
  // 跨网 heads the list and 同网 is its last of five, so 未上报, which is not in the list, gets 5.
  EXPECT_EQ(severityOf(kCrossLine), 0u);
  EXPECT_EQ(severityOf(kSameLine), 4u);
  EXPECT_EQ(severityOf(kNotReported), 5u);
}

TEST(SchoolStateTest, RecordsToldApartIntoMachines) {
  const MachineRecord office1{1, "2026-12-01T08:00:00.000Z", "10.0.0.5", "eth0 (10.0.0.5)",
                              std::string(kSameLine)};
  const MachineRecord lab{2, "2026-12-01T09:00:00.000Z", "10.0.1.7", "eth0 (10.0.1.7)",
                          std::string(kCrossLine)};
  // The leading space and trailing tab are trimmed, so this record joins office1's machine; being
  // later, it becomes that machine's latest, and the machine counts 2 records.
  const MachineRecord office2{3, "2026-12-02T08:00:00.000Z", " 10.0.0.5", "eth0 (10.0.0.5)\t",
                              std::string(kSameLine)};
  // The same address on another interface is another machine.
  const MachineRecord wireless{4, "2026-12-01T10:00:00.000Z", "10.0.0.5", "wlan0 (10.0.0.5)",
                               std::string(kPublicDNS)};
  // The input order is shuffled; the result must still come out newest first by each machine's
  // latest: office2 on 12-02, then wireless at 10:00, then lab at 09:00.
  const std::vector<Machine> got = machinesOf({lab, office2, wireless, office1});
  const std::vector<Machine> want = {
      {"10.0.0.5", "eth0 (10.0.0.5)", office2, 2},
      {"10.0.0.5", "wlan0 (10.0.0.5)", wireless, 1},
      {"10.0.1.7", "eth0 (10.0.1.7)", lab, 1},
  };
  EXPECT_EQ(got, want);
  // The latest record is the office's, but the lab's 跨网 counts.
  EXPECT_EQ(schoolFinding(got), kCrossLine);

  // Once the lab is fixed, the school is counted by its next most serious.
  MachineRecord labFixed = lab;
  labFixed.Id = 5;
  labFixed.ReceivedAt = "2026-12-03T08:00:00.000Z";
  labFixed.Finding = std::string(kSameLine);
  // labFixed is newer than lab, so the lab's latest is 同网; wireless still counts as 公共DNS, and
  // without it every machine is 同网.
  EXPECT_EQ(schoolFinding(machinesOf({lab, office1, labFixed, wireless})), kPublicDNS);
  EXPECT_EQ(schoolFinding(machinesOf({lab, office1, labFixed})), kSameLine);
}

TEST(SchoolStateTest, TheLatestRecordOfAMachineByTimeThenId) {
  // All three records share an empty interface text, so they form one machine.
  const MachineRecord first{7, "2026-12-01T08:00:00.000Z", "10.0.0.5", "", std::string(kCrossLine)};
  const MachineRecord sameTime{8, first.ReceivedAt, "10.0.0.5", "", std::string(kSameLine)};
  const MachineRecord earlier{9, "2026-11-30T08:00:00.000Z", "10.0.0.5", "",
                              std::string(kLineUnknown)};
  // Both orders give sameTime, which ties first on time and wins by its higher id (8 over 7);
  // earlier loses on time.
  for (const auto& records : {std::vector{first, sameTime, earlier}, {earlier, sameTime, first}}) {
    const std::vector<Machine> got = machinesOf(records);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Latest, sameTime);
    EXPECT_EQ(got[0].Records, 3);
  }
  // No records give no machines, which schoolFinding reports as 未上报.
  EXPECT_TRUE(machinesOf({}).empty());
}

// The texts are the tool's own: its resolver's and the system's words.
TEST(SchoolStateTest, CauseOfAFailedProbe) {
  // Inputs are the tool's own result texts; each must map to the cause its last reason names.
  struct Case {
    std::string_view Input;
    ProbeFailure Want;
  };
  using enum ProbeFailure;
  // clang-format off
  const Case cases[] = {
      {"解析失败: lookup silent.test on 192.0.2.3:53: read udp 127.0.0.1:40000->127.0.0.1:53: i/o timeout", kTimeout},
      {"解析失败: lookup x.test on [::1]:53: dial tcp [::1]:53: i/o timeout", kTimeout},
      {"解析失败: lookup x.test on 192.0.2.1:53: write tcp 127.0.0.1:40000->127.0.0.1:53: i/o timeout", kTimeout},
      {"解析失败: timeout", kTimeout},
      {"解析失败: lookup nowhere.test on 192.0.2.1:53: no such host", kNoSuchName},
      {"解析失败: lookup probe.test: no such host", kNoSuchName},
      {"解析失败: lookup x.test on 192.0.2.1:53: read udp 127.0.0.1:40000->127.0.0.2:53: read: connection refused", kNoNameserver},
      {"解析失败: lookup x.test on 192.0.2.1:53: dial udp 192.0.2.9:53: connect: network is unreachable", kNoNameserver},
      {"解析失败: lookup x.test on 192.0.2.1:53: dial udp [2001:db8::9]:53: connect: network is unreachable", kNoNameserver},
      {"解析失败: lookup x.test on 192.0.2.1:53: dial tcp 192.0.2.1:53: connect: no route to host", kNoNameserver},
      {"解析失败: lookup x.test on 192.0.2.1:53: dial udp not-an-address:53: invalid IP address", kNoNameserver},
      {"解析失败: lookup mobile.test on 192.0.2.3:53: dial udp [fe80::53%nc9]:53: invalid IP address", kNoNameserver},
      {"解析失败: lookup fail.test on 192.0.2.3:53: server misbehaving", kOther},
      {"解析失败: lookup fail.test on 192.0.2.3:53: lame referral", kOther},
      {"解析失败: lookup x.test on 127.0.0.1:53: EOF", kOther},
      {"解析失败: lookup x.test on 127.0.0.1:53: unexpected EOF", kOther},
      {"解析失败: lookup x.test on 127.0.0.1:53: read tcp 127.0.0.1:40000->127.0.0.1:53: read: connection reset by peer", kOther},
      {"", kOther},
      {"218.0.0.189 (电信)", kOther},  // no failure at all
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(probeFailureOf(c.Input), c.Want) << c.Input;
}

}  // namespace
}  // namespace netcheck::collector
