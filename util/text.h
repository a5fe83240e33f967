// Text helpers shared by the whole program: trimming of Unicode white space,
// cutting at a character, the well-formed UTF-8 sequences of a text, escaping
// what could drive a terminal, joining of lists, ASCII case folding, whole
// numbers and the texts of system error numbers. Pure functions over UTF-8
// text; they never fail.
#pragma once

#include <charconv>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace netcheck {

// Removes every leading and trailing character of the Unicode White_Space
// property (tab, line feed, vertical tab, form feed, carriage return, space,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and
// U+3000). White space inside the text stays. Bytes that are not valid UTF-8
// are never white space.
std::string_view trimWhiteSpace(std::string_view text);

// The longest beginning of `text` of at most `limit` bytes that does not end
// inside a UTF-8 character: a character the limit would cut is left out
// whole. The byte after the limit tells, so `text` may run past it.
std::string_view cutAtCharacter(std::string_view text, size_t limit);

// Length of the well-formed UTF-8 sequence that starts text[at], or 0 when
// the byte there does not start one: overlong forms, surrogates, code points
// above U+10FFFF, stray continuation bytes and cut sequences all give 0.
// `at` is below text.size().
std::size_t validUTF8SequenceLength(std::string_view text, std::size_t at);

// Which letters hexadecimal digits above 9 are written with.
enum class HexCase { kLower, kUpper };

// The hexadecimal digit of a value from 0 to 15.
char hexDigit(unsigned value, HexCase letters = HexCase::kLower);

// Appends the byte as two hexadecimal digits.
void appendHexByte(std::string& out, unsigned char byte, HexCase letters = HexCase::kLower);

// The text with every byte that is not part of a well-formed UTF-8 sequence
// replaced by U+FFFD; valid text comes back unchanged.
std::string toValidUTF8(std::string_view text);

// A text from outside the program made safe to show on a console or in a log
// line: no byte of it can move the cursor, start a line, erase one, set a
// terminal title or reorder what follows it. Each byte of these is written
// as a "\x1b"-style escape (two lower-case hexadecimal digits): the C0
// controls but tab (line feed and carriage return included), DEL, the C1
// controls U+0080..U+009F, the bidirectional embeddings, overrides and
// isolates U+202A..U+202E and U+2066..U+2069, and every byte that is not part
// of a well-formed UTF-8 sequence (a lone 0x9B is a control sequence
// introducer to an 8-bit terminal). Everything else stays as it is.
std::string escapeForDisplay(std::string_view text);

// The code point of a well-formed UTF-8 sequence, one whose length
// validUTF8SequenceLength gave.
char32_t codePointOf(std::string_view sequence);

// Whether escapeForDisplay escapes the character: a C0 control but tab, DEL,
// a C1 control, a bidirectional embedding, override or isolate.
bool drivesTheDisplay(char32_t codePoint);

// The pattern with each "{}" replaced by the next of the values, in turn; a
// "{}" without a value stays, a value without a "{}" is left out.
std::string fillIn(std::string_view pattern, std::initializer_list<std::string_view> values);

// The name without one final dot ("example.cn." is "example.cn").
std::string_view withoutFinalDot(std::string_view name);

// The whole of `text` as a decimal number within [low, high]: ASCII digits
// only, no sign, space or other byte around them. std::nullopt otherwise,
// also for a number too large for `Int`.
template <typename Int>
std::optional<Int> parseWholeNumber(std::string_view text, Int low, Int high) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  Int value{};
  const char* end = text.data() + text.size();
  auto [last, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || last != end || value < low || value > high) return std::nullopt;
  return value;
}

// Joins the items with the separator; an empty list gives empty text.
std::string join(const std::vector<std::string>& items, std::string_view separator);

// The letter in lower case when it is an ASCII capital; any other byte as it is.
char lowerASCII(char c);

// The text with its ASCII capitals in lower case.
std::string lowerASCIIText(std::string_view text);

// Calls `visit` with each line of `text` (without its line feed), cut at the
// first of `commentMarks`.
template <typename Visit>
void forEachLine(std::string_view text, std::string_view commentMarks, Visit visit) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    visit(line.substr(0, line.find_first_of(commentMarks)));
  }
}

// Whether the byte is ASCII white space as configuration files use it:
// space, tab, carriage return, vertical tab or form feed.
bool isASCIISpace(char c);

// The fields of a line, split at ASCII white space.
std::vector<std::string_view> splitFields(std::string_view line);

// True when the texts are equal once their ASCII capitals are folded to lower case.
bool equalIgnoringASCIICase(std::string_view a, std::string_view b);

// Whether `text` begins with `prefix`, ASCII letters compared without case.
bool startsWithIgnoringASCIICase(std::string_view text, std::string_view prefix);

// The system's words for an error number that socket, file and poll calls
// can give, in lower case and independent of the locale and the C library
// ("connection refused"); "error N" for any other number.
std::string systemErrorText(int error);

}  // namespace netcheck
