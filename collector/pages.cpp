/*
 * Builds the admin's HTML pages and CSV export from stored records. renderRecordsPage joins the
 * page head, the filter form, the per-line school counts, the pager and the records table, then
 * the closing tags. renderRecordPage lists every field of one record and also shows the interfaces
 * summary as a table. csvHeader and csvRow both walk kRecordFields in the same order, so each
 * row's columns line up with the header. Every value goes through htmlEscape or csvField before it
 * is added, and pager links are URL-encoded and then HTML-escaped.
 */
#include "collector/pages.h"

#include "carrier/line.h"
#include "collector/text.h"

namespace netcheck::collector {
namespace {

// The page's fixed texts.
constexpr std::string_view kTitle = "netcheck 上报记录";
constexpr std::string_view kStyle =
    "body{font-family:sans-serif;margin:1.5em}table{border-collapse:collapse}"
    "td,th{border:1px solid #bbb;padding:.25em .5em;vertical-align:top;text-align:left}"
    "pre{margin:0;white-space:pre-wrap}nav a{margin-right:1em}#records "
    "td:nth-child(2){white-space:nowrap}";
constexpr std::string_view kSchoolLabel = "学校";
constexpr std::string_view kLineLabel = "运营商线路";
constexpr std::string_view kAllLines = "全部";
constexpr std::string_view kFilterButton = "筛选";
constexpr std::string_view kSchoolsPerLine = "各线路学校数";
constexpr std::string_view kNoRecords = "没有记录";
constexpr std::string_view kPrevious = "上一页";
constexpr std::string_view kNext = "下一页";
constexpr std::string_view kExport = "导出 CSV";
constexpr std::string_view kBack = "返回列表";

// The title is escaped twice, once for the title element and once for the heading. The body is
// left open here and closed by kPageEnd.
std::string pageStart(std::string_view title) {
  std::string html = "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>";
  html += htmlEscape(title);
  html += "</title><style>";
  html += kStyle;
  html += "</style></head><body>\n<h1>";
  html += htmlEscape(title);
  html += "</h1>\n";
  return html;
}

constexpr std::string_view kPageEnd = "</body></html>\n";

std::string cell(std::string_view text) { return "<td>" + htmlEscape(text) + "</td>"; }

// The address of a listing page with the same filter.
std::string listLink(const RecordQuery& query, std::int64_t page) {
  // Pages are numbered from 1. School and line are added only when they are set, so an unfiltered
  // link is just "/?page=N". The caller HTML-escapes the whole link, which turns each & into
  // &amp;.
  std::string link = "/?page=" + std::to_string(page);
  if (!query.School.empty()) link += "&school=" + urlEncode(query.School);
  if (!query.Line.empty()) link += "&line=" + urlEncode(query.Line);
  return link;
}

std::string filterForm(const RecordQuery& query) {
  std::string html = "<form method=\"get\" action=\"/\" id=\"filter\"><label>";
  html += kSchoolLabel;
  html += " <input name=\"school\" value=\"" + htmlEscape(query.School) + "\"></label> <label>";
  html += kLineLabel;
  html += " <select name=\"line\"><option value=\"\">";
  html += kAllLines;
  html += "</option>";
  // The first option, with an empty value, means no line filter. Because the match below is exact,
  // a query line that is not among lineLabels selects no option, and the browser then shows that
  // first one.
  for (std::string_view line : lineLabels()) {
    html += "<option";
    if (query.Line == line) html += " selected";
    html += '>';
    html += htmlEscape(line);
    html += "</option>";
  }
  html += "</select></label> <button type=\"submit\">";
  html += kFilterButton;
  html += "</button></form>\n";
  return html;
}

// Two rows in the order of `lines`: the line names as headers, then their school counts beneath
// them.
std::string lineCounts(const std::vector<LineSchools>& lines) {
  std::string html = "<h2>";
  html += kSchoolsPerLine;
  html += "</h2>\n<table id=\"lines\"><tr>";
  for (const LineSchools& line : lines) html += "<th>" + htmlEscape(line.Line) + "</th>";
  html += "</tr><tr>";
  for (const LineSchools& line : lines) html += cell(std::to_string(line.Schools));
  html += "</tr></table>\n";
  return html;
}

std::string recordsTable(const RecordList& list) {
  // An empty list gives a paragraph instead of a table, with no header row.
  if (list.Records.empty()) return "<p id=\"empty\">" + std::string(kNoRecords) + "</p>\n";
  std::string html = "<table id=\"records\"><tr><th>#</th><th>时间 (UTC)</th><th>客户端地址</th>";
  for (const RecordField& field : kRecordFields) {
    // Routes and InterfacesInfo are skipped here and in each row below, so the headers and cells
    // stay aligned. These two fields appear only on the detail page and in the CSV.
    if (field.member == &ClientData::Routes || field.member == &ClientData::InterfacesInfo)
      continue;
    html += "<th>" + htmlEscape(field.label) + "</th>";
  }
  html += "</tr>\n";
  for (const StoredRecord& record : list.Records) {
    const std::string id = std::to_string(record.Id);
    html += "<tr class=\"record\"><td><a href=\"/record/" + id + "\">" + id + "</a></td>";
    html += cell(record.ReceivedAt) + cell(record.ClientIP);
    for (const RecordField& field : kRecordFields) {
      if (field.member == &ClientData::Routes || field.member == &ClientData::InterfacesInfo)
        continue;
      html += cell(record.Data.*field.member);
    }
    html += "</tr>\n";
  }
  html += "</table>\n";
  return html;
}

std::string pager(const RecordsPage& page) {
  // The current page comes from the offset, and the last page is the total divided by kPageSize,
  // rounded up, with a minimum of 1. For example, Offset 50 with Total 120 gives page 50/50+1 = 2
  // and last (120+49)/50 = 3. Total 0 gives "1 / 1 (0)".
  const std::int64_t current = page.Query.Offset / kPageSize + 1;
  const std::int64_t last =
      page.List.Total == 0 ? 1 : (page.List.Total + kPageSize - 1) / kPageSize;
  std::string html = "<nav>";
  // Previous is offered only past page 1, and next only before the last page.
  if (current > 1)
    html += "<a href=\"" + htmlEscape(listLink(page.Query, current - 1)) + "\">" +
            std::string(kPrevious) + "</a>";
  html += "<span>" + std::to_string(current) + " / " + std::to_string(last) + " (" +
          std::to_string(page.List.Total) + ")</span> ";
  if (current < last)
    html += "<a href=\"" + htmlEscape(listLink(page.Query, current + 1)) + "\">" +
            std::string(kNext) + "</a>";
  // The export link carries no filter.
  html += "<a href=\"/export.csv\">" + std::string(kExport) + "</a></nav>\n";
  return html;
}

// The interfaces summary "name|ip,ip|dns,dns;..." as a table.
std::string interfacesTable(std::string_view summary) {
  std::string html = "<table class=\"interfaces\"><tr><th>网卡</th><th>IP</th><th>DNS</th></tr>";
  // The summary is split at each ';' into entries and each entry into name, IPs and DNS. A
  // trailing ';' leaves the summary empty, so it adds no empty row.
  while (!summary.empty()) {
    const std::size_t end = summary.find(';');
    std::string_view entry = summary.substr(0, end);
    summary = end == std::string_view::npos ? std::string_view() : summary.substr(end + 1);
    html += "<tr>";
    for (int part = 0; part < 3; ++part) {
      // The third part takes the rest of the entry, including any further '|'. Missing parts give
      // empty cells, so "eth1|<b>|" gives eth1, <b> and an empty cell.
      const std::size_t bar = part < 2 ? entry.find('|') : std::string_view::npos;
      html += cell(entry.substr(0, bar));
      entry = bar == std::string_view::npos ? std::string_view() : entry.substr(bar + 1);
    }
    html += "</tr>";
  }
  html += "</table>";
  return html;
}

}  // namespace

// The unknown-line label is always last, after the kLines labels in their order.
std::vector<std::string_view> lineLabels() {
  std::vector<std::string_view> labels;
  for (const LineInfo& info : kLines) labels.push_back(info.label);
  labels.push_back(kUnknownLineLabel);
  return labels;
}

std::string renderRecordsPage(const RecordsPage& page) {
  std::string html = pageStart(kTitle);
  html += filterForm(page.Query);
  html += lineCounts(page.Lines);
  html += pager(page);
  html += recordsTable(page.List);
  html += kPageEnd;
  return html;
}

std::string renderRecordPage(const StoredRecord& record) {
  std::string html = pageStart(std::string(kTitle) + " #" + std::to_string(record.Id));
  html += "<p><a href=\"/\">" + std::string(kBack) + "</a></p>\n<table id=\"record\">";
  html += "<tr><th>时间 (UTC)</th>" + cell(record.ReceivedAt) + "</tr>";
  html += "<tr><th>客户端地址</th>" + cell(record.ClientIP) + "</tr>";
  for (const RecordField& field : kRecordFields) {
    const std::string& value = record.Data.*field.member;
    html += "<tr><th>" + htmlEscape(field.label) + "</th>";
    // The interfaces summary is shown both as a table and as its raw text. Routes goes in a pre
    // element so its newlines survive the pre-wrap style.
    if (field.member == &ClientData::InterfacesInfo) {
      html += "<td>" + interfacesTable(value) + "<pre>" + htmlEscape(value) + "</pre></td>";
    } else if (field.member == &ClientData::Routes) {
      html += "<td><pre>" + htmlEscape(value) + "</pre></td>";
    } else {
      html += cell(value);
    }
    html += "</tr>\n";
  }
  // The body is made valid UTF-8 before it is escaped, so stray bytes cannot break the page's
  // encoding.
  html += "<tr><th>原始数据</th><td><pre id=\"body\">" + htmlEscape(toValidUTF8(record.Body)) +
          "</pre></td></tr>\n</table>\n";
  html += kPageEnd;
  return html;
}

std::string csvHeader() {
  // Unlike the HTML table, the CSV also includes Routes and InterfacesInfo. Each line ends in
  // CRLF.
  std::string csv =
      "\xEF\xBB\xBF"
      "id,received_at,client_ip";
  for (const RecordField& field : kRecordFields) {
    csv += ',';
    csv += field.key;
  }
  csv += "\r\n";
  return csv;
}

std::string csvRow(const StoredRecord& record) {
  // The id is written bare. csvField quotes a value that holds commas, quotes or newlines and
  // doubles its quotes, as the export test shows.
  std::string csv = std::to_string(record.Id) + "," + csvField(record.ReceivedAt) + "," +
                    csvField(record.ClientIP);
  for (const RecordField& field : kRecordFields) {
    csv += ',';
    csv += csvField(record.Data.*field.member);
  }
  csv += "\r\n";
  return csv;
}

}  // namespace netcheck::collector
