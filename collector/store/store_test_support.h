// Stores for the tests of the store and the handlers: a fresh SQLite file in
// a directory of its own, or the PostgreSQL database named by
// NETCHECK_TEST_POSTGRES_URL with its records table dropped first
// (pg_cluster.py starts a throwaway server for CTest).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "collector/store/store.h"

namespace netcheck::collector {

struct TestStore {
  std::unique_ptr<RecordStore> Store;
  std::string Dir;  // removed with the store
  std::string URL;  // what openStore took
  std::string Error;

  TestStore() = default;
  TestStore(TestStore&&) = default;
  TestStore& operator=(TestStore&&) = default;
  ~TestStore();
};

// The database the shared store tests run on, which each test binary
// names: "sqlite" in the unit test (sqlite_store_test.cpp), "postgresql" in
// the namespace test (postgres_store_test.cpp).
std::vector<std::string> storeKinds();

// A place for a store of this kind, not opened yet: a fresh directory for
// SQLite (its file not made), the PostgreSQL database with the store's
// tables dropped.
TestStore makeTestDatabase(const std::string& kind);

// makeTestDatabase's place, opened (twice: the second open finds the schema
// in place).
TestStore openTestStore(const std::string& kind);

// Runs SQL on the test's database through a connection of its own, as
// another program would (a retention job's delete); the error, or "".
std::string executeSQL(const TestStore& test, const std::string& sql);

// A record as netcheck would send it.
StoredRecord sampleRecord(std::string school, std::string c4Result = "218.0.0.189 (电信)");

}  // namespace netcheck::collector
