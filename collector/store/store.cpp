/*
 * Picks the store for a database URL by its scheme, and builds the blocking add on top of
 * addLater.
 */
#include "collector/store/store.h"

#include <future>

namespace netcheck::collector {
namespace {

constexpr std::string_view kSQLitePrefix = "sqlite:";
constexpr std::string_view kUnknownScheme =
    "unknown database URL (use sqlite:PATH or postgresql://...)";

}  // namespace

AddResult RecordStore::add(const StoredRecord& record) {
  std::promise<AddResult> result;
  std::future<AddResult> added = result.get_future();
  // The promise is captured by reference; get() below blocks until done runs, so the promise
  // outlives the callback.
  addLater(record, [&result](AddResult done) { result.set_value(std::move(done)); });
  return added.get();
}

OpenedStore openStore(std::string_view url) {
  if (url.starts_with(kSQLitePrefix)) {
    const std::string path(url.substr(kSQLitePrefix.size()));
    // A bare "sqlite:" has no path and gets the same error as an unknown scheme.
    if (path.empty()) return {nullptr, std::string(kUnknownScheme)};
    return openSQLiteStore(path);
  }
  if (url.starts_with("postgresql://") || url.starts_with("postgres://")) {
    return openPostgresStore(std::string(url));
  }
  return {nullptr, std::string(kUnknownScheme)};
}

}  // namespace netcheck::collector
