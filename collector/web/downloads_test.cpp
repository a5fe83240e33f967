/*
 * Tests the download page's pure helpers against fixed inputs: which names are served, the machine
 * read from a hand-built ELF header, one-range parsing with its Content-Range text, the entity
 * tag, If-None-Match, If-Range and date validators, and the rendered page both for a folder with
 * files and for one without. Each table-driven test streams the failing input into the message, so
 * a broken case names itself.
 */
#include "collector/web/downloads.h"

#include <gtest/gtest.h>

namespace netcheck::collector {
namespace {

// The accepted names are build names, the checksum list, a package name and a one-letter name.
// Each rejected name would leave the folder, hide, read as an option, or carry a byte outside the
// allowed set.
TEST(DownloadsTest, ServesOnlyPlainNames) {
  for (std::string_view name : {"netcheck-0.1.0-linux-x86_64", "netcheck-0.1.0-linux-aarch64",
                                "SHA256SUMS", "netcheck_0.1.0_amd64.deb", "a+b_c", "x"}) {
    EXPECT_TRUE(isDownloadName(name)) << name;
  }
  // The NUL has to sit inside the string, and a literal alone would end at it, so the length 9 is
  // given explicitly.
  const std::string withNUL("net\0check", 9);
  for (std::string_view name : std::initializer_list<std::string_view>{
           "", ".", "..", ".hidden", "../etc/passwd", "a/b", "a\\b", "-rf", "~root", "a b", "名单",
           "a%2fb", std::string_view(withNUL)}) {
    EXPECT_FALSE(isDownloadName(name)) << name;
  }
  // 255 letters pass and 256 fail, so the length limit sits exactly between the two.
  EXPECT_TRUE(isDownloadName(std::string(255, 'a')));
  EXPECT_FALSE(isDownloadName(std::string(256, 'a')));
}

// The first 20 bytes of an ELF header: e_ident, e_type, e_machine.
std::string elfHead(unsigned char elfClass, unsigned char data, unsigned char machineLow,
                    unsigned char machineHigh) {
  // Byte 4 is the class (1 for 32-bit, 2 for 64-bit) and byte 5 the byte order. Bytes 18 and 19
  // hold the machine number in whichever order byte 5 names, so one helper builds both little- and
  // big-endian headers.
  const unsigned char bytes[20] = {
      0x7f,       'E',         'L', 'F',
      elfClass,   data,        1,   0,  // magic, class, data, version, OS ABI
      0,          0,           0,   0,
      0,          0,           0,   0,  // padding
      2,          0,                    // e_type: ET_EXEC
      machineLow, machineHigh,          // e_machine
  };
  // Building the string from a pointer and a size keeps the zero bytes, which a C-string
  // constructor would stop at.
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

TEST(DownloadsTest, MachineComesFromTheELFHeader) {
  struct Case {
    std::string Input;
    std::string_view Want;
  };
  // Machine numbers past 255 need the high byte: 2 and 1 give 2 + 1 × 256 = 258. With byte order
  // 2, the same 62 sits in the high position and still reads as x86_64. An unnamed number comes
  // back as "ELF " plus its decimal value. An unknown order, a header one byte short of 20, a
  // script and an empty text all give the empty machine.
  const Case cases[] = {
      {elfHead(2, 1, 62, 0), "x86_64"},
      {elfHead(2, 1, 183, 0), "arm64"},
      {elfHead(1, 1, 3, 0), "i386"},
      {elfHead(2, 1, 243, 0), "riscv64"},
      {elfHead(2, 1, 2, 1), "loongarch64"},  // 258
      {elfHead(2, 2, 0, 62), "x86_64"},      // big-endian order of the same number
      {elfHead(2, 2, 0, 8), "ELF 8"},        // MIPS: named by its number
      {elfHead(2, 3, 62, 0), ""},            // no such byte order
      {elfHead(2, 1, 62, 0).substr(0, 19), ""},
      {"#!/bin/sh\necho not a build here\n", ""},
      {"", ""},
  };
  // PrintToString shows a binary header with its bytes escaped, so the failure message stays
  // readable.
  for (const Case& c : cases)
    EXPECT_EQ(elfMachine(c.Input), c.Want) << testing::PrintToString(c.Input);
}

// The table separates two outcomes. A first byte at or past the size, a suffix of zero, or any
// range of an empty file cannot be served (416). Reversed bounds, non-digits, a sign, several
// ranges or another unit are ignored, and the whole file is served. A last byte past the end, even
// one beyond 64 bits, is cut to size − 1.
TEST(DownloadsTest, ParsesOneByteRange) {
  struct Case {
    std::string_view Input;
    std::uint64_t Size;
    RangeKind Kind;
    std::uint64_t First;
    std::uint64_t Last;
  };
  constexpr RangeKind kWhole = RangeKind::kWhole;
  constexpr RangeKind kPart = RangeKind::kPart;
  constexpr RangeKind kNone = RangeKind::kUnsatisfiable;
  // clang-format off
  const Case cases[] = {
      {"", 100, kWhole, 0, 0},
      {"bytes=0-9", 100, kPart, 0, 9},
      {"bytes=10-", 100, kPart, 10, 99},
      {"bytes=-10", 100, kPart, 90, 99},
      {"bytes=-1000", 100, kPart, 0, 99},          // more than the file: all of it
      {"bytes=90-1000", 100, kPart, 90, 99},       // cut at the end
      {"bytes=99-99", 100, kPart, 99, 99},
      {"Bytes=5-6", 100, kPart, 5, 6},             // the unit in any case
      {"bytes=0-99999999999999999999999", 100, kPart, 0, 99},  // past 64 bits: to the end
      {"bytes=100-", 100, kNone, 0, 0},
      {"bytes=100-200", 100, kNone, 0, 0},
      {"bytes=99999999999999999999999-", 100, kNone, 0, 0},
      {"bytes=-0", 100, kNone, 0, 0},
      {"bytes=0-", 0, kNone, 0, 0},                // nothing of an empty file
      {"bytes=-5", 0, kNone, 0, 0},
      {"bytes=9-0", 100, kWhole, 0, 0},            // bad syntax: ignored
      {"bytes=a-b", 100, kWhole, 0, 0},
      {"bytes=1", 100, kWhole, 0, 0},
      {"bytes=-", 100, kWhole, 0, 0},
      {"bytes=+1-2", 100, kWhole, 0, 0},
      {"bytes=0-1,5-6", 100, kWhole, 0, 0},        // several ranges: the whole file
      {"items=0-1", 100, kWhole, 0, 0},
  };
  // clang-format on
  for (const Case& c : cases) {
    // First and Last are compared only for kPart, because a whole or unsatisfiable answer carries
    // no meaningful bounds.
    const ByteRange range = parseRange(c.Input, c.Size);
    EXPECT_EQ(range.Kind, c.Kind) << c.Input;
    if (c.Kind == kPart) {
      EXPECT_EQ(std::pair(range.First, range.Last), std::pair(c.First, c.Last)) << c.Input;
    }
  }
  // A part prints its included bounds and the total size, so 90 to 99 of a 100-byte file gives
  // "bytes 90-99/100". A 416 names only the size, after an asterisk.
  EXPECT_EQ(contentRange({kPart, 90, 99}, 100), "bytes 90-99/100");
  EXPECT_EQ(contentRange({kNone, 0, 0}, 100), "bytes */100");
}

TEST(DownloadsTest, ValidatorsOfAFileVersion) {
  // The tag is the size and the modification time in lower-case hexadecimal, joined by a dash and
  // quoted; zero for both gives "0-0".
  const std::string tag = entityTag(0x1234, 0x17f0000000000001);
  EXPECT_EQ(tag, "\"1234-17f0000000000001\"");
  EXPECT_EQ(entityTag(0, 0), "\"0-0\"");
  struct Case {
    std::string_view Input;
    bool Want;
  };
  // A hit is the exact quoted tag, the same tag marked weak, the tag anywhere in a comma list, or
  // the wildcard. An empty header, another tag and the bare unquoted text all miss.
  const Case cases[] = {
      {"\"1234-17f0000000000001\"", true},
      {"W/\"1234-17f0000000000001\"", true},
      {"\"other\", \"1234-17f0000000000001\"", true},
      {"*", true},
      {"", false},
      {"\"1234-17f0000000000002\"", false},
      {"1234-17f0000000000001", false},  // unquoted: not this tag
  };
  for (const Case& c : cases) EXPECT_EQ(noneMatchHits(c.Input, tag), c.Want) << c.Input;

  // These instants check the weekday, the zero-padded day, the month name and the clock; zero is
  // the start of 1970.
  const std::string date = httpDate(784111777);
  EXPECT_EQ(date, "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(httpDate(1798148700), "Thu, 24 Dec 2026 21:45:00 GMT");
  // If-Range passes when it is empty or equals the tag or the date text exactly, and fails for
  // another tag; unlike If-None-Match, the weak form of the same tag fails.
  EXPECT_TRUE(rangeStillValid("", tag, date));
  EXPECT_TRUE(rangeStillValid(tag, tag, date));
  EXPECT_TRUE(rangeStillValid(date, tag, date));
  EXPECT_FALSE(rangeStillValid("\"old\"", tag, date));
  EXPECT_FALSE(rangeStillValid("W/" + tag, tag, date));  // a range needs a strong match
}

// The large size makes the page show a rounded MiB figure next to the exact byte count. The
// checksum list has no machine, so it gets a row but no steps.
const DownloadFile kX86{"netcheck-0.1.0-linux-x86_64", "x86_64", 5452800, 1798148700,
                        std::string(64, 'a')};
const DownloadFile kSums{"SHA256SUMS", "", 300, 1798148700, std::string(64, 'b')};

TEST(DownloadsTest, PageListsEachFileAndTheStepsForEachBuild) {
  const std::string page =
      renderDownloadPage({"/srv/dl", false, {kSums, kX86}, "https://collector.example.edu.cn"});
  const std::string sha(64, 'a');
  // Each fragment must appear in the page: the row with a dash for no machine, the byte count for
  // a small file and the rounded size for a large one, and the date to the minute in UTC. Then
  // come the build's heading and the four commands built from the base address and the name.
  for (std::string_view want : {
           "<tr><td>SHA256SUMS</td><td>—</td><td>300 字节</td>",
           "<tr><td>netcheck-0.1.0-linux-x86_64</td><td>x86_64</td><td>5.2 MiB（5452800 "
           "字节）</td>",
           "<td>2026-12-24 21:45</td>",
           "<h2>netcheck-0.1.0-linux-x86_64（x86_64）</h2>",
           "<pre>curl -fLO https://collector.example.edu.cn/download/netcheck-0.1.0-linux-x86_64"
           "</pre>",
           "<pre>wget https://collector.example.edu.cn/download/netcheck-0.1.0-linux-x86_64</pre>",
           "<pre>chmod +x netcheck-0.1.0-linux-x86_64</pre>",
           "<pre>./netcheck-0.1.0-linux-x86_64</pre>",
       }) {
    EXPECT_NE(page.find(want), std::string::npos) << want;
  }
  // The check command is HTML-escaped, so its quotation marks appear as entities, and two spaces
  // separate the hash from the name as sha256sum -c reads it.
  const std::string check =
      "<pre>echo &quot;" + sha + "  netcheck-0.1.0-linux-x86_64&quot; | sha256sum -c</pre>";
  EXPECT_NE(page.find(check), std::string::npos);
  // Steps for the builds alone, none for the checksum list.
  EXPECT_EQ(page.find("chmod +x SHA256SUMS"), std::string::npos);
  // The id of the empty-folder notice must not appear when files are listed.
  EXPECT_EQ(page.find("id=\"no-downloads\""), std::string::npos);
}

TEST(DownloadsTest, AFolderWithoutFilesSaysWhatToPutThere) {
  struct Case {
    DownloadListing Input;
    std::string_view Want;
  };
  // The three empty states get three different sentences: no file yet, a folder that cannot be
  // read, and no folder configured. The last case checks that the folder text is HTML-escaped
  // inside the sentence.
  const Case cases[] = {
      {{"/srv/dl", false, {}, "http://x"},
       "下载文件夹 /srv/dl 里还没有文件：把 scripts/release 在 dist/ 里做出的 "
       "netcheck-版本-linux-x86_64 和 netcheck-版本-linux-aarch64 复制进去"},
      {{"/srv/dl", true, {}, "http://x"}, "下载文件夹 /srv/dl 不存在或读不了"},
      {{"", false, {}, "http://x"}, "本服务器没有设下载文件夹：以 <code>--downloads 文件夹</code>"},
      {{"/srv/<b>", false, {}, "http://x"}, "下载文件夹 /srv/&lt;b&gt; 里还没有文件"},
  };
  for (const Case& c : cases) {
    const std::string page = renderDownloadPage(c.Input);
    EXPECT_NE(page.find(c.Want), std::string::npos) << c.Input.Folder << "\n" << page;
    // No empty state draws a table, not even an empty one.
    EXPECT_EQ(page.find("<table"), std::string::npos);
  }
}

}  // namespace
}  // namespace netcheck::collector
