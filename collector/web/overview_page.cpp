#include "collector/web/overview_page.h"

#include "collector/web/chart.h"
#include "collector/web/escape.h"
#include "collector/web/pages.h"

namespace netcheck::collector {
namespace {

// The page's fixed texts.
constexpr std::string_view kTitle = "netcheck 概览";
constexpr std::string_view kCountedBy = "所学校（每校按最新一次上报计）";
constexpr std::string_view kUnlabelled = "尚未标注";
constexpr std::string_view kPerFinding = "各结论学校数";
constexpr std::string_view kPerEgress = "各出口线路学校数";
constexpr std::string_view kPerDNS = "各 DNS 线路学校数";
constexpr std::string_view kCrossTable = "出口线路 × DNS 线路";
constexpr std::string_view kCorner = "出口 \\ DNS";
constexpr std::string_view kTotal = "合计";
constexpr std::string_view kCrossSchools = "跨网学校";
constexpr std::string_view kPublicSchools = "使用公共DNS的学校";
constexpr std::string_view kNone = "没有";
constexpr std::string_view kAll = "查看全部";
constexpr std::string_view kRangeNote = "时间范围按各校最新一次上报 (UTC 日期)";

std::string link(const ListFilter& filter, std::string_view text) {
  return "<a href=\"" + htmlEscape(listLink(filter)) + "\">" + htmlEscape(text) + "</a>";
}

// The list of the schools' latest records with the page's time range.
ListFilter latestOf(const ListFilter& range) {
  ListFilter filter;
  filter.Latest = true;
  filter.Since = range.Since;
  filter.Until = range.Until;
  return filter;
}

std::string rangeForm(const ListFilter& filter) {
  return "<form method=\"get\" action=\"/\" id=\"range\"><label>起 <input type=\"date\" "
         "name=\"since\" value=\"" +
         htmlEscape(filter.Since) + "\"></label><label>止 <input type=\"date\" name=\"until\" " +
         "value=\"" + htmlEscape(filter.Until) +
         "\"></label><button type=\"submit\">筛选</button> " + std::string(kRangeNote) +
         "</form>\n";
}

std::string countRow(std::string_view label, std::int64_t count, const ListFilter& filter) {
  return "<tr><th>" + htmlEscape(label) + "</th><td class=\"count\">" +
         link(filter, std::to_string(count)) + "</td></tr>";
}

std::string findingsTable(const OverviewPage& page) {
  const Overview& view = page.View;
  std::string html = "<p id=\"schools\">共 <strong>" + std::to_string(view.Schools) + "</strong> " +
                     std::string(kCountedBy) + "</p>\n<table id=\"findings\">";
  for (std::size_t i = 0; i < kFindingCount; ++i) {
    ListFilter filter = latestOf(page.Filter);
    filter.Finding = std::string(kFindingNames[i]);
    html += countRow(kFindingNames[i], view.ByFinding[i], filter);
  }
  ListFilter publicDNS = latestOf(page.Filter);
  publicDNS.PublicDNS = true;
  html += countRow(kPublicDNS, view.PublicDNS, publicDNS);
  if (view.Unlabelled > 0) {
    html += "<tr><th>" + std::string(kUnlabelled) + "</th><td class=\"count\">" +
            std::to_string(view.Unlabelled) + "</td></tr>";
  }
  return html + "</table>\n";
}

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
  std::string html = "<h2>" + std::string(kCrossTable) + "</h2>\n<table id=\"cross\"><tr><th>" +
                     htmlEscape(kCorner) + "</th>";
  for (std::size_t dns = 0; dns < kLineSlots; ++dns) {
    html += "<th>" + htmlEscape(slotLabel(dns)) + "</th>";
  }
  html += "<th>" + std::string(kTotal) + "</th></tr>\n";
  for (std::size_t egress = 0; egress < kLineSlots; ++egress) {
    html += "<tr><th>" + htmlEscape(slotLabel(egress)) + "</th>";
    for (std::size_t dns = 0; dns < kLineSlots; ++dns) {
      ListFilter filter = latestOf(page.Filter);
      filter.Egress = std::string(slotLabel(egress));
      filter.DNS = std::string(slotLabel(dns));
      html += "<td class=\"count\" data-egress=\"" + htmlEscape(filter.Egress) + "\" data-dns=\"" +
              htmlEscape(filter.DNS) + "\">" +
              link(filter, std::to_string(page.View.Cross[egress][dns])) + "</td>";
    }
    html += "<td class=\"count\">" + std::to_string(page.View.ByEgress[egress]) + "</td></tr>\n";
  }
  return html + "</table>\n";
}

// The schools of one list, with a link to all of them when the store
// listed only the first ones.
std::string schoolList(std::string_view id, std::string_view title,
                       const std::vector<SchoolEntry>& schools, std::int64_t total,
                       const ListFilter& all) {
  std::string html = "<h2>" + std::string(title) + " (" + std::to_string(total) + ")</h2>\n";
  if (schools.empty()) return html + "<p>" + std::string(kNone) + "</p>\n";
  html += "<table id=\"" + std::string(id) +
          "\"><tr><th>学校</th><th>出口线路</th><th>DNS 线路</th><th>最新上报 (UTC)</th></tr>\n";
  for (const SchoolEntry& school : schools) {
    html += "<tr class=\"school\"><td><a href=\"/record/" + std::to_string(school.RecordId) +
            "\">" + htmlEscape(visibleText(school.School)) + "</a></td><td>" +
            htmlEscape(shownLine(school.EgressLine)) + "</td><td>" +
            htmlEscape(shownLine(school.DNSLine)) + "</td><td>" + htmlEscape(school.ReceivedAt) +
            "</td></tr>\n";
  }
  html += "</table>\n";
  if (total > static_cast<std::int64_t>(schools.size())) html += "<p>" + link(all, kAll) + "</p>\n";
  return html;
}

}  // namespace

std::string renderOverviewPage(const OverviewPage& page) {
  const Overview& view = page.View;
  std::string html = pageStart(kTitle);
  html += rangeForm(page.Filter);
  html += findingsTable(page);
  html += charts(view);
  html += crossTable(page);
  ListFilter cross = latestOf(page.Filter);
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
