/*
 * Runs one record full of markup, quotes, newlines, commas and an invalid byte through each
 * formatter and checks exact fragments of the output.
 */
#include "collector/pages.h"

#include <gtest/gtest.h>

namespace netcheck::collector {
namespace {

StoredRecord hostileRecord() {
  StoredRecord record;
  record.Id = 7;
  record.ReceivedAt = "2026-12-16T10:07:00.123Z";
  record.ClientIP = "203.0.113.7";
  // The values are given by position. The CSV test shows that this follows the kRecordFields
  // order.
  record.Data = {"<script>alert(1)</script>北京",
                 "10.0.0.1",
                 "203.0.113.7",
                 "10.0.0.1",
                 "eth0|10.0.0.1,10.0.0.2|10.0.0.1;eth1|<b>|",
                 "a \"q\"\nb,c\n",
                 "eth0 (10.0.0.1)",
                 "218.0.0.189 (电信)"};
  // The body holds the byte \xFF, which is not valid UTF-8, so the detail page must repair it.
  record.Body = "{\"school\":\"\xFF<i>\"}";
  return record;
}

TEST(PagesTest, RecordsPageEscapesEveryValueAndKeepsChinese) {
  RecordsPage page;
  page.List.Records = {hostileRecord()};
  page.List.Total = 120;
  // This school filter tries to close the value attribute and open a tag.
  page.Query.School = "\"><x";
  page.Query.Line = "电信";
  // Offset 50 with Total 120 puts the page at 2 of 3, so both the previous and next links appear.
  page.Query.Offset = 50;
  page.Lines = {{"移动", 3}, {"电信", 12}};
  const std::string html = renderRecordsPage(page);
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_EQ(html.find("<x"), std::string::npos);
  EXPECT_NE(html.find("<td>&lt;script&gt;alert(1)&lt;/script&gt;北京</td>"), std::string::npos);
  EXPECT_NE(html.find("value=\"&quot;&gt;&lt;x\""), std::string::npos);
  EXPECT_NE(html.find("<option selected>电信</option>"), std::string::npos);
  EXPECT_NE(html.find("<th>电信</th>"), std::string::npos);
  EXPECT_NE(html.find("<td>12</td>"), std::string::npos);
  EXPECT_NE(html.find("<a href=\"/record/7\">7</a>"), std::string::npos);
  // Page 2 of 3, with the filter carried in both directions.
  EXPECT_NE(html.find("2 / 3 (120)"), std::string::npos);
  // The expected link is the URL-encoded filter, with each & then escaped to &amp; in the
  // attribute.
  EXPECT_NE(html.find("href=\"/?page=1&amp;school=%22%3E%3Cx&amp;line=%E7%94%B5%E4%BF%A1\""),
            std::string::npos);
  EXPECT_NE(html.find("href=\"/?page=3&amp;"), std::string::npos);
}

TEST(PagesTest, RecordPageShowsInterfacesRoutesAndTheRepairedBody) {
  const std::string html = renderRecordPage(hostileRecord());
  EXPECT_NE(html.find("<tr><td>eth0</td><td>10.0.0.1,10.0.0.2</td><td>10.0.0.1</td></tr>"),
            std::string::npos);
  EXPECT_NE(html.find("<tr><td>eth1</td><td>&lt;b&gt;</td><td></td></tr>"), std::string::npos);
  EXPECT_NE(html.find("<pre>a &quot;q&quot;\nb,c\n</pre>"), std::string::npos);
  // The invalid byte comes out as the three bytes of the Unicode replacement character.
  EXPECT_NE(html.find("{&quot;school&quot;:&quot;\xEF\xBF\xBD&lt;i&gt;&quot;}"), std::string::npos);
  EXPECT_EQ(html.find("<script>"), std::string::npos);
}

TEST(PagesTest, CsvHasByteOrderMarkAndOneQuotedRowPerRecord) {
  EXPECT_EQ(csvHeader(),
            "\xEF\xBB\xBFid,received_at,client_ip,school,local_ip,public_ip,configured_dns,"
            "interfaces_info,routes,outbound_if,c4_result\r\n");
  // In the CSV the script markup stays as it is, because only CSV quoting applies there. The
  // fields with commas, quotes or newlines are quoted.
  EXPECT_EQ(csvRow(hostileRecord()),
            "7,2026-12-16T10:07:00.123Z,203.0.113.7,<script>alert(1)</script>北京,10.0.0.1,"
            "203.0.113.7,10.0.0.1,\"eth0|10.0.0.1,10.0.0.2|10.0.0.1;eth1|<b>|\","
            "\"a \"\"q\"\"\nb,c\n\",eth0 (10.0.0.1),218.0.0.189 (电信)\r\n");
}

}  // namespace
}  // namespace netcheck::collector
