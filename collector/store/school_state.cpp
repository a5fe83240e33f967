/*
 * Derives a school's state from its records. machineFinding picks the finding a record counts as.
 * machinesOf groups records by trimmed local address and outbound interface and keeps each group's
 * latest record, by time and then id. schoolFinding ranks the machines' latest findings through
 * severityOf and kSeverityOrder. probeFailureOf reads the last reason in a probe's result text,
 * and probeFailureLabel names the cause it returns.
 */
#include "collector/store/school_state.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <tuple>
#include <utility>

#include "util/text.h"

namespace netcheck::collector {
namespace {

// How the tool's probe result begins when the lookup failed, and what
// separates the parts of its error text.
constexpr std::string_view kFailurePrefix = "解析失败";
// probeFailureOf cuts at the last separator, so "…: read: connection refused" leaves "connection
// refused".
constexpr std::string_view kReasonSeparator = ": ";

// The tool's last words for each cause (its resolver's and the system's).
constexpr std::string_view kTimeoutWord = "timeout";  // "i/o timeout"
// Compared whole, unlike kTimeoutWord, which is matched as a suffix.
constexpr std::string_view kNoSuchHost = "no such host";
constexpr std::string_view kUnreachableReasons[] = {
    "connection refused", "network is unreachable", "no route to host",
    "host is down",       "network is down",        "cannot assign requested address",
    "invalid IP address",  // the nameserver's text is not an address
};

struct FailureLabel {
  ProbeFailure Cause;
  std::string_view Label;
};

// probeFailureLabel searches this table and returns empty text for a cause not listed.
constexpr FailureLabel kFailureLabels[] = {
    {ProbeFailure::kTimeout, "超时"},
    {ProbeFailure::kNoSuchName, "域名不存在"},
    {ProbeFailure::kNoNameserver, "无可用 DNS 服务器"},
    {ProbeFailure::kOther, "其他原因"},
};

// Whether record `a` came after record `b`.
bool later(const MachineRecord& a, const MachineRecord& b) {
  // ReceivedAt is compared as text, then Id, so of two records at one time the higher id is later.
  return std::tie(a.ReceivedAt, a.Id) > std::tie(b.ReceivedAt, b.Id);
}

}  // namespace

std::string_view machineFinding(const Findings& findings) {
  // 跨网 outranks a public resolver, and a public resolver outranks every other line finding, even
  // an empty one.
  if (findings.Finding == kCrossLine) return kCrossLine;
  if (findings.PublicDNS) return kPublicDNS;
  return findings.Finding;
}

std::size_t severityOf(std::string_view finding) {
  // A text not in the list yields its size, which ranks below every listed finding.
  return static_cast<std::size_t>(
      std::find(std::begin(kSeverityOrder), std::end(kSeverityOrder), finding) -
      std::begin(kSeverityOrder));
}

std::vector<Machine> machinesOf(const std::vector<MachineRecord>& records) {
  // The keys are views into the records' strings and last only for this call; each Machine stores
  // owned copies. The map's key order is the tie order the stable sort keeps.
  std::map<std::pair<std::string_view, std::string_view>, Machine> byKey;
  for (const MachineRecord& record : records) {
    const std::string_view localIP = trimWhiteSpace(record.LocalIP);
    const std::string_view outboundIF = trimWhiteSpace(record.OutboundIF);
    // A Machine is default-constructed only for a new key; the first record fills it and sets
    // Records to 0, which the increment below raises.
    auto [place, added] = byKey.try_emplace({localIP, outboundIF});
    Machine& machine = place->second;
    if (added) {
      machine = {std::string(localIP), std::string(outboundIF), record, 0};
    } else if (later(record, machine.Latest)) {
      machine.Latest = record;
    }
    ++machine.Records;
  }
  std::vector<Machine> machines;
  for (auto& entry : byKey) machines.push_back(std::move(entry.second));
  // Newest first; of two machines whose latest records tie, the one by key first.
  std::stable_sort(machines.begin(), machines.end(),
                   [](const Machine& a, const Machine& b) { return later(a.Latest, b.Latest); });
  return machines;
}

std::string_view schoolFinding(const std::vector<Machine>& machines) {
  if (machines.empty()) return kNotReported;
  // Starting one past the list, unlabelled findings leave best there: {"", 同网} gives min(5, 4) =
  // 4, so 同网; {""} stays 5, so empty.
  std::size_t best = std::size(kSeverityOrder);
  for (const Machine& machine : machines) best = std::min(best, severityOf(machine.Latest.Finding));
  return best < std::size(kSeverityOrder) ? kSeverityOrder[best] : std::string_view();
}

ProbeFailure probeFailureOf(std::string_view c4Result) {
  const std::string_view result = trimWhiteSpace(c4Result);
  // Empty text and any result that is not a failure fall here.
  if (!result.starts_with(kFailurePrefix)) return ProbeFailure::kOther;
  std::string_view reason = result.substr(kFailurePrefix.size());
  // Without a later separator the whole rest is the reason: "解析失败: timeout" becomes "timeout".
  const std::size_t last = reason.rfind(kReasonSeparator);
  if (last != std::string_view::npos) reason.remove_prefix(last + kReasonSeparator.size());
  reason = trimWhiteSpace(reason);
  // The suffix match takes "i/o timeout" and a bare "timeout" alike.
  if (reason.ends_with(kTimeoutWord)) return ProbeFailure::kTimeout;
  if (reason == kNoSuchHost) return ProbeFailure::kNoSuchName;
  for (std::string_view unreachable : kUnreachableReasons) {
    if (reason == unreachable) return ProbeFailure::kNoNameserver;
  }
  return ProbeFailure::kOther;
}

std::string_view probeFailureLabel(ProbeFailure cause) {
  for (const FailureLabel& entry : kFailureLabels) {
    if (entry.Cause == cause) return entry.Label;
  }
  return {};
}

}  // namespace netcheck::collector
