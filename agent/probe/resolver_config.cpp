/*
 * Reads the resolver's three system files into plain values: resolv.conf into a ResolverConfig of
 * nameservers, search suffixes and options, nsswitch.conf into the order of hosts-file and DNS
 * lookups, and the hosts file as text searched by name. Each read function only loads its file,
 * treating an unreadable one as empty, and hands the text to the matching parse function, so
 * callers and tests can pass text directly. candidateNames then turns a queried name into the
 * names to try, using the Ndots and Search the parser produced.
 */
#include "agent/probe/resolver_config.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "agent/probe/dns_message.h"
#include "util/address.h"
#include "util/file.h"
#include "util/text.h"

namespace netcheck {
namespace {

constexpr const char* kResolverConfigPath = "/etc/resolv.conf";
constexpr const char* kNsswitchPath = "/etc/nsswitch.conf";
constexpr const char* kHostsPath = "/etc/hosts";

constexpr uint16_t kDnsPort = 53;
// Nameserver lines past the third parsed one are ignored.
constexpr size_t kMaxNameservers = 3;
// Used when no nameserver line parses, including a file whose nameserver lines all hold bad
// addresses.
constexpr std::string_view kDefaultNameservers[] = {"127.0.0.1", "::1"};
constexpr int kMaxNdots = 15;
// The bounds the system resolver puts on these options.
constexpr int kMaxTimeoutSeconds = 30;
constexpr int kMaxAttempts = 5;

// Names compare without case and without a trailing dot, so Hosted.Test. matches hosted.test.
bool equalNames(std::string_view a, std::string_view b) {
  return equalIgnoringASCIICase(withoutFinalDot(a), withoutFinalDot(b));
}

// "a.b.c.d" or "v6" or "v6%zone" as a nameserver on port 53.
std::optional<Nameserver> parseNameserver(std::string_view text) {
  Nameserver server;
  std::string_view addressText = text;
  size_t percent = text.find('%');
  if (percent != std::string_view::npos) {
    addressText = text.substr(0, percent);
    server.Zone = text.substr(percent + 1);
    // A % with no zone after it rejects the line.
    if (server.Zone.empty()) return std::nullopt;
  }
  auto address = parseIPAddress(addressText);
  if (!address) return std::nullopt;
  // A zone on an IPv4 address rejects the line.
  if (address->Family != AF_INET6 && !server.Zone.empty()) return std::nullopt;
  server.Address = *address;
  std::string host = formatIPAddress(*address);
  if (!server.Zone.empty()) host += "%" + server.Zone;
  server.HostPort = joinHostPort(host, kDnsPort);
  return server;
}

// The value of "name:n" when `option` starts with `prefix` ("ndots:"), read
// from its leading digits ("3x" is 3). Missing or not a number gives
// `minimum`; the value is held within [minimum, maximum] (a count too large
// for an int is the maximum).
std::optional<int> optionNumber(std::string_view option, std::string_view prefix, int minimum,
                                int maximum) {
  if (!option.starts_with(prefix)) return std::nullopt;
  std::string_view digits = option.substr(prefix.size());
  // A bare or non-numeric value gives the minimum: ndots: and ndots:x both give 0.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return minimum;
  int value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops at the first non-digit, so timeout:3x gives 3. attempts:9 is clamped to 5.
  if (error == std::errc::result_out_of_range) return maximum;
  return std::clamp(value, minimum, maximum);
}

// Options are tried in this order and unknown ones are ignored. A later option of the same kind
// overwrites an earlier one.
void parseOption(std::string_view option, ResolverConfig& config) {
  if (auto n = optionNumber(option, "ndots:", 0, kMaxNdots)) {
    config.Ndots = *n;
  } else if (auto n = optionNumber(option, "timeout:", 1, kMaxTimeoutSeconds)) {
    config.TimeoutSeconds = *n;
  } else if (auto n = optionNumber(option, "attempts:", 1, kMaxAttempts)) {
    config.Attempts = *n;
  } else if (option == "rotate") {
    config.Rotate = true;
  } else if (option == "use-vc" || option == "usevc" || option == "tcp") {
    config.UseTCP = true;
  } else if (option == "single-request" || option == "single-request-reopen") {
    config.SingleRequest = true;
  }
}

// The sources a hosts line names after its database name: files and dns in
// their order, each once; bracketed actions skipped; when dns is absent the
// first other source stands in its place.
std::vector<HostSource> hostSources(std::string_view rest) {
  bool files = false;
  bool dns = false;
  std::vector<HostSource> sources;
  std::optional<size_t> standIn;  // where the first other source stands
  size_t i = 0;
  while (i < rest.size()) {
    // Colons and spaces both separate sources, so the text after the database name may begin with
    // its colon.
    if (isASCIISpace(rest[i]) || rest[i] == ':') {
      i++;
      continue;
    }
    if (rest[i] == '[') {  // an action such as [NOTFOUND=return]
      size_t close = rest.find(']', i);
      // An unclosed bracket ends the line.
      i = close == std::string_view::npos ? rest.size() : close + 1;
      continue;
    }
    size_t start = i;
    while (i < rest.size() && !isASCIISpace(rest[i]) && rest[i] != '[') i++;
    std::string_view source = rest.substr(start, i - start);
    if (source == "files") {
      if (!files) sources.push_back(HostSource::kFiles);
      files = true;
    } else if (source == "dns") {
      if (!dns) sources.push_back(HostSource::kDNS);
      dns = true;
    } else if (!standIn) {
      standIn = sources.size();
    }
  }
  // Example: files nis gives files then dns, in nis's place; nis files gives dns then files.
  if (!dns && standIn)
    sources.insert(sources.begin() + static_cast<std::ptrdiff_t>(*standIn), HostSource::kDNS);
  return sources;
}

std::string hostName() {
  char buffer[HOST_NAME_MAX + 1] = {};
  // The last byte stays zero, so a name that fills the buffer is still terminated. On failure the
  // name is empty, and no search domain is derived from it.
  if (gethostname(buffer, sizeof buffer - 1) != 0) return {};
  return buffer;
}

}  // namespace

ResolverConfig parseResolverConfig(std::string_view text, std::string_view hostName) {
  ResolverConfig config;
  // Stays unset until a domain or search line appears. A search line whose suffixes are all "."
  // still yields an empty list that overrides the host name's domain.
  std::optional<std::vector<std::string>> search;
  forEachLine(text, "#;", [&](std::string_view line) {
    std::vector<std::string_view> words = splitFields(line);
    // A keyword with no value is ignored.
    if (words.size() < 2) return;
    std::string_view keyword = words[0];
    if (keyword == "nameserver") {
      // Only parsed nameservers fill the three slots; a bad address line does not use one up.
      if (config.Nameservers.size() >= kMaxNameservers) return;
      if (auto server = parseNameserver(words[1])) config.Nameservers.push_back(*server);
    } else if (keyword == "domain" || keyword == "search") {
      // domain keeps only its first value. domain and search lines replace each other, so the last
      // one wins.
      if (keyword == "domain") words.resize(2);
      search.emplace();
      for (size_t i = 1; i < words.size(); i++) {
        std::string_view suffix = withoutFinalDot(words[i]);
        if (!suffix.empty()) search->emplace_back(suffix);
      }
    } else if (keyword == "options") {
      for (size_t i = 1; i < words.size(); i++) parseOption(words[i], config);
    }
  });

  if (config.Nameservers.empty()) {
    for (std::string_view text : kDefaultNameservers)
      config.Nameservers.push_back(*parseNameserver(text));
  }
  if (search) {
    config.Search = std::move(*search);
  } else if (size_t dot = hostName.find('.'); dot != std::string_view::npos) {
    std::string_view domain = withoutFinalDot(hostName.substr(dot + 1));
    if (!domain.empty()) config.Search.emplace_back(domain);
  }
  return config;
}

ResolverConfig readResolverConfig() {
  return parseResolverConfig(readRegularFile(kResolverConfigPath).value_or(""), hostName());
}

std::vector<HostSource> parseHostsOrder(std::string_view nsswitchText) {
  // The order used when no hosts line names any source: files, then dns.
  std::vector<HostSource> order = {HostSource::kFiles, HostSource::kDNS};
  forEachLine(nsswitchText, "#", [&](std::string_view line) {
    // "<database>:" or "<database>" then white space, as the C library reads it.
    size_t i = 0;
    while (i < line.size() && isASCIISpace(line[i])) i++;
    size_t nameStart = i;
    while (i < line.size() && !isASCIISpace(line[i]) && line[i] != ':') i++;
    // The database name is read whole, so a line such as hostsx: is not taken for hosts.
    if (line.substr(nameStart, i - nameStart) != "hosts") return;
    std::vector<HostSource> sources = hostSources(line.substr(i));
    if (!sources.empty()) order = std::move(sources);  // the last hosts line counts
  });
  return order;
}

std::vector<HostSource> readHostsOrder() {
  return parseHostsOrder(readRegularFile(kNsswitchPath).value_or(""));
}

std::vector<IPAddress> lookupHostsText(std::string_view hostsText, std::string_view name) {
  std::vector<IPAddress> addresses;
  // An empty name or "." finds nothing.
  if (withoutFinalDot(name).empty()) return addresses;
  forEachLine(hostsText, "#", [&](std::string_view line) {
    std::vector<std::string_view> words = splitFields(line);
    if (words.size() < 2) return;
    auto address = parseIPAddress(words[0]);
    if (!address) return;
    for (size_t i = 1; i < words.size(); i++) {
      // A line adds its address once even if the name repeats on it. Every matching line adds one,
      // in file order.
      if (equalNames(words[i], name)) {
        addresses.push_back(*address);
        return;
      }
    }
  });
  return addresses;
}

std::string readHostsText() { return readRegularFile(kHostsPath).value_or(""); }

std::vector<std::string> candidateNames(std::string_view name, const ResolverConfig& config) {
  std::vector<std::string> names;
  if (name.empty() || name == ".") return names;
  // A trailing dot makes the name absolute: it is the only candidate, with the dot removed.
  if (name.back() == '.') {
    names.emplace_back(withoutFinalDot(name));
    return names;
  }
  auto dots = std::count(name.begin(), name.end(), '.');
  // Example with Ndots 1 and search example.net: a.b has one dot, so it is tried as is first, then
  // as a.b.example.net. The name a is tried as a.example.net first, then as a.
  bool asIsFirst = dots >= config.Ndots;
  if (asIsFirst) names.emplace_back(name);
  for (const std::string& suffix : config.Search) names.push_back(std::string(name) + "." + suffix);
  if (!asIsFirst) names.emplace_back(name);
  return names;
}

}  // namespace netcheck
