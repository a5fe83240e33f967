/*
 * Checks the console line submitClientDataTo words for each kind of answer from the local test
 * server, and for a server that refuses the connection or cannot be resolved.
 */
#include "agent/server/submit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/server/https_test_support.h"

namespace netcheck {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;
using namespace netcheck::testing;

TEST(SubmitClientData, WordsTheServersAnswer) {
  struct Case {
    std::string_view Path;
    std::string_view Want;
  };
  const Case cases[] = {
      {"/ok", "上报成功！感谢您的配合。\n"},
      {"/reply/200/thanks", "上报成功！感谢您的配合。\n"},
      {"/endless", "上报成功！感谢您的配合。\n"},  // the body of a 200 is not read
      {"/reply/201/created", "上报失败, 服务端返回异常状态码: 201, 信息: created\n"},
      {"/reply/204/-", "上报失败, 服务端返回异常状态码: 204, 信息: \n"},
      {"/reply/400/school-missing", "上报失败, 服务端返回异常状态码: 400, 信息: school-missing\n"},
      {"/reply/503/-", "上报失败, 服务端返回异常状态码: 503, 信息: \n"},
      {"/redirect/1/302/reply/500/ip",
       "上报失败, 服务端返回异常状态码: 500, 信息: {\"ip\":\"203.0.113.7\"}\n"},
  };
  // Any record will do; only the server's answer shapes the line.
  ClientData data;
  data.School = "未知学校";
  for (const Case& c : cases) {
    EXPECT_EQ(submitClientDataTo(testURL(kGoodPort, c.Path), data), c.Want) << c.Path;
  }
}

TEST(SubmitClientData, NamesTheRequestAndTheCauseWhenUnreachable) {
  struct Case {
    std::string Base;
    std::string Cause;
  };
  const Case cases[] = {
      {testURL(kDownPort), "Failed to connect to collector.netcheck.test port 8449 after "},
      {"https://nowhere.netcheck.test/", "Could not resolve host: nowhere.netcheck.test"},
  };
  for (const Case& c : cases) {
    std::string line = submitClientDataTo(c.Base, ClientData{});
    // Built the same way submit builds its request URL: the cause names the URL asked for, not a
    // redirect target.
    std::string url = endpointURL(c.Base, "/api/client_submit");
    // Only a prefix of the cause is checked, since the connect failure's text goes on past "after
    // ".
    EXPECT_THAT(line, StartsWith("上报失败: 连接服务器错误 (Post \"" + url + "\": " + c.Cause));
    EXPECT_THAT(line, EndsWith(")\n"));
  }
}

}  // namespace
}  // namespace netcheck
