/*
 * Helpers for tests run in namespaces of their own: shell commands with or without captured
 * output, and text files bind-mounted over system files. They also start child servers that are
 * stopped when their handle is destroyed, and poll for a file or a listening TCP port until a
 * deadline. The bind-mount helper keeps its targets in a set local to the function, so a later
 * call for the same target first detaches the earlier mount.
 */
#include "agent/common/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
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

bool sh(const std::string& command) {
  int status = std::system(command.c_str());
  // system gives -1 when no shell could run; a command killed by a signal is not WIFEXITED and
  // counts as failure.
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string shOutput(const std::string& command) {
  std::string out;
  // The "e" mode makes the pipe close-on-exec. Output is read to the end of the stream, and pclose
  // waits for the command, whose exit status is ignored.
  FILE* pipe = popen(command.c_str(), "re");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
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
  // mkostemp creates the file with mode 0600; 0644 lets processes of any user read the mounted
  // file.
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
  // argv must not be empty, since args[0] is the program searched in PATH. When spawning fails
  // pid_ stays -1, so running() is false and the destructor does nothing.
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) == 0) pid_ = pid;
}

BackgroundProcess::~BackgroundProcess() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status;
  // After SIGTERM the child gets 200 checks 10 ms apart, about two seconds, to exit; after that,
  // SIGKILL and a blocking waitpid reap it.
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
    // The deadline is checked only after a failed stat, so a path that already exists gives true
    // even with 0 seconds.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool waitForTcpPort(const std::string& host, int port, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    sockaddr_storage addr{};
    socklen_t len = 0;
    int family = host.find(':') == std::string::npos ? AF_INET : AF_INET6;
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&addr);
      in->sin_family = AF_INET;
      in->sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, host.c_str(), &in->sin_addr);
      len = sizeof *in;
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr);
      len = sizeof *in6;
    }
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Each attempt uses a fresh blocking socket. A completed connect means something is listening,
    // and the socket is closed at once.
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
    if (fd >= 0) close(fd);
    if (ok) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Failed attempts are repeated every 20 ms until the deadline passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string sourceDir() { return NETCHECK_SOURCE_DIR; }

}  // namespace netcheck::testing
