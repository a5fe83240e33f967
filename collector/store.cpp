/*
 * Chooses a store implementation from the URL's prefix. Also builds the column list and the
 * carrier-line marker that the stores' SQL uses.
 */
#include "collector/store.h"

namespace netcheck::collector {
namespace {

constexpr std::string_view kSQLitePrefix = "sqlite:";
constexpr std::string_view kUnknownScheme =
    "unknown database URL (use sqlite:PATH or postgresql://...)";

}  // namespace

OpenedStore openStore(std::string_view url) {
  if (url.starts_with(kSQLitePrefix)) {
    const std::string path(url.substr(kSQLitePrefix.size()));
    // A bare "sqlite:" with no path gets the unknown-URL error.
    if (path.empty()) return {nullptr, std::string(kUnknownScheme)};
    return openSQLiteStore(path);
  }
  // The scheme match is case-sensitive.
  if (url.starts_with("postgresql://") || url.starts_with("postgres://")) {
    return openPostgresStore(std::string(url));
  }
  return {nullptr, std::string(kUnknownScheme)};
}

std::string memberColumns() {
  std::string columns;
  for (const RecordField& field : kRecordFields) {
    if (!columns.empty()) columns += ", ";
    columns += field.key;
  }
  return columns;
}

std::string lineMarker(std::string_view line) {
  // An empty line gives an empty marker.
  if (line.empty()) return "";
  std::string marker = "(";
  marker += line;
  marker += ')';
  return marker;
}

}  // namespace netcheck::collector
