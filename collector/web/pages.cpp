#include "collector/web/pages.h"

#include "collector/web/escape.h"
#include "record/line.h"
#include "util/text.h"

namespace netcheck::collector {
namespace {

// The pages' fixed texts.
constexpr std::string_view kTitle = "netcheck 上报记录";
constexpr std::string_view kStyle =
    "body{font-family:sans-serif;margin:1.5em}table{border-collapse:collapse;margin-bottom:1em}"
    "td,th{border:1px solid #bbb;padding:.25em .5em;vertical-align:top;text-align:left}"
    "pre{margin:0;white-space:pre-wrap}nav a{margin-right:1em}#records "
    "td:nth-child(2){white-space:nowrap}form label{margin-right:.75em}"
    ".charts{display:flex;flex-wrap:wrap;gap:2em}figure{margin:0}"
    "figcaption{font-weight:bold;margin-bottom:.25em}td.count{text-align:right}";
constexpr std::string_view kNavigation =
    "<nav><a href=\"/\">概览</a><a href=\"/records\">记录列表</a>"
    "<a href=\"/export.csv\">导出 CSV</a></nav>\n";
constexpr std::string_view kAny = "全部";
constexpr std::string_view kFilterButton = "筛选";
constexpr std::string_view kNoRecords = "没有记录";
constexpr std::string_view kPrevious = "上一页";
constexpr std::string_view kNext = "下一页";
constexpr std::string_view kNewest = "最新";
constexpr std::string_view kOldest = "最早";
constexpr std::string_view kBack = "返回列表";
constexpr std::string_view kReceivedAt = "时间 (UTC)";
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
constexpr std::string_view kCSVFindingColumns =
    ",egress_line,egress_as,egress_as_name,location_date,dns_line,finding,public_dns";

constexpr std::string_view kPageEnd = "</body></html>\n";

// A stored text's cell.
std::string cell(std::string_view text) { return "<td>" + htmlEscape(visibleText(text)) + "</td>"; }

// A <select> of the given values with "全部" first.
std::string selectField(std::string_view label, std::string_view name,
                        const std::vector<std::string_view>& values, std::string_view chosen) {
  std::string html = "<label>" + htmlEscape(label) + " <select name=\"" + std::string(name) +
                     "\"><option value=\"\">" + std::string(kAny) + "</option>";
  for (std::string_view value : values) {
    html += chosen == value ? "<option selected>" : "<option>";
    html += htmlEscape(value) + "</option>";
  }
  return html + "</select></label>";
}

std::string checkbox(std::string_view label, std::string_view name, bool checked) {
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
      "<form method=\"get\" action=\"/records\" id=\"filter\"><label>学校 <input "
      "name=\"school\" value=\"" +
      htmlEscape(filter.School) + "\"></label>";
  html += selectField("运营商线路", "line", lines, filter.Line);
  html += selectField(kEgressLine, "egress", lines, filter.Egress);
  html += selectField(kDNSLine, "dns", lines, filter.DNS);
  html += selectField(kFinding, "finding", findings, filter.Finding);
  html += checkbox(kPublicDNS, "public_dns", filter.PublicDNS);
  html += checkbox("每校最新一条", "latest", filter.Latest);
  html += dateField("起", "since", filter.Since);
  html += dateField("止", "until", filter.Until);
  html += " <button type=\"submit\">" + std::string(kFilterButton) + "</button></form>\n";
  return html;
}

std::string link(std::string_view href, std::string_view text) {
  std::string html = "<a href=\"";
  html.append(htmlEscape(href)).append("\">").append(text).append("</a>");
  return html;
}

// Newest, newer, the total, older, oldest: the pages go by id.
std::string pager(const RecordsPage& page) {
  const RecordList& list = page.List;
  std::string html = "<nav id=\"pager\">";
  if (list.Newer && !list.Records.empty()) {
    html += link(listLink(page.Filter), kNewest);
    html += link(listLink(page.Filter, {0, list.Records.front().Id, false}), kPrevious);
  }
  html += "<span>(";
  if (list.TotalAtLeast) html += '>';
  html += std::to_string(list.Total);
  html += ")</span> ";
  if (list.Older && !list.Records.empty()) {
    html += link(listLink(page.Filter, {list.Records.back().Id, 0, false}), kNext);
    html += link(listLink(page.Filter, {0, 0, true}), kOldest);
  }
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

std::string row(std::string_view label, std::string_view value, std::string_view id = {}) {
  std::string html = "<tr";
  if (!id.empty()) html += " id=\"" + std::string(id) + "\"";
  return html + "><th>" + htmlEscape(label) + "</th>" + cell(value) + "</tr>";
}

// The findings' rows of the record page.
std::string findingRows(const Findings& f) {
  if (f.Finding.empty()) return row(kFinding, "尚未标注", "finding");
  std::string as;
  if (f.EgressAS != 0) as = "AS" + std::to_string(f.EgressAS) + " " + f.EgressASName;
  return row(kFinding, f.Finding, "finding") + row(kEgressLine, shownLine(f.EgressLine)) +
         row(kEgressAS, as) + row(kLocationDate, f.LocationDate) +
         row(kDNSLine, shownLine(f.DNSLine)) + row(kPublicDNS, f.PublicDNS ? kYes : kNo) + "\n";
}

}  // namespace

std::vector<std::string_view> lineLabels() {
  std::vector<std::string_view> labels;
  for (const LineInfo& info : kLines) labels.push_back(info.Label);
  labels.push_back(kUnknownLineLabel);
  return labels;
}

std::string pageStart(std::string_view title) {
  std::string html = "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>";
  html += htmlEscape(title);
  html += "</title><style>";
  html += kStyle;
  html += "</style></head><body>\n<h1>";
  html += htmlEscape(title);
  html += "</h1>\n";
  html += kNavigation;
  return html;
}

std::string_view pageEnd() { return kPageEnd; }

std::string recordsTable(const RecordList& list) {
  if (list.Records.empty()) return "<p id=\"empty\">" + std::string(kNoRecords) + "</p>\n";
  std::string html = "<table id=\"records\"><tr><th>";
  html.append(kReceivedAt).append("</th><th>").append(htmlEscape(kRecordFields[0].Label));
  html.append("</th><th>").append(kFinding).append("</th><th>").append(kEgressLine);
  html.append("</th><th>").append(kDNSLine).append("</th><th>");
  html.append(htmlEscape(kRecordFields[2].Label)).append("</th></tr>\n");
  for (const StoredRecord& record : list.Records) {
    const Findings& f = record.Findings;
    html += "<tr class=\"record\"><td><a href=\"/record/";
    html.append(std::to_string(record.Id)).append("\">");
    html.append(htmlEscape(visibleText(record.ReceivedAt))).append("</a></td>");
    html += cell(record.Data.School);
    html.append("<td class=\"finding\">")
        .append(htmlEscape(visibleText(f.Finding)))
        .append("</td>");
    html += cell(f.Finding.empty() ? "" : shownLine(f.EgressLine));
    html += cell(f.Finding.empty() ? "" : shownLine(f.DNSLine));
    html += cell(record.Data.PublicIP);
    html += "</tr>\n";
  }
  html += "</table>\n";
  return html;
}

std::string renderRecordsPage(const RecordsPage& page) {
  std::string html = pageStart(kTitle);
  html += filterForm(page.Filter);
  html += pager(page);
  html += recordsTable(page.List);
  html += kPageEnd;
  return html;
}

std::string renderRecordPage(const StoredRecord& record) {
  std::string html = pageStart(std::string(kTitle) + " #" + std::to_string(record.Id));
  html += "<p><a href=\"/records\">" + std::string(kBack) + "</a></p>\n<table id=\"record\">";
  html += row(kReceivedAt, record.ReceivedAt) + row(kClientIP, record.ClientIP) + "\n";
  html += findingRows(record.Findings);
  for (const RecordField& field : kRecordFields) {
    const std::string& value = record.Data.*field.Member;
    html += "<tr><th>" + htmlEscape(field.Label) + "</th>";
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
  html += "<tr><th>原始数据</th><td><pre id=\"body\">" +
          htmlEscape(visibleText(toValidUTF8(record.Body))) + "</pre></td></tr>\n</table>\n";
  html += kPageEnd;
  return html;
}

std::string csvHeader() {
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
  std::string csv = std::to_string(record.Id) + "," + csvField(record.ReceivedAt) + "," +
                    csvField(record.ClientIP);
  for (const RecordField& field : kRecordFields) {
    csv += ',';
    csv += csvField(visibleText(record.Data.*field.Member));
  }
  const Findings& f = record.Findings;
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
