// Writes Knot's files into the output folder and asks Knot to reload them:
// the thin layer beside the generator. Never throws; failures give an
// error text.
#pragma once

#include <string>
#include <vector>

#include "probe-dns/knot_files.h"

namespace netcheck::probedns {

struct FolderResult {
  std::string Path;  // absolute
  std::string error;
};

// Makes the folder when it is missing (mode 0755) and gives its absolute path.
FolderResult prepareFolder(const std::string& dir);

struct WriteResult {
  size_t Changed = 0;  // files whose bytes changed
  std::string error;
};

// Writes each file whose bytes differ from what the folder holds, mode 0644,
// each through a temporary file renamed over the old one; files that would
// not change are left alone. When a file cannot be written, or a folder
// stands in a file's place, none is replaced.
WriteResult writeKnotFiles(const std::string& dir, const std::vector<KnotFile>& files);

// Runs `knotc reload`; an error text when it cannot run or fails.
std::string reloadKnot();

}  // namespace netcheck::probedns
