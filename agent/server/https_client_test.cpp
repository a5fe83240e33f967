// The HTTPS client against real peers in the test's namespace: what goes on
// the wire, certificate checks, redirects, proxies, HTTP/2 and the limits.
#include "agent/server/https_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "agent/common/netns_test_support.h"
#include "agent/server/https_test_support.h"
#include "agent/server/public_ip.h"
#include "agent/server/submit.h"

namespace netcheck {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace netcheck::testing;

// The address every peer of the test returns from /api/ip, and what getPublicIPFrom yields when a
// request succeeds.
constexpr char kIP[] = "203.0.113.7";
// The exact text submitClientDataTo returns when the server accepts a record; the success cases
// below compare against it byte for byte.
constexpr char kAccepted[] = "上报成功！感谢您的配合。\n";

// Non-ASCII School and C4Result values and multi-line Routes check that the JSON payload reaches
// the server byte for byte.
ClientData sampleRecord() {
  ClientData data;
  data.School = "北京一中";
  data.LocalIP = "10.0.0.5";
  data.PublicIP = kIP;
  data.ConfiguredDNS = "114.114.114.114, 8.8.8.8";
  data.InterfacesInfo = "eth0:10.0.0.5|DNS:114.114.114.114";
  data.Routes = "default via 10.0.0.1 dev eth0\n10.0.0.0/24 dev eth0 <kernel>\n";
  data.OutboundIF = "eth0 (10.0.0.5)";
  data.C4Result = "1.2.3.4(电信)";
  return data;
}

// The start of submit's failure message: the full endpoint URL in quotes, then the cause libcurl
// reported, closed by ")\n" in unreachable().
std::string unreachablePrefix(const std::string& url) {
  return "上报失败: 连接服务器错误 (Post \"" + url + "\": ";
}

std::string unreachable(const std::string& url, std::string_view cause) {
  return unreachablePrefix(url) + std::string(cause) + ")\n";
}

TEST(HttpsClient, SendsOnlyItsOwnHeaderFields) {
  clearLogs();
  ClientData data = sampleRecord();
  ClientData large = sampleRecord();
  // 2 << 20 is 2097152 bytes of Routes, so the body is large enough that the absence of an Expect
  // field in the logged head means something.
  large.Routes.assign(2 << 20, 'r');  // above libcurl's threshold for "Expect: 100-continue"
  // The two trailing slashes are dropped before "/api/ip" is appended, so the logged path is
  // "/ok/api/ip"; "/ok/" and "/ok" below give the same "/ok/api/client_submit".
  EXPECT_EQ(getPublicIPFrom(testURL(kGoodPort, "/ok//")), kIP);
  EXPECT_EQ(submitClientDataTo(testURL(kGoodPort, "/ok/"), data), kAccepted);
  EXPECT_EQ(submitClientDataTo(testURL(kGoodPort, "/ok"), large), kAccepted);

  // The server log holds the three requests in the order they were sent: the GET, then the small
  // and the large POST.
  std::vector<LoggedRequest> requests = serverRequests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].Head,
            "GET /ok/api/ip HTTP/1.1\r\n"
            "Host: collector.netcheck.test\r\n"
            "User-Agent: netcheck/1.0\r\n"
            "Accept-Encoding: gzip\r\n"
            "\r\n");
  EXPECT_EQ(requests[0].Body, "");
  for (size_t i : {1, 2}) {
    std::string payload = encodeClientData(i == 1 ? data : large);
    // The expected head lists every field the client sends; any extra field, such as Expect,
    // Accept or Connection, makes the strings differ.
    EXPECT_EQ(requests[i].Head,
              "POST /ok/api/client_submit HTTP/1.1\r\n"
              "Host: collector.netcheck.test\r\n"
              "User-Agent: netcheck/1.0\r\n"
              "Accept-Encoding: gzip\r\n"
              "Content-Type: application/json\r\n"
              "Content-Length: " +
                  std::to_string(payload.size()) +
                  "\r\n"
                  "\r\n");
    EXPECT_EQ(requests[i].Body, payload);
  }
}

// One server's certificate comes from a CA the client does not trust, and the other's names a
// different host; each must fail before any request is sent.
TEST(HttpsClient, RefusesUntrustedAndMisnamedCertificates) {
  struct Case {
    int Port;
    std::string_view Cause;
  };
  const Case cases[] = {
      {kOtherCAPort, "SSL certificate problem: unable to get local issuer certificate"},
      {kOtherHostPort,
       "SSL: no alternative certificate subject name matches target host name "
       "'collector.netcheck.test'"},
  };
  for (const Case& c : cases) {
    // getPublicIPFrom reports any failure as an empty string, while submit carries libcurl's cause
    // in its message.
    EXPECT_EQ(getPublicIPFrom(testURL(c.Port)), "") << c.Port;
    EXPECT_EQ(submitClientDataTo(testURL(c.Port), sampleRecord()),
              unreachable(testURL(c.Port, "/api/client_submit"), c.Cause));
  }
}

TEST(HttpsClient, TakesCertificateDirectoriesFromSSLCertDir) {
  // The path is saved so it can be restored at the end, leaving later tests with the test CA as
  // their only trust anchor.
  std::string file = std::getenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_FILE");  // the system bundle does not hold the test CA
  // SSL_CERT_DIR is a colon-separated list: the missing first entry is skipped and the second,
  // which holds openssl rehash links to the test CA, supplies the trust.
  setenv("SSL_CERT_DIR", ("/nonexistent:" + certDir() + "/hashed").c_str(), 1);
  EXPECT_EQ(getPublicIPFrom(testURL(kGoodPort, "/ok")), kIP);
  // A file that cannot be read adds nothing; the directories still count.
  setenv("SSL_CERT_FILE", "/nonexistent", 1);
  EXPECT_EQ(getPublicIPFrom(testURL(kGoodPort, "/ok")), kIP);
  EXPECT_EQ(submitClientDataTo(testURL(kGoodPort, "/ok"), sampleRecord()), kAccepted);
  unsetenv("SSL_CERT_FILE");
  setenv("SSL_CERT_DIR", "/nonexistent", 1);
  // With only a directory that does not exist, nothing is trusted and the request fails.
  EXPECT_EQ(getPublicIPFrom(testURL(kGoodPort, "/ok")), "");
  unsetenv("SSL_CERT_DIR");
  setenv("SSL_CERT_FILE", file.c_str(), 1);
}

// Without either variable the usual places count: /etc/ssl is replaced by a
// tmpfs laid out as a distribution would, the test CA in place of its store.
TEST(HttpsClient, FindsTheUsualTrustStoreWithoutTheVariables) {
  struct Case {
    const char* Layout;  // shell commands run in /etc/ssl; $SYSTEM is the system's bundle
    bool Trusted;
  };
  const Case cases[] = {
      // Debian: hash links beside the bundle, which here lacks the test CA.
      {"mkdir certs && cp $CA certs/test-ca.pem && openssl rehash certs >/dev/null && "
       "cp $SYSTEM certs/ca-certificates.crt",
       true},
      // Debian without links: the bundle is read whole.
      {"mkdir certs && cp $CA certs/ca-certificates.crt", true},
      // openSUSE: an unlinked directory and /etc/ssl/ca-bundle.pem.
      {"mkdir certs && cp $CA ca-bundle.pem", true},
      // Only the first readable bundle counts.
      {"cp $SYSTEM ca-bundle.pem && cp $CA cert.pem", false},
      {"true", false},
  };
  // The system bundle is copied aside first, because the tmpfs mounted below hides /etc/ssl/certs.
  std::string system = certDir() + "/system-bundle.crt";
  ASSERT_TRUE(sh("cp /etc/ssl/certs/ca-certificates.crt " + system));
  std::string file = std::getenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_FILE");
  for (const Case& c : cases) {
    ASSERT_TRUE(sh("mount -t tmpfs netcheck-ssl /etc/ssl"));
    EXPECT_TRUE(
        sh("cd /etc/ssl && CA=" + certDir() + "/ca.pem SYSTEM=" + system + " && " + c.Layout))
        << c.Layout;
    // The server closes each connection: none made under another layout is reused.
    EXPECT_EQ(getPublicIPFrom(testURL(kGoodPort, "/close/ok")), c.Trusted ? kIP : "") << c.Layout;
    // Each case gets a fresh, empty tmpfs, so no file of an earlier layout remains.
    ASSERT_TRUE(sh("umount /etc/ssl"));
  }
  setenv("SSL_CERT_FILE", file.c_str(), 1);
}

TEST(HttpsClient, FollowsTenRedirectsAndFailsTheEleventh) {
  // The server answers /redirect/N/code/... with a redirect to /redirect/N-1/code/..., so N=10 is
  // ten hops and then an answer, while N=11 needs an eleventh.
  EXPECT_EQ(getPublicIPFrom(testURL(kGoodPort, "/redirect/10/302/ok")), kIP);
  EXPECT_EQ(getPublicIPFrom(testURL(kGoodPort, "/redirect/11/302/ok")), "");
  EXPECT_EQ(submitClientDataTo(testURL(kGoodPort, "/redirect/10/307/ok"), sampleRecord()),
            kAccepted);
  // The failure names the first URL, not the last one in the chain.
  EXPECT_EQ(submitClientDataTo(testURL(kGoodPort, "/redirect/11/307/ok"), sampleRecord()),
            unreachable(testURL(kGoodPort, "/redirect/11/307/ok/api/client_submit"),
                        "Maximum (10) redirects followed"));
}

TEST(HttpsClient, RefusesARedirectToPlainHTTP) {
  // The redirect points to http, which libcurl is not allowed to follow, so the answer's head
  // never arrives.
  EXPECT_EQ(getPublicIPFrom(testURL(kGoodPort, "/to-http")), "");
  EXPECT_EQ(submitClientDataTo(testURL(kGoodPort, "/to-http"), sampleRecord()),
            unreachable(testURL(kGoodPort, "/to-http/api/client_submit"),
                        "Protocol \"http\" not supported or disabled in libcurl"));
}

TEST(HttpsClient, FollowsOnlyTheFiveRedirectCodes) {
  struct Case {
    std::string_view Path;
    std::string_view Want;
  };
  // 300, 305 and 201 carry a Location yet are final answers with body "final"; 304 has no body;
  // "/302/-" sends an empty Location, which stops the chain; only 308 is followed.
  const Case cases[] = {
      {"/located/300", "上报失败, 服务端返回异常状态码: 300, 信息: final\n"},
      {"/located/304", "上报失败, 服务端返回异常状态码: 304, 信息: \n"},
      {"/located/305", "上报失败, 服务端返回异常状态码: 305, 信息: final\n"},
      {"/located/201", "上报失败, 服务端返回异常状态码: 201, 信息: final\n"},
      {"/located/302/-", "上报失败, 服务端返回异常状态码: 302, 信息: final\n"},  // empty Location
      {"/located/308", kAccepted},
  };
  for (const Case& c : cases) {
    clearLogs();
    EXPECT_EQ(submitClientDataTo(testURL(kGoodPort, c.Path), sampleRecord()), c.Want) << c.Path;
    // The POST is sent once more only after a redirect.
    EXPECT_EQ(serverRequests().size(), c.Want == kAccepted ? 2u : 1u) << c.Path;
  }
}

TEST(HttpsClient, RedirectedPostKeepsItsBodyOnlyAfter307And308) {
  struct Case {
    int Code;
    bool Post;
  };
  // Codes 301, 302 and 303 turn the next request into a GET, while 307 and 308 repeat the POST
  // with its body and Content-Type.
  const Case cases[] = {{301, false}, {302, false}, {303, false}, {307, true}, {308, true}};
  std::string payload = encodeClientData(sampleRecord());
  for (const Case& c : cases) {
    clearLogs();
    std::string base = testURL(kGoodPort, "/redirect/1/" + std::to_string(c.Code) + "/ok");
    EXPECT_EQ(submitClientDataTo(base, sampleRecord()), kAccepted) << c.Code;
    std::vector<LoggedRequest> requests = serverRequests();
    ASSERT_EQ(requests.size(), 2u) << c.Code;
    // After one hop the counter in the path has dropped from 1 to 0, with the endpoint path still
    // appended.
    std::string target = "/redirect/0/" + std::to_string(c.Code) + "/ok/api/client_submit";
    if (c.Post) {
      EXPECT_THAT(requests[1].Head, StartsWith("POST " + target + " HTTP/1.1\r\n")) << c.Code;
      EXPECT_THAT(requests[1].Head, HasSubstr("\r\nContent-Type: application/json\r\n"));
      EXPECT_EQ(requests[1].Body, payload) << c.Code;
    } else {
      EXPECT_THAT(requests[1].Head, StartsWith("GET " + target + " HTTP/1.1\r\n")) << c.Code;
      EXPECT_THAT(requests[1].Head, ::testing::Not(HasSubstr("Content-Length"))) << c.Code;
      EXPECT_THAT(requests[1].Head, ::testing::Not(HasSubstr("Content-Type"))) << c.Code;
      EXPECT_EQ(requests[1].Body, "") << c.Code;
    }
  }
}

TEST(HttpsClient, DecodesGzipReplies) {
  EXPECT_EQ(getPublicIPFrom(testURL(kGoodPort, "/gzip")), kIP);
}

TEST(HttpsClient, UsesTheProxyOfHttpsProxyUnlessNoProxyNamesTheHost) {
  struct Case {
    const char* Variable;
    const char* Value;
    bool Proxied;
  };
  // https_proxy without a scheme still counts as a proxy; NO_PROXY matches exact names, a
  // leading-dot or "*." suffix, "*", and name:port only when the port is 443, the one the CONNECT
  // line names.
  const Case cases[] = {
      {"HTTPS_PROXY", "http://127.0.0.1:3128", true},
      {"https_proxy", "127.0.0.1:3128", true},
      {"NO_PROXY", "collector.netcheck.test", false},
      {"no_proxy", ".netcheck.test", false},
      {"NO_PROXY", "*", false},
      {"NO_PROXY", "other.netcheck.test", true},
      {"NO_PROXY", "localhost,collector.netcheck.test:443", false},
      {"NO_PROXY", "collector.netcheck.test:8443", true},
      {"no_proxy", "*.netcheck.test", false},
  };
  for (const Case& c : cases) {
    clearLogs();
    // For the NO_PROXY cases a proxy is also set, so that an exemption shows up as no CONNECT in
    // the proxy log.
    setenv(c.Variable, c.Value, 1);
    if (std::string_view(c.Variable).ends_with("no_proxy") ||
        std::string_view(c.Variable).ends_with("NO_PROXY")) {
      setenv("HTTPS_PROXY", "http://127.0.0.1:3128", 1);
    }
    // The server closes the connection, so that no pooled one hides the choice.
    EXPECT_EQ(getPublicIPFrom(testURL(kGoodPort, "/close/ok")), kIP)
        << c.Variable << "=" << c.Value;
    std::vector<std::string> connects = proxyRequests();
    if (c.Proxied) {
      ASSERT_EQ(connects.size(), 1u) << c.Variable << "=" << c.Value;
      EXPECT_THAT(connects[0], StartsWith("CONNECT collector.netcheck.test:443 HTTP/1.1\r\n"));
    } else {
      EXPECT_TRUE(connects.empty()) << c.Variable << "=" << c.Value;
    }
    // Whether or not a proxy is used, the request reaches the HTTPS server exactly once.
    EXPECT_EQ(serverRequests().size(), 1u) << c.Variable << "=" << c.Value;
    // All four variables are cleared, so no case inherits a proxy or an exemption from the
    // previous one.
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      unsetenv(name);
    }
  }
}

TEST(HttpsClient, NegotiatesHTTP2AndReusesTheConnection) {
  clearLogs();
  // This peer is nginx with HTTP/2 enabled, not the Python server, so its access log is the
  // evidence.
  EXPECT_EQ(getPublicIPFrom(testURL(kHTTP2Port)), kIP);
  EXPECT_EQ(submitClientDataTo(testURL(kHTTP2Port), sampleRecord()), kAccepted);
  // nginx writes a line once it has finished a request.
  std::vector<std::string> lines;
  // nginx writes its log lines asynchronously; this polls up to 200 times with 20 ms between
  // tries, about 4 s, until both lines appear.
  for (int i = 0; i < 200 && (lines = nginxAccessLines()).size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(lines.size(), 2u);
  // Each line begins with the connection number; both lines sharing it shows that the POST reused
  // the GET's connection.
  std::string connection = lines[0].substr(0, lines[0].find(' '));
  EXPECT_EQ(lines[0], connection + " HTTP/2.0 \"GET /api/ip HTTP/2.0\"");
  EXPECT_EQ(lines[1], connection + " HTTP/2.0 \"POST /api/client_submit HTTP/2.0\"");
}

TEST(HttpsClient, BoundsAHandshakeThatNeverEnds) {
  // The silent listener completes TCP but never answers the ClientHello, so only the 1 s handshake
  // limit can end the request.
  HttpsLimits limits;
  limits.Handshake = std::chrono::seconds(1);
  EXPECT_EQ(submitClientDataTo(testURL(kSilentPort), sampleRecord(), limits),
            unreachable(testURL(kSilentPort, "/api/client_submit"), "TLS handshake timeout"));
}

TEST(HttpsClient, BoundsAServerThatStopsSending) {
  HttpsLimits limits;
  // The stall limit is cut to 2 s so that both cases finish quickly.
  limits.Stall = std::chrono::seconds(2);
  // Nothing comes back at all: a failure.
  EXPECT_EQ(submitClientDataTo(testURL(kGoodPort, "/stall"), sampleRecord(), limits),
            unreachable(testURL(kGoodPort, "/stall/api/client_submit"),
                        "Stalled: nothing sent or received for 2 s"));
  // The answer's head came and its body stopped: the answer stands with what arrived.
  EXPECT_EQ(submitClientDataTo(testURL(kGoodPort, "/head-stall"), sampleRecord(), limits),
            "上报失败, 服务端返回异常状态码: 400, 信息: partial\n");
}

TEST(HttpsClient, BoundsTheWholeRequestWhileBytesTrickle) {
  HttpsLimits limits;
  // The server sends a byte every 0.2 s, so only the 2 s total limit can end the request.
  limits.Total = std::chrono::seconds(2);
  limits.Stall = std::chrono::seconds(1);  // never reached: something comes every 0.2 s
  EXPECT_EQ(submitClientDataTo(testURL(kGoodPort, "/trickle"), sampleRecord(), limits),
            unreachable(testURL(kGoodPort, "/trickle/api/client_submit"),
                        "Timeout: no answer within 2 s"));
  // After the head, the answer stands with the part of the body that came.
  EXPECT_THAT(submitClientDataTo(testURL(kGoodPort, "/body-trickle"), sampleRecord(), limits),
              ::testing::MatchesRegex("上报失败, 服务端返回异常状态码: 400, 信息: a+\n"));
  // The limit runs over the whole chain of redirects, each well inside it.
  limits.Total = std::chrono::milliseconds(1500);
  EXPECT_EQ(submitClientDataTo(testURL(kGoodPort, "/slow-redirect/5/ok"), sampleRecord(), limits),
            unreachable(testURL(kGoodPort, "/slow-redirect/5/ok/api/client_submit"),
                        "Timeout: no answer within 1500 ms"));
}

TEST(HttpsClient, KeepsAtMost64KiBOfABody) {
  const std::string kRefused = "上报失败, 服务端返回异常状态码: 500, 信息: ";
  // The server sends 32 times 64 KiB of 'x'; the message keeps exactly 65536 of them.
  EXPECT_EQ(submitClientDataTo(testURL(kGoodPort, "/huge/500/32"), sampleRecord()),
            kRefused + std::string(64 * 1024, 'x') + "\n");
  // /api/ip: 64 KiB after decoding, then the JSON value is read from them.
  EXPECT_EQ(getPublicIPFrom(testURL(kGoodPort, "/gzip-padded/64")), kIP);
  // A reply that decodes to more than the 64 KiB cap yields no address.
  EXPECT_EQ(getPublicIPFrom(testURL(kGoodPort, "/gzip-bomb/64")), "");
}

TEST(HttpsClient, PrintsAReplyBodyThatCannotRewriteTheConsole) {
  // Escape, BEL, CR, DEL and the other control and formatting bytes come out as \xNN text, so the
  // reply cannot retitle, clear or overwrite the console; printable characters stay as they are.
  EXPECT_EQ(submitClientDataTo(testURL(kGoodPort, "/terminal"), sampleRecord()),
            "上报失败, 服务端返回异常状态码: 400, 信息: "
            "\\x1b]0;pwned\\x07\\x1b[2K\\x0d上报成功\\x7f\\x0d\\x0a"
            "\\xc2\\x9b2J\\xe2\\x80\\xae\\x9b1A\n");
}

}  // namespace
}  // namespace netcheck
