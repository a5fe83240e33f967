// The PostgreSQL store's own behaviour; this binary runs the shared store
// tests on the database that pg_cluster.py names in
// NETCHECK_TEST_POSTGRES_URL.
#include <gtest/gtest.h>

#include <pqxx/pqxx>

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

}  // namespace
}  // namespace netcheck::collector
