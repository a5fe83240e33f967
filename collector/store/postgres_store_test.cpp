// The PostgreSQL store's own behaviour; this binary runs the shared store
// tests on the database that pg_cluster.py names in
// NETCHECK_TEST_POSTGRES_URL.
#include <gtest/gtest.h>

#include <chrono>
#include <pqxx/pqxx>
#include <thread>
#include <vector>

#include "collector/store/store_test_support.h"

namespace netcheck::collector {

std::vector<std::string> storeKinds() { return {"postgresql"}; }

namespace {

// A statement that waits on a lock is cancelled by the server past the
// store's statement bound, and the call fails instead of hanging.
TEST(PostgresStoreTest, AStatementPastItsBoundFails) {
  TestStore test = openTestStore("postgresql");
  ASSERT_EQ(test.Error, "");
  pqxx::connection other(test.URL);
  pqxx::work holder(other);
  holder.exec("LOCK TABLE records IN ACCESS EXCLUSIVE MODE");
  const AddResult added = test.Store->add(sampleRecord("一中"));
  EXPECT_NE(added.Error.find("statement timeout"), std::string::npos) << added.Error;
  holder.abort();
  EXPECT_EQ(test.Store->add(sampleRecord("一中")).Error, "");
}

// Records that waited together commit as one batch; one the database
// refuses (text that is not UTF-8) fails alone and the others are stored.
TEST(PostgresStoreTest, ARefusedRecordTakesNoOtherOfItsBatchWithIt) {
  TestStore test = openTestStore("postgresql");
  ASSERT_EQ(test.Error, "");
  pqxx::connection other(test.URL);
  pqxx::work holder(other);
  holder.exec("LOCK TABLE records IN ACCESS EXCLUSIVE MODE");
  constexpr int kFirst = 8;  // as many as commit at once: they wait on the lock
  constexpr int kQueued = 12;
  std::vector<AddResult> results(kFirst + kQueued);
  std::vector<std::thread> threads;
  const auto add = [&](int n) {
    std::string school = "学校-" + std::to_string(n);
    if (n == kFirst + kQueued / 2) school += "\xff";
    results[n] = test.Store->add(sampleRecord(school));
  };
  for (int n = 0; n < kFirst; ++n) threads.emplace_back(add, n);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int n = kFirst; n < kFirst + kQueued; ++n) threads.emplace_back(add, n);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  holder.abort();
  for (std::thread& thread : threads) thread.join();
  for (int n = 0; n < kFirst + kQueued; ++n) {
    EXPECT_EQ(results[n].Error.empty(), n != kFirst + kQueued / 2) << n << results[n].Error;
  }
  const CountResult stored = test.Store->countRecords();
  EXPECT_EQ(stored.Count, kFirst + kQueued - 1);
}

}  // namespace
}  // namespace netcheck::collector
