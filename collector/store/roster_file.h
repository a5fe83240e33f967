// The roster of a region's schools as a spreadsheet saves it in CSV: a header
// row naming the columns 学校 (required), 区县, 别名 and 代码 in any order (others
// are ignored), then one school a row. The bytes are UTF-8, with or without a
// byte order mark, or GB18030, told apart by the bytes themselves. Quoting as
// RFC 4180 has it, CRLF or LF line ends, blank rows skipped, every field
// trimmed of white space. Never throws: a bad file is refused whole, with no
// schools and one Error line that names the line of the file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace netcheck::collector {

// The roster's columns, as the header row names them.
inline constexpr std::string_view kNameColumn = "学校";
inline constexpr std::string_view kDistrictColumn = "区县";
inline constexpr std::string_view kAliasesColumn = "别名";
inline constexpr std::string_view kCodeColumn = "代码";

struct RosterSchool {
  std::string Name;
  std::string District;              // empty: none given
  std::vector<std::string> Aliases;  // other names, none of them the school's own twice
  std::string Code;                  // empty: none given
  int Line = 0;                      // the line of the file the school's row begins on
  bool operator==(const RosterSchool&) const = default;
};

struct RosterFile {
  std::vector<RosterSchool> Schools;  // in file order
  std::string Error;                  // "第 3 行：学校名称为空"; empty on success
};

// The schools of a roster file's bytes. Aliases are separated by "|" or "；"
// (also "｜" and ";"); empty ones, and those whose normal form is the
// school's name or an earlier alias of its own, are left out. Refused: bytes
// that are neither UTF-8 nor GB18030, a quote that does not close, no header
// row or no 学校 column in it, a known column named twice, an empty name, a
// name or alias whose normal form (normalizeSchoolName) another school
// already has as its name or alias, a code another school already has.
RosterFile parseRosterFile(std::string_view bytes);

// The roster file at `path`; a file that cannot be read gives an Error
// naming it.
RosterFile readRosterFile(const std::string& path);

}  // namespace netcheck::collector
