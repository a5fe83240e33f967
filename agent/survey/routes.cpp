#include "agent/survey/routes.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include "util/file.h"
#include "util/unique_fd.h"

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

using Clock = std::chrono::steady_clock;

// Without pidfd_open (kernels before 5.3) the end of a command is checked
// this often.
constexpr int kEndPollMilliseconds = 10;

enum class Output { kDiscard, kCapture };

struct CommandResult {
  bool Succeeded = false;  // started, ended in time with exit status 0, output read whole
  std::string Output;      // standard output, when captured
};

// The signals by which a terminal or a user ends the program. A command leads
// a process group of its own, which the terminal's signals do not reach, so
// while one runs these are held back and read from a descriptor: the program
// passes the signal on to the command's group, reaps the command, and then
// ends as the signal asks.
constexpr int kEndingSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

// How long a command that was passed a signal has to end before its group is
// killed (within its own time limit).
constexpr std::chrono::seconds kSignalGrace{2};

// The ending signals at their default action (an ignored one stays ignored),
// blocked while the owner lives and readable from `fd`. The program's mask
// comes back when the owner goes; a signal held until then takes its default
// action at that moment. The program runs its commands from its only thread.
class HeldSignals {
 public:
  HeldSignals() {
    sigemptyset(&held_);
    for (int signal : kEndingSignals) {
      struct sigaction action;
      if (sigaction(signal, nullptr, &action) == 0 && !(action.sa_flags & SA_SIGINFO) &&
          action.sa_handler == SIG_DFL) {
        sigaddset(&held_, signal);
      }
    }
    pthread_sigmask(SIG_BLOCK, &held_, &previous_);
    fd_ = UniqueFd(signalfd(-1, &held_, SFD_CLOEXEC | SFD_NONBLOCK));
  }
  ~HeldSignals() {
    fd_.reset();
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

  // -1 when no descriptor could be had: the signals then wait for the owner to go.
  int fd() const { return fd_.get(); }
  // The mask the program had, for a command to start with.
  const sigset_t& previousMask() const { return previous_; }
  // The number of a signal that arrived, or 0.
  int take() {
    signalfd_siginfo info;
    if (read(fd_.get(), &info, sizeof info) != sizeof info) return 0;
    return static_cast<int>(info.ssi_signo);
  }

 private:
  sigset_t held_;
  sigset_t previous_;
  UniqueFd fd_;
};

// Ends the program as `signal` asks, by the default action it was held from.
[[noreturn]] void endBy(int signal) {
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  raise(signal);                                 // pending while it is held
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);  // taken here
  _exit(128 + signal);                           // not reached
}

// A started command, the leader of a process group of its own. Until it is
// reaped, the owner going kills the whole group and reaps the leader, so that
// no path out of a run leaves a command behind.
class SpawnedCommand {
 public:
  explicit SpawnedCommand(pid_t pid) : pid_(pid) {}
  ~SpawnedCommand() { stop(); }

  // Kills the whole group and reaps the leader, unless it was reaped.
  void stop() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);  // the leader is not reaped yet: its group id is still its own
    reap();
  }
  SpawnedCommand(const SpawnedCommand&) = delete;
  SpawnedCommand& operator=(const SpawnedCommand&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The wait status of the leader, which has ended or been killed;
  // std::nullopt when it cannot be waited for.
  std::optional<int> reap() {
    int status = 0;
    pid_t waited;
    do {
      waited = waitpid(pid_, &status, 0);
    } while (waited < 0 && errno == EINTR);
    bool reaped = waited == pid_;
    pid_ = -1;
    if (!reaped) return std::nullopt;
    return status;
  }

 private:
  pid_t pid_ = -1;
};

// The descriptors of a command: standard input from the null device,
// standard output on `outputFd` (the null device when -1), standard error
// discarded, no other descriptor inherited. 0 when every action was added.
int addDescriptorActions(posix_spawn_file_actions_t& actions, int outputFd) {
  // The pipe goes to 1 first, so that opening the null device on 0 and 2
  // cannot overwrite it even when the pipe itself got one of those numbers.
  int setup = 0;
  if (outputFd >= 0) {
    setup |= posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO);
  } else {
    setup |= posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, kNullDevice, O_WRONLY, 0);
  }
  setup |= posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, kNullDevice, O_RDONLY, 0);
  setup |= posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, kNullDevice, O_WRONLY, 0);
  // Whatever else is open here, close-on-exec or not (a pooled connection,
  // a descriptor the program itself inherited), stays out of the command.
  setup |= posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  return setup;
}

// A command leads a process group of its own, gets SIGPIPE at its default
// (the program ignores it for itself) and starts with the signal mask
// `mask`. 0 when every attribute was set.
int setCommandAttributes(posix_spawnattr_t& attributes, const sigset_t& mask) {
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  int setup = posix_spawnattr_setsigdefault(&attributes, &defaults);
  setup |= posix_spawnattr_setsigmask(&attributes, &mask);
  setup |= posix_spawnattr_setpgroup(&attributes, 0);
  setup |= posix_spawnattr_setflags(
      &attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  return setup;
}

// Starts the program at `path` with `argument` (no shell), its descriptors
// and attributes as above. -1 when it cannot be started.
pid_t spawnCommand(const std::string& path, const char* name, const char* argument, int outputFd,
                   const sigset_t& mask) {
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return -1;
  }
  int setup = addDescriptorActions(actions, outputFd) | setCommandAttributes(attributes, mask);
  char* argv[] = {const_cast<char*>(name), const_cast<char*>(argument), nullptr};
  pid_t child = -1;
  bool started =
      setup == 0 && posix_spawn(&child, path.c_str(), &actions, &attributes, argv, environ) == 0;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return started ? child : -1;
}

// True once `child` has ended; it is left unreaped. A child that cannot be
// waited for counts as ended (reaping it then fails).
bool hasEnded(pid_t child) {
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno != EINTR;
  }
  return info.si_pid == child;
}

// A descriptor that becomes readable once `child` has ended (pidfd_open,
// always close-on-exec); -1 on kernels before 5.3.
int openEndDescriptor(pid_t child) { return static_cast<int>(syscall(SYS_pidfd_open, child, 0)); }

// The wait of one poll: what is `left`, at most kEndPollMilliseconds when
// the end of a command is only seen by checking it.
int pollTimeout(Clock::duration left, bool checkingForTheEnd) {
  auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  int timeout = static_cast<int>(std::min<decltype(milliseconds)>(milliseconds, INT_MAX));
  return checkingForTheEnd ? std::min(timeout, kEndPollMilliseconds) : timeout;
}

struct Collected {
  bool Complete = false;  // the command ended and its output was read to its end
  int Signal = 0;         // an ending signal that came first
  std::string Output;
};

// Reads `readEnd` (when valid) to its end and waits for `child` to end, both
// by `deadline`, unless `signals` (when given) has one first. The child is
// left unreaped.
Collected collectUntilEnd(pid_t child, UniqueFd readEnd, HeldSignals* signals,
                          Clock::time_point deadline) {
  Collected result;
  UniqueFd endFd(openEndDescriptor(child));
  bool ended = false;
  for (;;) {
    ended = ended || hasEnded(child);
    if (ended && !readEnd.valid()) {
      result.Complete = true;
      return result;
    }
    Clock::duration left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return result;

    pollfd watched[3];
    nfds_t count = 0;
    if (readEnd.valid()) watched[count++] = {readEnd.get(), POLLIN, 0};
    if (!ended && endFd.valid()) watched[count++] = {endFd.get(), POLLIN, 0};
    const nfds_t signalSlot = count;
    if (signals != nullptr && signals->fd() >= 0) watched[count++] = {signals->fd(), POLLIN, 0};
    int ready = poll(watched, count, pollTimeout(left, !ended && !endFd.valid()));
    if (ready < 0 && errno != EINTR) return result;
    if (ready > 0 && signalSlot < count && watched[signalSlot].revents != 0) {
      result.Signal = signals->take();
      if (result.Signal != 0) return result;
    }
    if (ready <= 0 || !readEnd.valid() || watched[0].revents == 0) continue;

    ReadResult read = readAvailable(readEnd.get());
    if (read.Error != 0) return result;  // the output cannot be read whole
    if (read.Ended) readEnd.reset();
    result.Output += read.Bytes;
  }
}

// Passes `signal` on to the command's group, gives the command until
// `deadline` and kSignalGrace to end, kills the group if it has not, reaps
// the command and ends the program as the signal asks.
[[noreturn]] void passOnAndEnd(SpawnedCommand& command, int signal, Clock::time_point deadline) {
  kill(-command.pid(), signal);
  Clock::time_point graceEnd = std::min(deadline, Clock::now() + kSignalGrace);
  if (collectUntilEnd(command.pid(), UniqueFd(), nullptr, graceEnd).Complete) {
    command.reap();
  } else {
    command.stop();
  }
  endBy(signal);
}

// Runs the program at `path` with `argument` and waits for it, at most
// `limit`; a command still running then is killed with its process group.
CommandResult runCommand(const std::string& path, const char* name, const char* argument,
                         Output output, std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  int pipeEnds[2] = {-1, -1};
  if (output == Output::kCapture && pipe2(pipeEnds, O_CLOEXEC) != 0) return {};
  UniqueFd readEnd(pipeEnds[0]);
  UniqueFd writeEnd(pipeEnds[1]);

  HeldSignals signals;  // from before the start, so that none slips past the command
  SpawnedCommand command(
      spawnCommand(path, name, argument, writeEnd.get(), signals.previousMask()));
  writeEnd.reset();  // the child holds its own copy; the end of output comes when it is done
  if (!command.started()) return {};

  Collected collected = collectUntilEnd(command.pid(), std::move(readEnd), &signals, deadline);
  if (collected.Signal != 0) passOnAndEnd(command, collected.Signal, deadline);
  if (!collected.Complete) return {};  // `command` kills and reaps it
  std::optional<int> status = command.reap();
  CommandResult result;
  result.Succeeded = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  result.Output = std::move(collected.Output);
  return result;
}

}  // namespace

std::string getRoutes(std::chrono::milliseconds commandLimit) {
  // The probe run decides between "ip route" and "netstat -rn".
  std::optional<std::string> ip = findExecutable(kIpCommand);
  bool ipWorks =
      ip && runCommand(*ip, kIpCommand, kIpArgument, Output::kDiscard, commandLimit).Succeeded;

  const char* name = ipWorks ? kIpCommand : kNetstatCommand;
  const char* argument = ipWorks ? kIpArgument : kNetstatArgument;
  std::optional<std::string> path = ipWorks ? ip : findExecutable(kNetstatCommand);
  if (!path) return std::string(kRoutesUnavailable);
  CommandResult capture = runCommand(*path, name, argument, Output::kCapture, commandLimit);
  if (!capture.Succeeded) return std::string(kRoutesUnavailable);
  return capture.Output;
}

}  // namespace netcheck
