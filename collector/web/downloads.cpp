/*
 * Renders the /download page and provides the header helpers the file replies use.
 * renderDownloadPage turns a DownloadListing into a table row per file and, for each file with a
 * known machine, four commands to download, check, make executable and run it; with no files it
 * says how to fill the folder instead. The rest are pure functions on names, the first bytes of a
 * file, and the Range, ETag, If-None-Match, If-Range and date headers, with no state between
 * calls.
 */
#include "collector/web/downloads.h"

#include <ctime>
#include <limits>
#include <optional>

#include "collector/web/escape.h"
#include "collector/web/local_time.h"
#include "collector/web/pages.h"
#include "util/text.h"

namespace netcheck::collector {
namespace {

// The page's fixed texts.
constexpr std::string_view kTitle = "下载 netcheck";
constexpr std::string_view kIntro =
    "<p>在学校网络里的一台 Linux 电脑上，按下面的步骤下载并运行 netcheck；它会问学校名称，"
    "然后检查网络和 DNS 设置，把结果发到本服务器。先用 <code>uname -m</code> "
    "查看电脑的机器类型：显示 x86_64 就选 x86_64 的文件，显示 aarch64 就选 arm64 的文件。</p>\n";
constexpr std::string_view kTableHead =
    "<table id=\"downloads\"><tr><th>文件</th><th>机器</th><th>大小</th><th>SHA-256</th>"
    "<th>构建时间</th></tr>\n";
constexpr std::string_view kNotExecutable = "—";
constexpr std::string_view kBytes = " 字节";
constexpr std::string_view kStepDownload = "下载（curl 或 wget，任选一个）：";
// The "{}" is filled with the escaped file name by fillIn.
constexpr std::string_view kStepCheck =
    "核对校验和：应显示 <code>{}: OK</code>（中文系统显示“成功”）；显示 FAILED（失败）"
    "就不要运行，重新下载。";
constexpr std::string_view kStepExecutable = "设为可执行：";
constexpr std::string_view kStepRun = "运行（按提示输入学校名称）：";
// What to put in the folder, when there is nothing in it to list.
constexpr std::string_view kNoFolder =
    "<p id=\"no-downloads\">本服务器没有设下载文件夹：以 <code>--downloads 文件夹</code> 启动 "
    "netcheck-collector，再把 scripts/release 在 dist/ 里做出的 "
    "netcheck-版本-linux-x86_64 和 netcheck-版本-linux-aarch64 复制进去，本页就会列出它们。</p>\n";
constexpr std::string_view kEmptyFolder =
    "<p id=\"no-downloads\">下载文件夹 {} 里还没有文件：把 scripts/release 在 dist/ 里做出的 "
    "netcheck-版本-linux-x86_64 和 netcheck-版本-linux-aarch64 复制进去（<code>install -p -m 0644 "
    "dist/netcheck-*-linux-* {}/</code>），本页就会列出它们。</p>\n";
constexpr std::string_view kMissingFolder =
    "<p id=\"no-downloads\">下载文件夹 {} 不存在或读不了：建好它（<code>install -d -m 0755 "
    "{}</code>），再把 scripts/release 在 dist/ 里做出的 netcheck-版本-linux-x86_64 和 "
    "netcheck-版本-linux-aarch64 复制进去（<code>install -p -m 0644 dist/netcheck-*-linux-* "
    "{}/</code>），本页就会列出它们。</p>\n";

// Indexed by tm_wday (0 is Sunday) and tm_mon (0 is January).
constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// ELF's machine numbers of the builds a school may run.
struct Machine {
  unsigned Number;
  std::string_view Name;
};
// Looked up linearly in elfMachine; a number not listed is shown as "ELF" and the number.
constexpr Machine kMachines[] = {
    {62, "x86_64"}, {183, "arm64"}, {3, "i386"}, {40, "arm"}, {243, "riscv"}, {258, "loongarch64"},
};

// No slash or space is allowed, so an accepted name names one entry and stays one word in a shell
// command.
bool isNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '+' || c == '-';
}

// ASCII digits as a number; one too large for 64 bits is the largest.
std::optional<std::uint64_t> digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned digit = static_cast<unsigned>(c - '0');
    // Saturates instead of wrapping: a huge range start stays above any file size, so parseRange
    // calls it unsatisfiable instead of taking a small wrapped number.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      value = std::numeric_limits<std::uint64_t>::max();
    } else {
      value = value * 10 + digit;
    }
  }
  return value;
}

void appendTwoDigits(std::string& out, int value) {
  // "% 10" keeps one digit per place; callers pass values from 0 to 60.
  out += static_cast<char>('0' + value / 10 % 10);
  out += static_cast<char>('0' + value % 10);
}

std::tm utcTime(std::int64_t seconds) {
  std::tm parts{};
  const std::time_t time = static_cast<std::time_t>(seconds);
  gmtime_r(&time, &parts);
  return parts;
}

// "5.2 MiB（5452800 字节）", or the bytes alone below a KiB.
std::string sizeText(std::uint64_t size) {
  std::string bytes = std::to_string(size);
  bytes += kBytes;
  if (size < 1024) return bytes;
  const bool mebi = size >= 1024 * 1024;
  const std::uint64_t unit = mebi ? 1024 * 1024 : 1024;
  // Rounded to the nearest tenth: 5452800 bytes give (54528000 + 524288) / 1048576 = 52, so "5.2
  // MiB". Just under a MiB, 1048575 bytes give 10240 tenths, "1024.0 KiB".
  const std::uint64_t tenths = (size * 10 + unit / 2) / unit;
  std::string out = std::to_string(tenths / 10);
  out += '.';
  out += static_cast<char>('0' + tenths % 10);
  out += mebi ? " MiB（" : " KiB（";
  out += bytes;
  out += "）";
  return out;
}

// A command to copy: the words joined, in a block of its own.
std::string commandBlock(std::string_view command, std::string_view argument) {
  // The argument is appended as is, so `command` carries its own trailing space; the whole is
  // HTML-escaped once.
  std::string text(command);
  text.append(argument);
  std::string html = "<pre>";
  html += htmlEscape(text);
  html += "</pre>";
  return html;
}

std::string fileRow(const DownloadFile& file) {
  std::string html = "<tr><td>";
  html += htmlEscape(file.Name);
  html += "</td><td>";
  // An empty Machine, for a file that is not a recognised ELF header, shows as a dash.
  html += file.Machine.empty() ? kNotExecutable : std::string_view(file.Machine);
  html += "</td><td>";
  html += sizeText(file.Size);
  html += "</td><td><code>";
  html += file.SHA256;
  html += "</code></td><td>";
  html += localMinute(static_cast<std::time_t>(file.Modified));
  html += "</td></tr>\n";
  return html;
}

// The four steps for one build, each a command to copy.
std::string fileSteps(const DownloadFile& file, std::string_view baseURL) {
  std::string url(baseURL);
  url.append("/download/").append(file.Name);
  const std::string name = htmlEscape(file.Name);
  std::string html = "<h2>";
  html += name;
  html += "（";
  html += file.Machine;
  html += "）</h2>\n<ol class=\"steps\"><li>";
  html += kStepDownload;
  html += commandBlock("curl -fLO ", url);
  html += commandBlock("wget ", url);
  html += "</li><li>";
  html += fillIn(kStepCheck, {name});
  std::string check = "echo \"";
  // sha256sum -c reads a digest, two spaces and a file name from each line.
  check.append(file.SHA256).append("  ").append(file.Name).append("\" | sha256sum -c");
  html += commandBlock(check, "");
  html += "</li><li>";
  html += kStepExecutable;
  html += commandBlock("chmod +x ", file.Name);
  html += "</li><li>";
  html += kStepRun;
  html += commandBlock("./", file.Name);
  html += "</li></ol>\n";
  return html;
}

std::string noFilesSentence(const DownloadListing& listing) {
  if (listing.Folder.empty()) return std::string(kNoFolder);
  const std::string folder = htmlEscape(listing.Folder);
  // Missing picks the text that also says how to create the folder.
  return fillIn(listing.Missing ? kMissingFolder : kEmptyFolder, {folder, folder, folder});
}

}  // namespace

bool isDownloadName(std::string_view name) {
  // A leading dot excludes ".", ".." and hidden files; a leading dash keeps a name from being read
  // as an option by curl, wget or chmod in the page's commands.
  if (name.empty() || name.size() > 255 || name.front() == '.' || name.front() == '-') return false;
  for (char c : name) {
    if (!isNameCharacter(c)) return false;
  }
  return true;
}

std::string elfMachine(std::string_view head) {
  // Twenty bytes reach e_machine at offsets 18 and 19. The magic is two literals because "\x7fELF"
  // would read E and F as further hex digits of the escape.
  if (head.size() < 20 || !head.starts_with("\x7f"
                                            "ELF"))
    return {};
  const auto byte = [&head](std::size_t at) { return static_cast<unsigned char>(head[at]); };
  // EI_DATA: 1 little-endian, 2 big-endian; e_machine at offset 18.
  unsigned number = 0;
  if (byte(5) == 1) {
    // e.g. bytes 0x3e and 0x00 in a little-endian file give 62, "x86_64".
    number = byte(18) | byte(19) << 8;
  } else if (byte(5) == 2) {
    number = byte(18) << 8 | byte(19);
  } else {
    return {};
  }
  for (const Machine& machine : kMachines) {
    if (machine.Number == number) {
      // EI_CLASS 2: 64 bits; "riscv" says which.
      if (machine.Name == "riscv") return byte(4) == 2 ? "riscv64" : "riscv32";
      return std::string(machine.Name);
    }
  }
  std::string unknown = "ELF ";
  unknown += std::to_string(number);
  return unknown;
}

// An empty ByteRange means ignore the header; `none` means 416. Only one range is read, and a list
// with a comma is ignored. For a 200000-byte file: "bytes=70000-" gives 70000 to 199999,
// "bytes=-500000" gives 0 to 199999, "bytes=5-3" is ignored.
ByteRange parseRange(std::string_view header, std::uint64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (!startsWithIgnoringASCIICase(header, kUnit)) return {};
  const std::string_view wanted = trimWhiteSpace(header.substr(kUnit.size()));
  const std::size_t dash = wanted.find('-');
  if (dash == std::string_view::npos || wanted.find(',') != std::string_view::npos) return {};
  const std::string_view firstText = trimWhiteSpace(wanted.substr(0, dash));
  const std::string_view lastText = trimWhiteSpace(wanted.substr(dash + 1));
  const ByteRange none{RangeKind::kUnsatisfiable, 0, 0};
  if (firstText.empty()) {
    // The last n bytes.
    const std::optional<std::uint64_t> count = digits(lastText);
    if (!count) return {};
    // A suffix of zero bytes, or any suffix of an empty file, is unsatisfiable.
    if (*count == 0 || size == 0) return none;
    return {RangeKind::kPart, size - std::min(*count, size), size - 1};
  }
  const std::optional<std::uint64_t> first = digits(firstText);
  if (!first) return {};
  // Open-ended until clamped to the last byte below.
  std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
  if (!lastText.empty()) {
    const std::optional<std::uint64_t> given = digits(lastText);
    if (!given || *given < *first) return {};
    last = *given;
  }
  if (*first >= size) return none;
  return {RangeKind::kPart, *first, std::min(last, size - 1)};
}

std::string contentRange(const ByteRange& range, std::uint64_t size) {
  std::string out = "bytes ";
  if (range.Kind == RangeKind::kPart) {
    out.append(std::to_string(range.First)).append("-").append(std::to_string(range.Last));
  } else {
    out += '*';
  }
  out.append("/").append(std::to_string(size));
  return out;
}

// e.g. size 255 and time 16 give "\"ff-10\"", a strong tag in its quotes.
std::string entityTag(std::uint64_t size, std::int64_t modifiedNs) {
  std::string tag = "\"";
  const auto appendHex = [&tag](std::uint64_t value) {
    // Sixteen hex digits hold any 64-bit value; the do-while writes "0" for zero.
    char digits[16];
    int n = 0;
    do {
      digits[n++] = hexDigit(static_cast<unsigned>(value & 0xf));
      value >>= 4;
    } while (value != 0);
    while (n > 0) tag += digits[--n];
  };
  appendHex(size);
  tag += '-';
  appendHex(static_cast<std::uint64_t>(modifiedNs));
  tag += '"';
  return tag;
}

bool noneMatchHits(std::string_view ifNoneMatch, std::string_view tag) {
  // "*" matches any file that exists, so it always gives 304 here.
  if (trimWhiteSpace(ifNoneMatch) == "*") return true;
  while (!ifNoneMatch.empty()) {
    const std::size_t comma = ifNoneMatch.find(',');
    std::string_view one = trimWhiteSpace(ifNoneMatch.substr(0, comma));
    // Weak comparison: W/"ff-10" matches "ff-10" in quotes as well.
    if (one.starts_with("W/")) one.remove_prefix(2);
    if (!one.empty() && one == tag) return true;
    if (comma == std::string_view::npos) break;
    ifNoneMatch.remove_prefix(comma + 1);
  }
  return false;
}

bool rangeStillValid(std::string_view ifRange, std::string_view tag,
                     std::string_view lastModified) {
  ifRange = trimWhiteSpace(ifRange);
  // Without If-Range the range stands; otherwise the text must equal the tag or the Last-Modified
  // text exactly, byte for byte.
  return ifRange.empty() || ifRange == tag || ifRange == lastModified;
}

std::string httpDate(std::int64_t seconds) {
  const std::tm t = utcTime(seconds);
  // The remainders keep the indexes inside the arrays.
  std::string out(kDays[t.tm_wday % 7]);
  out += ", ";
  appendTwoDigits(out, t.tm_mday);
  out += ' ';
  out += kMonths[t.tm_mon % 12];
  out += ' ';
  out += std::to_string(t.tm_year + 1900);
  out += ' ';
  appendTwoDigits(out, t.tm_hour);
  out += ':';
  appendTwoDigits(out, t.tm_min);
  out += ':';
  appendTwoDigits(out, t.tm_sec);
  out += " GMT";
  return out;
}

std::string renderDownloadPage(const DownloadListing& listing) {
  std::string html = pageStart(kTitle, "/download");
  if (listing.Files.empty()) {
    html += noFilesSentence(listing);
    html += pageEnd();
    return html;
  }
  html += kIntro;
  html += timeZoneNote();
  std::string table(kTableHead);
  for (const DownloadFile& file : listing.Files) table += fileRow(file);
  table += "</table>";
  html += tableBox(table);
  for (const DownloadFile& file : listing.Files) {
    // A file without a machine is listed in the table but gets no steps; an unknown "ELF n"
    // machine still gets them.
    if (!file.Machine.empty()) html += fileSteps(file, listing.BaseURL);
  }
  html += pageEnd();
  return html;
}

}  // namespace netcheck::collector
