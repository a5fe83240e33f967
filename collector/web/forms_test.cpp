/*
 * Checks the form token against a known HMAC-SHA256 vector and its comparison rules, then the
 * multipart and urlencoded parsers.
 */
#include "collector/web/forms.h"

#include <gtest/gtest.h>

namespace netcheck::collector {
namespace {

TEST(Forms, TheTokenIsTheKeysHMACOfThePasswordComparedWhole) {
  // RFC 4231's test case 2: key "Jefe".
  EXPECT_EQ(formToken("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // A token matches itself but not a copy one character short, two empty texts never match, and
  // another key gives another token.
  const std::string token = formToken("k", "password");
  EXPECT_TRUE(tokenMatches(token, token));
  EXPECT_FALSE(tokenMatches(token.substr(1), token));
  EXPECT_FALSE(tokenMatches("", ""));
  EXPECT_NE(formToken("other key", "password"), token);
  // A key is 32 random bytes written as 64 hex digits, and two draws differ.
  const std::string key = newFormKey();
  EXPECT_EQ(key.size(), 64u);
  EXPECT_NE(newFormKey(), key);
}

TEST(Forms, MultipartBodiesByFieldName) {
  const std::string type = "multipart/form-data; boundary=----b";
  struct Case {
    std::string_view ContentType;
    std::string_view Input;
    std::optional<std::map<std::string, std::string>> Want;
  };
  using Fields = std::map<std::string, std::string>;
  // clang-format off
  const Case cases[] = {
      {type, "------b\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\nabc\r\n"
             "------b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.csv\"\r\n"
             "Content-Type: text/csv\r\n\r\n学校\r\n一中\r\n\r\n------b--\r\n",
       Fields{{"token", "abc"}, {"file", "学校\r\n一中\r\n"}}},
      {"Multipart/Form-Data; boundary=\"----b\"", "------b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n\r\n------b--",
       Fields{{"f", ""}}},
      {type, "------b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nno end", std::nullopt},
      {type, "no boundary at all", std::nullopt},
      {"application/x-www-form-urlencoded", "a=b", std::nullopt},
      {"multipart/form-data", "------b--", std::nullopt},
  };
  // clang-format on
  for (const Case& c : cases) {
    // The file part keeps its inner line breaks and its own trailing CRLF, up to the one before
    // the delimiter. A quoted boundary and a capitalised type still parse. A missing closing
    // delimiter, no delimiter, another type, or a type without a boundary gives std::nullopt.
    EXPECT_EQ(parseMultipartBody(c.ContentType, c.Input), c.Want) << c.Input;
  }
  // Percent escapes decode as UTF-8 bytes, a plus becomes a space, and an empty value is kept.
  EXPECT_EQ(parseFormBody("name=%E4%B8%80%E4%B8%AD+x&junk=1&token="),
            (std::map<std::string, std::string>{{"name", "一中 x"}, {"junk", "1"}, {"token", ""}}));
}

}  // namespace
}  // namespace netcheck::collector
