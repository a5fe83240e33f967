// What the collector makes of a record when it arrives: the egress address's
// carrier line with its AS, the line the school's DNS answered on, and one
// finding that compares the two. Pure functions of the record's texts and of
// where the egress address sits; they never fail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace netcheck::collector {

// The findings, as the overview and the exports name them.
inline constexpr std::string_view kSameLine = "同网";         // DNS on the egress line
inline constexpr std::string_view kCrossLine = "跨网";        // DNS on another line
inline constexpr std::string_view kLineUnknown = "线路未知";  // a side on no known line
inline constexpr std::string_view kProbeFailed = "拨测失败";  // the probe got no answer
inline constexpr std::string_view kPublicDNS = "公共DNS";

// Every finding a labelled record can have, in display order.
inline constexpr std::string_view kFindingNames[] = {kSameLine, kCrossLine, kLineUnknown,
                                                     kProbeFailed};

struct Findings {
  std::string EgressLine;     // a line's label, empty when the egress is on none
  std::int64_t EgressAS = 0;  // 0: no AS known
  std::string EgressASName;
  std::string LocationDate;  // the carrier database's date, "YYYY-MM-DD"
  std::string DNSLine;       // a line's label, empty when the probe names none
  std::string Finding;       // one of kFindingNames; empty: not labelled yet
  bool PublicDNS = false;    // configured_dns lists a public resolver
  bool operator==(const Findings&) const = default;
};

}  // namespace netcheck::collector
