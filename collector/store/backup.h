// A consistent copy of a SQLite record store, taken while the collector may
// be writing to it, through SQLite's online backup. The copy is written to
// a temporary file beside the target and renamed into place: the target is
// either what it was or a whole copy. Never throws; a failure gives an
// error text naming the file and leaves no temporary file behind.
#pragma once

#include <cstdint>
#include <string>

namespace netcheck::collector {

struct BackupResult {
  std::int64_t Bytes = 0;  // the copy's size
  std::string Error;
};

// Copies the SQLite database at `path` to `target` (mode 600).
BackupResult backupSQLiteStore(const std::string& path, const std::string& target);

}  // namespace netcheck::collector
