#include "collector/http/request_target.h"

#include <gtest/gtest.h>

namespace netcheck::collector {
namespace {

TEST(RequestTarget, PathAndQuery) {
  struct Case {
    std::string_view Target;
    std::string Path;
    std::map<std::string, std::string> Query;
  };
  const Case cases[] = {
      {"/api/ip", "/api/ip", {}},
      {"/records?", "/records", {}},
      {"/records?page=2&school=%E4%B8%80+%E4%B8%AD",
       "/records",
       {{"page", "2"}, {"school", "一 中"}}},
      // The first value counts; a name alone has an empty value; no name, no pair.
      {"/?page=2&page=3&latest&=x&&", "/", {{"page", "2"}, {"latest", ""}}},
      // The path keeps '+'; a broken escape stays as written.
      {"/record/1%2B2+3%zz%4", "/record/1+2+3%zz%4", {}},
      {"/a?q=a=b%3d", "/a", {{"q", "a=b="}}},
      {"/record/%31", "/record/1", {}},
  };
  for (const Case& c : cases) {
    const RequestTarget got = parseTarget(c.Target);
    EXPECT_EQ(got.Path, c.Path) << c.Target;
    EXPECT_EQ(got.Query, c.Query) << c.Target;
  }
}

}  // namespace
}  // namespace netcheck::collector
