// The SQLite store's own behaviour; this binary runs the shared store tests
// on SQLite.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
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

// A store whose file is taken from under it acknowledges nothing more: the
// path must still name the file it has open.
TEST(SQLiteStoreTest, AddFailsOnceItsFileIsRemovedOrReplaced) {
  struct Case {
    std::string_view Name;
    std::function<void(const std::string& file)> Input;
    std::string_view Want;  // in the add's error
  };
  const Case cases[] = {
      {"removed", [](const std::string& file) { std::filesystem::remove(file); }, "was removed"},
      {"moved away", [](const std::string& file) { std::filesystem::rename(file, file + ".old"); },
       "was removed"},
      {"replaced by a copy",
       [](const std::string& file) {
         std::filesystem::copy_file(file, file + ".copy");
         std::filesystem::rename(file + ".copy", file);
       },
       "another file took"},
  };
  for (const Case& c : cases) {
    TestStore test = openTestStore("sqlite");
    ASSERT_EQ(test.Error, "");
    ASSERT_EQ(test.Store->add(sampleRecord("一中")).Error, "");
    const std::string file = test.Dir + "/records.db";
    c.Input(file);
    const AddResult added = test.Store->add(sampleRecord("二中"));
    EXPECT_EQ(added.Id, 0) << c.Name;
    EXPECT_NE(added.Error.find(file), std::string::npos) << c.Name << ": " << added.Error;
    EXPECT_NE(added.Error.find(c.Want), std::string::npos) << c.Name << ": " << added.Error;
    // And so every add after it, while reads go on.
    EXPECT_NE(test.Store->add(sampleRecord("三中")).Error, "") << c.Name;
    EXPECT_EQ(test.Store->countRecords().Error, "") << c.Name;
  }
}

// While another connection holds the file's write lock, adds queue and
// return at once (the caller's thread does not wait for the commit) and
// reads go on; once the lock goes, every queued record is stored.
TEST(SQLiteStoreTest, AddsWaitForALockedFileWithoutTheCallerAndReadsGoOn) {
  TestStore test = openTestStore("sqlite");
  ASSERT_EQ(test.Error, "");
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((test.Dir + "/records.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  constexpr int kAdds = 20;
  std::mutex lock;
  std::condition_variable done;
  std::vector<AddResult> results;
  for (int n = 0; n < kAdds; ++n) {
    test.Store->addLater(sampleRecord("一中"), [&](AddResult result) {
      std::lock_guard held(lock);
      results.push_back(std::move(result));
      done.notify_all();
    });
  }
  {
    std::lock_guard held(lock);
    EXPECT_TRUE(results.empty());  // each waits for its commit, not here
  }
  EXPECT_EQ(test.Store->list({}).Error, "");
  EXPECT_EQ(test.Store->countRecords().Count, 0);

  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  std::unique_lock held(lock);
  ASSERT_TRUE(
      done.wait_for(held, std::chrono::seconds(20), [&] { return results.size() == kAdds; }));
  for (const AddResult& result : results) EXPECT_EQ(result.Error, "");
  held.unlock();
  EXPECT_EQ(test.Store->countRecords().Count, kAdds);
}

}  // namespace
}  // namespace netcheck::collector
