/*
 * Converts between a Line and its label by scanning kLines in order, so the first matching entry
 * decides.
 */
#include "record/line.h"

namespace netcheck {

std::string_view lineLabel(Line line) {
  for (const LineInfo& info : kLines) {
    if (info.Line == line) return info.Label;
  }
  return kUnknownLineLabel;
}

std::optional<Line> lineFromLabel(std::string_view label) {
  for (const LineInfo& info : kLines) {
    if (info.Label == label) return info.Line;
  }
  // Unlike lineLabel, an unmatched label has no fallback value.
  return std::nullopt;
}

}  // namespace netcheck
