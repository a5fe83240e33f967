#include "probe-dns/output.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

#include "util/file.h"
#include "util/text.h"
#include "util/unique_fd.h"

extern char** environ;

namespace netcheck::probedns {
namespace {

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;

// The output folder's layout: each file's name is a link into `current`,
// which links to the set folder `.set-N` that holds the files.
constexpr std::string_view kCurrent = "current";
constexpr std::string_view kSetPrefix = ".set-";

// A link is made under a temporary name and renamed over its place.
std::string temporaryName(std::string_view name) {
  std::string temporary = ".";
  temporary.append(name).append(".new");
  return temporary;
}

std::string setName(unsigned number) { return std::string(kSetPrefix) + std::to_string(number); }

std::string failed(std::string_view what, const std::string& path, int error) {
  return std::string(what) + " " + path + ": " + systemErrorText(error);
}

std::string writeWhole(const std::string& path, const std::string& text) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode));
  if (fd.get() < 0) return failed("cannot write", path, errno);
  // Whatever the umask: Knot runs as a user of its own and must read it.
  if (fchmod(fd.get(), kFileMode) != 0) return failed("cannot write", path, errno);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed("cannot write", path, errno);
    done += static_cast<size_t>(n);
  }
  if (fsync(fd.get()) != 0) return failed("cannot write", path, errno);
  return "";
}

// Makes what was renamed or linked inside the folder last through a crash.
std::string syncFolder(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || fsync(fd.get()) != 0) return failed("cannot write", path, errno);
  return "";
}

// One of the files and what its name in the output folder gives now.
struct PlacedFile {
  const KnotFile* File = nullptr;
  bool Linked = false;                 // a link to current/NAME
  std::optional<std::string> OldText;  // what reading the name gives; nullopt: nothing
};

struct PlacedResult {
  std::vector<PlacedFile> Files;
  std::string Error;
};

// What each file's name holds. A folder in a name's place would stop the
// switch of the links: told before anything is made.
PlacedResult placedFiles(const std::string& dir, const std::vector<KnotFile>& files) {
  PlacedResult out;
  for (const KnotFile& file : files) {
    std::string path = dir + "/" + file.Name;
    struct stat info {};
    if (lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      return {{}, failed("cannot replace", path, EISDIR)};
    }
    std::error_code error;
    std::filesystem::path target = std::filesystem::read_symlink(path, error);
    bool linked = !error && target == std::filesystem::path(kCurrent) / file.Name;
    // Not a FIFO's reader: what is not a regular file is simply replaced.
    out.Files.push_back({&file, linked, readRegularFile(path.c_str())});
  }
  return out;
}

// The number of the set that `current` names; 0 when it names none.
unsigned currentSet(const std::string& dir) {
  std::error_code error;
  std::string target = std::filesystem::read_symlink(dir + "/" + std::string(kCurrent), error);
  if (error || !target.starts_with(kSetPrefix)) return 0;
  return parseWholeNumber<unsigned>(std::string_view(target).substr(kSetPrefix.size()), 1,
                                    UINT_MAX - 2)
      .value_or(0);
}

// Removes every set folder but the one `current` names: the old sets, and a
// set that a killed run left half made.
void removeOtherSets(const std::string& dir, unsigned current) {
  std::vector<std::filesystem::path> others;
  std::error_code error;
  for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end;
       it.increment(error)) {
    std::string name = it->path().filename();
    std::error_code ignored;
    if (name.starts_with(kSetPrefix) && name != setName(current) && !it->is_symlink(ignored) &&
        it->is_directory(ignored)) {
      others.push_back(it->path());
    }
  }
  for (const std::filesystem::path& path : others) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
}

// Makes a link at `name` inside the folder in one rename, over what was there.
std::string placeLink(const std::string& dir, std::string_view name, const std::string& target) {
  std::string temporary = dir + "/" + temporaryName(name);
  if (unlink(temporary.c_str()) != 0 && errno != ENOENT) {
    return failed("cannot make", temporary, errno);
  }
  if (symlink(target.c_str(), temporary.c_str()) != 0) {
    return failed("cannot make", temporary, errno);
  }
  std::string path = dir + "/" + std::string(name);
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    std::string error = failed("cannot replace", path, errno);
    unlink(temporary.c_str());
    return error;
  }
  return "";
}

// Makes the set folder and fills it with `fill(folder)`; on failure nothing
// of it is left.
template <typename Fill>
std::string makeSet(const std::string& dir, unsigned number, Fill fill) {
  std::string folder = dir + "/" + setName(number);
  if (mkdir(folder.c_str(), kFolderMode) != 0) return failed("cannot make", folder, errno);
  std::string error;
  if (chmod(folder.c_str(), kFolderMode) != 0) error = failed("cannot make", folder, errno);
  if (error.empty()) error = fill(folder);
  if (error.empty()) error = syncFolder(folder);
  if (error.empty()) return "";
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return error;
}

// Points `current` at the set in one rename: the moment the whole set
// changes for a reader of the files' names. On failure the set is removed
// and `current` names the old one.
std::string switchTo(const std::string& dir, unsigned number) {
  std::string error = placeLink(dir, kCurrent, setName(number));
  if (!error.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir + "/" + setName(number), ignored);
    return error;
  }
  // Switched: a folder that cannot be synced now cannot take it back either.
  syncFolder(dir);
  return "";
}

// A folder of the layout's first run, or one a hand changed: the files its
// names give now become a set of their own, the bytes of each the same (a
// hard link where it can be), named by `current` before the names become
// links into it. A reader sees the old bytes at every step.
std::string adoptOldFiles(const std::string& dir, unsigned number,
                          const std::vector<PlacedFile>& placed) {
  std::string error = makeSet(dir, number, [&](const std::string& folder) -> std::string {
    for (const PlacedFile& file : placed) {
      if (!file.OldText) continue;
      std::string from = dir + "/" + file.File->Name, to = folder + "/" + file.File->Name;
      if (linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0) continue;
      std::string written = writeWhole(to, *file.OldText);
      if (!written.empty()) return written;
    }
    return "";
  });
  if (error.empty()) error = switchTo(dir, number);
  return error;
}

// Makes each name that is not yet one a link into `current`.
std::string linkNames(const std::string& dir, const std::vector<PlacedFile>& placed) {
  for (const PlacedFile& file : placed) {
    if (file.Linked) continue;
    std::string error =
        placeLink(dir, file.File->Name, std::string(kCurrent) + "/" + file.File->Name);
    if (!error.empty()) return error;
  }
  return syncFolder(dir);
}

// Writes the files into a new set and switches to it.
std::string writeSet(const std::string& dir, unsigned number, const std::vector<KnotFile>& files) {
  std::string error = makeSet(dir, number, [&](const std::string& folder) -> std::string {
    for (const KnotFile& file : files) {
      std::string written = writeWhole(folder + "/" + file.Name, file.Text);
      if (!written.empty()) return written;
    }
    return "";
  });
  if (error.empty()) error = switchTo(dir, number);
  return error;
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
  // One run at a time: another's cleaning would take this one's new set.
  UniqueFd folder(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return {0, failed("cannot open", dir, errno)};
  while (flock(folder.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return {0, failed("cannot lock", dir, errno)};
  }
  PlacedResult placed = placedFiles(dir, files);
  if (!placed.Error.empty()) return {0, placed.Error};
  unsigned current = currentSet(dir);
  removeOtherSets(dir, current);

  bool linked = true, old = false;
  size_t changed = 0;
  for (const PlacedFile& file : placed.Files) {
    linked = linked && file.Linked;
    old = old || file.OldText.has_value();
    if (file.OldText != file.File->Text) ++changed;
  }
  if (!linked) {
    // Nothing to keep in a new folder: the links may wait for the first set.
    std::string error = old ? adoptOldFiles(dir, current + 1, placed.Files) : "";
    if (old && error.empty()) ++current;
    if (error.empty()) error = linkNames(dir, placed.Files);
    if (!error.empty()) return {0, error};
  }
  if (changed > 0) {
    std::string error = writeSet(dir, current + 1, files);
    if (!error.empty()) return {0, error};
    ++current;
  }
  removeOtherSets(dir, current);
  return {changed, ""};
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
