/*
 * Reads a whole file through a close-on-exec descriptor in 8 KiB chunks until read returns 0, and
 * repeats reads cut by a signal. Any other read error drops what was read and gives std::nullopt.
 */
#include "agent/common/file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "agent/common/unique_fd.h"

namespace netcheck {

std::optional<std::string> readFile(const char* path) {
  UniqueFd file(open(path, O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  std::string contents;
  char buffer[8192];
  for (;;) {
    ssize_t n = read(file.get(), buffer, sizeof buffer);
    if (n == 0) return contents;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    contents.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace netcheck
