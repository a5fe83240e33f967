// What the overview, the summary API and the metrics show of the schools:
// each school counted once by its latest record, per finding, per line and
// in the egress line × DNS line table. A pure function of the store's
// summary.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "collector/store/findings.h"
#include "collector/store/store.h"
#include "record/line.h"

namespace netcheck::collector {

// The overview's line slots: the lines in kLines order, then no line.
inline constexpr std::size_t kLineSlots = std::size(kLines) + 1;
inline constexpr std::size_t kFindingCount = std::size(kFindingNames);

struct Overview {
  std::int64_t Schools = 0;
  std::int64_t Unlabelled = 0;                          // latest record without findings yet
  std::array<std::int64_t, kFindingCount> ByFinding{};  // kFindingNames order
  std::int64_t PublicDNS = 0;
  std::array<std::array<std::int64_t, kLineSlots>, kLineSlots> Cross{};  // [egress][DNS]
  std::array<std::int64_t, kLineSlots> ByEgress{};
  std::array<std::int64_t, kLineSlots> ByDNS{};
  std::vector<SchoolEntry> CrossLine;  // as the store listed them
  std::vector<SchoolEntry> PublicDNSSchools;
};

Overview overviewOf(const SchoolSummary& summary);

// The schools with this finding (one of kFindingNames; 0 for another text).
std::int64_t schoolsWith(const Overview& view, std::string_view finding);

// The slot of a stored line label ("" and any other text: no line).
std::size_t lineSlot(std::string_view stored);

// The label a slot is shown with: the line's, or "未知".
std::string_view slotLabel(std::size_t slot);

}  // namespace netcheck::collector
