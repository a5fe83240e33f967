/*
 * Renders the campaign's HTML pages: the schools list, one school's page, the unmatched names, the
 * roster upload and the campaign part of the overview. It also writes the schools CSV export, all
 * by appending to strings. Text from records and the roster goes through escaped, which applies
 * visibleText and then htmlEscape, while fixed labels are only HTML-escaped. Each form that
 * changes data posts with the page's token through postForm. The data behind the pages is shaped
 * here too: filterSchools applies the list's query, decidingMachine picks the machine that
 * explains a school's state, and actionList and stateShares derive what renderCampaignPart shows.
 */
#include "collector/web/campaign_pages.h"

#include <algorithm>
#include <ctime>
#include <tuple>

#include "collector/web/chart.h"
#include "collector/web/escape.h"
#include "collector/web/forms.h"
#include "collector/web/local_time.h"
#include "collector/web/pages.h"
#include "util/text.h"

namespace netcheck::collector {
namespace {

// The pages' fixed texts.
constexpr std::string_view kSchoolsTitle = "netcheck 学校名单";
constexpr std::string_view kSchoolTitle = "netcheck 学校";
constexpr std::string_view kUnmatchedTitle = "netcheck 未匹配的学校名称";
constexpr std::string_view kRosterTitle = "netcheck 名单管理";
constexpr std::string_view kAny = "全部";
constexpr std::string_view kFilterButton = "筛选";
constexpr std::string_view kCSVLink = "导出 CSV（含建议）";
constexpr std::string_view kNone = "没有";
constexpr std::string_view kCode = "代码";
constexpr std::string_view kName = "学校";
constexpr std::string_view kDistrict = "区县";
constexpr std::string_view kState = "状态";
constexpr std::string_view kLastReport = "最新上报";
constexpr std::string_view kMachines = "机器";
constexpr std::string_view kAliases = "别名";
constexpr std::string_view kFinding = "结论";
constexpr std::string_view kAdvice = "建议（发给学校）";
constexpr std::string_view kLocalIP = "本机地址";
constexpr std::string_view kOutboundIF = "出口网卡";
constexpr std::string_view kRecordCount = "记录数";
constexpr std::string_view kTime = "时间";
constexpr std::string_view kRecords = "记录";
constexpr std::string_view kTypedName = "填写的名称";
constexpr std::string_view kFirstSeen = "首次出现";
constexpr std::string_view kLastSeen = "最近出现";
constexpr std::string_view kSimilarSchools = "相近的学校";
constexpr std::string_view kAssign = "归入";
constexpr std::string_view kAssignTo = "归入学校（代码或编号）";
constexpr std::string_view kJunk = "标为无效";
constexpr std::string_view kUpload = "导入名单";
constexpr std::string_view kUploadNote =
    "CSV 文件，首行列名：学校（必填）、区县、别名（以 | 或 ； 分隔）、代码；UTF-8 或 GB18030";
constexpr std::string_view kNoRoster = "名单为空";
constexpr std::string_view kCoverage = "上报情况";
// Raw HTML appended as it is; the links point to the three campaign pages.
constexpr std::string_view kCampaignLinks =
    "<p id=\"campaign-links\"><a href=\"/schools\">学校名单</a> <a href=\"/unmatched\">"
    "未匹配的学校名称</a> <a href=\"/roster\">名单管理</a></p>\n";
constexpr std::string_view kExpected = "应报";
constexpr std::string_view kReported = "已报";
constexpr std::string_view kUnreported = "未报";
constexpr std::string_view kAllDistricts = "全区";
constexpr std::string_view kNoDistrict = "（未填区县）";
constexpr std::string_view kPerDistrictChart = "各区县已报学校数";
constexpr std::string_view kActionsTitle = "需处理的学校";
constexpr std::string_view kActionState = "处理状态";
constexpr std::string_view kCause = "原因";
constexpr std::string_view kNote = "备注";
constexpr std::string_view kSave = "保存";
constexpr std::string_view kPerDayChart = "每日上报记录数 (UTC 日期)";
constexpr std::string_view kSharesChart = "名单学校各状态学校数";
// The two {} take the day limit and the database's UTC date, filled in by carrierAgeWarning.
constexpr std::string_view kOldCarrier =
    "运营商地址库已超过 {} 天未更新（{}），出口线路的判断可能不准，请更新地址库。";
// The header begins with the same three bytes that advice.cpp skips as kByteOrderMark. Its columns
// match, in order, the fields schoolsCSV writes, and it ends in CRLF like each row.
constexpr std::string_view kCSVHeader =
    "\xEF\xBB\xBFid,code,name,district,state,last_report,machines,advice\r\n";
// Used with kOldCarrierDays to turn the carrier database's age limit from days into seconds.
constexpr std::int64_t kSecondsPerDay = 24 * 60 * 60;

// visibleText runs first and htmlEscape last, so whatever visibleText writes is still escaped
// before it reaches the page.
std::string escaped(std::string_view text) { return htmlEscape(visibleText(text)); }

std::string td(std::string_view text) {
  std::string html = "<td>";
  html.append(escaped(text)).append("</td>");
  return html;
}

// th is for fixed labels, which need only HTML escaping.
std::string th(std::string_view text) {
  std::string html = "<th>";
  html.append(htmlEscape(text)).append("</th>");
  return html;
}

// A number needs no escaping; the count class lets the stylesheet set the cell apart.
std::string countCell(std::int64_t count) {
  std::string html = "<td class=\"count\">";
  html.append(std::to_string(count)).append("</td>");
  return html;
}

// The id is a number and goes into the href unescaped; only the name is escaped.
std::string schoolLink(const RosterSchoolRow& school) {
  std::string html = "<a href=\"/school/";
  html.append(std::to_string(school.Id)).append("\">").append(escaped(school.Name)).append("</a>");
  return html;
}

// The label and option values are HTML-escaped, but `name` is written raw, so it must be a fixed
// field name. An empty `any` adds no blank option. The browser then preselects the first value
// unless one equals `chosen` exactly.
std::string select(std::string_view label, std::string_view name,
                   const std::vector<std::string>& values, std::string_view chosen,
                   std::string_view any) {
  std::string html = "<label>";
  html.append(htmlEscape(label)).append(" <select name=\"").append(name).append("\">");
  if (!any.empty()) {
    html.append("<option value=\"\">").append(htmlEscape(any)).append("</option>");
  }
  for (const std::string& value : values) {
    html.append(chosen == value ? "<option selected>" : "<option>")
        .append(htmlEscape(value))
        .append("</option>");
  }
  return html.append("</select></label>");
}

// The states in severity order, with the not-reported state last; the state filter and the share
// counts both list them in this order.
std::vector<std::string> stateNames() {
  std::vector<std::string> states(std::begin(kSeverityOrder), std::end(kSeverityOrder));
  states.emplace_back(kNotReported);
  return states;
}

// Builds the query string of the CSV link for the same filter. With district "a b" and no state it
// gives ?district=a%20b. With both set, the two are joined by &. With neither, it gives an empty
// string, so the link stays /schools.csv.
std::string schoolsQuery(const SchoolsFilter& filter) {
  std::string query;
  if (!filter.District.empty()) query.append("district=").append(urlEncode(filter.District));
  if (!filter.State.empty()) {
    if (!query.empty()) query += '&';
    query.append("state=").append(urlEncode(filter.State));
  }
  if (query.empty()) return query;
  std::string withMark = "?";
  return withMark.append(query);
}

std::string notice(std::string_view text) {
  // An empty notice writes nothing, so a page with no message shows no empty paragraph.
  if (text.empty()) return {};
  std::string html = "<p id=\"notice\">";
  html.append(escaped(text)).append("</p>\n");
  return html;
}

std::string hiddenField(std::string_view name, std::string_view value) {
  std::string html = "<input type=\"hidden\" name=\"";
  html.append(name).append("\" value=\"").append(htmlEscape(value)).append("\">");
  return html;
}

// A form that posts to `action` with the token and the given hidden fields.
std::string postForm(std::string_view action, std::string_view token, std::string_view fields,
                     std::string_view button, std::string_view cssClass) {
  // `action` and `cssClass` go in raw, and `fields` must already be HTML; only the button text is
  // escaped here.
  std::string html = "<form method=\"post\" action=\"";
  html.append(action).append("\" class=\"").append(cssClass).append("\">");
  html.append(tokenInput(token)).append(fields);
  html.append("<button type=\"submit\">").append(htmlEscape(button)).append("</button></form>");
  return html;
}

std::string machineCount(const SchoolState& school) {
  return std::to_string(school.Machines.size());
}

// The school page's parts: its roster data and state, its machines, its
// records.
std::string schoolTable(const SchoolPage& page) {
  const SchoolState& school = page.School;
  // Each row pairs a fixed label with a cell that is already rendered. The state goes through
  // findingCell rather than td.
  const std::pair<std::string_view, std::string> rows[] = {
      {kName, td(school.School.Name)},         {kCode, td(school.School.Code)},
      {kDistrict, td(school.School.District)}, {kAliases, td(join(page.Aliases, "、"))},
      {kFinding, findingCell(school.State)},   {kLastReport, td(localMinute(school.LastReport))},
  };
  std::string html = "<table id=\"school\">";
  for (const auto& [label, cell] : rows)
    html.append("<tr>").append(th(label)).append(cell).append("</tr>");
  return tableBox(html.append("</table>"));
}

std::string districtLabel(const CoverageCount& district) {
  // A school without a district is shown under a placeholder label. Callers still HTML-escape the
  // result.
  return district.District.empty() ? std::string(kNoDistrict) : visibleText(district.District);
}

// `title` is written raw, so it must be a fixed label.
std::string heading(std::string_view title, std::size_t count) {
  std::string html = "<h2>";
  html.append(title).append(" (").append(std::to_string(count)).append(")</h2>\n");
  return html;
}

std::string machinesTable(const SchoolState& school) {
  std::string html = heading(kMachines, school.Machines.size());
  // With no machines, the page shows the heading with 0 and a paragraph saying none, instead of an
  // empty table.
  if (school.Machines.empty()) return html.append("<p>").append(kNone).append("</p>\n");
  std::string table = "<table id=\"machines\"><tr>";
  for (std::string_view h : {kLocalIP, kOutboundIF, kFinding, kLastReport, kRecordCount})
    table.append(th(h));
  table.append("</tr>\n");
  for (const Machine& machine : school.Machines) {
    table.append("<tr class=\"machine\">")
        .append(td(machine.LocalIP))
        .append(td(machine.OutboundIF));
    table.append(findingCell(machine.Latest.Finding));
    // The time cell links to the machine's latest record.
    table.append("<td><a href=\"/record/").append(std::to_string(machine.Latest.Id)).append("\">");
    table.append(htmlEscape(localMinute(machine.Latest.ReceivedAt))).append("</a></td>");
    table.append(countCell(machine.Records)).append("</tr>\n");
  }
  return html.append(tableBox(table.append("</table>")));
}

std::string schoolRecordsTable(const SchoolPage& page) {
  // The heading counts all of the school's records (TotalRecords), which can be more than the rows
  // listed.
  std::string html = heading(kRecords, static_cast<std::size_t>(page.TotalRecords));
  if (page.Records.empty()) return html.append("<p>").append(kNone).append("</p>\n");
  std::string table = "<table id=\"school-records\"><tr>";
  table.append(th("#")).append(th(kTime));
  for (std::string_view h : {kTypedName, kLocalIP, kOutboundIF, kFinding}) table.append(th(h));
  table.append("</tr>\n");
  for (const StoredRecord& record : page.Records) {
    const std::string id = std::to_string(record.Id);
    table.append("<tr class=\"record\"><td><a href=\"/record/").append(id).append("\">");
    table.append(id).append("</a></td>").append(td(localMinute(record.ReceivedAt)));
    table.append(td(record.Data.School)).append(td(record.Data.LocalIP));
    // Each record row shows machineFinding of that record's own findings, not the school's state.
    table.append(td(record.Data.OutboundIF)).append(findingCell(machineFinding(record.Findings)));
    table.append("</tr>\n");
  }
  return html.append(tableBox(table.append("</table>")));
}

// The overview's campaign parts: the coverage in all and per district, the
// charts, the action list.
std::string coverageTables(const Coverage& counts) {
  const CoverageCount& total = counts.Total;
  std::string html = "<h2>";
  html.append(kCoverage).append("</h2>\n").append(kCampaignLinks).append("<p id=\"coverage\">");
  const std::pair<std::string_view, std::int64_t> figures[] = {
      {kExpected, total.Expected}, {kReported, total.Reported}, {kUnreported, total.Unreported()}};
  for (const auto& [label, figure] : figures) {
    // Separators go before every figure after the first, giving 应报 N / 已报 n / 未报 N-n.
    if (label != kExpected) html.append(" / ");
    html.append(label).append(" <strong>").append(std::to_string(figure)).append("</strong>");
  }
  html.append("</p>\n");
  std::string table = "<table id=\"districts\"><tr>";
  for (std::string_view h : {kDistrict, kExpected, kReported, kUnreported}) table.append(th(h));
  table.append("</tr>\n");
  for (const CoverageCount& district : counts.Districts) {
    table.append("<tr class=\"district\"><th>").append(htmlEscape(districtLabel(district)));
    table.append("</th>").append(countCell(district.Expected)).append(countCell(district.Reported));
    table.append(countCell(district.Unreported())).append("</tr>\n");
  }
  // The total row comes after all district rows.
  table.append("<tr><th>").append(kAllDistricts).append("</th>").append(countCell(total.Expected));
  table.append(countCell(total.Reported)).append(countCell(total.Unreported()));
  return html.append(tableBox(table.append("</tr></table>")));
}

// Districts by name, days as "12-16" and states by name: the charts'
// labels stay short; each state's share is a line below them.
std::string campaignCharts(const CampaignPart& part) {
  // `labels` holds the district labels first and the day labels after them, so day bar i takes
  // labels[district count + i]. The vector lives until the charts are rendered.
  std::vector<std::string> labels;
  for (const CoverageCount& district : part.Counts.Districts)
    labels.push_back(districtLabel(district));
  // A day label drops the first five characters of the day text, its year and dash, as the comment
  // above shows.
  for (const DayCount& day : part.Days) labels.push_back(day.Day.substr(5));
  std::vector<Bar> districtBars;
  std::vector<Bar> dayBars;
  for (std::size_t i = 0; i < part.Counts.Districts.size(); ++i)
    districtBars.push_back({labels[i], part.Counts.Districts[i].Reported});
  for (std::size_t i = 0; i < part.Days.size(); ++i)
    dayBars.push_back({labels[part.Counts.Districts.size() + i], part.Days[i].Records});
  std::vector<Bar> shareBars;
  std::int64_t all = 0;
  // `all` is the number of schools across all states, the denominator of every share.
  for (const auto& [state, count] : part.Shares) all += count;
  std::string shares = "<p id=\"shares\">";
  for (const auto& [state, count] : part.Shares) {
    shareBars.push_back({state, count});
    // The paragraph ends in > only right after its opening tag, since each share ends in %. So a
    // comma goes before every share but the first.
    if (shares.back() != '>') shares.append("，");
    shares.append(htmlEscape(state)).append(" ");
    // Shares are rounded half up: 1 school of 3 gives (100 + 1) / 3 = 33, and 2 of 3 give (200 +
    // 1) / 3 = 67. When `all` is 0, every share shows 0%. Rounded shares need not add up to 100.
    shares.append(std::to_string(all == 0 ? 0 : (count * 100 + all / 2) / all)).append("%");
  }
  std::string html = "<div class=\"charts\">";
  html.append(barChart("chart-districts", kPerDistrictChart, districtBars));
  html.append(barChart("chart-days", kPerDayChart, dayBars));
  html.append(barChart("chart-shares", kSharesChart, shareBars)).append("</div>\n");
  // The shares line comes after the charts' div.
  return html.append(shares).append("</p>\n");
}

std::string actionTable(const CampaignPart& part) {
  std::string html = heading(kActionsTitle, part.Actions.size());
  if (part.Actions.empty()) return html.append("<p>").append(kNone).append("</p>\n");
  std::string table = "<table id=\"actions\"><tr>";
  for (std::string_view h : {kName, kDistrict, kFinding, kCause, kLastReport, kActionState})
    table.append(th(h));
  table.append("</tr>\n");
  // The state select has no blank option, so the saved state is shown as chosen, or the first
  // state if the saved one matches none.
  const std::vector<std::string> states(std::begin(kActionStates), std::end(kActionStates));
  for (const ActionItem& item : part.Actions) {
    const std::string id = std::to_string(item.School.Id);
    table.append("<tr class=\"action\" data-id=\"").append(id).append("\"><td>");
    table.append(schoolLink(item.School)).append("</td>").append(td(item.School.District));
    table.append(findingCell(item.Finding)).append(td(item.Cause));
    table.append(td(localMinute(item.LastReport))).append("<td>");
    std::string fields = hiddenField("school", id);
    // Each row's form posts the school id, the chosen state and a note of at most 160 characters
    // to /action with the page's token.
    fields.append(select("", "state", states, item.Action.State, ""));
    fields.append("<input name=\"note\" maxlength=\"160\" value=\"");
    fields.append(htmlEscape(item.Action.Note)).append("\">");
    table.append(postForm("/action", part.Token, fields, kSave, "action-form"));
    table.append("</td></tr>\n");
  }
  return html.append(tableBox(table.append("</table>")));
}

}  // namespace

SchoolsFilter parseSchoolsFilter(const std::map<std::string, std::string>& query) {
  SchoolsFilter filter;
  // A missing key leaves its filter empty, which filterSchools reads as any.
  if (auto it = query.find("district"); it != query.end()) filter.District = it->second;
  if (auto it = query.find("state"); it != query.end()) filter.State = it->second;
  return filter;
}

std::vector<SchoolState> filterSchools(const std::vector<SchoolState>& schools,
                                       const SchoolsFilter& filter) {
  std::vector<SchoolState> kept;
  for (const SchoolState& school : schools) {
    // An empty filter value passes every school; a set value must match exactly.
    if (!filter.District.empty() && school.School.District != filter.District) continue;
    if (!filter.State.empty() && school.State != filter.State) continue;
    kept.push_back(school);
  }
  return kept;
}

const Machine* decidingMachine(const SchoolState& school) {
  for (const Machine& machine : school.Machines) {
    // The first machine whose latest finding equals the school's state explains it. Failing that,
    // the first machine is used, and none when the school has no machines.
    if (machine.Latest.Finding == school.State) return &machine;
  }
  return school.Machines.empty() ? nullptr : &school.Machines.front();
}

std::string schoolAdvice(const SchoolState& school, const std::vector<LineResolvers>& resolvers) {
  const Machine* machine = decidingMachine(school);
  // A school with no machines gets advice with both lines empty.
  if (machine == nullptr) return adviceText(school.State, "", "", ProbeFailure::kOther, resolvers);
  const MachineRecord& latest = machine->Latest;
  // probeFailureOf turns the machine's C4Result into the cause that adviceText uses for a failed
  // probe.
  return adviceText(school.State, latest.EgressLine, latest.DNSLine,
                    probeFailureOf(latest.C4Result), resolvers);
}

std::string renderSchoolsPage(const SchoolsPage& page) {
  std::string html = pageStart(kSchoolsTitle, "/schools");
  html.append(timeZoneNote());
  html.append("<form method=\"get\" action=\"/schools\" id=\"schools-filter\">");
  html.append(select(kDistrict, "district", page.Districts, page.Filter.District, kAny));
  html.append(select(kState, "state", stateNames(), page.Filter.State, kAny));
  html.append("<button type=\"submit\">").append(kFilterButton).append("</button></form>\n");
  // The query is HTML-escaped because its & separator sits inside an attribute.
  html.append("<p><a id=\"schools-csv\" href=\"/schools.csv")
      .append(htmlEscape(schoolsQuery(page.Filter)))
      .append("\">")
      .append(kCSVLink)
      .append("</a></p>\n");
  html.append("<p id=\"school-count\">")
      .append(std::to_string(page.Schools.size()))
      .append(" 所</p>\n");
  // With no schools, the page shows the count 0 and a paragraph saying none, and no table.
  if (page.Schools.empty())
    return html.append("<p>").append(kNone).append("</p>\n").append(pageEnd());
  std::string table = "<table id=\"roster-schools\"><tr>";
  for (std::string_view h : {kCode, kName, kDistrict, kState, kLastReport, kMachines})
    table.append(th(h));
  table.append("</tr>\n");
  for (const SchoolState& school : page.Schools) {
    table.append("<tr class=\"school\" data-id=\"")
        .append(std::to_string(school.School.Id))
        .append("\">");
    table.append(td(school.School.Code))
        .append("<td>")
        .append(schoolLink(school.School))
        .append("</td>");
    table.append(td(school.School.District)).append(findingCell(school.State));
    table.append(td(localMinute(school.LastReport)))
        .append(countCell(static_cast<std::int64_t>(school.Machines.size())));
    table.append("</tr>\n");
  }
  return html.append(tableBox(table.append("</table>"))).append(pageEnd());
}

std::string schoolsCSV(const std::vector<SchoolState>& schools,
                       const std::vector<LineResolvers>& resolvers) {
  // Ids and machine counts are numbers and are written as they are. Every text column goes through
  // csvField, including the advice, which schoolAdvice composes here for each school.
  std::string csv(kCSVHeader);
  for (const SchoolState& school : schools) {
    csv.append(std::to_string(school.School.Id)).append(",");
    csv.append(csvField(school.School.Code)).append(",");
    csv.append(csvField(school.School.Name)).append(",");
    csv.append(csvField(school.School.District)).append(",");
    csv.append(csvField(school.State)).append(",");
    csv.append(csvField(school.LastReport)).append(",");
    csv.append(machineCount(school)).append(",");
    csv.append(csvField(schoolAdvice(school, resolvers))).append("\r\n");
  }
  return csv;
}

std::string renderSchoolPage(const SchoolPage& page) {
  std::string title(kSchoolTitle);
  title.append(" ").append(visibleText(page.School.School.Name));
  std::string html = pageStart(title, "/schools");
  html.append(timeZoneNote()).append(schoolTable(page));
  html.append("<h2>").append(kAdvice).append("</h2>\n<p id=\"advice\">");
  // The advice arrives already composed in page.Advice and is only escaped here.
  html.append(escaped(page.Advice)).append("</p>\n");
  html.append(machinesTable(page.School)).append(schoolRecordsTable(page));
  return html.append(pageEnd());
}

std::string renderUnmatchedPage(const UnmatchedPage& page) {
  std::string html = pageStart(kUnmatchedTitle, "/unmatched");
  html.append(timeZoneNote()).append(notice(page.Notice));
  if (page.Names.empty())
    return html.append("<p>").append(kNone).append("</p>\n").append(pageEnd());
  std::string table = "<table id=\"unmatched\"><tr>";
  for (std::string_view h :
       {kTypedName, kRecordCount, kFirstSeen, kLastSeen, kSimilarSchools, kAssignTo})
    table.append(th(h));
  table.append("</tr>\n");
  for (const UnmatchedName& name : page.Names) {
    // The name's hidden field is built once and copied into each of the row's forms, so every form
    // posts the same name to /unmatched.
    const std::string nameField = hiddenField("name", name.Name);
    table.append("<tr class=\"name\">").append(td(name.Name)).append(countCell(name.Records));
    table.append(td(localMinute(name.FirstSeen)))
        .append(td(localMinute(name.LastSeen)))
        .append("<td>");
    // Each suggested school gets its own form posting that school's id, with a button that names
    // the school.
    for (const SchoolSuggestion& suggestion : name.Suggestions) {
      std::string fields = nameField;
      fields.append(hiddenField("school", std::to_string(suggestion.School)));
      std::string button(kAssign);
      button.append(" ").append(visibleText(suggestion.Name));
      table.append(postForm("/unmatched", page.Token, fields, button, "suggestion"));
    }
    table.append("</td><td>");
    std::string fields = nameField;
    // The free field posts whatever code or id is typed; `required` keeps the browser from posting
    // it empty.
    fields.append("<input name=\"school\" required size=\"8\">");
    table.append(postForm("/unmatched", page.Token, fields, kAssign, "assign"));
    std::string junk = nameField;
    // The junk form posts junk=1 with the name and no school.
    junk.append(hiddenField("junk", "1"));
    table.append(postForm("/unmatched", page.Token, junk, kJunk, "junk"));
    table.append("</td></tr>\n");
  }
  return html.append(tableBox(table.append("</table>"))).append(pageEnd());
}

std::string renderRosterPage(const RosterPage& page) {
  std::string html = pageStart(kRosterTitle, "/schools");
  html.append(notice(page.Notice));
  html.append(
      "<form method=\"post\" action=\"/roster\" enctype=\"multipart/form-data\" id=\"upload\">");
  html.append(tokenInput(page.Token));
  html.append("<label>").append(kUpload).append(
      " <input type=\"file\" name=\"file\" accept=\".csv,text/csv\" required></label>");
  html.append("<button type=\"submit\">")
      .append(kUpload)
      .append("</button> ")
      .append(htmlEscape(kUploadNote))
      .append("</form>\n");
  const RosterRows& roster = page.Roster;
  html.append("<p id=\"roster-count\">")
      .append(std::to_string(roster.Schools.size()))
      .append(" 所</p>\n");
  if (roster.Schools.empty())
    return html.append("<p>").append(kNoRoster).append("</p>\n").append(pageEnd());
  // Aliases are the names that are not a school's own name, grouped by school id.
  std::map<std::int64_t, std::vector<std::string>> aliases;
  for (const RosterNameRow& name : roster.Names) {
    if (!name.Own) aliases[name.School].push_back(name.Name);
  }
  std::string table = "<table id=\"roster\"><tr>";
  table.append(th("#"));
  for (std::string_view h : {kCode, kName, kDistrict, kAliases}) table.append(th(h));
  table.append("</tr>\n");
  for (const RosterSchoolRow& school : roster.Schools) {
    table.append("<tr class=\"school\">").append(countCell(school.Id)).append(td(school.Code));
    table.append("<td>").append(schoolLink(school)).append("</td>").append(td(school.District));
    // operator[] gives an empty list for a school with no aliases, so its cell stays empty.
    table.append(td(join(aliases[school.Id], "、"))).append("</tr>\n");
  }
  return html.append(tableBox(table.append("</table>"))).append(pageEnd());
}

std::vector<ActionItem> actionList(const std::vector<SchoolState>& schools,
                                   const std::set<std::int64_t>& reported,
                                   const std::vector<ActionRow>& actions) {
  std::map<std::int64_t, const ActionRow*> bySchool;
  // A later row for the same school replaces an earlier one in the map, so the last row given
  // wins.
  for (const ActionRow& action : actions) bySchool[action.School] = &action;
  std::vector<ActionItem> items;
  for (const SchoolState& school : schools) {
    ActionItem item;
    item.School = school.School;
    // A school outside `reported` is listed as not reported, whatever its state. A reported school
    // is listed only for the cross-line, public DNS and probe-failed states; every other state is
    // skipped.
    if (!reported.contains(school.School.Id)) {
      item.Finding = std::string(kNotReported);
    } else if (school.State == kCrossLine || school.State == kPublicDNS ||
               school.State == kProbeFailed) {
      item.Finding = school.State;
      item.LastReport = school.LastReport;
      const Machine* machine = decidingMachine(school);
      if (school.State == kProbeFailed && machine != nullptr) {
        // Only probe failures get a cause, taken from the deciding machine's latest record.
        item.Cause = std::string(probeFailureLabel(probeFailureOf(machine->Latest.C4Result)));
      }
    } else {
      continue;
    }
    // Without a saved row, the item starts in the first action state with empty fields. A saved
    // row replaces it whole.
    item.Action = {school.School.Id, std::string(kActionStates[0]), {}, {}};
    if (auto it = bySchool.find(school.School.Id); it != bySchool.end()) item.Action = *it->second;
    items.push_back(std::move(item));
  }
  // Items are ordered by severity, then by LastReport as text, then by id. Not-reported items have
  // an empty LastReport, so they come first among equal severity. The sort is stable, so it keeps
  // input order only for items where all three are equal.
  std::stable_sort(items.begin(), items.end(), [](const ActionItem& a, const ActionItem& b) {
    return std::make_tuple(severityOf(a.Finding), a.LastReport, a.School.Id) <
           std::make_tuple(severityOf(b.Finding), b.LastReport, b.School.Id);
  });
  return items;
}

std::vector<std::pair<std::string, std::int64_t>> stateShares(
    const std::vector<SchoolState>& schools, const std::set<std::int64_t>& reported) {
  std::vector<std::pair<std::string, std::int64_t>> shares;
  // Every state starts at 0, so a state that no school has still appears with 0, in stateNames'
  // order.
  for (const std::string& state : stateNames()) shares.emplace_back(state, 0);
  for (const SchoolState& school : schools) {
    // A school outside `reported` counts as not reported, whatever its stored state.
    const std::string_view state =
        reported.contains(school.School.Id) ? std::string_view(school.State) : kNotReported;
    for (auto& [name, count] : shares) {
      // A state missing from stateNames, an empty one for example, matches no entry and is counted
      // nowhere.
      if (name == state) ++count;
    }
  }
  return shares;
}

std::string renderCampaignPart(const CampaignPart& part) {
  // The part shows the coverage first, then the charts, then the action list.
  return coverageTables(part.Counts) + campaignCharts(part) + actionTable(part);
}

std::string carrierAgeWarning(std::int64_t databaseTime, std::int64_t now) {
  // A time of 0 gives no warning. A database exactly kOldCarrierDays days old gives none either;
  // only an older one does.
  if (databaseTime == 0 || now - databaseTime <= kOldCarrierDays * kSecondsPerDay) return {};
  const std::time_t seconds = databaseTime;
  std::tm parts{};
  // The date shown is the database time's UTC date, written as year-month-day into a 16-byte
  // buffer.
  gmtime_r(&seconds, &parts);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &parts);
  std::string html = "<p id=\"carrier-warning\" class=\"warning\">";
  html.append(htmlEscape(fillIn(kOldCarrier, {std::to_string(kOldCarrierDays), date})));
  return html.append("</p>\n");
}

}  // namespace netcheck::collector
