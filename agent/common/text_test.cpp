#include "agent/common/text.h"

#include <gtest/gtest.h>

namespace netcheck {
namespace {

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view input;
    std::string_view want;
  };
  const Case cases[] = {
      {"", ""},
      {"  \t\r\n", ""},
      {"  北京一中 \r\n", "北京一中"},
      {"\u3000北京一中\u3000", "北京一中"},
      {"\u3000\u3000", ""},
      {"\u0085\u00a0a b\u1680\u2000\u200a\u2028\u2029\u202f\u205f", "a b"},
      {"\v\fname\v", "name"},
      {"a \u3000 b", "a \u3000 b"},      // inner white space stays
      {"\u200bname\u200b", "\u200bname\u200b"},  // zero width space is not white space
      {"\u3001x", "\u3001x"},            // ideographic comma shares two lead bytes with U+3000
      {"x\xe3\x80", "x\xe3\x80"},        // a cut sequence is not white space
      {"\xc2", "\xc2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trimWhiteSpace(c.input), c.want) << "input: " << c.input;
  }
}

TEST(Join, SeparatesItems) {
  EXPECT_EQ(join({}, ", "), "");
  EXPECT_EQ(join({"a"}, ", "), "a");
  EXPECT_EQ(join({"a", "", "b"}, ","), "a,,b");
}

}  // namespace
}  // namespace netcheck
