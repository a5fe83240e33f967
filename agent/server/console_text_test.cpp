#include "agent/server/console_text.h"

#include <gtest/gtest.h>

namespace netcheck {
namespace {

using namespace std::string_view_literals;

TEST(EscapeForConsole, LeavesNothingThatDrivesTheTerminal) {
  struct Case {
    std::string_view input;
    std::string_view want;
  };
  const Case cases[] = {
      {"", ""},
      {"bad request: school missing", "bad request: school missing"},
      // Tab and line feed stay; so do characters whose bytes lie in 0x80..0x9F.
      {"两行\n\t缩进 测试 😀", "两行\n\t缩进 测试 😀"},
      // A title change (ESC ] ... BEL), an erased line and a carriage return.
      {"\x1b]0;ok\x07\x1b[2K\rfine", R"(\x1b]0;ok\x07\x1b[2K\x0dfine)"},
      {"\0\x01\x08\x0b\x0c\x1f"sv, R"(\x00\x01\x08\x0b\x0c\x1f)"},
      {"\x7f", R"(\x7f)"},
      // C1 controls: the control sequence introducer, next line; not the
      // no-break space after them.
      {"\u009b2J\u0085\u0080\u00a0", "\\xc2\\x9b2J\\xc2\\x85\\xc2\\x80\u00a0"},
      // Bidirectional overrides, embeddings and isolates; not their neighbours.
      {"1.2.3.4\u202e4.3.2.1", R"(1.2.3.4\xe2\x80\xae4.3.2.1)"},
      {"\u202a\u202b\u202c\u202d", R"(\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad)"},
      {"\u2066\u2067\u2068\u2069", R"(\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9)"},
      {"\u2029\u202f\u2065\u206a", "\u2029\u202f\u2065\u206a"},
      // Bytes outside well-formed UTF-8: a raw CSI, an overlong ESC, stray
      // and cut sequences. Backslashes stay.
      {"\x9bJ", R"(\x9bJ)"},
      {"\xc0\x9b \x80\xff \xe4\xb8", R"(\xc0\x9b \x80\xff \xe4\xb8)"},
      {"\\x1b", "\\x1b"},
  };
  for (const Case& c : cases) EXPECT_EQ(escapeForConsole(c.input), c.want) << c.input;
}

}  // namespace
}  // namespace netcheck
