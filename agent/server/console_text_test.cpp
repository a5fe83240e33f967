#include "agent/server/console_text.h"

#include <gtest/gtest.h>

namespace netcheck {
namespace {

using namespace std::string_view_literals;

TEST(EscapeControlBytes, LeavesNothingThatDrivesTheTerminal) {
  struct Case {
    std::string_view input;
    std::string_view want;
  };
  const Case cases[] = {
      {"", ""},
      {"bad request: school missing", "bad request: school missing"},
      {"两行\n\t缩进", "两行\n\t缩进"},
      // A title change (ESC ] ... BEL), an erased line and a carriage return.
      {"\x1b]0;ok\x07\x1b[2K\rfine", R"(\x1b]0;ok\x07\x1b[2K\x0dfine)"},
      {"\0\x01\x08\x0b\x0c\x1f"sv, R"(\x00\x01\x08\x0b\x0c\x1f)"},
      {"\x7f", R"(\x7f)"},
      // Other bytes stay, invalid UTF-8 and backslashes included.
      {" ~\x80\xff\\x1b", " ~\x80\xff\\x1b"},
  };
  for (const Case& c : cases) EXPECT_EQ(escapeControlBytes(c.input), c.want) << c.input;
}

}  // namespace
}  // namespace netcheck
