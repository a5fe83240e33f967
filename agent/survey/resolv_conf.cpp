#include "agent/survey/resolv_conf.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <optional>

#include "agent/common/address.h"
#include "agent/common/text.h"
#include "agent/survey/unique_fd.h"

namespace netcheck {

namespace {

constexpr const char* kResolverFile = "/etc/resolv.conf";
constexpr std::string_view kNameserverKeyword = "nameserver ";

// The whole contents of a file; std::nullopt when it cannot be opened or read.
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

}  // namespace

std::vector<std::string> parseNameservers(std::string_view text) {
  std::vector<std::string> nameservers;
  for (;;) {
    size_t end = text.find('\n');
    std::string_view line = trimWhiteSpace(text.substr(0, end));
    if (line.starts_with(kNameserverKeyword)) {
      std::string_view address = trimWhiteSpace(line.substr(kNameserverKeyword.size()));
      if (parseIPAddress(address)) nameservers.emplace_back(address);
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return nameservers;
}

std::vector<std::string> readNameservers() {
  std::optional<std::string> contents = readFile(kResolverFile);
  if (!contents) return {};
  return parseNameservers(*contents);
}

}  // namespace netcheck
