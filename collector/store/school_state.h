// A school's state from its records: the finding each record counts as, the
// machines a school's records come from (told apart by local address and
// outbound interface) with each one's latest record, the school's finding as
// the most serious of its machines' latest, and the cause of a failed probe
// as the probe's result text gives it. Pure functions; they never fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "collector/store/findings.h"

namespace netcheck::collector {

// The state of a roster school without any record.
inline constexpr std::string_view kNotReported = "未上报";

// The findings a school is counted by, most serious first.
inline constexpr std::string_view kSeverityOrder[] = {kCrossLine, kPublicDNS, kProbeFailed,
                                                      kLineUnknown, kSameLine};

// What a record counts as: 跨网 when its line finding is 跨网, else 公共DNS
// when its DNS list has a public resolver, else its line finding (拨测失败,
// 线路未知 or 同网; empty when the record is not labelled yet).
std::string_view machineFinding(const Findings& findings);

// The finding's place in kSeverityOrder, 0 for 跨网; the size of the list for
// any other text (a record not labelled yet, 未上报).
std::size_t severityOf(std::string_view finding);

// One record of a school, as much as telling its machines apart needs.
struct MachineRecord {
  std::int64_t Id = 0;
  std::string ReceivedAt;  // the store's UTC text ("2026-12-16T10:07:00.123Z")
  std::string LocalIP;
  std::string OutboundIF;       // "eth0 (192.168.1.10)"
  std::string Finding;          // machineFinding of the record's findings
  std::string EgressLine = {};  // the record's findings' line labels, for the advice
  std::string DNSLine = {};
  std::string C4Result = {};  // the probe's result text, for a failure's cause
  bool operator==(const MachineRecord&) const = default;
};

// The records of one machine: one local address and outbound interface.
struct Machine {
  std::string LocalIP;
  std::string OutboundIF;
  MachineRecord Latest;      // the last received, the higher id of two at one time
  std::int64_t Records = 0;  // how many records the machine sent
  bool operator==(const Machine&) const = default;
};

// The machines of a school's records, in any order; the one with the latest
// record first, then the others by their latest record, newest first. Local
// address and interface are compared as texts, white space around them not
// counted.
std::vector<Machine> machinesOf(const std::vector<MachineRecord>& records);

// The school's finding: 未上报 without machines, else the most serious of its
// machines' latest findings (empty when none of those is labelled yet).
std::string_view schoolFinding(const std::vector<Machine>& machines);

// Why a probe failed, as the tool's result text ("解析失败: lookup NAME on
// SERVER: REASON") says in its last reason.
enum class ProbeFailure {
  kTimeout,       // "i/o timeout": the nameserver did not answer in time
  kNoSuchName,    // "no such host": the nameserver says the probe name does not exist
  kNoNameserver,  // none to be reached: refused, unreachable, or not an address
  kOther,         // it answered with a failure, the stream broke, or the text names none
};

// The cause of a 拨测失败 record's failure; kOther for a result that names
// none of the causes (also an empty one or one that is no failure).
ProbeFailure probeFailureOf(std::string_view c4Result);

// The cause as the pages name it: "超时", "域名不存在", "无可用 DNS 服务器", "其他原因".
std::string_view probeFailureLabel(ProbeFailure cause);

}  // namespace netcheck::collector
