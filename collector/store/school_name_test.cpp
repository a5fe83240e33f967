#include "collector/store/school_name.h"

#include <gtest/gtest.h>

namespace netcheck::collector {
namespace {

TEST(SchoolNameTest, NormalFormsOfTypedNames) {
  struct Case {
    std::string_view Input;
    std::string_view Want;
  };
  // clang-format off
  const Case cases[] = {
      {"江城市南岸区七号幼儿园", "江城市南岸区七号幼儿园"},
      // White space around and inside, of every kind the White_Space set has.
      {" 江城市南岸区七号幼儿园\t\r\n", "江城市南岸区七号幼儿园"},
      {"江城市南岸区　七号幼儿园", "江城市南岸区七号幼儿园"},  // U+3000
      {"江城市 南岸区\u00a0七号\u2003幼儿园\u202f", "江城市南岸区七号幼儿园"},
      {"\u0085\u1680江城\u2000\u200a\u2028\u2029\u205f\v\f一中", "江城一中"},
      // Full-width ASCII folded; letters keep their case.
      {"江城市第１中学", "江城市第1中学"},
      {"ＡＢＣ ａｂｃ－１２３", "ABCabc-123"},
      {"！～", "!~"},
      {"｟一中｠", "｟一中｠"},  // U+FF5F and U+FF60 lie past the full-width ASCII block
      // Brackets of every kind, full-width or half-width, as ( and ).
      {"江城市第一中学（初中部）", "江城市第一中学(初中部)"},
      {"江城市第一中学 ( 初中部 )", "江城市第一中学(初中部)"},
      {"江城市第一中学【初中部】", "江城市第一中学(初中部)"},
      {"江城市第一中学［初中部］", "江城市第一中学(初中部)"},
      {"江城市第一中学[初中部]", "江城市第一中学(初中部)"},
      {"江城市第一中学〔初中部〕〖高中部〗", "江城市第一中学(初中部)(高中部)"},
      {"江城市第一中学（初中部", "江城市第一中学(初中部"},
      {"｛一中｝〈一中〉", "{一中}〈一中〉"},  // braces and angle brackets are not folded
      // Not white space: the zero-width space and the byte order mark stay.
      {"江城\u200b一中\ufeff", "江城\u200b一中\ufeff"},
      // Bytes that are not UTF-8 are kept, also where they would almost be a
      // white space or full-width character.
      {"七\xff中", "七\xff中"},
      {"七\xe3\x80 中", "七\xe3\x80中"},
      {"\xef\xbc", "\xef\xbc"},
      // White space between two such bytes stays: without it they would be
      // U+3000 and "！", and a second normalising would change the form.
      {"七\xe3 \x80\x80中", "七\xe3 \x80\x80中"},
      {"\xef\xbc\u3000\t\x81", "\xef\xbc\u3000\t\x81"},
      {"\xed\xa0\x80 1", "\xed\xa0\x80" "1"},  // a surrogate
      {"", ""},
      {" \u3000 ", ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    EXPECT_EQ(normalizeSchoolName(c.Input), c.Want) << c.Input;
    EXPECT_EQ(normalizeSchoolName(c.Want), c.Want) << c.Input;  // a normal form stays
  }
}

const std::vector<NameCandidate> kRoster = {
    {1, "江城市第一中学"},         {1, "江城一中"},  // an alias
    {2, "江城市南岸区七号幼儿园"}, {3, "江城市南岸区八号幼儿园"},
    {4, "七号幼儿园（北园）"},
};

TEST(SchoolNameTest, TypedNamesMatchRosterNamesAndAliasesByTheirNormalForms) {
  struct Case {
    std::string_view Input;
    std::optional<std::int64_t> Want;
  };
  const Case cases[] = {
      {"江城市第一中学", 1},
      {"江城一中", 1},
      {" 江城　一中 ", 1},
      {"江城市南岸区 七号幼儿园", 2},
      {"江城市南岸区七号幼儿园\t", 2},
      {"七号幼儿园(北园)", 4},
      {"七号幼儿园【北园】", 4},
      {"七号幼儿园", std::nullopt},
      {"江城市第一中学（初中部）", std::nullopt},
      {"江城市第１中学", std::nullopt},  // "1" is not "一"
      {"test", std::nullopt},
      {"", std::nullopt},
      {"\u3000", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(matchSchool(c.Input, kRoster), c.Want) << c.Input;
  // An empty roster name never matches an empty typed one.
  EXPECT_EQ(matchSchool(" ", {{9, ""}}), std::nullopt);
}

TEST(SchoolNameTest, SimilarityOfNames) {
  struct Case {
    std::string_view A, B;
    double Want;
  };
  const Case cases[] = {
      {"江城一中", "江城　一中", 1},
      {"一中（初中部）", "一中(初中部)", 1},
      {"1", "１", 1},
      {"七", "七中", 0},  // a single code point has no pair
      {"江城一中", "江城二中", 2.0 * 1 / 6},
      {"七中", "江城市第七中学", 2.0 * 1 / 7},
      {"南岸七号幼儿园", "江城市南岸区七号幼儿园", 2.0 * 5 / 16},
      {"南岸七号幼儿园", "江城市南岸区八号幼儿园", 2.0 * 4 / 16},
      {"哈哈哈", "哈哈", 2.0 * 1 / 3},  // pairs counted with repeats
      {"test", "江城一中", 0},
      {"", "", 0},
      {"\xff\xfe", "\xff\xfe", 1},
      {"\xff\xfe"
       "a",
       "\xfe"
       "a",
       2.0 * 1 / 3},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(nameSimilarity(c.A, c.B), c.Want) << c.A << " | " << c.B;
    EXPECT_DOUBLE_EQ(nameSimilarity(c.B, c.A), c.Want) << c.B << " | " << c.A;
  }
}

TEST(SchoolNameTest, SuggestionsForAnUnmatchedName) {
  using S = SchoolSuggestion;
  struct Case {
    std::string_view Input;
    std::vector<S> Want;
  };
  const Case cases[] = {
      {"南岸七号幼儿园",
       {{2, "江城市南岸区七号幼儿园", 2.0 * 5 / 16},
        {4, "七号幼儿园（北园）", 2.0 * 4 / 14},
        {3, "江城市南岸区八号幼儿园", 2.0 * 4 / 16}}},
      // A school once, by its best name: the alias scores higher than the
      // name (2.0 * 3 / 10).
      {"江城一中学", {{1, "江城一中", 2.0 * 3 / 7}}},
      {"test", {}},
      {"1", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(suggestSchools(c.Input, kRoster, 3), c.Want) << c.Input;
}

TEST(SchoolNameTest, SuggestionsAreCutAtTheLimitAndTiesKeepRosterOrder) {
  const std::vector<NameCandidate> roster = {
      {10, "江城市第二中学"}, {11, "江城市第三中学"}, {12, "江城市第四中学"},
      {13, "江城市第五中学"}, {14, "江城市第六中学"},
  };
  // Every one scores alike: the first three in roster order.
  const std::vector<SchoolSuggestion> got = suggestSchools("江城市第中学", roster, 3);
  ASSERT_EQ(got.size(), 3u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].School, roster[i].School);
    EXPECT_DOUBLE_EQ(got[i].Score, 2.0 * 4 / 11);
  }
  // A closer name comes first whatever its place.
  EXPECT_EQ(suggestSchools("江城市第六中学校", roster, 1).at(0).School, 14);
  EXPECT_TRUE(suggestSchools("江城市第中学", roster, 0).empty());
}

}  // namespace
}  // namespace netcheck::collector
