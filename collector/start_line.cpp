/*
 * Builds the collector's start line from StartFacts, rendering the database setting without any
 * password. A value starting with the sqlite prefix passes through whole. Any other value is split
 * at its first '?': the user part before the last '@' loses everything from its first ':', and the
 * query goes through withoutPassword. startLine then joins the scheme, the host and port from
 * joinHostPort, this store text, the location database label and the admin flag.
 */
#include "collector/start_line.h"

#include <cstdint>

#include "util/address.h"
#include "util/text.h"

namespace netcheck::collector {

namespace {

constexpr std::string_view kSQLitePrefix = "sqlite:";

// The query without its password= parameters (the key in any case).
std::string withoutPassword(std::string_view query) {
  std::string kept;
  while (!query.empty()) {
    const std::size_t end = query.find('&');
    const std::string_view parameter = query.substr(0, end);
    // With no '&' left, the rest was the last parameter, so query becomes empty and the loop ends.
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    const std::string_view key = parameter.substr(0, parameter.find('='));
    // Keys are compared whole, so passwordfile is kept; empty parameters from "&&" or a trailing
    // '&' are dropped.
    if (equalIgnoringASCIICase(key, "password") || parameter.empty()) continue;
    if (!kept.empty()) kept.push_back('&');
    kept.append(parameter);
  }
  return kept;
}

}  // namespace

std::string storeText(std::string_view database) {
  if (database.starts_with(kSQLitePrefix)) return std::string(database);
  const std::size_t queryStart = database.find('?');
  const std::string_view beforeQuery = database.substr(0, queryStart);
  std::string text;
  // The user part ends at the last '@' before the query: a password may
  // hold a '/' or an '@' where it should have been percent-encoded.
  const std::size_t schemeEnd = beforeQuery.find("://");
  // With no "://", the authority is taken to start at 0.
  const std::size_t authority = schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3;
  const std::size_t at = beforeQuery.rfind('@');
  if (at != std::string_view::npos && at >= authority) {
    const std::string_view user = beforeQuery.substr(authority, at - authority);
    // For "netcheck:p/a@ss@db" the user is "netcheck:p/a@ss" and only "netcheck" is kept; for
    // ":s3cret@db" nothing is kept, so only the '@' remains.
    text.append(beforeQuery.substr(0, authority)).append(user.substr(0, user.find(':')));
    text.append(beforeQuery.substr(at));
  } else {
    text.append(beforeQuery);
  }
  // A query that is empty after filtering adds no '?' at all.
  if (queryStart == std::string_view::npos) return text;
  const std::string query = withoutPassword(database.substr(queryStart + 1));
  if (!query.empty()) text.append("?").append(query);
  return text;
}

std::string startLine(const StartFacts& facts) {
  std::string line = "listening on ";
  line.append(facts.TLS ? "https://" : "http://")
      .append(joinHostPort(facts.Host, static_cast<uint16_t>(facts.Port)))
      .append(" (store ")
      .append(storeText(facts.Database))
      .append(", location database of ")
      .append(facts.LocationDatabaseDate)
      .append(", admin pages ")
      .append(facts.Admin ? "on" : "off")
      .append(")");
  return line;
}

}  // namespace netcheck::collector
