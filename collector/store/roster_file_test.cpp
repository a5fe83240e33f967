/*
 * Tests parseRosterFile on bytes held in memory and readRosterFile on a temporary file. The two
 * table tests run each case through the parser on its own. Accepted inputs must give an empty
 * Error and exactly the expected schools, each with the line its row begins on. Refused inputs
 * must give the expected Error and no schools, which shows that a bad file is refused whole. The
 * file test writes GB18030 bytes and reads them back. It then removes the file and checks that the
 * Error names the path.
 */
#include "collector/store/roster_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace netcheck::collector {
namespace {

// The texts below in GB18030, as a spreadsheet on a Chinese Windows saves them.
#define GB_HEADER "\xd1\xa7\xd0\xa3,\xc7\xf8\xcf\xd8,\xb4\xfa\xc2\xeb"  // 学校,区县,代码
// Adjacent string literals join, so these macros splice into larger inputs such as GB_HEADER
// "\r\n" GB_ROW.
#define GB_ROW \
  "\xbd\xad\xb3\xc7\xd2\xbb\xd6\xd0,\xc4\xcf\xb0\xb6\xc7\xf8,3601"  // 江城一中,南岸区,3601
#define GB_ONE_MIDDLE "\xd2\xbb\xd6\xd0"                            // 一中

TEST(RosterFileTest, AcceptedFiles) {
  using S = RosterSchool;
  struct Case {
    std::string_view What;
    std::string_view Input;
    // Compared with RosterSchool's defaulted ==, so every field must match, including Line and the
    // order of the aliases.
    std::vector<S> Want;
  };
  const Case cases[] = {
      {"UTF-8, LF",
       "学校,区县\n江城一中,南岸区\n江城二中,北岸区",
       {{"江城一中", "南岸区", {}, "", 2}, {"江城二中", "北岸区", {}, "", 3}}},
      {"UTF-8 with a byte order mark, CRLF",
       "\xEF\xBB\xBF学校,代码\r\n江城一中,3601\r\n",
       {{"江城一中", "", {}, "3601", 2}}},
      {"GB18030", GB_HEADER "\r\n" GB_ROW "\r\n", {{"江城一中", "南岸区", {}, "3601", 2}}},
      {"GB18030 with its byte order mark and a four-byte character",
       "\x84\x31\x95\x33" GB_HEADER "\n\x95\x32\x82\x36" GB_ONE_MIDDLE "\n",
       {{"𠀀一中", "", {}, "", 2}}},
      {"columns in any order, unknown ones ignored, missing fields empty",
       "备注,代码,学校,区县\nx,3601,江城一中\n,,江城二中,北岸区,多余\n",
       {{"江城一中", "", {}, "3601", 2}, {"江城二中", "北岸区", {}, "", 3}}},
      {"quoted fields with commas, quotes and line breaks",
       "学校,别名\n\"江城一中,初中部\",\"一中\"\"初中\"\"|江城\n一中\"\n二中,\n",
       {{"江城一中,初中部", "", {"一中\"初中\"", "江城\n一中"}, "", 2}, {"二中", "", {}, "", 4}}},
      {"a quoted line break in CRLF text",
       "学校,区县\r\n\"江城\r\n一中\",南岸区\r\n三中\r\n",
       {{"江城\r\n一中", "南岸区", {}, "", 2}, {"三中", "", {}, "", 4}}},
      {"text after a closing quote and quotes inside a field",
       "学校\n \"江城一中\"(初中部) \n江城\"二\"中\n",
       {{"江城一中(初中部)", "", {}, "", 2}, {"江城\"二\"中", "", {}, "", 3}}},
      {"blank rows skipped, fields trimmed",
       "\n学校, 区县 \n\n  江城一中　,\t南岸区\n,,\n \r\n",
       {{"江城一中", "南岸区", {}, "", 4}}},
      {"aliases by every separator; the school's own names once",
       "学校,别名\n江城一中,江城一中|一中；江城　一中|一中 ;｜ 城一\n",
       {{"江城一中", "", {"一中", "城一"}, "", 2}}},
      {"a header alone", "学校,区县\n", {}},
  };
  for (const Case& c : cases) {
    const RosterFile got = parseRosterFile(c.Input);
    EXPECT_EQ(got.Error, "") << c.What;
    // Streaming c.What labels a failure with its case, so one loop reports each case apart.
    EXPECT_EQ(got.Schools, c.Want) << c.What;
  }
}

// An Error names the line where the fault shows. For a duplicate this is the later row's line; for
// an unclosed quote it is the line where the quote opens.
TEST(RosterFileTest, BadFilesAreRefusedWholeNamingTheLine) {
  struct Case {
    std::string_view Input;
    std::string_view Want;
  };
  // clang-format off
  const Case cases[] = {
      {"", "第 1 行：没有表头行"},
      {"\r\n,,\n", "第 1 行：没有表头行"},
      {"名称,区县\n一中,南岸区\n", "第 1 行：表头没有「学校」列"},
      {"\n\n名称\n一中\n", "第 3 行：表头没有「学校」列"},
      {"学校,代码,学校\n一中,1,一中\n", "第 1 行：表头的「学校」列出现了两次"},
      {"学校,代码,代码\n", "第 1 行：表头的「代码」列出现了两次"},
      {"学校,区县\n一中,南岸区\n,南岸区\n", "第 3 行：学校名称为空"},
      {"学校,区县\n\"　\",南岸区\n", "第 2 行：学校名称为空"},
      {"区县,学校\n南岸区\n", "第 2 行：学校名称为空"},
      // One name, in normal form, for two schools.
      {"学校\n江城一中（初中部）\n江城 一中(初中部)\n",
       "第 3 行：学校「江城 一中(初中部)」与第 2 行的学校同名"},
      {"学校,别名\n江城一中,一中\n一中,\n", "第 3 行：学校「一中」已是第 2 行学校的别名"},
      {"学校,别名\n一中,\n江城一中,一中\n", "第 3 行：别名「一中」已是第 2 行学校的名称"},
      {"学校,别名\n江城一中,一中\n江城二中,二中|一 中\n", "第 3 行：别名「一 中」已是第 2 行学校的别名"},
      {"学校,代码\n一中,3601\n二中,3602\n三中,3601\n", "第 4 行：代码「3601」与第 2 行的学校重复"},
      // A quote that never closes, named where it opens.
      {"学校\n一中\n\"二中\n三中\n", "第 3 行：引号没有闭合"},
      {"学校,别名\n一中,\"一\"\"\n", "第 2 行：引号没有闭合"},
      // Neither UTF-8 nor GB18030: named where the encoding that read
      // further stopped.
      {"\xff\xfe\x66\x5b\x21\x68", "第 1 行：既不是 UTF-8 也不是 GB18030 编码的文本"},  // UTF-16
      {"学校\n一中\n二\xff中\n", "第 3 行：既不是 UTF-8 也不是 GB18030 编码的文本"},
      {GB_HEADER "\n" GB_ROW "\n\xff\n", "第 3 行：既不是 UTF-8 也不是 GB18030 编码的文本"},
      {GB_HEADER "\n\xd2", "第 2 行：既不是 UTF-8 也不是 GB18030 编码的文本"},  // a cut character
      // After a UTF-8 byte order mark, GB18030 bytes are not taken.
      {"\xEF\xBB\xBF学校\n" GB_ONE_MIDDLE "\n", "第 2 行：既不是 UTF-8 也不是 GB18030 编码的文本"},
  };
  // clang-format on
  for (const Case& c : cases) {
    const RosterFile got = parseRosterFile(c.Input);
    EXPECT_EQ(got.Error, c.Want) << c.Input;
    EXPECT_TRUE(got.Schools.empty()) << c.Input;
  }
}

TEST(RosterFileTest, ReadsTheFileOrNamesIt) {
  char path[] = "/tmp/roster_file_test.XXXXXX";
  // mkstemp replaces XXXXXX with a unique name and creates the file. Reopening it with "wb" writes
  // the bytes unchanged, so the CRLF line ends reach the reader as written.
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  FILE* file = std::fopen(path, "wb");
  ASSERT_NE(file, nullptr);
  std::fputs(GB_HEADER "\r\n" GB_ROW "\r\n", file);
  std::fclose(file);
  const RosterFile got = readRosterFile(path);
  EXPECT_EQ(got.Error, "");
  EXPECT_EQ(got.Schools, (std::vector<RosterSchool>{{"江城一中", "南岸区", {}, "3601", 2}}));
  std::remove(path);
  // The path no longer exists after the remove, so this read must fail, with the fixed text
  // followed by the path.
  EXPECT_EQ(readRosterFile(path).Error, std::string("无法读取名单文件 ") + path);
}

}  // namespace
}  // namespace netcheck::collector
