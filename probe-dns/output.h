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
  std::string Error;
};

// Makes the folder when it is missing (mode 0755) and gives its absolute path.
FolderResult prepareFolder(const std::string& dir);

struct WriteResult {
  size_t Changed = 0;  // files whose bytes changed
  std::string Error;
};

// Puts the files in the folder as one set, switched in at once: each
// file's name in `dir` is a symbolic link to current/NAME, and `current` a
// link to the set folder `.set-N` that holds the files (mode 0644). When any
// file's bytes differ from what its name gives, the whole set is written
// into a new set folder and `current` renamed over to it; the old set is
// removed after. When none differ nothing is written and no link moves.
// Plain files left in the names (of a run before this layout) are first
// taken into a set of their own, bytes unchanged. On any failure the names
// give the old bytes, no new set folder is left, Changed is 0 and `Error`
// says what failed; a folder in a name's place is told before anything is
// made. Runs on one folder wait for each other.
WriteResult writeKnotFiles(const std::string& dir, const std::vector<KnotFile>& files);

// Runs `knotc reload`; an error text when it cannot run or fails.
std::string reloadKnot();

}  // namespace netcheck::probedns
