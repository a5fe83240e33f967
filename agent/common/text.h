// Text helpers shared by the whole program: trimming of Unicode white space,
// cutting at a character, joining of lists, ASCII case folding and the texts
// of system error numbers. Pure functions over UTF-8 text; they never fail.
#pragma once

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
