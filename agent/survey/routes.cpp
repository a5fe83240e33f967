#include "agent/survey/routes.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "agent/common/unique_fd.h"

extern char** environ;

namespace netcheck {

namespace {

constexpr std::string_view kRoutesUnavailable = "无法获取路由表";
constexpr const char* kIpCommand = "ip";
constexpr const char* kIpArgument = "route";
constexpr const char* kNetstatCommand = "netstat";
constexpr const char* kNetstatArgument = "-rn";
constexpr const char* kNullDevice = "/dev/null";
// Searched when PATH is unset: the usual directories of both commands.
constexpr std::string_view kDefaultSearchPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The file `name` would run from: the first entry of the search path (split
// at ':', an empty entry meaning the current directory) that holds a
// non-directory the user may execute. When that first match lies in a
// relative entry (".", "", "bin") it is not run: std::nullopt, as when
// nothing matches.
std::optional<std::string> findExecutable(std::string_view name) {
  const char* pathVariable = std::getenv("PATH");
  std::string_view searchPath = pathVariable != nullptr ? pathVariable : kDefaultSearchPath;
  for (;;) {
    size_t end = searchPath.find(':');
    std::string_view entry = searchPath.substr(0, end);
    std::string candidate(entry.empty() ? "." : entry);
    candidate += '/';
    candidate += name;
    struct stat info;
    if (stat(candidate.c_str(), &info) == 0 && !S_ISDIR(info.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      if (!entry.starts_with('/')) return std::nullopt;
      return candidate;
    }
    if (end == std::string_view::npos) return std::nullopt;
    searchPath.remove_prefix(end + 1);
  }
}

enum class Output { kDiscard, kCapture };

struct CommandResult {
  bool succeeded = false;  // started and ended with exit status 0
  std::string output;      // standard output, when captured
};

// Runs the program at `path` with `argument`, standard input from the null
// device, standard error discarded, and waits for it. No shell, no time limit.
CommandResult runCommand(const std::string& path, const char* name, const char* argument,
                         Output output) {
  CommandResult result;
  int pipeEnds[2] = {-1, -1};
  if (output == Output::kCapture && pipe2(pipeEnds, O_CLOEXEC) != 0) return result;
  UniqueFd readEnd(pipeEnds[0]);
  UniqueFd writeEnd(pipeEnds[1]);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return result;
  // The pipe goes to 1 first, so that opening the null device on 0 and 2
  // cannot overwrite it even when the pipe itself got one of those numbers.
  int setup = 0;
  if (output == Output::kCapture) {
    setup |= posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
  } else {
    setup |= posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, kNullDevice, O_WRONLY, 0);
  }
  setup |= posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, kNullDevice, O_RDONLY, 0);
  setup |= posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, kNullDevice, O_WRONLY, 0);

  // The program ignores SIGPIPE for itself; the commands get the default.
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return result;
  }
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  setup |= posix_spawnattr_setsigdefault(&attributes, &defaults);
  setup |= posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  char* argv[] = {const_cast<char*>(name), const_cast<char*>(argument), nullptr};
  pid_t child = -1;
  bool started = setup == 0 &&
                 posix_spawn(&child, path.c_str(), &actions, &attributes, argv, environ) == 0;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  writeEnd.reset();  // the child holds its own copy; EOF comes when it is done
  if (!started) return result;

  bool readFailed = false;
  if (output == Output::kCapture) {
    char buffer[8192];
    for (;;) {
      ssize_t n = read(readEnd.get(), buffer, sizeof buffer);
      if (n > 0) {
        result.output.append(buffer, static_cast<size_t>(n));
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        readFailed = true;
        break;
      }
    }
  }
  readEnd.reset();  // a child still writing after a read error gets EPIPE, not a hang

  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  result.succeeded =
      waited == child && !readFailed && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

}  // namespace

std::string getRoutes() {
  // The probe run decides between "ip route" and "netstat -rn".
  std::optional<std::string> ip = findExecutable(kIpCommand);
  bool ipWorks = ip && runCommand(*ip, kIpCommand, kIpArgument, Output::kDiscard).succeeded;

  const char* name = ipWorks ? kIpCommand : kNetstatCommand;
  const char* argument = ipWorks ? kIpArgument : kNetstatArgument;
  std::optional<std::string> path = ipWorks ? ip : findExecutable(kNetstatCommand);
  if (!path) return std::string(kRoutesUnavailable);
  CommandResult capture = runCommand(*path, name, argument, Output::kCapture);
  if (!capture.succeeded) return std::string(kRoutesUnavailable);
  return capture.output;
}

}  // namespace netcheck
