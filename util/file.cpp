/*
 * Reads whole files and descriptors into strings. readFile and readRegularFile open a path and
 * hand the descriptor to readToEnd, which calls readAvailable until it reports the end or an
 * error. readRegularFile also refuses anything that fstat does not report as a regular file.
 */
#include "util/file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/unique_fd.h"

namespace netcheck {

std::optional<std::string> readFile(const char* path) {
  UniqueFd file(open(path, O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  return readToEnd(file.get());
}

std::optional<std::string> readRegularFile(const char* path) {
  // O_NONBLOCK only matters to the open: it does not change reading a regular file.
  UniqueFd file(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat info;
  // The type check runs on the descriptor already opened, so the file checked is the file read.
  // open follows a symlink to a FIFO, and that FIFO is refused here.
  if (!file.valid() || fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  return readToEnd(file.get());
}

ReadResult readAvailable(int fd) {
  char buffer[8192];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) return {std::string(buffer, static_cast<size_t>(n))};
    if (n == 0) return {{}, true};
    // Only EINTR repeats the read. EAGAIN from a non-blocking descriptor comes back as an error,
    // so readToEnd gives std::nullopt when nothing is ready.
    if (errno != EINTR) return {{}, false, errno};
  }
}

std::optional<std::string> readToEnd(int fd) {
  std::string contents;
  for (;;) {
    ReadResult read = readAvailable(fd);
    if (read.Error != 0) return std::nullopt;
    // An empty file ends on the first read and gives an empty string, not std::nullopt.
    if (read.Ended) return contents;
    contents += read.Bytes;
  }
}

}  // namespace netcheck
