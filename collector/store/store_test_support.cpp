/*
 * Builds and tears down the databases the store tests run on. makeTestDatabase picks a fresh
 * temporary directory for SQLite, or empties the store's tables in the PostgreSQL database named
 * by the environment. openTestStore opens that place twice, executeSQL runs statements there
 * outside the store, and sampleRecord fills a record with fixed values.
 */
#include "collector/store/store_test_support.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <pqxx/pqxx>

#include "record/client_data.h"

namespace netcheck::collector {
namespace {

// Read on each use rather than cached; null when the variable is unset.
const char* postgresURL() { return getenv("NETCHECK_TEST_POSTGRES_URL"); }

}  // namespace

TestStore::~TestStore() {
  // The store is released before its directory is removed, so it lets go of its database before
  // the files go.
  Store.reset();
  if (!Dir.empty()) std::filesystem::remove_all(Dir);
}

TestStore makeTestDatabase(const std::string& kind) {
  TestStore test;
  if (kind == "sqlite") {
    char pattern[] = "/tmp/collector-store-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern then holds the new directory's path.
    if (mkdtemp(pattern) == nullptr) {
      test.Error = "mkdtemp failed";
      return test;
    }
    test.Dir = pattern;
    // executeSQL strips this "sqlite:" prefix with substr(7), its length.
    test.URL = "sqlite:" + test.Dir + "/records.db";
    return test;
  }
  if (postgresURL() == nullptr) {
    test.Error = "NETCHECK_TEST_POSTGRES_URL is not set";
    return test;
  }
  test.URL = postgresURL();
  try {
    pqxx::connection connection(test.URL);
    pqxx::work work(connection);
    // Dropping every store table in one statement makes a reused database start empty; any failure
    // becomes Error.
    work.exec(
        "DROP TABLE IF EXISTS records, schools, schema_version, roster, roster_names, junk_names, "
        "names, machines, actions, record_counts");
    work.commit();
  } catch (const std::exception& e) {
    test.Error = e.what();
  }
  return test;
}

std::string executeSQL(const TestStore& test, const std::string& sql) {
  if (test.URL.starts_with("sqlite:")) {
    sqlite3* db = nullptr;
    std::string error;
    if (sqlite3_open(test.URL.substr(7).c_str(), &db) != SQLITE_OK ||
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      error = sqlite3_errmsg(db);
    sqlite3_close(db);
    return error;
  }
  try {
    pqxx::connection connection(test.URL);
    pqxx::work work(connection);
    work.exec(sql);
    work.commit();
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

TestStore openTestStore(const std::string& kind) {
  TestStore test = makeTestDatabase(kind);
  if (!test.Error.empty()) return test;
  OpenedStore opened = openStore(test.URL);
  // Opening once more finds the schema in place.
  if (opened.Error.empty()) opened.Error = openStore(test.URL).Error;
  test.Store = std::move(opened.Store);
  test.Error = opened.Error;
  return test;
}

StoredRecord sampleRecord(std::string school, std::string c4Result) {
  StoredRecord record;
  record.ReceivedAt = "2026-12-16T10:07:00.123Z";
  record.ClientIP = "203.0.113.7";
  record.Data = {std::move(school),
                 "10.0.0.1",
                 "203.0.113.7",
                 "10.0.0.1, 192.0.2.53",
                 "eth0|10.0.0.1|10.0.0.1,192.0.2.53",
                 "default via 10.0.0.254 dev eth0\n",
                 "eth0 (10.0.0.1)",
                 std::move(c4Result)};
  // The body is encoded from Data, so body and fields describe the same report.
  record.Body = encodeClientData(record.Data);
  return record;
}

}  // namespace netcheck::collector
