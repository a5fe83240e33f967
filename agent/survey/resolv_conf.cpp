/*
 * Picks the nameserver addresses out of the system resolver file. parseNameservers walks the text
 * one line at a time, and readNameservers passes it the file's contents or returns an empty list
 * when the file cannot be read.
 */
#include "agent/survey/resolv_conf.h"

#include <optional>

#include "util/address.h"
#include "util/file.h"
#include "util/text.h"

namespace netcheck {

namespace {

constexpr const char* kResolverFile = "/etc/resolv.conf";
constexpr std::string_view kNameserverKeyword = "nameserver ";

}  // namespace

std::vector<std::string> parseNameservers(std::string_view text) {
  std::vector<std::string> nameservers;
  for (;;) {
    // When no newline is left, end is npos, so substr takes the final line whole before the loop
    // breaks.
    size_t end = text.find('\n');
    std::string_view line = trimWhiteSpace(text.substr(0, end));
    if (line.starts_with(kNameserverKeyword)) {
      std::string_view address = trimWhiteSpace(line.substr(kNameserverKeyword.size()));
      // The trimmed text is kept as written, not re-formatted from the parsed address, so
      // "2001:DB8::0001" stays unchanged.
      if (parseIPAddress(address)) nameservers.emplace_back(address);
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return nameservers;
}

std::vector<std::string> readNameservers() {
  std::optional<std::string> contents = readRegularFile(kResolverFile);
  if (!contents) return {};
  return parseNameservers(*contents);
}

}  // namespace netcheck
