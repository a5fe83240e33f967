#include "collector/store/backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string_view>

#include "util/unique_fd.h"

namespace netcheck::collector {
namespace {

// How long a step waits, in all, for a writer that holds the source.
constexpr auto kBusyDeadline = std::chrono::seconds(30);
constexpr int kBusyPauseMs = 50;

struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;
struct FinishBackup {
  void operator()(sqlite3_backup* backup) const { sqlite3_backup_finish(backup); }
};
using Backup = std::unique_ptr<sqlite3_backup, FinishBackup>;

std::string failed(std::string_view what, const std::string& path, std::string_view reason) {
  std::string error(what);
  error.append(" ").append(path).append(": ").append(reason);
  return error;
}

// The database at `path` opened with `flags`; null and an error text when
// it cannot be.
std::pair<Database, std::string> openDatabase(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Database db(raw);
  if (rc != SQLITE_OK) return {nullptr, raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)};
  sqlite3_busy_timeout(db.get(), 5000);
  return {std::move(db), std::string()};
}

// Every page of `source` into `destination` in one step, taken again while
// a writer holds the source; an empty text once done.
std::string copyPages(sqlite3* source, sqlite3* destination) {
  Backup backup(sqlite3_backup_init(destination, "main", source, "main"));
  if (!backup) return sqlite3_errmsg(destination);
  const auto deadline = std::chrono::steady_clock::now() + kBusyDeadline;
  int rc = sqlite3_backup_step(backup.get(), -1);
  while ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) &&
         std::chrono::steady_clock::now() < deadline) {
    sqlite3_sleep(kBusyPauseMs);
    rc = sqlite3_backup_step(backup.get(), -1);
  }
  const int finished = sqlite3_backup_finish(backup.release());
  if (rc != SQLITE_DONE) return sqlite3_errstr(rc);
  if (finished != SQLITE_OK) return sqlite3_errmsg(destination);
  return "";
}

// Writes the file at `path` to the disk; its size, or an errno.
std::pair<std::int64_t, int> syncFile(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat status {};
  if (!fd.valid() || fsync(fd.get()) != 0 || fstat(fd.get(), &status) != 0) return {0, errno};
  return {static_cast<std::int64_t>(status.st_size), 0};
}

// The folder's entries written to the disk (the rename among them).
void syncFolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) fsync(fd.get());
}

// The copy of `path` into the temporary file, synced; its size or an
// error text.
BackupResult writeCopy(sqlite3* source, const std::string& path, const std::string& temporary) {
  BackupResult result;
  {
    auto [destination, error] = openDatabase(temporary, SQLITE_OPEN_READWRITE);
    if (!error.empty()) {
      result.Error = failed("cannot write", temporary, error);
      return result;
    }
    error = copyPages(source, destination.get());
    if (!error.empty()) {
      result.Error = failed("cannot copy", path, error);
      return result;
    }
  }
  const auto [bytes, syncError] = syncFile(temporary);
  if (syncError != 0) result.Error = failed("cannot write", temporary, std::strerror(syncError));
  result.Bytes = bytes;
  return result;
}

}  // namespace

BackupResult backupSQLiteStore(const std::string& path, const std::string& target) {
  BackupResult result;
  auto [source, openError] = openDatabase(path, SQLITE_OPEN_READONLY);
  if (!openError.empty()) {
    result.Error = failed("cannot open", path, openError);
    return result;
  }
  std::string temporary = target;
  temporary.append(".tmp-XXXXXX");
  UniqueFd made(mkostemp(temporary.data(), O_CLOEXEC));
  if (!made.valid()) {
    result.Error = failed("cannot make", temporary, std::strerror(errno));
    return result;
  }
  made.reset();
  result = writeCopy(source.get(), path, temporary);
  if (result.Error.empty() && rename(temporary.c_str(), target.c_str()) != 0) {
    result.Error = failed("cannot replace", target, std::strerror(errno));
  }
  if (!result.Error.empty()) {
    unlink(temporary.c_str());
    return result;
  }
  syncFolderOf(target);
  return result;
}

}  // namespace netcheck::collector
