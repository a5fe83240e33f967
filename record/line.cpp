#include "record/line.h"

namespace netcheck {

std::string_view lineLabel(Line line) {
  for (const LineInfo& info : kLines) {
    if (info.line == line) return info.label;
  }
  return kUnknownLineLabel;
}

std::optional<Line> lineFromLabel(std::string_view label) {
  for (const LineInfo& info : kLines) {
    if (info.label == label) return info.line;
  }
  return std::nullopt;
}

}  // namespace netcheck
