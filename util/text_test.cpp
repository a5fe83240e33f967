#include "util/text.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace netcheck {
namespace {

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view Input;
    std::string_view Want;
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
    EXPECT_EQ(trimWhiteSpace(c.Input), c.Want) << "input: " << c.Input;
  }
}

TEST(CutAtCharacter, NeverEndsInsideACharacter) {
  struct Case {
    std::string_view Input;
    size_t Limit;
    std::string_view Want;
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
    EXPECT_EQ(cutAtCharacter(c.Input, c.Limit), c.Want) << c.Input << " at " << c.Limit;
  }
}

TEST(ToValidUTF8, ReplacesEachBadByte) {
  struct Case {
    std::string_view Input;
    std::string_view Want;
  };
  const Case cases[] = {
      {"北京 school", "北京 school"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong "/"
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xE5\x8C", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // cut sequence
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(toValidUTF8(c.Input), c.Want) << c.Input;
}

TEST(FillIn, PutsEachValueInTheNextPlace) {
  EXPECT_EQ(fillIn("学校「{}」与第 {} 行重复", {"七中", "3"}), "学校「七中」与第 3 行重复");
  EXPECT_EQ(fillIn("{}{}", {"a"}), "a{}");
  EXPECT_EQ(fillIn("none", {"a"}), "none");
  EXPECT_EQ(fillIn("{}", {"{}"}), "{}");
}

TEST(EscapeForDisplay, LeavesNothingThatDrivesTheTerminalOrStartsALine) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view Input;
    std::string_view Want;
  };
  const Case cases[] = {
      {"", ""},
      {"bad request: school missing", "bad request: school missing"},
      // Tab stays; so do characters whose bytes lie in 0x80..0x9F.
      {"缩进\t测试 😀", "缩进\t测试 😀"},
      // A line feed or carriage return cannot start a line of its own: not a
      // forged console line after the server's, not a forged log line.
      {"两行\n上报成功", R"(两行\x0a上报成功)"},
      {"/x\r\nGET /", R"(/x\x0d\x0aGET /)"},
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
      // and cut sequences, a surrogate. Backslashes stay.
      {"\x9bJ", R"(\x9bJ)"},
      {"\xc0\x9b \x80\xff \xe4\xb8", R"(\xc0\x9b \x80\xff \xe4\xb8)"},
      {"\xed\xa0\x80", R"(\xed\xa0\x80)"},
      {"\\x1b", "\\x1b"},
  };
  for (const Case& c : cases) EXPECT_EQ(escapeForDisplay(c.Input), c.Want) << c.Input;
}

TEST(CodePointOf, DecodesOneToFourBytes) {
  struct Case {
    std::string_view Input;
    char32_t Want;
  };
  for (const Case& c : {Case{"A", 0x41}, Case{"\u00e9", 0xE9}, Case{"\u202e", 0x202E},
                        Case{"\U0001F3EB", 0x1F3EB}}) {
    EXPECT_EQ(codePointOf(c.Input), c.Want) << c.Input;
    EXPECT_EQ(validUTF8SequenceLength(c.Input, 0), c.Input.size()) << c.Input;
  }
}

TEST(ParseWholeNumber, TakesDigitsOnlyWithinTheRange) {
  struct Case {
    std::string_view Input;
    std::optional<int> Want;
  };
  const Case cases[] = {
      {"1", 1},
      {"65535", 65535},
      {"08080", 8080},
      {"0", std::nullopt},
      {"65536", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1x", std::nullopt},
      {"99999999999999999999", std::nullopt},  // too large for an int
  };
  for (const Case& c : cases) EXPECT_EQ(parseWholeNumber(c.Input, 1, 65535), c.Want) << c.Input;
  EXPECT_EQ(parseWholeNumber<uint32_t>("4294967295", 0, UINT32_MAX), UINT32_MAX);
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
  // The file system's, which writers of files meet.
  EXPECT_EQ(systemErrorText(ENOSPC), "no space left on device");
  EXPECT_EQ(systemErrorText(EISDIR), "is a directory");
  EXPECT_EQ(systemErrorText(EROFS), "read-only file system");
  EXPECT_EQ(systemErrorText(EDQUOT), "disk quota exceeded");
  EXPECT_EQ(systemErrorText(EEXIST), "file exists");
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
