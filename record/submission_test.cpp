/*
 * Checks parseSubmission on bodies built from encodeClientData's text of one sample record, edited
 * by appending members, replacing bytes or inserting them. It covers a clean round trip, ignored
 * and repeated members, repair of invalid UTF-8, deep nesting and each one-line refusal. Appended
 * members rely on the encoded text ending in the object's closing brace.
 */
#include "record/submission.h"

#include <gtest/gtest.h>

#include "record/client_data.h"

namespace netcheck::collector {
namespace {

// The values mix multi-byte UTF-8 text, a comma list, a newline and a label in brackets, so a
// round trip checks escaping as well as plain ASCII.
ClientData sample() {
  return {"北京市第一中学",
          "10.0.0.1",
          "203.0.113.7",
          "10.0.0.1, 10.0.0.2",
          "eth0|10.0.0.1|10.0.0.1",
          "default via 10.0.0.254 dev eth0\n",
          "eth0 (10.0.0.1)",
          "218.0.0.189 (电信)"};
}

TEST(SubmissionTest, ReadsTheRecordNetcheckSends) {
  const Submission got = parseSubmission(encodeClientData(sample()));
  EXPECT_EQ(got.Error, "");
  EXPECT_EQ(got.Data, sample());
}

TEST(SubmissionTest, IgnoresOtherMembersAndTakesTheLastOfTwins) {
  ClientData want = sample();
  std::string body = encodeClientData(want);
  // Dropping the final '}' lets more members be written inside the same top-level object before
  // the brace is put back.
  body.pop_back();
  // The inner "school" sits three levels deep, so the reader ignores it; only the later top-level
  // "school" replaces the first value.
  body += ",\"extra\":{\"deep\":[1,2,{\"school\":7}]},\"school\":\"二中\"}";
  want.School = "二中";
  const Submission got = parseSubmission(body);
  EXPECT_EQ(got.Error, "");
  EXPECT_EQ(got.Data, want);
}

TEST(SubmissionTest, AMemberSentTwiceCountsWithItsLastValueOfEveryType) {
  // values[0] is the only string. Every ordered pair is tried, 11 by 11 = 121 bodies, and only the
  // second value decides the outcome, because the reader overwrites seen and isString at each
  // occurrence.
  const std::string_view values[] = {"\"二中\"", "null", "true", "false",         "7",      "-7",
                                     "1.5",      "{}",   "[]",   "{\"a\":\"b\"}", "[\"x\"]"};
  for (std::string_view first : values) {
    for (std::string_view last : values) {
      std::string body = encodeClientData(sample());
      body.pop_back();
      body += ",\"school\":" + std::string(first) + ",\"school\":" + std::string(last) + "}";
      const Submission got = parseSubmission(body);
      if (last == values[0]) {
        EXPECT_EQ(got.Error, "") << body;
        EXPECT_EQ(got.Data.School, "二中") << body;
      } else {
        EXPECT_EQ(got.Error, "member is not a string: school") << body;
      }
    }
  }
}

TEST(SubmissionTest, InvalidUTF8IsReadRepaired) {
  std::string body = encodeClientData(sample());
  // A replace with count 0 inserts text, here an invalid 0xFF byte before the school name; the
  // repaired value holds U+FFFD (EF BF BD) in its place.
  body.replace(body.find("北京"), 0, "<script>\xFF");
  const Submission got = parseSubmission(body);
  EXPECT_EQ(got.Error, "");
  EXPECT_EQ(got.Data.School, "<script>\xEF\xBF\xBD北京市第一中学");
}

TEST(SubmissionTest, DeepNestingOfAnIgnoredMemberIsNoProblem) {
  std::string body = encodeClientData(sample());
  body.pop_back();
  // 100000 nested arrays under an ignored member parse because the reader only counts depth and
  // keeps no tree.
  body += ",\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_EQ(parseSubmission(body).Error, "");
  // Unbalanced, it is no JSON at all.
  EXPECT_EQ(parseSubmission(std::string(100000, '[')).Error, "body is not JSON");
}

TEST(SubmissionTest, RefusesWithAOneLineReason) {
  const std::string full = encodeClientData(sample());
  std::string withoutRoutes = full;
  // 8 is the length of the key with its quotes; renaming it leaves routes absent.
  withoutRoutes.replace(withoutRoutes.find("\"routes\""), 8, "\"routez\"");
  std::string numberSchool = full;
  // 23 is the byte length of the quoted school name: 7 characters of 3 bytes each plus two quotes.
  // The member's value becomes the number 12.
  numberSchool.replace(numberSchool.find("\"北京市第一中学\""), 23, "12");
  struct Refusal {
    std::string Body;
    std::string_view Want;
  };
  const Refusal cases[] = {
      {"", "body is not JSON"},
      {"not json", "body is not JSON"},
      {full + "x", "body is not JSON"},
      {"[1,2]", "body is not a JSON object"},
      {"\"school\"", "body is not a JSON object"},
      {"null", "body is not a JSON object"},
      {"{}", "member missing: school"},
      {withoutRoutes, "member missing: routes"},
      {numberSchool, "member is not a string: school"},
      {"{\"school\":null}", "member is not a string: school"},
  };
  for (const Refusal& c : cases) EXPECT_EQ(parseSubmission(c.Body).Error, c.Want) << c.Body;
}

}  // namespace
}  // namespace netcheck::collector
