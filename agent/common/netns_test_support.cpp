#include "agent/common/netns_test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

extern char** environ;

namespace netcheck::testing {
namespace {

// The namespace of `kind` ("net", "mnt") that process `pid` is in, as the
// kernel names it ("net:[4026531840]"); empty when it cannot be read.
std::string namespaceOf(const std::string& pid, const char* kind) {
  std::string path = "/proc/" + pid + "/ns/" + kind;
  char name[64];
  ssize_t n = readlink(path.c_str(), name, sizeof name);
  return n > 0 ? std::string(name, static_cast<size_t>(n)) : std::string();
}

// True when this process has a network and a mount namespace other than
// the host's, as ctest's unshare gives every namespace test. The host's are
// init's; where init's cannot be read (a container), the parent's, which
// ctest is.
bool inNamespacesOfItsOwn() {
  for (const char* kind : {"net", "mnt"}) {
    std::string own = namespaceOf("self", kind);
    std::string host = namespaceOf("1", kind);
    if (host.empty()) host = namespaceOf(std::to_string(getppid()), kind);
    if (own.empty() || host.empty() || own == host) return false;
  }
  return true;
}

// Runs before any test: a binary started on the host itself stops here.
[[maybe_unused]] const bool gNamespaceChecked = [] {
  if (!inNamespacesOfItsOwn()) {
    std::fprintf(stderr,
                 "refusing to run: this test changes network links, the host name and /etc; "
                 "run it through ctest, which starts it under unshare --net --mount --uts\n");
    std::_Exit(2);
  }
  return true;
}();

}  // namespace

bool sh(const std::string& command) {
  int status = std::system(command.c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool bindMountText(const std::string& target, std::string_view content) {
  // A target this process mounted before is taken off first: its file is
  // already unlinked, and mounting over an unlinked file fails.
  static std::set<std::string> mounted;
  if (mounted.count(target) != 0) umount2(target.c_str(), MNT_DETACH);
  char path[] = "/tmp/netcheck-mount-XXXXXX";
  int fd = mkostemp(path, O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  fchmod(fd, 0644);
  close(fd);
  ok = ok && mount(path, target.c_str(), nullptr, MS_BIND, nullptr) == 0;
  unlink(path);  // the mount keeps the file alive
  if (ok) mounted.insert(target);
  return ok;
}

bool loopbackUp() { return sh("ip link set lo up"); }

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) == 0) pid_ = pid;
}

BackgroundProcess::~BackgroundProcess() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status;
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
}

bool waitForFile(const std::string& path, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  struct stat st;
  while (stat(path.c_str(), &st) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string sourceDir() { return NETCHECK_SOURCE_DIR; }

}  // namespace netcheck::testing
