/*
 * Renders the records list, a single record's page and the CSV export. It also provides the shared
 * pieces other pages build on: the page head and tail with the inline stylesheet and navigation,
 * the finding cell, the table wrapper and the line labels. Each page is one string assembled by
 * appending these pieces in order, with stored texts passed through visibleText and htmlEscape
 * before they enter HTML. The CSV header and row functions must list columns in the same order:
 * the fixed three, every kRecordFields key, then the findings.
 */
#include "collector/web/pages.h"

#include "collector/store/school_state.h"
#include "collector/web/escape.h"
#include "collector/web/local_time.h"
#include "record/line.h"
#include "util/text.h"

namespace netcheck::collector {
namespace {

// The pages' fixed texts.
constexpr std::string_view kTitle = "netcheck 上报记录";
// The collector's one stylesheet, sent inline in every page's head (the
// pages need no other file and no script). Short texts in tables (a name, a
// time, a finding) stay on one line and a wide table scrolls inside its
// .table-box; long texts are <pre> blocks that wrap; the record's own page
// wraps its values and, on a narrow screen, puts each value under its label.
// A form in a table's cell keeps its fields on one line, tight to the next.
constexpr std::string_view kStyle =
    "*{box-sizing:border-box}"
    "body{margin:0;color:#1d232a;background:#f4f6f8;font:15px/1.5 \"Noto Sans CJK SC\","
    "\"WenQuanYi Micro Hei\",\"WenQuanYi Zen Hei\",\"Droid Sans Fallback\",sans-serif}"
    "header{display:flex;flex-wrap:wrap;align-items:baseline;gap:.25em 1.5em;padding:.5em 1em;"
    "background:#1f3a5f;color:#fff}"
    "header strong{font-size:1.1em}header nav{display:flex;flex-wrap:wrap;gap:.25em 1.25em}"
    "header a{color:#fff;text-decoration:none;border-bottom:2px solid transparent}"
    "header a:hover,header a[aria-current]{border-bottom-color:#fff}"
    "main{padding:.75em 1em 2em}h1{font-size:1.35em;margin:.25em 0 .5em}"
    "h2{font-size:1.15em;margin:1.25em 0 .5em}a{color:#1a4f9c}"
    ".table-box{max-width:100%;overflow-x:auto;margin-bottom:1em}"
    "table{border-collapse:collapse;background:#fff}"
    "td,th{border:1px solid #cfd6de;padding:.25em .5em;vertical-align:top;text-align:left;"
    "white-space:nowrap}"
    "th{background:#e9edf2;font-weight:600}td.count{text-align:right}"
    "pre{margin:0;white-space:pre-wrap;overflow-wrap:anywhere;"
    "font:13px/1.45 \"DejaVu Sans Mono\",monospace}"
    "#record{width:100%}#record td{white-space:normal;overflow-wrap:anywhere}"
    "#record>tbody>tr>th{width:11em}#record .interfaces{margin-bottom:.5em}"
    "@media (max-width:40em){#record>tbody>tr>th,#record>tbody>tr>td{display:block;width:auto}"
    "#record>tbody>tr>td{border-top:0}}"
    "td.finding{font-weight:600;border-left:4px solid}"
    ".same{background:#e3f4e8;color:#17552c}.cross{background:#fde4e2;color:#8c1d15}"
    ".unknown{background:#fff3cd;color:#6b4d00}.failed{background:#ffe6d1;color:#7d3500}"
    ".public{background:#e6e9ff;color:#2a367d}.unreported,.unlabelled{background:#eceff3;"
    "color:#3d4650}"
    "form{display:flex;flex-wrap:wrap;align-items:center;gap:.4em 1em;margin-bottom:.75em}"
    "input,select,button{font:inherit}input[name=school]{width:12em;max-width:100%}"
    "td form{flex-wrap:nowrap;gap:.4em;margin:0 0 .25em}td form:last-child{margin-bottom:0}"
    "td input[name=school]{width:8em}"
    ".hint{color:#4a5561;font-size:.9em;margin:0 0 .75em}"
    "nav#pager{display:flex;flex-wrap:wrap;gap:.25em 1em;margin-bottom:.5em}"
    ".charts{display:flex;flex-wrap:wrap;gap:1em 2em}figure{margin:0;max-width:100%}"
    "figcaption{font-weight:bold;margin-bottom:.25em}svg.chart{max-width:100%;height:auto}";
// The navigation every page's header carries: path and label.
struct Section {
  std::string_view Path;
  std::string_view Label;
};
// pageStart marks the entry whose Path equals its section argument. The records list and a single
// record's page both pass "/records", so both highlight the same entry.
constexpr Section kSections[] = {
    {"/", "概览"},         {"/schools", "学校"}, {"/records", "记录"}, {"/unmatched", "未匹配"},
    {"/download", "下载"},
};
constexpr std::string_view kAny = "全部";
constexpr std::string_view kFilterButton = "筛选";
constexpr std::string_view kNoRecords = "没有记录";
constexpr std::string_view kPrevious = "上一页";
constexpr std::string_view kNext = "下一页";
constexpr std::string_view kNewest = "最新";
constexpr std::string_view kOldest = "最早";
constexpr std::string_view kBack = "返回列表";
constexpr std::string_view kKeptNote = "只保留最近 {} 天的记录（每所学校的最新记录总是保留）";
constexpr std::string_view kReceivedAt = "时间 (UTC)";
constexpr std::string_view kLocalTime = "时间";  // in the zone timeZoneNote names
constexpr std::string_view kClientIP = "客户端地址";

// The findings' labels, in the order the record page and the CSV give them.
constexpr std::string_view kEgressLine = "出口线路";
constexpr std::string_view kEgressAS = "出口 AS";
constexpr std::string_view kLocationDate = "地址库日期";
constexpr std::string_view kDNSLine = "DNS 线路";
constexpr std::string_view kFinding = "结论";
constexpr std::string_view kPublicDNS = "公共DNS";
constexpr std::string_view kYes = "是";
constexpr std::string_view kNo = "否";
// The list starts with a comma because it is appended right after the last record field key. Its
// order must match the findings loop in csvRow.
constexpr std::string_view kCSVFindingColumns =
    ",egress_line,egress_as,egress_as_name,location_date,dns_line,finding,public_dns";

constexpr std::string_view kUnlabelled = "尚未标注";

// The class each finding's cell is coloured by; its word is always shown too.
struct FindingClass {
  std::string_view Finding;
  std::string_view Class;
};
// findingCell adds the class of the entry whose Finding equals the text. A finding missing from
// this table still shows its word, only without colour.
constexpr FindingClass kFindingClasses[] = {
    {kSameLine, "same"},      {kCrossLine, "cross"},  {kLineUnknown, "unknown"},
    {kProbeFailed, "failed"}, {kPublicDNS, "public"}, {kNotReported, "unreported"},
};

// The line filter matches a label anywhere in the probe's result; what sets
// it apart from the DNS line is said under the form.
constexpr std::string_view kProbeLineFilter = "拨测结果含线路";
constexpr std::string_view kProbeLineHint =
    "<p class=\"hint\" id=\"line-hint\">拨测结果含线路：DNS拨测多线域名结果中任一答案属于该线路"
    "即列出；DNS 线路只看第一个属于已知线路的答案，结论依它而定。</p>\n";
constexpr std::string_view kExportLink = "<a href=\"/export.csv\">导出 CSV</a>";

constexpr std::string_view kPageEnd = "</main></body></html>\n";

// A stored text's cell.
std::string cell(std::string_view text) { return "<td>" + htmlEscape(visibleText(text)) + "</td>"; }

// A <select> of the given values with "全部" first.
std::string selectField(std::string_view label, std::string_view name,
                        const std::vector<std::string_view>& values, std::string_view chosen) {
  // The first option has an empty value, standing for no filter. The other options carry no value
  // attribute, so the browser submits their shown text.
  std::string html = "<label>" + htmlEscape(label) + " <select name=\"" + std::string(name) +
                     "\"><option value=\"\">" + std::string(kAny) + "</option>";
  for (std::string_view value : values) {
    // The option equal to the current filter value is preselected, so the form shows the list's
    // active choices.
    html += chosen == value ? "<option selected>" : "<option>";
    html += htmlEscape(value) + "</option>";
  }
  return html + "</select></label>";
}

std::string checkbox(std::string_view label, std::string_view name, bool checked) {
  // A checked box submits its name with value 1; an unchecked one sends nothing.
  return "<label><input type=\"checkbox\" name=\"" + std::string(name) + "\" value=\"1\"" +
         (checked ? " checked" : "") + "> " + htmlEscape(label) + "</label>";
}

std::string dateField(std::string_view label, std::string_view name, std::string_view value) {
  return "<label>" + htmlEscape(label) + " <input type=\"date\" name=\"" + std::string(name) +
         "\" value=\"" + htmlEscape(value) + "\"></label>";
}

std::string filterForm(const ListFilter& filter) {
  const std::vector<std::string_view> lines = lineLabels();
  const std::vector<std::string_view> findings(std::begin(kFindingNames), std::end(kFindingNames));
  std::string html =
      "<form method=\"get\" action=\"/records\" id=\"filter\"><label>学校名称 <input "
      "name=\"school\" value=\"" +
      htmlEscape(filter.School) + "\"></label>";
  // The three line selects share one label list ending with the unknown label, so the no-line
  // label can be chosen too.
  html += selectField(kProbeLineFilter, "line", lines, filter.Line);
  html += selectField(kEgressLine, "egress", lines, filter.Egress);
  html += selectField(kDNSLine, "dns", lines, filter.DNS);
  html += selectField(kFinding, "finding", findings, filter.Finding);
  html += checkbox(kPublicDNS, "public_dns", filter.PublicDNS);
  html += checkbox("每校最新一条", "latest", filter.Latest);
  html += dateField("起", "since", filter.Since);
  html += dateField("止", "until", filter.Until);
  html += " <button type=\"submit\">" + std::string(kFilterButton) + "</button></form>\n";
  html += kProbeLineHint;
  return html;
}

// Only the href is escaped. The text goes in as given and must already be HTML, as the pager's
// fixed labels are.
std::string link(std::string_view href, std::string_view text) {
  std::string html = "<a href=\"";
  html.append(htmlEscape(href)).append("\">").append(text).append("</a>");
  return html;
}

// Newest, newer, the total, older, oldest: the pages go by id.
std::string pager(const RecordsPage& page) {
  const RecordList& list = page.List;
  std::string html = "<nav id=\"pager\">";
  // The newer links need a first row to start from, so an empty page shows none even when Newer is
  // set. The previous page is asked for from the first row's id and the next page from the last
  // row's id.
  if (list.Newer && !list.Records.empty()) {
    html += link(listLink(page.Filter), kNewest);
    html += link(listLink(page.Filter, {0, list.Records.front().Id, false}), kPrevious);
  }
  html += "<span>(";
  // TotalAtLeast marks the total as a lower bound, shown for example as "(>1000)".
  if (list.TotalAtLeast) html += '>';
  html += std::to_string(list.Total);
  html += ")</span> ";
  if (list.Older && !list.Records.empty()) {
    html += link(listLink(page.Filter, {list.Records.back().Id, 0, false}), kNext);
    html += link(listLink(page.Filter, {0, 0, true}), kOldest);
  }
  html += kExportLink;
  html += "</nav>\n";
  return html;
}

// The interfaces summary "name|ip,ip|dns,dns;..." as a table.
std::string interfacesTable(std::string_view summary) {
  std::string html = "<table class=\"interfaces\"><tr><th>网卡</th><th>IP</th><th>DNS</th></tr>";
  while (!summary.empty()) {
    const std::size_t end = summary.find(';');
    std::string_view entry = summary.substr(0, end);
    summary = end == std::string_view::npos ? std::string_view() : summary.substr(end + 1);
    html += "<tr>";
    for (int part = 0; part < 3; ++part) {
      const std::size_t bar = part < 2 ? entry.find('|') : std::string_view::npos;
      html += cell(entry.substr(0, bar));
      entry = bar == std::string_view::npos ? std::string_view() : entry.substr(bar + 1);
    }
    html += "</tr>";
  }
  html += "</table>";
  return html;
}

std::string rowStart(std::string_view label, std::string_view id) {
  std::string html = "<tr";
  // The id attribute is added only when non-empty; callers pass fixed ids or kRecordFields keys.
  if (!id.empty()) html.append(" id=\"").append(id).append("\"");
  return html.append("><th>").append(htmlEscape(label)).append("</th>");
}

std::string row(std::string_view label, std::string_view value, std::string_view id = {}) {
  return rowStart(label, id) + cell(value) + "</tr>";
}

// The findings' rows of the record page.
std::string findingRows(const Findings& f) {
  const std::string finding = rowStart(kFinding, "finding") + findingCell(f.Finding) + "</tr>";
  // A record without a finding shows only the finding row with the unlabelled mark. The egress,
  // AS, date, DNS and resolver rows follow only once a finding exists.
  if (f.Finding.empty()) return finding;
  std::string as;
  // An egress AS of 0 leaves the AS cell empty. Otherwise the cell reads "AS", the number, a space
  // and the AS name.
  if (f.EgressAS != 0) as = "AS" + std::to_string(f.EgressAS) + " " + f.EgressASName;
  return finding + row(kEgressLine, shownLine(f.EgressLine)) + row(kEgressAS, as) +
         row(kLocationDate, f.LocationDate) + row(kDNSLine, shownLine(f.DNSLine)) +
         row(kPublicDNS, f.PublicDNS ? kYes : kNo) + "\n";
}

}  // namespace

// Returns kLines' labels, then the unknown label, in the same order as the overview's slots, so
// slot i and labels[i] name the same line.
std::vector<std::string_view> lineLabels() {
  std::vector<std::string_view> labels;
  for (const LineInfo& info : kLines) labels.push_back(info.Label);
  labels.push_back(kUnknownLineLabel);
  return labels;
}

std::string findingCell(std::string_view finding) {
  std::string html = "<td class=\"finding";
  // An empty finding gets the unlabelled class and word instead of an empty cell.
  if (finding.empty()) return html.append(" unlabelled\">").append(kUnlabelled).append("</td>");
  for (const FindingClass& entry : kFindingClasses) {
    if (entry.Finding == finding) html.append(" ").append(entry.Class);
  }
  return html + "\">" + htmlEscape(visibleText(finding)) + "</td>";
}

std::string tableBox(std::string_view table) {
  std::string html = "<div class=\"table-box\">";
  html.append(table);
  // One trailing newline is dropped so "</div>" closes right after the table: "...</table>\n"
  // becomes "...</table></div>\n".
  if (html.ends_with('\n')) html.pop_back();
  return html + "</div>\n";
}

std::string pageStart(std::string_view title, std::string_view section) {
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>";
  html += htmlEscape(title);
  html += "</title><style>";
  html += kStyle;
  html += "</style></head><body>\n<header><strong>netcheck</strong><nav>";
  for (const Section& entry : kSections) {
    html.append("<a href=\"").append(entry.Path).append("\"");
    // aria-current also picks up the underline rule in kStyle, which marks the current section in
    // the header.
    if (entry.Path == section) html += " aria-current=\"page\"";
    html.append(">").append(entry.Label).append("</a>");
  }
  html += "</nav></header>\n<main>\n<h1>";
  html += htmlEscape(title);
  html += "</h1>\n";
  return html;
}

std::string_view pageEnd() { return kPageEnd; }

std::string recordsTable(const RecordList& list) {
  // An empty list gives a paragraph with id "empty" instead of a table with only a header row.
  if (list.Records.empty()) return "<p id=\"empty\">" + std::string(kNoRecords) + "</p>\n";
  std::string html = "<table id=\"records\"><tr><th>";
  html.append(kLocalTime).append("</th><th>").append(htmlEscape(kRecordFields[0].Label));
  html.append("</th><th>").append(kFinding).append("</th><th>").append(kEgressLine);
  html.append("</th><th>").append(kDNSLine).append("</th><th>");
  html.append(htmlEscape(kRecordFields[2].Label)).append("</th></tr>\n");
  for (const StoredRecord& record : list.Records) {
    const Findings& f = record.Findings;
    html += "<tr class=\"record\"><td><a href=\"/record/";
    html.append(std::to_string(record.Id)).append("\">");
    html.append(htmlEscape(visibleText(localMinute(record.ReceivedAt)))).append("</a></td>");
    html += cell(record.Data.School);
    html += findingCell(f.Finding);
    // The egress and DNS cells stay blank while the record has no finding, as the record page
    // hides those rows until a finding exists.
    html += cell(f.Finding.empty() ? "" : shownLine(f.EgressLine));
    html += cell(f.Finding.empty() ? "" : shownLine(f.DNSLine));
    html += cell(record.Data.PublicIP);
    html += "</tr>\n";
  }
  html += "</table>\n";
  return html;
}

std::string renderRecordsPage(const RecordsPage& page) {
  std::string html = pageStart(kTitle, "/records");
  // The kept-days note appears only for a positive KeepDays.
  if (page.KeepDays > 0) {
    html += "<p class=\"kept\">";
    html += fillIn(kKeptNote, {std::to_string(page.KeepDays)});
    html += "</p>\n";
  }
  html += filterForm(page.Filter);
  html += timeZoneNote();
  html += pager(page);
  html += tableBox(recordsTable(page.List));
  html += kPageEnd;
  return html;
}

std::string renderRecordPage(const StoredRecord& record) {
  // The record page sits under the records section and is titled with its id, for example "#42".
  std::string html = pageStart(std::string(kTitle) + " #" + std::to_string(record.Id), "/records");
  html += "<p><a href=\"/records\">" + std::string(kBack) + "</a></p>\n";
  html += timeZoneNote();
  html += "<div class=\"table-box\"><table id=\"record\">";
  html += row(kLocalTime, localMinute(record.ReceivedAt), "local_time") +
          row(kReceivedAt, record.ReceivedAt, "received_at") +
          row(kClientIP, record.ClientIP, "client_ip") + "\n";
  html += findingRows(record.Findings);
  for (const RecordField& field : kRecordFields) {
    // Each field is read through its member pointer, so rows follow kRecordFields order. The
    // interfaces field shows both the parsed table and its raw text, and routes go in a pre block
    // that keeps their line breaks.
    const std::string& value = record.Data.*field.Member;
    html += rowStart(field.Label, field.Key);
    if (field.Member == &ClientData::InterfacesInfo) {
      html += "<td>" + interfacesTable(value) + "<pre>" + htmlEscape(visibleText(value)) +
              "</pre></td>";
    } else if (field.Member == &ClientData::Routes) {
      html += "<td><pre>" + htmlEscape(visibleText(value)) + "</pre></td>";
    } else {
      html += cell(value);
    }
    html += "</tr>\n";
  }
  // The raw body goes through toValidUTF8, then visibleText, then htmlEscape, in that order,
  // before it enters the pre block.
  html += "<tr><th>原始数据</th><td><pre id=\"body\">" +
          htmlEscape(visibleText(toValidUTF8(record.Body))) + "</pre></td></tr>\n</table></div>\n";
  html += kPageEnd;
  return html;
}

std::string csvHeader() {
  // The header starts with the three bytes of a UTF-8 byte order mark and ends in CRLF, as each
  // csvRow line does.
  std::string csv =
      "\xEF\xBB\xBF"
      "id,received_at,client_ip";
  for (const RecordField& field : kRecordFields) {
    csv += ',';
    csv += field.Key;
  }
  csv += kCSVFindingColumns;
  csv += "\r\n";
  return csv;
}

std::string csvRow(const StoredRecord& record) {
  // received_at and client_ip go through csvField only, while record fields and findings also pass
  // through visibleText.
  std::string csv = std::to_string(record.Id) + "," + csvField(record.ReceivedAt) + "," +
                    csvField(record.ClientIP);
  for (const RecordField& field : kRecordFields) {
    csv += ',';
    csv += csvField(visibleText(record.Data.*field.Member));
  }
  const Findings& f = record.Findings;
  // The findings follow kCSVFindingColumns' order, egress_line through finding, with public_dns
  // written last as 1 or 0. An AS of 0 is written here as "0", unlike the blank cell on the record
  // page.
  for (const std::string& text : {f.EgressLine, std::to_string(f.EgressAS), f.EgressASName,
                                  f.LocationDate, f.DNSLine, f.Finding}) {
    csv += ',';
    csv += csvField(visibleText(text));
  }
  csv += f.PublicDNS ? ",1" : ",0";
  csv += "\r\n";
  return csv;
}

}  // namespace netcheck::collector
