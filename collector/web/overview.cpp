/*
 * Turns the store's per-group school counts into the overview's totals. It also resolves stored
 * line labels and finding texts to the fixed slots and indices that the overview page and the
 * metrics index by.
 */
#include "collector/web/overview.h"

namespace netcheck::collector {

std::size_t lineSlot(std::string_view stored) {
  for (std::size_t i = 0; i < std::size(kLines); ++i) {
    if (kLines[i].Label == stored) return i;
  }
  // Any label not in kLines, the empty one included, goes to the last slot, which stands for no
  // line.
  return kLineSlots - 1;
}

std::string_view slotLabel(std::size_t slot) {
  return slot < std::size(kLines) ? kLines[slot].Label : kUnknownLineLabel;
}

std::int64_t schoolsWith(const Overview& view, std::string_view finding) {
  for (std::size_t i = 0; i < kFindingCount; ++i) {
    if (kFindingNames[i] == finding) return view.ByFinding[i];
  }
  return 0;
}

Overview overviewOf(const SchoolSummary& summary) {
  Overview view;
  for (const SchoolGroup& group : summary.Groups) {
    view.Schools += group.Schools;
    if (group.PublicDNS) view.PublicDNS += group.Schools;
    bool known = false;
    for (std::size_t i = 0; i < kFindingCount; ++i) {
      if (kFindingNames[i] == group.Finding) {
        view.ByFinding[i] += group.Schools;
        known = true;
      }
    }
    // A finding that matches none of kFindingNames is counted as unlabelled rather than dropped,
    // so each group's schools still land somewhere in the findings view.
    if (!known) view.Unlabelled += group.Schools;
    const std::size_t egress = lineSlot(group.EgressLine);
    const std::size_t dns = lineSlot(group.DNSLine);
    // The egress and DNS slots index one shared table and get the same amount added, so each
    // ByEgress entry equals the sum of that row of Cross.
    view.Cross[egress][dns] += group.Schools;
    view.ByEgress[egress] += group.Schools;
    view.ByDNS[dns] += group.Schools;
  }
  view.CrossLine = summary.CrossLine;
  view.PublicDNSSchools = summary.PublicDNS;
  return view;
}

}  // namespace netcheck::collector
