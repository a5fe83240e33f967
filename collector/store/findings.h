// What the collector makes of a record when it arrives: the egress address's
// carrier line with its AS, the line the school's DNS answered on, and one
// finding that compares the two. Pure functions of the record's texts and of
// where the egress address sits; they never fail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "carrier/carrier.h"
#include "record/client_data.h"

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

// The well-known public resolvers, IPv4 and IPv6, as address texts.
inline constexpr std::string_view kPublicResolvers[] = {
    "114.114.114.114",
    "114.114.115.115",  // 114DNS
    "223.5.5.5",
    "223.6.6.6",
    "2400:3200::1",
    "2400:3200:baba::1",  // AliDNS
    "119.29.29.29",
    "2402:4e00::",  // DNSPod
    "180.76.76.76",
    "2400:da00::6666",  // Baidu
    "1.2.4.8",
    "210.2.4.8",
    "2001:dc7:1000::1",  // CNNIC
    "8.8.8.8",
    "8.8.4.4",
    "2001:4860:4860::8888",
    "2001:4860:4860::8844",
    "1.1.1.1",
    "2606:4700:4700::1111",  // Cloudflare
    "9.9.9.9",
    "2620:fe::fe",  // Quad9
    "208.67.222.222",
    "2620:119:35::35",  // OpenDNS
};

// The line the probe's answers name: the label of the first answer in
// c4_result ("addr (label), ...") that names a line; empty when none does,
// when every answer is "未知" and when the probe failed.
std::string dnsLineOf(std::string_view c4Result);

// Whether configured_dns ("a, b, ...") lists a public resolver, compared as
// addresses (so "2400:3200:0::1" counts; a "%zone" suffix is ignored).
bool listsPublicResolver(std::string_view configuredDNS);

// The finding: 拨测失败 when c4_result is empty or a failure text, else
// 线路未知 when either side is on no line, else 同网 or 跨网.
std::string_view findingOf(std::string_view egressLine, std::string_view c4Result);

// Every finding of a record whose egress address sits at `egress`, with
// the carrier database's date.
Findings findingsOf(const ClientData& data, const CarrierPlace& egress,
                    std::string_view locationDate);

}  // namespace netcheck::collector
