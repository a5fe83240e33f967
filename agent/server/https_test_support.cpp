#include "agent/server/https_test_support.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "agent/common/netns_test_support.h"
#include "agent/common/socket.h"
#include "util/unique_fd.h"

namespace netcheck::testing {
namespace {

// Empty until SetUp runs; TearDown removes the directory only when it is set.
std::string gDir;  // the test's temporary directory

// A file that cannot be opened yields an empty string, so a log that has not been written yet
// reads as no requests.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(readText(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The search resumes after the inserted text, so a replacement that contains `from` is not scanned
// again; for example, replacing "@DIR@" with "/x/@DIR@" happens once.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A TCP listener that never accepts: the kernel completes connections into
// its backlog, and nobody answers what the client sends.
class SilentListener {
 public:
  // If socket, bind or listen fails, fd_ is left invalid so that ok() reports the failure; up to
  // 16 connections complete into the backlog without ever being accepted.
  explicit SilentListener(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    Endpoint loopback{*parseIPAddress("127.0.0.1"), static_cast<uint16_t>(port)};
    SocketAddress address = socketAddressOf(loopback);
    if (fd_.valid() &&
        (bind(fd_.get(), address.get(), address.Length) != 0 || listen(fd_.get(), 16) != 0)) {
      fd_.reset();
    }
  }
  bool ok() const { return fd_.valid(); }

 private:
  UniqueFd fd_;
};

// Makes a CA (name.pem, name.key) or a server certificate for `host` signed
// by the CA `ca`.
bool makeCA(const std::string& name) {
  // A self-signed P-256 CA valid for 2 days, marked critical CA:TRUE and allowed to sign
  // certificates, written as name.pem and name.key in gDir.
  return sh("cd " + gDir +
            " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1"
            " -nodes -days 2 -subj /CN=" +
            name + " -keyout " + name + ".key -out " + name +
            ".pem -addext basicConstraints=critical,CA:TRUE"
            " -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null");
}

bool makeServerCertificate(const std::string& name, const std::string& ca, const std::string& host,
                           const std::string& otherName = "") {
  // The subjectAltName lists `host` and, when one is given, `otherName`; for example, the "server"
  // certificate covers both kTestHost and kFreshHost.
  std::string names = "DNS:" + host + (otherName.empty() ? "" : ",DNS:" + otherName);
  // Writes an extension file, a key and a CSR, then has the CA sign a 2-day serverAuth
  // certificate; -CAcreateserial creates the CA's serial file on first use.
  return sh(
      "cd " + gDir + " && printf 'subjectAltName=" + names +
      "\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n' > " + name + ".ext" +
      " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + host +
      " -keyout " + name + ".key -out " + name + ".csr 2>/dev/null" + " && openssl x509 -req -in " +
      name + ".csr -CA " + ca + ".pem -CAkey " + ca + ".key -CAcreateserial -days 2 -extfile " +
      name + ".ext -out " + name + ".pem 2>/dev/null");
}

class ServersEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // As the program's main does: a peer closing mid-write must not end the
    // test binary.
    std::signal(SIGPIPE, SIG_IGN);
    char dir[] = "/tmp/netcheck-https-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    gDir = dir;
    ASSERT_TRUE(loopbackUp());
    // Names other than the test host find no DNS server, at once.
    ASSERT_TRUE(bindMountText("/etc/resolv.conf", "nameserver 127.0.0.1\n"));
    ASSERT_TRUE(bindMountText("/etc/hosts",
                              std::string("127.0.0.1 localhost\n127.0.0.1 ") + kTestHost + "\n"));
    // One certificate per HTTPS server: valid, issued by an untrusted CA, and issued for another
    // host name.
    ASSERT_TRUE(makeCA("ca") && makeCA("other-ca"));
    ASSERT_TRUE(makeServerCertificate("server", "ca", kTestHost, kFreshHost));
    ASSERT_TRUE(makeServerCertificate("other-ca-server", "other-ca", kTestHost));
    ASSERT_TRUE(makeServerCertificate("other-host-server", "ca", "other.netcheck.test"));
    // A copy of ca.pem under its hash link, for the SSL_CERT_DIR test.
    ASSERT_TRUE(sh("mkdir " + gDir + "/hashed && cp " + gDir + "/ca.pem " + gDir +
                   "/hashed/ && openssl rehash " + gDir + "/hashed"));

    // Trust the test CA alone; no proxy unless a test names one.
    setenv("SSL_CERT_FILE", (gDir + "/ca.pem").c_str(), 1);
    // Any proxy variable inherited from the environment would send the tests' requests through a
    // proxy.
    for (const char* name : {"SSL_CERT_DIR", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy",
                             "ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy"}) {
      unsetenv(name);
    }

    std::string script = sourceDir() + "/agent/server/test_https_server.py";
    // The script creates the ready file once it is listening; a start that fails leaves the
    // process in processes_ for TearDown.
    auto start = [&](const std::string& name, std::vector<std::string> args) {
      std::string ready = gDir + "/" + name + ".ready";
      std::vector<std::string> argv = {"python3", script, "--ready", ready};
      argv.insert(argv.end(), args.begin(), args.end());
      processes_.push_back(std::make_unique<BackgroundProcess>(argv));
      return waitForFile(ready, 20);
    };
    auto https = [&](const std::string& name, int port, const std::string& cert) {
      // All three HTTPS servers append to the same server.log, which serverRequests reads.
      return start(name, {"--port", std::to_string(port), "--log", gDir + "/server.log", "--cert",
                          gDir + "/" + cert + ".pem", "--key", gDir + "/" + cert + ".key"});
    };
    ASSERT_TRUE(https("good", kGoodPort, "server"));
    ASSERT_TRUE(https("other-ca", kOtherCAPort, "other-ca-server"));
    ASSERT_TRUE(https("other-host", kOtherHostPort, "other-host-server"));
    ASSERT_TRUE(start(
        "proxy", {"--proxy", "--port", std::to_string(kProxyPort), "--log", gDir + "/proxy.log"}));

    silent_ = std::make_unique<SilentListener>(kSilentPort);
    ASSERT_TRUE(silent_->ok());

    std::string nginxDir = gDir + "/nginx";
    ASSERT_TRUE(sh("mkdir " + nginxDir));
    // The template's @DIR@, @PORT@, @CERT@ and @KEY@ placeholders are filled in before nginx reads
    // the configuration.
    std::string conf = readText(sourceDir() + "/agent/server/test_nginx.conf.in");
    conf = replaceAll(conf, "@DIR@", nginxDir);
    conf = replaceAll(conf, "@PORT@", std::to_string(kHTTP2Port));
    conf = replaceAll(conf, "@CERT@", gDir + "/server.pem");
    conf = replaceAll(conf, "@KEY@", gDir + "/server.key");
    std::ofstream(nginxDir + "/nginx.conf") << conf;
    processes_.push_back(std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"/usr/sbin/nginx", "-p", nginxDir, "-c", nginxDir + "/nginx.conf",
                                 "-e", nginxDir + "/error.log"}));
    // nginx writes its pid file once it is serving; on failure, its error log is shown.
    ASSERT_TRUE(waitForFile(nginxDir + "/nginx.pid", 20)) << readText(nginxDir + "/error.log");
  }

  void TearDown() override {
    // The processes and the listener are released before their directory is deleted.
    processes_.clear();
    silent_.reset();
    if (!gDir.empty()) sh("rm -rf " + gDir);
  }

 private:
  std::vector<std::unique_ptr<BackgroundProcess>> processes_;
  std::unique_ptr<SilentListener> silent_;
};

// Registering at static initialisation makes SetUp run before the first test; googletest takes
// ownership of the environment.
const auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new ServersEnvironment);

}  // namespace

std::string testURL(int port, std::string_view path) {
  std::string url = std::string("https://") + kTestHost;
  // Port 443 is left out of the URL, so the Host field carries the bare host name.
  if (port != 443) url += ":" + std::to_string(port);
  url += path;
  return url;
}

std::vector<LoggedRequest> serverRequests() {
  std::vector<LoggedRequest> requests;
  for (const std::string& line : readLines(gDir + "/server.log")) {
    // With exceptions turned off, a line that is not valid JSON parses to a non-object and is
    // skipped, for instance a half-written last line.
    nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
    if (!entry.is_object()) continue;
    requests.push_back({entry.value("head", ""), entry.value("body", "")});
  }
  return requests;
}

std::vector<std::string> proxyRequests() {
  std::vector<std::string> heads;
  for (const std::string& line : readLines(gDir + "/proxy.log")) {
    nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
    if (entry.is_object()) heads.push_back(entry.value("head", ""));
  }
  return heads;
}

std::vector<std::string> nginxAccessLines() { return readLines(gDir + "/nginx/access.log"); }

void clearLogs() {
  for (const char* name : {"/server.log", "/proxy.log", "/nginx/access.log"}) {
    // Truncates each log, creating it if it does not exist.
    std::ofstream(gDir + name, std::ios::trunc);
  }
}

// The directory that holds ca.pem, hashed/ and the files the tests copy there.
std::string certDir() { return gDir; }

}  // namespace netcheck::testing
