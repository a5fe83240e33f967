/*
 * Builds the overview page's HTML from an OverviewPage in a fixed order. That order is the
 * optional warnings, the date range form, the roster's part, the findings table, three bar charts,
 * the egress × DNS table and the two school lists. Every count that links somewhere points to the
 * records list through latestOf. The list then shows latest-per-school records within the page's
 * date range, as the counts were made. Labels and filter values are HTML-escaped as they are
 * inserted.
 */
#include "collector/web/overview_page.h"

#include "collector/web/chart.h"
#include "collector/web/escape.h"
#include "collector/web/local_time.h"
#include "collector/web/pages.h"

namespace netcheck::collector {
namespace {

// The page's fixed texts.
constexpr std::string_view kTitle = "netcheck 概览";
constexpr std::string_view kCountedBy = "所学校（每校按最新一次上报计）";
constexpr std::string_view kFinding = "结论";
constexpr std::string_view kSchoolCount = "学校数";
constexpr std::string_view kPerFinding = "各结论学校数";
constexpr std::string_view kPerEgress = "各出口线路学校数";
constexpr std::string_view kPerDNS = "各 DNS 线路学校数";
constexpr std::string_view kCrossTable = "出口线路 × DNS 线路";
constexpr std::string_view kCorner = "出口线路 \\ DNS 线路";
constexpr std::string_view kTotal = "合计";
constexpr std::string_view kCrossSchools = "跨网学校";
constexpr std::string_view kPublicSchools = "使用公共DNS的学校";
constexpr std::string_view kNone = "没有";
constexpr std::string_view kAll = "查看全部";
constexpr std::string_view kRangeNote = "时间范围按各校最新一次上报 (UTC 日期)";

// Both the built list URL and the link text are escaped, so callers pass plain text.
std::string link(const ListFilter& filter, std::string_view text) {
  return "<a href=\"" + htmlEscape(listLink(filter)) + "\">" + htmlEscape(text) + "</a>";
}

// The list of the schools' latest records with the page's time range.
ListFilter latestOf(const ListFilter& range) {
  // Only the date range is carried over. Every other filter field starts empty and Latest is set,
  // matching how the overview counts each school once by its latest record.
  ListFilter filter;
  filter.Latest = true;
  filter.Since = range.Since;
  filter.Until = range.Until;
  return filter;
}

// The form goes back to "/" by GET with fields since and until, prefilled with the current range.
std::string rangeForm(const ListFilter& filter) {
  return "<form method=\"get\" action=\"/\" id=\"range\"><label>起 <input type=\"date\" "
         "name=\"since\" value=\"" +
         htmlEscape(filter.Since) + "\"></label><label>止 <input type=\"date\" name=\"until\" " +
         "value=\"" + htmlEscape(filter.Until) +
         "\"></label><button type=\"submit\">筛选</button> " + std::string(kRangeNote) +
         "</form>\n";
}

// A finding's row: its cell and the count, a link to its schools when
// `filter` is given.
std::string countRow(std::string_view finding, std::int64_t count, const ListFilter* filter) {
  std::string html = "<tr>";
  html.append(findingCell(finding)).append("<td class=\"count\">");
  // A null filter gives a bare number. The unlabelled row uses this because it has no finding to
  // filter by.
  html.append(filter ? link(*filter, std::to_string(count)) : std::to_string(count));
  return html.append("</td></tr>");
}

std::string findingsTable(const OverviewPage& page) {
  const Overview& view = page.View;
  std::string counted = "<p id=\"schools\">共 <strong>";
  counted.append(std::to_string(view.Schools)).append("</strong> ").append(kCountedBy);
  counted.append("</p>\n");
  std::string html = "<table id=\"findings\"><tr><th>";
  html.append(kFinding).append("</th><th>").append(kSchoolCount).append("</th></tr>");
  for (std::size_t i = 0; i < kFindingCount; ++i) {
    ListFilter filter = latestOf(page.Filter);
    filter.Finding = std::string(kFindingNames[i]);
    html += countRow(kFindingNames[i], view.ByFinding[i], &filter);
  }
  ListFilter publicDNS = latestOf(page.Filter);
  publicDNS.PublicDNS = true;
  html += countRow(kPublicDNS, view.PublicDNS, &publicDNS);
  // The unlabelled row appears only when Unlabelled is positive. Its empty finding makes
  // findingCell show the unlabelled word and class.
  if (view.Unlabelled > 0) html += countRow("", view.Unlabelled, nullptr);
  return counted + tableBox(html + "</table>");
}

// One bar per slot, with the no-line slot last under slotLabel's unknown label, so each line chart
// has kLineSlots bars even when counts are zero.
std::vector<Bar> lineBars(const std::array<std::int64_t, kLineSlots>& counts) {
  std::vector<Bar> bars;
  for (std::size_t slot = 0; slot < kLineSlots; ++slot)
    bars.push_back({slotLabel(slot), counts[slot]});
  return bars;
}

std::string charts(const Overview& view) {
  std::vector<Bar> findings;
  for (std::size_t i = 0; i < kFindingCount; ++i) {
    findings.push_back({kFindingNames[i], view.ByFinding[i]});
  }
  return "<div class=\"charts\">" + barChart("chart-findings", kPerFinding, findings) +
         barChart("chart-egress", kPerEgress, lineBars(view.ByEgress)) +
         barChart("chart-dns", kPerDNS, lineBars(view.ByDNS)) + "</div>\n";
}

std::string crossTable(const OverviewPage& page) {
  std::string html = "<table id=\"cross\"><tr><th>" + htmlEscape(kCorner) + "</th>";
  for (std::size_t dns = 0; dns < kLineSlots; ++dns) {
    html += "<th>" + htmlEscape(slotLabel(dns)) + "</th>";
  }
  html += "<th>" + std::string(kTotal) + "</th></tr>\n";
  // Rows are egress slots and columns DNS slots. Each cell links to latest records with that
  // egress and DNS label, and the last column is the row's ByEgress total; there is no totals row.
  for (std::size_t egress = 0; egress < kLineSlots; ++egress) {
    html += "<tr><th>" + htmlEscape(slotLabel(egress)) + "</th>";
    for (std::size_t dns = 0; dns < kLineSlots; ++dns) {
      ListFilter filter = latestOf(page.Filter);
      // The no-line slot filters by the unknown label text, the same text lineLabels offers in the
      // records form's line selects.
      filter.Egress = std::string(slotLabel(egress));
      filter.DNS = std::string(slotLabel(dns));
      html += "<td class=\"count\" data-egress=\"" + htmlEscape(filter.Egress) + "\" data-dns=\"" +
              htmlEscape(filter.DNS) + "\">" +
              link(filter, std::to_string(page.View.Cross[egress][dns])) + "</td>";
    }
    html += "<td class=\"count\">" + std::to_string(page.View.ByEgress[egress]) + "</td></tr>\n";
  }
  std::string heading = "<h2>";
  heading.append(kCrossTable).append("</h2>\n");
  return heading + tableBox(html + "</table>");
}

// The schools of one list, with a link to all of them when the store
// listed only the first ones.
std::string schoolList(std::string_view id, std::string_view title,
                       const std::vector<SchoolEntry>& schools, std::int64_t total,
                       const ListFilter& all) {
  std::string html = "<h2>" + std::string(title) + " (" + std::to_string(total) + ")</h2>\n";
  if (schools.empty()) return html + "<p>" + std::string(kNone) + "</p>\n";
  std::string table =
      "<table id=\"" + std::string(id) +
      "\"><tr><th>学校名称</th><th>出口线路</th><th>DNS 线路</th><th>最新上报</th></tr>\n";
  for (const SchoolEntry& school : schools) {
    table += "<tr class=\"school\"><td><a href=\"/record/" + std::to_string(school.RecordId) +
             "\">" + htmlEscape(visibleText(school.School)) + "</a></td><td>" +
             htmlEscape(shownLine(school.EgressLine)) + "</td><td>" +
             htmlEscape(shownLine(school.DNSLine)) + "</td><td>" +
             htmlEscape(localMinute(school.ReceivedAt)) + "</td></tr>\n";
  }
  html += tableBox(table + "</table>");
  // The store may list only the first schools. When the count exceeds what was listed, for example
  // 250 cross-line schools with 200 listed, a link to the full filtered list follows the table.
  if (total > static_cast<std::int64_t>(schools.size())) html += "<p>" + link(all, kAll) + "</p>\n";
  return html;
}

// The warning while the store's disk is below its floor.
constexpr std::string_view kSpaceWarning =
    "存储所在磁盘空间不足：新的上报被拒绝（507），已有记录照常可查";
std::string spaceWarning(const OverviewPage& page) {
  // Nothing is shown unless SpaceRefusing is set, whatever FreeBytes and FloorBytes hold.
  if (!page.SpaceRefusing) return {};
  // The shift truncates to whole MiB: 3145728 bytes shows as 3, and 1.5 MiB shows as 1.
  const auto mib = [](std::uint64_t bytes) { return std::to_string(bytes >> 20); };
  std::string html = "<p class=\"warning\" id=\"space-warning\">";
  html.append(kSpaceWarning).append("（剩余 ").append(mib(page.FreeBytes)).append(" MiB，下限 ");
  return html.append(mib(page.FloorBytes)).append(" MiB）</p>\n");
}

}  // namespace

std::string renderOverviewPage(const OverviewPage& page) {
  const Overview& view = page.View;
  std::string html = pageStart(kTitle, "/");
  html += page.Warning;
  html += spaceWarning(page);
  html += rangeForm(page.Filter);
  html += timeZoneNote();
  html += page.Campaign;
  html += findingsTable(page);
  html += charts(view);
  html += crossTable(page);
  ListFilter cross = latestOf(page.Filter);
  // The cross-line list's total is the findings count for kCrossLine from schoolsWith, not the
  // number of listed entries, so it can exceed the rows shown.
  cross.Finding = std::string(kCrossLine);
  html += schoolList("cross-schools", kCrossSchools, view.CrossLine, schoolsWith(view, kCrossLine),
                     cross);
  ListFilter publicDNS = latestOf(page.Filter);
  publicDNS.PublicDNS = true;
  html += schoolList("public-schools", kPublicSchools, view.PublicDNSSchools, view.PublicDNS,
                     publicDNS);
  html += pageEnd();
  return html;
}

}  // namespace netcheck::collector
