/*
 * Supplies libcurl's socket open and close callbacks, which create each connection socket with
 * SOCK_CLOEXEC already set, and a two-step sweep for descriptors made elsewhere: take
 * openDescriptors() before the work, then pass that sorted list to markCloseOnExecSince
 * afterwards.
 */
#include "agent/server/connection_socket.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <optional>

#include "util/text.h"

namespace netcheck {

curl_socket_t openConnectionSocket(void*, curlsocktype, curl_sockaddr* address) {
  int fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd >= 0 ? fd : CURL_SOCKET_BAD;
}

int closeConnectionSocket(void*, curl_socket_t socket) { return close(socket); }

std::vector<int> openDescriptors() {
  std::vector<int> descriptors;
  // Without /proc the list is empty; the directory's own descriptor is left out by comparing each
  // entry with dirfd.
  DIR* directory = opendir("/proc/self/fd");
  if (directory == nullptr) return descriptors;
  int own = dirfd(directory);
  while (dirent* entry = readdir(directory)) {
    std::optional<int> fd = parseWholeNumber(std::string_view(entry->d_name), 0, INT_MAX);
    if (fd && *fd != own) descriptors.push_back(*fd);
  }
  closedir(directory);
  // Sorted so that markCloseOnExecSince can binary_search the earlier list.
  std::sort(descriptors.begin(), descriptors.end());
  return descriptors;
}

void markCloseOnExecSince(const std::vector<int>& before) {
  for (int fd : openDescriptors()) {
    // Descriptors 0 to 2 and any number already in `before` are left alone, even if that number
    // was closed and opened again since.
    if (fd <= STDERR_FILENO || std::binary_search(before.begin(), before.end(), fd)) continue;
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace netcheck
