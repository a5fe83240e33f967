/*
 * Tests the admin pages, the CSV export, the bar chart and the overview by rendering them from
 * hand-built records and summaries and searching the output for exact substrings. Most tests start
 * from one record whose every field carries markup, quotes, commas, line breaks or a broken byte,
 * so each check also shows that value is escaped. The shared frame is checked across every page
 * the collector serves, including those rendered by the campaign, overview and download code.
 * Control characters are followed from one school name through the list, the record page, the CSV
 * row and the JSON API.
 */
#include "collector/web/pages.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "collector/web/api.h"
#include "collector/web/campaign_pages.h"
#include "collector/web/chart.h"
#include "collector/web/downloads.h"
#include "collector/web/overview_page.h"

namespace netcheck::collector {
namespace {

using namespace std::string_literals;

// Its fields line up with the CSV columns after client_ip: school, local_ip, public_ip,
// configured_dns, interfaces_info, routes, outbound_if and c4_result, then the findings from
// egress_line to public_dns.
StoredRecord hostileRecord() {
  StoredRecord record;
  record.Id = 7;
  record.ReceivedAt = "2026-12-16T10:07:00.123Z";
  record.ClientIP = "203.0.113.7";
  // The interfaces text is entries split by ';', each name|addresses|third field; eth1's second
  // field is markup and its third is empty, so the record page must escape one cell and leave
  // another blank.
  record.Data = {"<script>alert(1)</script>北京",
                 "10.0.0.1",
                 "203.0.113.7",
                 "10.0.0.1",
                 "eth0|10.0.0.1,10.0.0.2|10.0.0.1;eth1|<b>|",
                 "a \"q\"\nb,c\n",
                 "eth0 (10.0.0.1)",
                 "218.0.0.189 (电信)"};
  // 0xFF can never occur in UTF-8, so the record page has to replace it (with U+FFFD) before
  // escaping the rest of the body.
  record.Body = "{\"school\":\"\xFF<i>\"}";
  // In order: egress line, AS number, AS name, location-database date, DNS line, finding, public
  // DNS; egress 联通 against DNS 电信 is why the finding reads 跨网.
  record.Findings = {"联通", 4837, "CHINA169-BACKBONE <x>", "2022-10-29", "电信", "跨网", true};
  return record;
}

// The search restarts one byte after each hit, so overlapping matches are counted too.
std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

// One hostile record with a hostile filter: nothing may come out as live markup, and every pager
// link must carry the filter percent-encoded, with its & written as &amp; inside the attribute.
TEST(PagesTest, RecordsPageEscapesEveryValueAndCarriesTheFilter) {
  RecordsPage page;
  page.List.Records = {hostileRecord()};
  page.List.Total = 120;
  page.List.Older = true;
  page.List.Newer = true;
  page.Filter.School = "\"><x";
  page.Filter.Line = "电信";
  page.Filter.Finding = "跨网";
  page.Filter.Latest = true;
  page.Position.BeforeId = 9;
  const std::string html = renderRecordsPage(page);
  // Neither the record's school name nor the filter's "<x" may survive unescaped anywhere in the
  // page.
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_EQ(html.find("<x"), std::string::npos);
  EXPECT_NE(html.find("<td>&lt;script&gt;alert(1)&lt;/script&gt;北京</td>"), std::string::npos);
  EXPECT_NE(html.find("value=\"&quot;&gt;&lt;x\""), std::string::npos);
  // The line select starts with 全部 (empty value, no filter) and then follows lineLabels() order;
  // only the filter's own line is marked selected.
  EXPECT_NE(html.find("<select name=\"line\"><option value=\"\">全部</option><option>移动</option>"
                      "<option selected>电信</option>"),
            std::string::npos);
  EXPECT_NE(html.find("<option selected>跨网</option>"), std::string::npos);
  EXPECT_NE(html.find("name=\"latest\" value=\"1\" checked"), std::string::npos);
  // The columns a person scans; the raw fields stay on the record's page.
  EXPECT_NE(html.find("<tr><th>时间</th><th>学校名称</th><th>结论</th><th>出口线路</th>"
                      "<th>DNS 线路</th><th>NAT出口 IP</th></tr>"),
            std::string::npos);
  EXPECT_NE(
      html.find(
          "<tr class=\"record\"><td><a href=\"/record/7\">2026-12-16 10:07</a>"
          "</td><td>&lt;script&gt;alert(1)&lt;/script&gt;北京</td>"
          "<td class=\"finding cross\">跨网</td><td>联通</td><td>电信</td><td>203.0.113.7</td>"
          "</tr>"),
      std::string::npos);
  // The c4 result and the interfaces text stay off the list even though the record carries them.
  EXPECT_EQ(html.find("218.0.0.189"), std::string::npos);
  EXPECT_EQ(html.find("eth0"), std::string::npos);
  // The total, and the pages by id with the filter carried.
  EXPECT_NE(html.find("<span>(120)</span>"), std::string::npos);
  const std::string filter =
      "school=%22%3E%3Cx&amp;line=%E7%94%B5%E4%BF%A1&amp;finding=%E8%B7%A8%E7%BD%91&amp;latest=1";
  // With one record listed, its id 7 is both the newest and the oldest, so the after= and before=
  // links both use 7; Position.BeforeId (9) does not show up in them, because the links are built
  // from the ids of the listed records.
  for (const std::string position : {"", "after=7&amp;", "before=7&amp;", "oldest=1&amp;"}) {
    EXPECT_NE(html.find("href=\"/records?" + position + filter + "\""), std::string::npos)
        << position;
  }
}

// KeepDays 0 leaves out the retention sentence entirely; any positive value prints it with that
// number of days.
TEST(PagesTest, RecordsPageSaysWhatRetentionKeeps) {
  RecordsPage page;
  EXPECT_EQ(renderRecordsPage(page).find("只保留"), std::string::npos);
  page.KeepDays = 90;
  EXPECT_NE(renderRecordsPage(page).find("只保留最近 90 天的记录（每所学校的最新记录总是保留）"),
            std::string::npos);
}

// Links to newer pages only where there are newer records, to older ones
// only where there are older; a total past the count's cap says so.
TEST(PagesTest, PagerLinksOnlyWhereRecordsAre) {
  // Newer and Older decide which links appear; AtLeast turns the total "(2)" into "(>2)".
  struct Case {
    bool Newer, Older, AtLeast;
    std::string_view Total;
  };
  const Case cases[] = {
      {false, false, false, "<span>(2)</span>"},
      {false, true, false, "<span>(2)</span>"},
      {true, false, false, "<span>(2)</span>"},
      {true, true, true, "<span>(>2)</span>"},
  };
  for (const Case& c : cases) {
    RecordsPage page;
    StoredRecord newest, oldest;
    // Ids 60 and 11 differ so that a newer link (after=60, the newest listed) cannot be confused
    // with an older one (before=11, the oldest listed).
    newest.Id = 60;
    oldest.Id = 11;
    page.List.Records = {newest, oldest};
    page.List.Total = 2;
    page.List.TotalAtLeast = c.AtLeast;
    page.List.Newer = c.Newer;
    page.List.Older = c.Older;
    const std::string html = renderRecordsPage(page);
    // std::to_string on a bool gives "0" or "1", so "10" names the case with newer records only.
    const std::string label = std::to_string(c.Newer) + std::to_string(c.Older);
    EXPECT_NE(html.find(c.Total), std::string::npos) << label;
    EXPECT_EQ(html.find("href=\"/records?after=60\"") != std::string::npos, c.Newer) << label;
    EXPECT_EQ(html.find("href=\"/records\">最新") != std::string::npos, c.Newer) << label;
    EXPECT_EQ(html.find("href=\"/records?before=11\"") != std::string::npos, c.Older) << label;
    EXPECT_EQ(html.find("href=\"/records?oldest=1\"") != std::string::npos, c.Older) << label;
  }
}

// Every finding is shown in its own word, coloured by a class of its own.
TEST(PagesTest, FindingCellShowsTheWordWithItsClass) {
  // The last case's input holds a real ESC byte, while its expected text is a raw string holding
  // the four characters \x1b: unknown findings get no colour class but still have markup and
  // controls escaped.
  struct Case {
    std::string_view Input;
    std::string_view Want;
  };
  // clang-format off
  const Case cases[] = {
      {"同网", R"(<td class="finding same">同网</td>)"},
      {"跨网", R"(<td class="finding cross">跨网</td>)"},
      {"线路未知", R"(<td class="finding unknown">线路未知</td>)"},
      {"拨测失败", R"(<td class="finding failed">拨测失败</td>)"},
      {"公共DNS", R"(<td class="finding public">公共DNS</td>)"},
      {"未上报", R"(<td class="finding unreported">未上报</td>)"},
      {"", R"(<td class="finding unlabelled">尚未标注</td>)"},
      {"<b>\x1b", R"(<td class="finding">&lt;b&gt;\x1b</td>)"},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(findingCell(c.Input), c.Want) << c.Input;
}

// Every page carries the collector's own stylesheet inline and the same
// navigation, and loads nothing from anywhere.
TEST(PagesTest, PagesShareTheHeaderAndNeedNoOtherFile) {
  // One page per route the header links to, plus the record, school and roster pages, each fed
  // enough rows that every table it can draw appears.
  RecordsPage list;
  list.List.Records = {hostileRecord()};
  list.List.Total = 1;
  // The campaign's pages and the download page, each with rows in every
  // table it has.
  const RosterSchoolRow roster{3, "S3", "第3中学", "北区"};
  SchoolState school{roster, "跨网", "2026-12-16T10:07:00.123Z", {}};
  school.Machines.push_back({"10.0.0.1",
                             "eth0 (10.0.0.1)",
                             {7, "2026-12-16T10:07:00.123Z", "10.0.0.1", "eth0", "跨网"},
                             2});
  SchoolPage schoolPage{school, {"三中"}, {hostileRecord()}, 1, "建议"};
  CampaignPart campaign;
  campaign.Counts.Total = {"", 1, 1};
  campaign.Counts.Districts = {{"北区", 1, 1}};
  campaign.Actions = {{roster, "跨网", "", school.LastReport, {3, "待通知", "", ""}}};
  OverviewPage overview;
  overview.Campaign = renderCampaignPart(campaign);
  UnmatchedPage unmatched{
      {{"第4中学", 2, "2026-12-16T10:07:00Z", "2026-12-16T10:07:00Z", {{3, "第3中学"}}}},
      "token",
      ""};
  RosterPage rosterPage{{{roster}, {}, {}, ""}, "token", ""};
  DownloadListing downloads;
  downloads.Files = {{"netcheck-x86_64", "x86_64", 10, 0, std::string(64, 'a')}};
  const std::string pages[] = {
      renderRecordsPage(list),      renderRecordPage(hostileRecord()),
      renderOverviewPage(overview), renderSchoolsPage({{school}, {"北区"}, {}}),
      renderSchoolPage(schoolPage), renderUnmatchedPage(unmatched),
      renderRosterPage(rosterPage), renderDownloadPage(downloads)};
  // current[i] is the navigation entry pages[i] must mark: a record's page counts as /records, and
  // a school's page and the roster page as /schools.
  const std::string_view current[] = {"/records", "/records",   "/",        "/schools",
                                      "/schools", "/unmatched", "/schools", "/download"};
  for (std::size_t i = 0; i < std::size(pages); ++i) {
    const std::string& html = pages[i];
    // Each link is searched from the previous hit onward, so the five entries must come after
    // <header> and in this order.
    std::size_t at = html.find("<header>");
    ASSERT_NE(at, std::string::npos);
    for (std::string_view link :
         {"/\"", "/schools\"", "/records\"", "/unmatched\"", "/download\""}) {
      at = html.find(std::string("<a href=\"").append(link), at);
      EXPECT_NE(at, std::string::npos) << link;
    }
    for (std::string_view label :
         {">概览</a>", ">学校</a>", ">记录</a>", ">未匹配</a>", ">下载</a>"}) {
      EXPECT_NE(html.find(label), std::string::npos) << label;
    }
    std::string marked = "<a href=\"";
    marked.append(current[i]).append("\" aria-current=\"page\">");
    EXPECT_NE(html.find(marked), std::string::npos);
    // Exactly one entry is marked, so no two navigation paths may both match a page.
    EXPECT_EQ(occurrences(html, "aria-current=\"page\""), 1u);
    EXPECT_EQ(occurrences(html, "<style>"), 1u);
    EXPECT_NE(html.find("name=\"viewport\""), std::string::npos);
    // Any of these would mean a stylesheet, script, image or font loaded from elsewhere; the page
    // must work as one file.
    for (std::string_view outside : {"<link", "<script", "src=", "url(", "@import"}) {
      EXPECT_EQ(html.find(outside), std::string::npos) << outside;
    }
    // Each table sits in the box that scrolls it.
    EXPECT_GT(occurrences(html, "<table"), 0u) << current[i];
    // Every table except the interfaces table must open directly inside the scrolling box; a bare
    // table or a box around the interfaces table upsets the count.
    EXPECT_EQ(occurrences(html, "<div class=\"table-box\"><table"),
              occurrences(html, "<table") - occurrences(html, "<table class=\"interfaces\""))
        << current[i];
  }
}

// The detail page shows every finding under its own label, the interfaces as a table, the routes
// as preformatted text and the raw body after UTF-8 repair.
TEST(PagesTest, RecordPageShowsFindingsInterfacesRoutesAndTheRepairedBody) {
  const std::string html = renderRecordPage(hostileRecord());
  EXPECT_NE(html.find("<tr id=\"finding\"><th>结论</th><td class=\"finding cross\">跨网</td></tr>"),
            std::string::npos);
  EXPECT_NE(html.find("<th>出口线路</th><td>联通</td>"), std::string::npos);
  // The AS number is shown with an "AS" prefix and joined to its escaped name in a single cell.
  EXPECT_NE(html.find("<td>AS4837 CHINA169-BACKBONE &lt;x&gt;</td>"), std::string::npos);
  EXPECT_NE(html.find("<th>地址库日期</th><td>2022-10-29</td>"), std::string::npos);
  // The public-DNS flag true is written as 是.
  EXPECT_NE(html.find("<th>公共DNS</th><td>是</td>"), std::string::npos);
  EXPECT_NE(html.find("<tr><td>eth0</td><td>10.0.0.1,10.0.0.2</td><td>10.0.0.1</td></tr>"),
            std::string::npos);
  EXPECT_NE(html.find("<tr><td>eth1</td><td>&lt;b&gt;</td><td></td></tr>"), std::string::npos);
  // Routes keep their line feeds inside <pre>, while quotes are still turned into entities.
  EXPECT_NE(html.find("<pre>a &quot;q&quot;\nb,c\n</pre>"), std::string::npos);
  // The replacement character's three UTF-8 bytes stand where 0xFF was, and the JSON quotes and
  // markup of the body are escaped around it.
  EXPECT_NE(html.find("{&quot;school&quot;:&quot;\xEF\xBF\xBD&lt;i&gt;&quot;}"), std::string::npos);
  EXPECT_EQ(html.find("<script>"), std::string::npos);

  // Empty findings show the unlabelled cell, the same as findingCell("").
  StoredRecord unlabelled = hostileRecord();
  unlabelled.Findings = {};
  EXPECT_NE(renderRecordPage(unlabelled).find("<td class=\"finding unlabelled\">尚未标注</td>"),
            std::string::npos);
}

// The header starts with the UTF-8 byte-order mark and ends in CRLF, like every row.
TEST(PagesTest, CsvHasByteOrderMarkFindingsAndNoFormulas) {
  EXPECT_EQ(csvHeader(),
            "\xEF\xBB\xBFid,received_at,client_ip,school,local_ip,public_ip,configured_dns,"
            "interfaces_info,routes,outbound_if,c4_result,egress_line,egress_as,egress_as_name,"
            "location_date,dns_line,finding,public_dns\r\n");
  StoredRecord record = hostileRecord();
  // A school name starting with '=' would be read as a formula by a spreadsheet, so the row
  // prefixes it with '. Since the name has no comma, quote or line feed, it is still left
  // unquoted.
  record.Data.School = "=cmd|' /C calc'!A0";
  // Only the interfaces (commas) and the routes (quotes, line feeds) are quoted, with inner quotes
  // doubled; markup stays raw in CSV, and public DNS true becomes 1.
  EXPECT_EQ(csvRow(record),
            "7,2026-12-16T10:07:00.123Z,203.0.113.7,'=cmd|' /C calc'!A0,10.0.0.1,"
            "203.0.113.7,10.0.0.1,\"eth0|10.0.0.1,10.0.0.2|10.0.0.1;eth1|<b>|\","
            "\"a \"\"q\"\"\nb,c\n\",eth0 (10.0.0.1),218.0.0.189 (电信),联通,4837,"
            "CHINA169-BACKBONE <x>,2022-10-29,电信,跨网,1\r\n");
}

// What would drive a terminal or turn a school's name around on screen is
// shown as escapes on the pages and in the export, a line feed of a
// multi-line text kept; the API keeps the text exact, with \u escapes for
// them. Other text is left as it is.
TEST(PagesTest, ControlCharactersAreShownAsEscapes) {
  // Each input goes into the school name, into the routes twice (joined by a line feed) and into
  // the AS name, so one case covers single-line cells, <pre> text and CSV fields.
  struct Case {
    std::string Input;
    std::string_view Shown;
    std::string_view JSON;
  };
  // clang-format off
  const Case cases[] = {
      {"一中\0二中"s, R"(一中\x00二中)", R"("一中\u0000二中")"},
      {"一中\x1b[2J\x1b]0;t\x07", R"(一中\x1b[2J\x1b]0;t\x07)", R"("一中\u001b[2J\u001b]0;t\u0007")"},
      {"\u009b2J\u0085一中\x7f", R"(\xc2\x9b2J\xc2\x85一中\x7f)", R"("\u009b2J\u0085一中\u007f")"},
      {"学中一第\u202e北京", R"(学中一第\xe2\x80\xae北京)", R"("学中一第\u202e北京")"},
      {"\u2066一中\u2069 [北京]", R"(\xe2\x81\xa6一中\xe2\x81\xa9 [北京])", R"("\u2066一中\u2069 [北京]")"},
      {"北京市第一中学\u00a0\U0001F3EB", "北京市第一中学\u00a0\U0001F3EB", "\"北京市第一中学\u00a0\U0001F3EB\""},
  };
  // clang-format on
  for (const Case& c : cases) {
    StoredRecord record;
    record.Id = 7;
    record.ReceivedAt = "2026-12-16T10:07:00.123Z";
    record.ClientIP = "203.0.113.7";
    record.Data.School = c.Input;
    record.Data.Routes = c.Input + "\n" + c.Input;
    record.Findings.EgressASName = c.Input;
    const std::string shown(c.Shown);
    RecordsPage page;
    page.List.Records = {record};
    page.List.Total = 1;
    EXPECT_NE(renderRecordsPage(page).find("<td>" + shown + "</td>"), std::string::npos) << shown;
    const std::string html = renderRecordPage(record);
    EXPECT_NE(html.find("<th>学校名称</th><td>" + shown + "</td>"), std::string::npos) << shown;
    EXPECT_NE(html.find("<pre>" + shown + "\n" + shown + "</pre>"), std::string::npos) << shown;
    const std::string csv = csvRow(record);
    // The school is the fourth CSV field and has no comma or quote, so its escaped text appears
    // unquoted.
    EXPECT_TRUE(csv.starts_with("7,2026-12-16T10:07:00.123Z,203.0.113.7," + shown + ",")) << csv;
    // The line feed between the two copies makes the routes field quoted, and that feed is kept
    // raw while the controls inside are escaped.
    EXPECT_NE(csv.find(",\"" + shown + "\n" + shown + "\","), std::string::npos) << csv;
    // The AS number is left at 0, so the escaped AS name follows ",0," in the row.
    EXPECT_NE(csv.find(",0," + shown + ","), std::string::npos) << csv;

    const std::string json = recordsJSON({{record}, 1, {}}, 10);
    EXPECT_NE(json.find("\"school\":" + std::string(c.JSON) + "}"), std::string::npos) << json;
    const nlohmann::json decoded = nlohmann::json::parse(json);
    EXPECT_EQ(decoded["records"][0]["school"], c.Input) << json;
    EXPECT_EQ(decoded["records"][0]["routes"], record.Data.Routes) << json;
    EXPECT_EQ(decoded["records"][0]["findings"]["egress_as_name"], c.Input) << json;
  }
}

// Bars scale to the largest value: 30 takes the full 300 width, so 15 gets 150 and 0 gets 0; the
// caption is escaped.
TEST(ChartTest, OneBarPerValueScaledToTheLargest) {
  const std::string svg = barChart("c", "各结论 <学校>", {{"同网", 30}, {"跨网", 15}, {"无", 0}});
  EXPECT_EQ(occurrences(svg, "<rect class=\"bar\""), 3u);
  EXPECT_NE(svg.find("<figcaption>各结论 &lt;学校&gt;</figcaption><svg id=\"c\""),
            std::string::npos);
  EXPECT_NE(svg.find("width=\"300\" height=\"20\" fill=\"#3b6fb6\"><title>同网: 30</title>"),
            std::string::npos);
  EXPECT_NE(svg.find("width=\"150\" height=\"20\""), std::string::npos);
  EXPECT_NE(svg.find("width=\"0\" height=\"20\""), std::string::npos);
  // All zero: no division, every bar empty.
  EXPECT_EQ(occurrences(barChart("z", "t", {{"a", 0}, {"b", 0}}), "width=\"0\""), 2u);
}

// Six groups of egress line, DNS line, finding, public-DNS flag and school count; 5+2+1+3+4+1
// gives the 16 schools, and the one group with an empty finding is the single unlabelled school.
TEST(OverviewPageTest, CountsCrossTableLinksChartsAndLists) {
  SchoolSummary summary;
  summary.Groups = {
      {"电信", "电信", "同网", false, 5}, {"电信", "联通", "跨网", true, 2},
      {"联通", "电信", "跨网", false, 1}, {"", "移动", "线路未知", false, 3},
      {"移动", "", "拨测失败", false, 4}, {"", "", "", false, 1},
  };
  summary.CrossLine = {{"<b>一中</b>", 11, "2026-12-01T08:00:00.000Z", "电信", "联通"}};
  summary.PublicDNS = {{"二中", 12, "2026-12-02T08:00:00.000Z", "电信", "联通"}};
  OverviewPage page;
  page.View = overviewOf(summary);
  page.Filter.Since = "2026-12-01";
  EXPECT_EQ(page.View.Schools, 16);
  EXPECT_EQ(page.View.Unlabelled, 1);
  // Cross is indexed by line slot, egress first; the last slot holds schools with no line.
  EXPECT_EQ(page.View.Cross[1][2], 2);  // 电信 egress, 联通 DNS
  EXPECT_EQ(page.View.Cross[4][4], 1);  // no line on either side

  const std::string html = renderOverviewPage(page);
  EXPECT_NE(html.find("共 <strong>16</strong>"), std::string::npos);
  // The 跨网 count is 2+1 = 3 from the two cross groups, linked to the latest records of each school
  // since the filter's date.
  EXPECT_NE(html.find("<tr><td class=\"finding cross\">跨网</td><td class=\"count\"><a "
                      "href=\"/records?"
                      "finding=%E8%B7%A8%E7%BD%91&amp;latest=1&amp;since=2026-12-01\">3</a>"),
            std::string::npos);
  // Only the group flagged as public DNS counts here, giving 2.
  EXPECT_NE(html.find("<tr><td class=\"finding public\">公共DNS</td><td class=\"count\"><a "
                      "href=\"/records?"
                      "public_dns=1&amp;latest=1&amp;since=2026-12-01\">2</a>"),
            std::string::npos);
  // A cell per egress line × DNS line, each a link to its records.
  EXPECT_EQ(occurrences(html, "<td class=\"count"), kLineSlots * kLineSlots + kLineSlots + 6);
  EXPECT_NE(html.find("<a href=\"/records?egress=%E7%94%B5%E4%BF%A1&amp;"
                      "dns=%E8%81%94%E9%80%9A&amp;latest=1&amp;since=2026-12-01\">2</a>"),
            std::string::npos);
  // An empty line on either side is linked under a label of its own in both egress= and dns=, not
  // as an empty parameter.
  EXPECT_NE(html.find("egress=%E6%9C%AA%E7%9F%A5&amp;dns=%E6%9C%AA%E7%9F%A5&amp;latest=1&amp;"
                      "since=2026-12-01\">1</a>"),
            std::string::npos);
  // Three charts: four findings, five egress lines, five DNS lines.
  EXPECT_EQ(occurrences(html, "<rect class=\"bar\""), 4u + 2 * kLineSlots);
  EXPECT_NE(html.find("<a href=\"/record/11\">&lt;b&gt;一中&lt;/b&gt;</a>"), std::string::npos);
  // The heading counts all three cross-line schools from the groups, though only one is listed,
  // which is why the 查看全部 link appears.
  EXPECT_NE(html.find("<h2>跨网学校 (3)</h2>"), std::string::npos);
  EXPECT_NE(html.find("查看全部"), std::string::npos);  // 1 of 3 listed
  // The listed school's markup is escaped in the link text, so no raw <b> remains.
  EXPECT_EQ(html.find("<b>"), std::string::npos);
}

}  // namespace
}  // namespace netcheck::collector
