#include "agent/survey/routes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace netcheck {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFailure = "无法获取路由表";

// Each test gets a fresh directory and runs with it as the working directory
// and with PATH of its choosing; both are restored afterwards.
class GetRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/netcheck-routes-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    oldDirectory_ = fs::current_path();
    fs::current_path(root_);
    if (const char* path = std::getenv("PATH")) oldPath_ = path;
  }
  void TearDown() override {
    if (oldPath_) {
      setenv("PATH", oldPath_->c_str(), 1);
    } else {
      unsetenv("PATH");
    }
    fs::current_path(oldDirectory_);
    fs::remove_all(root_);
  }

  // A shell script `name` in the directory `dir` (made when missing).
  fs::path script(const std::string& dir, const std::string& name, const std::string& body,
                  fs::perms mode = fs::perms::owner_all) {
    fs::path directory = root_ / dir;
    fs::create_directories(directory);
    fs::path file = directory / name;
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(file, mode);
    return file;
  }

  void setPath(const std::string& path) { setenv("PATH", path.c_str(), 1); }
  std::string dir(const std::string& name) { return (root_ / name).string(); }

  fs::path root_;
  fs::path oldDirectory_;
  std::optional<std::string> oldPath_;
};

// Each "ip" run counts itself in a file beside it, so the result shows which
// run it came from. The scripts use shell built-ins only: PATH holds none of
// the usual tools.
constexpr const char* kCountingIp =
    "n=0; read n < \"${0%/*}/count\" 2>/dev/null; n=$((n + 1))\n"
    "echo $n > \"${0%/*}/count\"\n"
    "echo \"run $n: $*\"\n"
    "echo noise >&2\n"
    "if read line; then echo \"stdin: $line\"; fi";

TEST_F(GetRoutes, ReturnsTheSecondIpRun) {
  script("bin", "ip", kCountingIp);
  script("bin", "netstat", "echo netstat");
  setPath("/nonexistent:" + dir("bin"));
  EXPECT_EQ(getRoutes(), "run 2: route\n");
}

TEST_F(GetRoutes, FallsBackToNetstatOrFails) {
  struct Case {
    const char* name;
    const char* ip;       // script body, or nullptr for none
    const char* netstat;  // script body, or nullptr for none
    std::string want;
  };
  const Case cases[] = {
      {"ip missing", nullptr, "echo \"netstat $*\"", "netstat -rn\n"},
      {"ip fails", "exit 1", "echo \"netstat $*\"", "netstat -rn\n"},
      {"ip killed", "kill -9 $$", "echo \"netstat $*\"", "netstat -rn\n"},
      {"ip fails, netstat missing", "exit 1", nullptr, kFailure},
      {"both missing", nullptr, nullptr, kFailure},
      {"netstat fails after output", nullptr, "echo partial; exit 2", kFailure},
      {"netstat killed after output", nullptr, "echo partial; kill -9 $$", kFailure},
      {"empty table", nullptr, "exit 0", ""},
      {"output kept whole", nullptr, "printf 'a\\r\\n\\n  b'", "a\r\n\n  b"},
  };
  for (const Case& c : cases) {
    std::string directory = std::string("case") + std::to_string(&c - cases);
    fs::create_directories(root_ / directory);
    if (c.ip) script(directory, "ip", c.ip);
    if (c.netstat) script(directory, "netstat", c.netstat);
    setPath(dir(directory));
    EXPECT_EQ(getRoutes(), c.want) << c.name;
  }
}

TEST_F(GetRoutes, SkipsDirectoriesAndFilesThatCannotBeExecuted) {
  fs::create_directories(root_ / "first" / "ip");
  script("second", "ip", "echo not executable", fs::perms::owner_read | fs::perms::owner_write);
  script("third", "ip", kCountingIp);
  setPath(dir("first") + ":" + dir("second") + ":" + dir("third"));
  EXPECT_EQ(getRoutes(), "run 2: route\n");
}

TEST_F(GetRoutes, NeverRunsAMatchFoundThroughARelativeEntry) {
  const char* marker = ": > \"${0%/*}/ran\"; echo relative";
  for (std::string relative : {".", "", "bin"}) {
    std::string local = relative.empty() || relative == "." ? "" : relative;
    fs::path ip = script(local, "ip", marker);
    script("abs", "ip", kCountingIp);  // later in PATH, shadowed by the relative match
    script("abs", "netstat", "echo \"netstat $*\"");
    setPath(relative + ":" + dir("abs"));
    EXPECT_EQ(getRoutes(), "netstat -rn\n") << '"' << relative << '"';
    EXPECT_FALSE(fs::exists(ip.parent_path() / "ran")) << '"' << relative << '"';
    fs::remove(ip);
  }
}

TEST_F(GetRoutes, EmptyPathMeansTheCurrentDirectoryOnly) {
  script("", "ip", ": > ran; echo relative");
  setPath("");
  EXPECT_EQ(getRoutes(), kFailure);
  EXPECT_FALSE(fs::exists(root_ / "ran"));
}

}  // namespace
}  // namespace netcheck
