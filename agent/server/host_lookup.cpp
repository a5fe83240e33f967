/*
 * Works out which host names libcurl would resolve for a request, resolves them with the program's
 * stub resolver, and formats the results as CURLOPT_RESOLVE entries. hostPortOf gives the server's
 * host and port. namesToLookUp adds the proxy's name according to its scheme. lookUpNames then
 * resolves each name in turn and stops at the first failure, giving libcurl's wording. The
 * resolver configuration and hosts data are read once per call and shared by every name.
 */
#include "agent/server/host_lookup.h"

#include <curl/curl.h>

#include <memory>

#include "agent/probe/resolver_config.h"
#include "agent/probe/stub_resolver.h"
#include "util/text.h"

namespace netcheck {
namespace {

// libcurl's causes for a name it could not look up, and its proxy ports.
constexpr std::string_view kHostFailure = "Could not resolve host: ";  // CURLE_COULDNT_RESOLVE_HOST
constexpr std::string_view kProxyFailure =
    "Could not resolve proxy: ";  // CURLE_COULDNT_RESOLVE_PROXY
constexpr int kDefaultProxyPort = 1080;
constexpr int kDefaultHTTPSProxyPort = 443;

struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlFree>;

struct URLCleanup {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using ParsedURL = std::unique_ptr<CURLU, URLCleanup>;

// A part of a parsed URL, or empty text when it has none.
std::string urlPart(CURLU* url, CURLUPart part, unsigned flags) {
  char* text = nullptr;
  // `text` starts null so that a get that writes nothing yields empty text; the returned string is
  // built before `owned` frees libcurl's buffer.
  curl_url_get(url, part, &text, flags);
  CurlText owned(text);
  return text != nullptr ? text : "";
}

int portNumber(const std::string& text) { return parseWholeNumber(text, 1, 65535).value_or(0); }

// A host that is an address ("192.0.2.1", "[2001:db8::1]") needs no lookup.
bool isAddress(std::string_view host) {
  // A leading bracket is taken as an IPv6 literal, since CURLUPART_HOST returns such hosts
  // bracketed.
  return host.starts_with('[') || parseIPAddress(host).has_value();
}

// How libcurl treats a proxy of each scheme (libcurl's URL parser gives the
// scheme in lower case).
enum class ProxyKind { kUnsupported, kHTTP, kHTTPS, kSocksLocal, kSocksRemote };

ProxyKind proxyKind(std::string_view scheme) {
  if (scheme == "http") return ProxyKind::kHTTP;
  if (scheme == "https") return ProxyKind::kHTTPS;
  if (scheme == "socks4" || scheme == "socks" || scheme == "socks5") return ProxyKind::kSocksLocal;
  if (scheme == "socks4a" || scheme == "socks5h") return ProxyKind::kSocksRemote;
  return ProxyKind::kUnsupported;
}

}  // namespace

HostPort hostPortOf(const std::string& url) {
  HostPort target;
  ParsedURL parsed(curl_url());
  if (parsed == nullptr || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return target;
  }
  std::string host = urlPart(parsed.get(), CURLUPART_HOST, 0);
  std::string port = urlPart(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (host.empty() || port.empty()) return target;
  target.Host = host;
  target.Port = portNumber(port);
  return target;
}

std::vector<ConnectName> namesToLookUp(const HostPort& target, std::string_view proxy) {
  std::vector<ConnectName> names;
  auto add = [&names](const std::string& host, int port, bool httpProxy) {
    if (!host.empty() && !isAddress(host)) names.push_back({host, port, httpProxy});
  };
  if (proxy.empty()) {
    add(target.Host, target.Port, false);
    return names;
  }
  // Read as libcurl reads CURLOPT_PROXY: a missing scheme is guessed.
  ParsedURL parsed(curl_url());
  std::string text(proxy);
  // CURLU_NON_SUPPORT_SCHEME lets schemes such as socks5h parse, and CURLU_GUESS_SCHEME supplies
  // one when none is written; a proxy that does not parse adds no names.
  unsigned flags = CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME;
  if (parsed == nullptr ||
      curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), flags) != CURLUE_OK) {
    return names;
  }
  ProxyKind kind = proxyKind(urlPart(parsed.get(), CURLUPART_SCHEME, 0));
  if (kind == ProxyKind::kUnsupported) return names;
  std::string port = urlPart(parsed.get(), CURLUPART_PORT, 0);
  int proxyPort = !port.empty()               ? portNumber(port)
                  : kind == ProxyKind::kHTTPS ? kDefaultHTTPSProxyPort
                                              : kDefaultProxyPort;
  bool httpProxy = kind == ProxyKind::kHTTP || kind == ProxyKind::kHTTPS;
  add(urlPart(parsed.get(), CURLUPART_HOST, 0), proxyPort, httpProxy);
  // socks4 and socks5 resolve the server's name on this side, so it is looked up too; socks4a and
  // socks5h hand the name to the proxy.
  if (kind == ProxyKind::kSocksLocal) add(target.Host, target.Port, false);
  return names;
}

std::string resolveEntry(const ConnectName& name, const std::vector<IPAddress>& addresses) {
  std::string entry = name.Name + ":" + std::to_string(name.Port) + ":";
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) entry += ',';
    const IPAddress& address = addresses[i];
    // Appended piece by piece: g++ 12 at -O3 gives a false -Wrestrict for
    // "[" + text + "]".
    if (address.Family == AF_INET6) entry += '[';
    // IPv6 addresses are bracketed so that their colons are not read as the entry's separators.
    entry += formatIPAddress(address);
    if (address.Family == AF_INET6) entry += ']';
  }
  return entry;
}

std::string lookupFailureText(const ConnectName& name) {
  return std::string(name.HTTPProxy ? kProxyFailure : kHostFailure) + name.Name;
}

NameLookup lookUpNames(const std::vector<ConnectName>& names, Deadline until) {
  NameLookup outcome;
  // With no names the resolver files are not read, and the outcome is empty with no error.
  if (names.empty()) return outcome;
  ResolverConfig config = readResolverConfig();
  std::vector<HostSource> hostsOrder = readHostsOrder();
  std::string hostsText = readHostsText();
  for (const ConnectName& name : names) {
    LookupResult found =
        lookupIPAddresses(name.Name, config, hostsOrder, hostsText, connectNameserver, until);
    if (found.Addresses.empty()) {
      outcome.Error = lookupFailureText(name);
      // Judged after the failure, so a lookup that fails just as `until` passes also counts as
      // timed out.
      outcome.TimedOut = Clock::now() >= until;
      return outcome;
    }
    outcome.Entries.push_back(resolveEntry(name, found.Addresses));
  }
  return outcome;
}

}  // namespace netcheck
