#include "probe-dns/output.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "util/file.h"
#include "util/text.h"
#include "util/unique_fd.h"

extern char** environ;

namespace netcheck::probedns {
namespace {

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;

std::string writeWhole(const std::string& path, const std::string& text) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode));
  if (fd.get() < 0) return "cannot write " + path + ": " + systemErrorText(errno);
  // Whatever the umask: Knot runs as a user of its own and must read it.
  if (fchmod(fd.get(), kFileMode) != 0)
    return "cannot write " + path + ": " + systemErrorText(errno);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "cannot write " + path + ": " + systemErrorText(errno);
    done += static_cast<size_t>(n);
  }
  if (fsync(fd.get()) != 0) return "cannot write " + path + ": " + systemErrorText(errno);
  return "";
}

}  // namespace

FolderResult prepareFolder(const std::string& dir) {
  if (mkdir(dir.c_str(), kFolderMode) != 0 && errno != EEXIST) {
    return {"", "cannot make " + dir + ": " + systemErrorText(errno)};
  }
  char path[PATH_MAX];
  if (realpath(dir.c_str(), path) == nullptr) {
    return {"", "cannot find " + dir + ": " + systemErrorText(errno)};
  }
  struct stat info {};
  if (stat(path, &info) != 0 || !S_ISDIR(info.st_mode)) return {"", "not a folder: " + dir};
  return {path, ""};
}

WriteResult writeKnotFiles(const std::string& dir, const std::vector<KnotFile>& files) {
  std::vector<const KnotFile*> changed;
  for (const KnotFile& file : files) {
    std::string path = dir + "/" + file.Name;
    // No file can be renamed over a folder: told before any file is replaced.
    struct stat info {};
    if (lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      return {0, "cannot replace " + path + ": " + systemErrorText(EISDIR)};
    }
    auto old = readFile(path.c_str());
    if (!old || *old != file.Text) changed.push_back(&file);
  }
  // Every new file is written in full before the first replaces its old one.
  std::string error;
  for (const KnotFile* file : changed) {
    error = writeWhole(dir + "/." + file->Name + ".new", file->Text);
    if (!error.empty()) break;
  }
  for (const KnotFile* file : changed) {
    std::string temporary = dir + "/." + file->Name + ".new";
    if (error.empty() && rename(temporary.c_str(), (dir + "/" + file->Name).c_str()) != 0) {
      error = "cannot replace " + dir + "/" + file->Name + ": " + systemErrorText(errno);
    }
    unlink(temporary.c_str());
  }
  if (!error.empty()) return {0, error};
  return {changed.size(), ""};
}

std::string reloadKnot() {
  char program[] = "knotc";
  char command[] = "reload";
  char* argv[] = {program, command, nullptr};
  pid_t pid = -1;
  int status = posix_spawnp(&pid, program, nullptr, nullptr, argv, environ);
  if (status != 0) return "cannot run knotc: " + systemErrorText(status);
  int waitStatus = 0;
  while (waitpid(pid, &waitStatus, 0) < 0) {
    if (errno != EINTR) return "cannot wait for knotc: " + systemErrorText(errno);
  }
  if (!WIFEXITED(waitStatus) || WEXITSTATUS(waitStatus) != 0) return "knotc reload failed";
  return "";
}

}  // namespace netcheck::probedns
