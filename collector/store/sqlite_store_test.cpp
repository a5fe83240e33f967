// The SQLite store's own behaviour; this binary runs the shared store tests
// on SQLite.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "collector/store/store_test_support.h"

namespace netcheck::collector {

std::vector<std::string> storeKinds() { return {"sqlite"}; }

namespace {

// The checkpointer copies the write-ahead log into the database file while
// the store is open.
TEST(SQLiteStoreTest, CheckpointsReachTheDatabaseFile) {
  TestStore test = openTestStore("sqlite");
  ASSERT_EQ(test.Error, "");
  for (int i = 0; i < 200; ++i) ASSERT_EQ(test.Store->add(sampleRecord("一中")).Error, "");
  // The records take some 100 KiB; the file holds only its header until a
  // checkpoint copies them there.
  const std::string file = test.Dir + "/records.db";
  constexpr std::uintmax_t kCopied = 64 * 1024;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::filesystem::file_size(file) < kCopied &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GE(std::filesystem::file_size(file), kCopied);
}

}  // namespace
}  // namespace netcheck::collector
