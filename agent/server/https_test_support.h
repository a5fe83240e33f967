// The peers of the HTTPS client's namespace tests, set up once per test
// binary: a test CA and certificates made with openssl, /etc/hosts naming
// the collection server 127.0.0.1, and the servers below, all on 127.0.0.1.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace netcheck::testing {

inline constexpr char kTestHost[] = "collector.netcheck.test";
// A second name in the certificate of kGoodPort's server, asked for by one
// test only: no earlier request of the process has looked it up.
inline constexpr char kFreshHost[] = "fresh.netcheck.test";

// Ports of the peers, each reached as kTestHost.
inline constexpr int kGoodPort = 443;        // test server, certificate of the trusted test CA
inline constexpr int kOtherCAPort = 8441;    // test server, certificate of an untrusted CA
inline constexpr int kOtherHostPort = 8442;  // test server, certificate for another host name
inline constexpr int kHTTP2Port = 8443;      // nginx, HTTP/2
inline constexpr int kSilentPort = 8444;     // accepts TCP, never answers the TLS handshake
inline constexpr int kDownPort = 8449;       // nothing listens
inline constexpr int kProxyPort = 3128;      // CONNECT proxy

// "https://collector.netcheck.test[:port]" followed by `path`.
std::string testURL(int port, std::string_view path = "");

// One request as a server saw it: the raw head and the body.
struct LoggedRequest {
  std::string Head;
  std::string Body;
};

// The requests the test server on kGoodPort (all its instances share one
// log), the CONNECT heads of the proxy and the nginx access log lines, each
// since the last clearLogs().
std::vector<LoggedRequest> serverRequests();
std::vector<std::string> proxyRequests();
std::vector<std::string> nginxAccessLines();
void clearLogs();

// The directory of the test CA files: ca.pem (trusted), hashed/ (the same CA
// under its OpenSSL hash name).
std::string certDir();

}  // namespace netcheck::testing
