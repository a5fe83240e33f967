// The HTTPS client's name lookups against a real DNS server (the probe's
// fake_dns_server.py on 127.0.0.2 port 53) and the bind-mounted resolver
// files: the program's own stub resolver finds every name libcurl connects
// to, and the C library's resolver is never asked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/mount.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "agent/common/netns_test_support.h"
#include "agent/server/https_client.h"
#include "agent/server/https_test_support.h"
#include "agent/server/public_ip.h"
#include "agent/server/submit.h"

namespace netcheck {
namespace {

using ::testing::StartsWith;
using json = nlohmann::json;
using namespace netcheck::testing;

constexpr char kIP[] = "203.0.113.7";
constexpr char kAccepted[] = "上报成功！感谢您的配合。\n";
constexpr char kProxyHost[] = "proxy.netcheck.test";
constexpr char kResolvConf[] = "nameserver 127.0.0.2\n";
constexpr char kHostsWithServer[] = "127.0.0.1 localhost\n127.0.0.1 collector.netcheck.test\n";
constexpr char kHostsWithoutServer[] = "127.0.0.1 localhost\n";

// What the fake DNS server answers: the collection server and the proxy,
// both on 127.0.0.1 (the server also on ::1, where nothing listens).
json dnsAnswers() {
  return {{"names",
           {{kTestHost, {{"A", {{"answers", {"127.0.0.1"}}}}, {"AAAA", {{"answers", {"::1"}}}}}},
            {kFreshHost, {{"A", {{"answers", {"127.0.0.1"}}}}}},
            {kProxyHost, {{"A", {{"answers", {"127.0.0.1"}}}}}}}}};
}

// Every name is asked of a server that never answers.
json silentAnswers() {
  return {{"names", {{"*", {{"A", {{"silent", true}}}, {"AAAA", {{"silent", true}}}}}}}};
}

class HostLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bindMountText("/etc/resolv.conf", kResolvConf));
    ASSERT_TRUE(bindMountText("/etc/nsswitch.conf", "hosts: files dns\n"));
    setDnsAnswers(dnsAnswers());
    std::string ready = certDir() + "/dns.ready";
    std::remove(ready.c_str());
    dns_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{
        "python3", sourceDir() + "/agent/probe/fake_dns_server.py", "--config", configPath(),
        "--log", logPath(), "--ready", ready, "127.0.0.2"});
    ASSERT_TRUE(waitForFile(ready, 20));
    clearLogs();
  }

  void TearDown() override {
    dns_.reset();
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) unsetenv(name);
    // The other tests' files: names other than the test host fail at once.
    bindMountText("/etc/resolv.conf", "nameserver 127.0.0.1\n");
    bindMountText("/etc/hosts", kHostsWithServer);
    umount2("/etc/nsswitch.conf", MNT_DETACH);
  }

  // The server reads its config for every query; the log starts empty.
  void setDnsAnswers(const json& config) {
    std::ofstream(configPath() + ".new") << config.dump();
    ASSERT_EQ(std::rename((configPath() + ".new").c_str(), configPath().c_str()), 0);
    std::ofstream(logPath(), std::ios::trunc).close();
  }

  // The names of the queries the DNS server received.
  std::vector<std::string> queriedNames() const {
    std::vector<std::string> names;
    std::ifstream in(logPath());
    for (std::string line; std::getline(in, line);) {
      names.push_back(json::parse(line).value("name", ""));
    }
    return names;
  }

  std::string configPath() const { return certDir() + "/dns.json"; }
  std::string logPath() const { return certDir() + "/dns.log"; }

  std::unique_ptr<BackgroundProcess> dns_;
};

std::string unreachable(const std::string& base, std::string_view cause) {
  return "上报失败: 连接服务器错误 (Post \"" + endpointURL(base, "/api/client_submit") +
         "\": " + std::string(cause) + ")\n";
}

// The cause of a failed public-address query: the request getPublicIP sends.
std::string publicIPFailure(const std::string& base) {
  HttpsRequest request;
  request.URL = endpointURL(base, "/api/ip");
  request.Limits.Total = std::chrono::seconds(5);
  HttpsReply reply = sendHttpsRequest(request);
  return reply.Answered ? "answered" : reply.Error;
}

TEST_F(HostLookupTest, FindsTheServerInTheHostsFileWithoutAQuery) {
  ASSERT_TRUE(bindMountText("/etc/hosts", kHostsWithServer));
  // Each answer closes its connection: the next request connects anew.
  EXPECT_EQ(getPublicIPFrom(testURL(kGoodPort, "/close/ok")), kIP);
  EXPECT_EQ(submitClientDataTo(testURL(kGoodPort, "/close/ok"), ClientData{}), kAccepted);
  EXPECT_EQ(serverRequests().size(), 2u);
  EXPECT_THAT(queriedNames(), ::testing::IsEmpty());
}

TEST_F(HostLookupTest, AsksTheConfiguredNameserverForANameTheHostsFileLacks) {
  ASSERT_TRUE(bindMountText("/etc/hosts", kHostsWithoutServer));
  // ::1 comes first in destination order and refuses: the next address is tried.
  EXPECT_EQ(getPublicIPFrom(testURL(kGoodPort, "/close/ok")), kIP);
  EXPECT_EQ(submitClientDataTo(testURL(kGoodPort, "/close/ok"), ClientData{}), kAccepted);
  EXPECT_EQ(serverRequests().size(), 2u);
  // One A and one AAAA query per request.
  EXPECT_EQ(queriedNames(), std::vector<std::string>(4, kTestHost));
}

// With a hosts line naming only a service that does not exist, the C
// library's resolver fails for every name: the requests still reach the
// server through the stub resolver, which asks DNS in that service's place.
// The name is one no earlier request looked up, so that no lookup libcurl
// might have cached stands in.
TEST_F(HostLookupTest, NeverAsksTheCLibrarysResolver) {
  ASSERT_TRUE(bindMountText("/etc/hosts", kHostsWithoutServer));
  ASSERT_TRUE(bindMountText("/etc/nsswitch.conf", "hosts: nosuchservice\n"));
  addrinfo* found = nullptr;
  int code = getaddrinfo(kFreshHost, "443", nullptr, &found);
  if (code == 0) freeaddrinfo(found);
  ASSERT_NE(code, 0) << "the C library's resolver found the server: the test proves nothing";

  const std::string base = std::string("https://") + kFreshHost + "/close/ok";
  EXPECT_EQ(getPublicIPFrom(base), kIP);
  EXPECT_EQ(submitClientDataTo(base, ClientData{}), kAccepted);
  EXPECT_EQ(serverRequests().size(), 2u);
  EXPECT_EQ(queriedNames(), std::vector<std::string>(4, kFreshHost));
}

TEST_F(HostLookupTest, WordsANameThatDoesNotExistAsLibcurlDoes) {
  const std::string base = "https://nowhere.netcheck.test";
  EXPECT_EQ(publicIPFailure(base), "Could not resolve host: nowhere.netcheck.test");
  EXPECT_EQ(submitClientDataTo(base, ClientData{}),
            unreachable(base, "Could not resolve host: nowhere.netcheck.test"));
  EXPECT_THAT(queriedNames(), ::testing::Contains("nowhere.netcheck.test"));
}

TEST_F(HostLookupTest, LooksUpTheProxysNameTheSameWay) {
  ASSERT_TRUE(bindMountText("/etc/hosts", kHostsWithServer));  // for the proxy's own lookup
  setenv("HTTPS_PROXY", (std::string("http://") + kProxyHost + ":3128").c_str(), 1);
  EXPECT_EQ(getPublicIPFrom(testURL(kGoodPort, "/close/ok")), kIP);
  std::vector<std::string> connects = proxyRequests();
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_THAT(connects[0], StartsWith("CONNECT collector.netcheck.test:443 HTTP/1.1\r\n"));
  // Through the proxy the client looks up only the proxy's name.
  EXPECT_EQ(queriedNames(), std::vector<std::string>(2, kProxyHost));

  setenv("HTTPS_PROXY", "http://noproxy.netcheck.test:3128", 1);
  EXPECT_EQ(publicIPFailure(testURL(kGoodPort)), "Could not resolve proxy: noproxy.netcheck.test");
  EXPECT_EQ(submitClientDataTo(testURL(kGoodPort), ClientData{}),
            unreachable(testURL(kGoodPort), "Could not resolve proxy: noproxy.netcheck.test"));
}

// A nameserver that never answers: the lookup ends with the request's
// limits, not after the resolver's own 2 × 5 s, and the cause says which.
TEST_F(HostLookupTest, BoundsALookupByTheRequestsLimits) {
  ASSERT_TRUE(bindMountText("/etc/hosts", kHostsWithoutServer));
  setDnsAnswers(silentAnswers());
  HttpsLimits limits;
  limits.Total = std::chrono::milliseconds(1500);
  EXPECT_EQ(submitClientDataTo(testURL(kGoodPort), ClientData{}, limits),
            unreachable(testURL(kGoodPort), "Timeout: no answer within 1500 ms"));
  limits = HttpsLimits{};
  limits.Connect = std::chrono::seconds(1);
  std::string line = submitClientDataTo(testURL(kGoodPort), ClientData{}, limits);
  std::string cause = unreachable(testURL(kGoodPort), "Resolving timed out after ");
  EXPECT_THAT(line, StartsWith(cause.substr(0, cause.size() - 2))) << line;
  EXPECT_THAT(line, ::testing::EndsWith(" milliseconds)\n")) << line;
  EXPECT_EQ(serverRequests().size(), 0u);
}

}  // namespace
}  // namespace netcheck
