#include "agent/common/text.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstring>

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
      {"a \u3000 b", "a \u3000 b"},              // inner white space stays
      {"\u200bname\u200b", "\u200bname\u200b"},  // zero width space is not white space
      {"\u3001x", "\u3001x"},      // ideographic comma shares two lead bytes with U+3000
      {"x\xe3\x80", "x\xe3\x80"},  // a cut sequence is not white space
      {"\xc2", "\xc2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trimWhiteSpace(c.input), c.want) << "input: " << c.input;
  }
}

TEST(CutAtCharacter, NeverEndsInsideACharacter) {
  struct Case {
    std::string_view input;
    size_t limit;
    std::string_view want;
  };
  const Case cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd"},
      {"abc中", 4, "abc"},  // 中 is three bytes: cut after its first
      {"ab中", 4, "ab"},    // and after its second
      {"a中b", 4, "a中"},   // a character ending at the limit stays
      {"abc\n", 3, "abc"},
      {"😀😀", 6, "😀"},                       // four bytes: cut after two of the second
      {"a😀", 4, "a"},                       // and after three
      {"\x80\x80\x80\x80\x80", 4, "\x80"},  // stray continuation bytes: at most three go
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cutAtCharacter(c.input, c.limit), c.want) << c.input << " at " << c.limit;
  }
}

TEST(EqualIgnoringASCIICase, FoldsASCIICapitalsOnly) {
  EXPECT_TRUE(equalIgnoringASCIICase("Probe.NetCheck.TEST", "probe.netcheck.test"));
  EXPECT_TRUE(equalIgnoringASCIICase("", ""));
  EXPECT_FALSE(equalIgnoringASCIICase("probe", "probes"));
  EXPECT_FALSE(equalIgnoringASCIICase("[", "{"));                // 0x5b and 0x7b are not letters
  EXPECT_FALSE(equalIgnoringASCIICase("\xc3\x89", "\xc3\xa9"));  // É and é: UTF-8 is not folded
  EXPECT_TRUE(startsWithIgnoringASCIICase("Location: /next", "location:"));
  EXPECT_FALSE(startsWithIgnoringASCIICase("Loc", "location:"));
}

TEST(SystemErrorText, GivesTheSystemsWordsInLowerCase) {
  EXPECT_EQ(systemErrorText(ECONNREFUSED), "connection refused");
  EXPECT_EQ(systemErrorText(ENETUNREACH), "network is unreachable");
  EXPECT_EQ(systemErrorText(ECONNRESET), "connection reset by peer");
  EXPECT_EQ(systemErrorText(EMSGSIZE), "message too long");
  EXPECT_EQ(systemErrorText(0), "error 0");
  EXPECT_EQ(systemErrorText(9999), "error 9999");
  EXPECT_EQ(systemErrorText(-1), "error -1");
  // Every number the table knows reads as the C library describes it.
  int known = 0;
  for (int error = 1; error < 200; ++error) {
    std::string text = systemErrorText(error);
    if (text == "error " + std::to_string(error)) continue;
    ++known;
    std::string want = strerrordesc_np(error);
    for (char& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(text, want) << error;
  }
  EXPECT_GT(known, 40);
}

}  // namespace
}  // namespace netcheck
