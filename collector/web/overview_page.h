// The overview page at "/": the schools counted once each by their latest
// record, per finding and per line, the egress line × DNS line table whose
// cells link to the matching records, bar charts as inline SVG, and the
// schools on another line's DNS or on a public resolver; with a roster the
// campaign's part leads. A pure formatter; times in the chosen zone.
#pragma once

#include <cstdint>
#include <string>

#include "collector/web/list_filter.h"
#include "collector/web/overview.h"

namespace netcheck::collector {

struct OverviewPage {
  Overview View;
  ListFilter Filter;             // the time range alone
  std::int64_t ListLimit = 200;  // the store listed at most this many per list
  // Set while submissions are refused for want of space on the store's
  // file system: its free bytes and the floor.
  bool SpaceRefusing = false;
  std::uint64_t FreeBytes = 0;
  std::uint64_t FloorBytes = 0;
  std::string Warning = {};   // HTML shown first (the carrier database's age); empty: none
  std::string Campaign = {};  // the roster's part (renderCampaignPart); empty: no roster
};

std::string renderOverviewPage(const OverviewPage& page);

}  // namespace netcheck::collector
