#include "collector/store/roster_file.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <unordered_map>

#include "collector/store/school_name.h"
#include "util/file.h"
#include "util/text.h"

namespace netcheck::collector {
namespace {

// Why a file is refused, after "第 N 行：". Each "{}" is filled in turn.
constexpr std::string_view kNotText = "既不是 UTF-8 也不是 GB18030 编码的文本";
constexpr std::string_view kUnclosedQuote = "引号没有闭合";
constexpr std::string_view kNoHeader = "没有表头行";
constexpr std::string_view kNoNameColumn = "表头没有「学校」列";
constexpr std::string_view kRepeatedColumn = "表头的「{}」列出现了两次";
constexpr std::string_view kEmptyName = "学校名称为空";
constexpr std::string_view kNameTaken = "学校「{}」与第 {} 行的学校同名";
constexpr std::string_view kNameIsAlias = "学校「{}」已是第 {} 行学校的别名";
constexpr std::string_view kAliasIsName = "别名「{}」已是第 {} 行学校的名称";
constexpr std::string_view kAliasTaken = "别名「{}」已是第 {} 行学校的别名";
constexpr std::string_view kCodeTaken = "代码「{}」与第 {} 行的学校重复";
// Not about a line: the file as a whole.
constexpr std::string_view kUnreadable = "无法读取名单文件 {}";

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";  // U+FEFF in UTF-8
constexpr std::string_view kAliasSeparators[] = {"|", "｜", "；", ";"};

std::string lineError(int line, std::string_view reason) {
  return "第 " + std::to_string(line) + " 行：" + std::string(reason);
}

RosterFile refused(int line, std::string_view reason) { return {{}, lineError(line, reason)}; }

// --- Which encoding ---

// An open iconv conversion, closed when it goes.
class IconvHandle {
 public:
  IconvHandle(const char* to, const char* from) : handle_(iconv_open(to, from)) {}
  ~IconvHandle() {
    if (valid()) iconv_close(handle_);
  }
  IconvHandle(const IconvHandle&) = delete;
  IconvHandle& operator=(const IconvHandle&) = delete;
  bool valid() const { return handle_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return handle_; }

 private:
  iconv_t handle_;
};

// The offset of the first byte that is not part of well-formed UTF-8; npos
// when every byte is.
std::size_t firstNonUTF8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t length = validUTF8SequenceLength(bytes, at);
    if (length == 0) return at;
    at += length;
  }
  return std::string_view::npos;
}

struct Conversion {
  std::string Text;
  std::size_t StoppedAt = std::string_view::npos;  // npos: converted whole
};

// The bytes read as GB18030, in UTF-8; where the conversion stopped when a
// byte is not GB18030 or the last character is cut.
Conversion fromGB18030(std::string_view bytes) {
  IconvHandle converter("UTF-8", "GB18030");
  if (!converter.valid()) return {{}, 0};
  std::string out(bytes.size() * 2 + 16, '\0');  // a GB18030 character grows by half at most
  char* in = const_cast<char*>(bytes.data());
  std::size_t inLeft = bytes.size();
  char* next = out.data();
  std::size_t outLeft = out.size();
  while (inLeft > 0) {
    if (iconv(converter.get(), &in, &inLeft, &next, &outLeft) != static_cast<std::size_t>(-1)) {
      continue;
    }
    if (errno != E2BIG) return {{}, static_cast<std::size_t>(in - bytes.data())};
    const std::size_t used = static_cast<std::size_t>(next - out.data());
    out.resize(out.size() * 2);
    next = out.data() + used;
    outLeft = out.size() - used;
  }
  out.resize(static_cast<std::size_t>(next - out.data()));
  return {std::move(out)};
}

// The line of the file the byte at `offset` is on: GB18030 never has a line
// feed inside a character, so the bytes' line feeds count in both encodings.
int lineOf(std::string_view bytes, std::size_t offset) {
  offset = std::min(offset, bytes.size());
  return 1 + static_cast<int>(std::count(bytes.begin(), bytes.begin() + offset, '\n'));
}

struct Decoded {
  std::string Text;
  std::string Error;
};

// The file's text in UTF-8 without a byte order mark. Bytes that are neither
// encoding are refused at the line where the encoding that read further
// stopped; after a UTF-8 byte order mark only UTF-8 will do.
Decoded decodeRoster(std::string_view bytes) {
  const bool marked = bytes.starts_with(kByteOrderMark);
  if (marked) bytes.remove_prefix(kByteOrderMark.size());
  const std::size_t utf8Stop = firstNonUTF8(bytes);
  if (utf8Stop == std::string_view::npos) return {std::string(bytes), {}};
  if (marked) return {{}, lineError(lineOf(bytes, utf8Stop), kNotText)};
  Conversion gb = fromGB18030(bytes);
  if (gb.StoppedAt != std::string_view::npos) {
    return {{}, lineError(lineOf(bytes, std::max(utf8Stop, gb.StoppedAt)), kNotText)};
  }
  if (std::string_view(gb.Text).starts_with(kByteOrderMark))
    gb.Text.erase(0, kByteOrderMark.size());
  return {std::move(gb.Text), {}};
}

// --- CSV ---

struct CsvRow {
  int Line = 0;  // where the row begins
  std::vector<std::string> Fields;
};

struct CsvRows {
  std::vector<CsvRow> Rows;
  std::string Error;
};

// A reading position in the text, with the line it is on.
struct Cursor {
  std::string_view Text;
  std::size_t At = 0;
  int Line = 1;
  bool atEnd() const { return At >= Text.size(); }
};

// Appends a quoted field's content, the cursor just past its opening quote;
// false when no quote closes it. A doubled quote is one quote; line breaks
// stay.
bool readQuoted(Cursor& c, std::string& field) {
  while (!c.atEnd()) {
    const char ch = c.Text[c.At++];
    if (ch == '"') {
      if (c.atEnd() || c.Text[c.At] != '"') return true;
      ++c.At;
    } else if (ch == '\n') {
      ++c.Line;
    }
    field += ch;
  }
  return false;
}

// One field, read with the comma or line end after it.
struct Field {
  std::string Text;  // trimmed
  bool RowEnds = false;
  std::string Error;
};

// A field whose first byte other than spaces is a quote is quoted; what
// follows its closing quote before the comma is kept as text, as
// spreadsheets do.
Field readField(Cursor& c) {
  Field field;
  std::size_t start = c.At;
  while (start < c.Text.size() && (c.Text[start] == ' ' || c.Text[start] == '\t')) ++start;
  if (start < c.Text.size() && c.Text[start] == '"') {
    const int quoteLine = c.Line;
    c.At = start + 1;
    if (!readQuoted(c, field.Text)) field.Error = lineError(quoteLine, kUnclosedQuote);
  }
  while (!c.atEnd() && c.Text[c.At] != ',' && c.Text[c.At] != '\n') field.Text += c.Text[c.At++];
  field.Text = std::string(trimWhiteSpace(field.Text));
  field.RowEnds = c.atEnd() || c.Text[c.At] == '\n';
  if (!c.atEnd()) {
    if (c.Text[c.At] == '\n') ++c.Line;
    ++c.At;
  }
  return field;
}

// The rows of CSV text, every field trimmed; rows of empty fields left out.
CsvRows parseCsv(std::string_view text) {
  CsvRows result;
  Cursor c{text};
  while (!c.atEnd()) {
    CsvRow row{c.Line, {}};
    for (bool rowEnds = false; !rowEnds;) {
      Field field = readField(c);
      if (!field.Error.empty()) return {{}, std::move(field.Error)};
      row.Fields.push_back(std::move(field.Text));
      rowEnds = field.RowEnds;
    }
    if (std::any_of(row.Fields.begin(), row.Fields.end(), [](auto& f) { return !f.empty(); })) {
      result.Rows.push_back(std::move(row));
    }
  }
  return result;
}

// --- The roster ---

// Where each known column is in a row; -1 when the header has none.
struct Columns {
  int Name = -1;
  int District = -1;
  int Aliases = -1;
  int Code = -1;
};

struct HeaderResult {
  Columns Places;
  std::string Error;
};

HeaderResult readHeader(const CsvRow& header) {
  HeaderResult result;
  const std::pair<std::string_view, int Columns::*> known[] = {
      {kNameColumn, &Columns::Name},
      {kDistrictColumn, &Columns::District},
      {kAliasesColumn, &Columns::Aliases},
      {kCodeColumn, &Columns::Code},
  };
  for (std::size_t i = 0; i < header.Fields.size(); ++i) {
    for (const auto& [name, place] : known) {
      if (header.Fields[i] != name) continue;
      if (result.Places.*place >= 0) {
        return {{}, lineError(header.Line, fillIn(kRepeatedColumn, {name}))};
      }
      result.Places.*place = static_cast<int>(i);
    }
  }
  if (result.Places.Name < 0) result.Error = lineError(header.Line, kNoNameColumn);
  return result;
}

const std::string& fieldAt(const CsvRow& row, int place) {
  static const std::string kNone;
  return place >= 0 && static_cast<std::size_t>(place) < row.Fields.size() ? row.Fields[place]
                                                                           : kNone;
}

// The aliases of one field, trimmed, empty ones left out.
std::vector<std::string> splitAliases(std::string_view field) {
  std::vector<std::string> aliases;
  std::size_t begin = 0;
  auto cut = [&](std::size_t end) {
    const std::string_view alias = trimWhiteSpace(field.substr(begin, end - begin));
    if (!alias.empty()) aliases.emplace_back(alias);
  };
  for (std::size_t at = 0; at < field.size();) {
    auto separator =
        std::find_if(std::begin(kAliasSeparators), std::end(kAliasSeparators),
                     [&](std::string_view s) { return field.substr(at).starts_with(s); });
    if (separator == std::end(kAliasSeparators)) {
      ++at;
      continue;
    }
    cut(at);
    at += separator->size();
    begin = at;
  }
  cut(field.size());
  return aliases;
}

// Which school a normal form belongs to, and whether as its name or an alias.
struct NameOwner {
  int Line = 0;
  std::size_t School = 0;
  bool Alias = false;
};

// The schools of the data rows, or the first row that breaks a rule.
RosterFile readSchools(const std::vector<CsvRow>& rows, const Columns& columns) {
  RosterFile roster;
  std::unordered_map<std::string, NameOwner> names;
  std::unordered_map<std::string, int> codes;
  for (const CsvRow& row : rows) {
    const std::size_t index = roster.Schools.size();
    RosterSchool school{fieldAt(row, columns.Name),
                        fieldAt(row, columns.District),
                        {},
                        fieldAt(row, columns.Code),
                        row.Line};
    if (school.Name.empty()) return refused(row.Line, kEmptyName);
    auto [owner, added] =
        names.try_emplace(normalizeSchoolName(school.Name), NameOwner{row.Line, index});
    if (!added) {
      const std::string line = std::to_string(owner->second.Line);
      return refused(row.Line,
                     fillIn(owner->second.Alias ? kNameIsAlias : kNameTaken, {school.Name, line}));
    }
    for (std::string& alias : splitAliases(fieldAt(row, columns.Aliases))) {
      auto [aliasOwner, fresh] =
          names.try_emplace(normalizeSchoolName(alias), NameOwner{row.Line, index, true});
      if (!fresh && aliasOwner->second.School == index) continue;  // its own name or alias again
      if (!fresh) {
        const std::string line = std::to_string(aliasOwner->second.Line);
        return refused(
            row.Line, fillIn(aliasOwner->second.Alias ? kAliasTaken : kAliasIsName, {alias, line}));
      }
      school.Aliases.push_back(std::move(alias));
    }
    if (!school.Code.empty()) {
      auto [code, fresh] = codes.try_emplace(school.Code, row.Line);
      if (!fresh) {
        return refused(row.Line, fillIn(kCodeTaken, {school.Code, std::to_string(code->second)}));
      }
    }
    roster.Schools.push_back(std::move(school));
  }
  return roster;
}

}  // namespace

RosterFile parseRosterFile(std::string_view bytes) {
  const Decoded decoded = decodeRoster(bytes);
  if (!decoded.Error.empty()) return {{}, decoded.Error};
  CsvRows csv = parseCsv(decoded.Text);
  if (!csv.Error.empty()) return {{}, csv.Error};
  if (csv.Rows.empty()) return refused(1, kNoHeader);
  const HeaderResult header = readHeader(csv.Rows.front());
  if (!header.Error.empty()) return {{}, header.Error};
  csv.Rows.erase(csv.Rows.begin());
  return readSchools(csv.Rows, header.Places);
}

RosterFile readRosterFile(const std::string& path) {
  const std::optional<std::string> bytes = readFile(path.c_str());
  if (!bytes) return {{}, fillIn(kUnreadable, {path})};
  return parseRosterFile(*bytes);
}

}  // namespace netcheck::collector
