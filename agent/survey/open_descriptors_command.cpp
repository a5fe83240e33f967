// A stand-in route command for the tests: prints each descriptor it was
// started with and what it refers to ("0 /dev/null", "1 pipe"), one a line,
// and exits with status 1 when it holds any beyond the standard three.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/text.h"

int main() {
  DIR* directory = opendir("/proc/self/fd");
  if (directory == nullptr) return 2;
  std::vector<std::pair<int, std::string>> descriptors;
  while (dirent* entry = readdir(directory)) {
    std::string_view name = entry->d_name;
    std::optional<int> number = netcheck::parseWholeNumber(name, 0, INT_MAX);
    if (!number || *number == dirfd(directory)) continue;
    int fd = *number;
    std::string link = "/proc/self/fd/" + std::string(name);
    char target[4096];
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    std::string refersTo = n < 0 ? "?" : std::string(target, static_cast<size_t>(n));
    if (refersTo.starts_with("pipe:")) refersTo = "pipe";
    descriptors.emplace_back(fd, refersTo);
  }
  closedir(directory);
  std::sort(descriptors.begin(), descriptors.end());
  bool onlyStandard = true;
  for (const auto& [fd, refersTo] : descriptors) {
    std::printf("%d %s\n", fd, refersTo.c_str());
    if (fd > 2) onlyStandard = false;
  }
  return onlyStandard ? 0 : 1;
}
