// The carrier lines the probe domain tells apart: their labels as the system
// prints and stores them, and the address the probe domain answers on each.
// Both the tool (to read an answer) and the server side (to give one, and to
// place a school's egress address) take them from here.
#pragma once

#include <optional>
#include <string_view>

namespace netcheck {

enum class Line { kNone, kMobile, kTelecom, kUnicom, kEducation };

struct LineInfo {
  netcheck::Line Line;
  std::string_view Label;   // "移动", "电信", "联通", "教育网"
  std::string_view Answer;  // the probe domain's answer on this line
};

constexpr LineInfo kLines[] = {
    {Line::kMobile, "移动", "112.0.0.139"},
    {Line::kTelecom, "电信", "218.0.0.189"},
    {Line::kUnicom, "联通", "221.0.0.130"},
    {Line::kEducation, "教育网", "166.111.0.61"},
};

// The label of no line, or of an answer that names none.
constexpr std::string_view kUnknownLineLabel = "未知";

// The line's label; "未知" for Line::kNone.
std::string_view lineLabel(Line line);

// The line whose label is `label` exactly; std::nullopt for any other text
// ("未知" included).
std::optional<Line> lineFromLabel(std::string_view label);

}  // namespace netcheck
