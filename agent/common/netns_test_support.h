// Helpers for the tests that run inside a network and mount namespace of
// their own (see netcheck_netns_test): shell commands that set up links,
// files bind-mounted over system files, and background servers that are
// stopped when their handle goes. A binary that links these helpers refuses
// to start outside a network and mount namespace of its own: run by hand on
// the host, its tests would rename the host and mount over its /etc.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace netcheck::testing {

// Runs a shell command; true when it exits with status 0.
bool sh(const std::string& command);

// Writes `content` to a fresh file and bind-mounts it over `target` (for
// example /etc/resolv.conf) for the rest of the namespace's life; a second
// call for the same target replaces the first. True on success.
bool bindMountText(const std::string& target, std::string_view content);

// Brings the loopback interface up.
bool loopbackUp();

// A child process started in the background (argv[0] searched in PATH),
// killed and reaped when the handle is destroyed.
class BackgroundProcess {
 public:
  explicit BackgroundProcess(const std::vector<std::string>& argv);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Waits up to `seconds` for `path` to exist (a server's ready file or log).
bool waitForFile(const std::string& path, double seconds);

// The directory that holds the test's data files (CMake passes it in as
// NETCHECK_SOURCE_DIR): the project's source root.
std::string sourceDir();

}  // namespace netcheck::testing
