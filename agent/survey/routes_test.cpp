#include "agent/survey/routes.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/unique_fd.h"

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
    const char* Name;
    const char* IP;       // script body, or nullptr for none
    const char* Netstat;  // script body, or nullptr for none
    std::string Want;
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
    if (c.IP) script(directory, "ip", c.IP);
    if (c.Netstat) script(directory, "netstat", c.Netstat);
    setPath(dir(directory));
    EXPECT_EQ(getRoutes(), c.Want) << c.Name;
  }
}

// More than a pipe holds (64 KiB): the output is read while the command
// runs, or the command would block on a full pipe until its time limit.
TEST_F(GetRoutes, OutputLargerThanAPipeIsReadWhole) {
  const std::string line(99, 'r');
  script("bin", "ip", "i=0; while [ $i -lt 2000 ]; do echo " + line + "; i=$((i + 1)); done");
  setPath(dir("bin"));
  std::string routes = getRoutes(std::chrono::seconds(30));
  ASSERT_EQ(routes.size(), 2000u * 100u);
  EXPECT_EQ(routes.substr(0, 100), line + "\n");
  EXPECT_EQ(routes.find_first_not_of(line + "\n"), std::string::npos);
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

// The process that a hanging command leaves in its group writes its pid to
// "sleeper" beside the script; it must die (and may stay a zombie).
constexpr const char* kHang = "/bin/sleep 30 & echo $! > \"${0%/*}/sleeper\"; wait";

bool processDies(const fs::path& pidFile) {
  std::ifstream in(pidFile);
  std::string pid;
  if (!(in >> pid)) return false;
  // A killed process ends as soon as it is scheduled; give it a moment.
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string statLine;
    if (!std::getline(stat, statLine)) return true;
    size_t end = statLine.rfind(')');
    if (end != std::string::npos && statLine.compare(end, 4, ") Z ") == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(GetRoutes, ACommandThatDoesNotEndInTimeIsKilledAndCountsAsFailed) {
  const std::string secondIpRunHangs =
      std::string(
          "n=0; read n < \"${0%/*}/count\" 2>/dev/null; n=$((n + 1))\n"
          "echo $n > \"${0%/*}/count\"\n"
          "if [ $n -ge 2 ]; then echo partial; ") +
      kHang + "; fi";
  const std::string netstatLeavesItsOutputOpen =
      "echo partial; /bin/sleep 30 & "
      "echo $! > \"${0%/*}/sleeper\"; exit 0";
  struct Case {
    const char* Name;
    std::string IP;       // script body, or empty for none
    std::string Netstat;  // script body, or empty for none
    std::string Want;
  };
  const Case cases[] = {
      {"ip probe hangs: netstat is tried", kHang, "echo \"netstat $*\"", "netstat -rn\n"},
      {"ip capture hangs after output", secondIpRunHangs, "", kFailure},
      {"netstat ends, its background process keeps the output open", "", netstatLeavesItsOutputOpen,
       kFailure},
  };
  for (const Case& c : cases) {
    std::string directory = std::string("limit") + std::to_string(&c - cases);
    fs::create_directories(root_ / directory);
    if (!c.IP.empty()) script(directory, "ip", c.IP);
    if (!c.Netstat.empty()) script(directory, "netstat", c.Netstat);
    setPath(dir(directory));
    EXPECT_EQ(getRoutes(std::chrono::milliseconds(500)), c.Want) << c.Name;
    // The command was reaped, and its group killed.
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << c.Name;
    EXPECT_EQ(errno, ECHILD) << c.Name;
    EXPECT_TRUE(processDies(root_ / directory / "sleeper")) << c.Name;
  }
}

TEST_F(GetRoutes, CommandsInheritOnlyTheStandardDescriptors) {
  // Descriptors left open across exec, as a leaked connection or one the
  // program inherited from its parent would be, at low and high numbers.
  UniqueFd stream(socket(AF_INET, SOCK_STREAM, 0));
  UniqueFd file(open("/dev/null", O_RDONLY));
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  UniqueFd readEnd(pipeEnds[0]);
  UniqueFd writeEnd(pipeEnds[1]);
  UniqueFd high(dup2(stream.get(), 200));
  UniqueFd closeOnExec(open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(stream.valid() && file.valid() && high.valid() && closeOnExec.valid());

  // The stand-in "ip" fails when it holds more than 0, 1 and 2, so a leak
  // into the probe run shows as netstat's output.
  fs::create_directories(root_ / "bin");
  fs::create_symlink(OPEN_DESCRIPTORS_COMMAND, root_ / "bin" / "ip");
  script("bin", "netstat", "echo netstat");
  setPath(dir("bin"));
  EXPECT_EQ(getRoutes(), "0 /dev/null\n1 pipe\n2 /dev/null\n");
}

TEST_F(GetRoutes, EmptyPathMeansTheCurrentDirectoryOnly) {
  script("", "ip", ": > ran; echo relative");
  setPath("");
  EXPECT_EQ(getRoutes(), kFailure);
  EXPECT_FALSE(fs::exists(root_ / "ran"));
}

}  // namespace
}  // namespace netcheck
