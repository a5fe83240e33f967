/*
 * Checks each escaper on inputs that hit its special characters.
 */
#include "collector/web/escape.h"

#include <gtest/gtest.h>

namespace netcheck::collector {
namespace {

struct Case {
  std::string_view Input;
  std::string_view Want;
};

TEST(TextTest, EscapesForEachOutput) {
  EXPECT_EQ(htmlEscape("<script>alert('x')</script> & \"q\""),
            "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &quot;q&quot;");
  EXPECT_EQ(urlEncode("电信 a&b=c"), "%E7%94%B5%E4%BF%A1%20a%26b%3Dc");
}

TEST(TextTest, CsvFieldQuotesOnlyWhenNeeded) {
  // Quoting happens only for a comma, a quotation mark, a carriage return or a line feed. A
  // formula start is guarded only in first position, so "a=b" and "1-2" pass unchanged, and an
  // empty field stays empty.
  const Case cases[] = {
      {"plain 北京", "plain 北京"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"line\nnext", "\"line\nnext\""},
      {"cr\r", "\"cr\r\""},
      {"", ""},
      // What a spreadsheet would take for a formula stays text.
      {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
      {"+1", "'+1"},
      {"-2+3", "'-2+3"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tx", "'\tx"},
      {"\rx", "\"'\rx\""},
      {"a=b", "a=b"},
      {"1-2", "1-2"},
  };
  for (const Case& c : cases) EXPECT_EQ(csvField(c.Input), c.Want) << c.Input;
}

}  // namespace
}  // namespace netcheck::collector
