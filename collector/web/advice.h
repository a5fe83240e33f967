// What the deployer tells a school about its finding: the advice file that
// names each carrier line's resolvers ("联通 221.5.88.88 221.6.4.66"), and the
// Chinese text for a school's finding that the school page and the schools
// export show. Pure functions but the file's reader; a bad advice file gives
// an error naming its line ("advice file line 3: ..."), and the collector does
// not start with it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "collector/store/school_state.h"

namespace netcheck::collector {

// The resolvers a school on one carrier line should use.
struct LineResolvers {
  std::string Line;                    // a line's label: 移动, 电信, 联通 or 教育网
  std::vector<std::string> Addresses;  // standard address texts, as the file orders them
  bool operator==(const LineResolvers&) const = default;
};

struct AdviceFile {
  std::vector<LineResolvers> Lines;  // in file order, each line once
  std::string Error;                 // "advice file line 3: why"; empty on success
};

// The advice file's text: one "LINE ADDRESS..." a line, words separated by
// white space, '#' starting a comment, blank lines skipped. LINE is a line's
// label, each ADDRESS an IPv4 or IPv6 address (one given twice counts once).
// A line that is none of these, or a LINE given twice, is an error naming its
// number; a byte order mark before the first line is passed over.
AdviceFile parseAdviceFile(std::string_view text);

// The advice file at `path`; one that cannot be read gives an error naming it.
AdviceFile readAdviceFile(const std::string& path);

// The advice for a school whose state is `finding` (one of kSeverityOrder or
// 未上报), its egress on `egressLine` and its DNS answering from `dnsLine`
// (labels; empty when on none), `cause` saying why a 拨测失败 failed. Where
// it tells the school to change its resolvers, it names those of its egress
// line from `resolvers`, or the line alone when they have none for it. Empty
// for any other finding text (a record not labelled yet).
std::string adviceText(std::string_view finding, std::string_view egressLine,
                       std::string_view dnsLine, ProbeFailure cause,
                       const std::vector<LineResolvers>& resolvers);

}  // namespace netcheck::collector
