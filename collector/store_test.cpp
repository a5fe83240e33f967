/*
 * Runs the store suite on each database kind from storeKinds, plus one SQLite-only test that waits
 * for checkpoints to grow the database file. The fixture gathers every record through forEach. The
 * tests cover byte-exact bodies, filtered lists paged by offset with totals, school counts, and
 * concurrent adds. Results carry their errors in a lower-case error field.
 */
#include "collector/store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "collector/test_store.h"

namespace netcheck::collector {
namespace {

class StoreTest : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    test_ = openTestStore(GetParam());
    ASSERT_EQ(test_.error, "");
    store_ = test_.Store.get();
  }

  std::vector<StoredRecord> all() {
    std::vector<StoredRecord> records;
    // forEach returns its error as a string, and records arrive in the order it visits them; the
    // list test expects that to be id order.
    EXPECT_EQ(store_->forEach([&](const StoredRecord& r) { records.push_back(r); }), "");
    return records;
  }

  TestStore test_;
  RecordStore* store_ = nullptr;
};

// Compares every field except Id, which callers check against add's result themselves.
void expectSameRecord(const StoredRecord& got, const StoredRecord& want) {
  EXPECT_EQ(got.ReceivedAt, want.ReceivedAt);
  EXPECT_EQ(got.ClientIP, want.ClientIP);
  EXPECT_EQ(got.Data.School, want.Data.School);
  EXPECT_EQ(got.Data.LocalIP, want.Data.LocalIP);
  EXPECT_EQ(got.Data.PublicIP, want.Data.PublicIP);
  EXPECT_EQ(got.Data.ConfiguredDNS, want.Data.ConfiguredDNS);
  EXPECT_EQ(got.Data.InterfacesInfo, want.Data.InterfacesInfo);
  EXPECT_EQ(got.Data.Routes, want.Data.Routes);
  EXPECT_EQ(got.Data.OutboundIF, want.Data.OutboundIF);
  EXPECT_EQ(got.Data.C4Result, want.Data.C4Result);
  EXPECT_EQ(got.Body, want.Body);
}

TEST_P(StoreTest, KeepsEveryByteOfTheBody) {
  StoredRecord record = sampleRecord("北京市第一中学");
  for (int byte = 0; byte < 256; ++byte) record.Body += static_cast<char>(byte);
  const AddResult added = store_->add(record);
  ASSERT_EQ(added.error, "");
  const FindResult found = store_->find(added.Id);
  ASSERT_EQ(found.error, "");
  ASSERT_TRUE(found.Record.has_value());
  EXPECT_EQ(found.Record->Id, added.Id);
  expectSameRecord(*found.Record, record);
  // Only one record exists, so the next id must find nothing.
  EXPECT_FALSE(store_->find(added.Id + 1).Record.has_value());
}

TEST_P(StoreTest, ListsNewestFirstWithFiltersCountsAndPages) {
  const std::pair<std::string, std::string> rows[] = {
      {"一中", "218.0.0.189 (电信)"},
      {"二中", "221.0.0.130 (联通), 218.0.0.189 (电信)"},
      {"一中", "112.0.0.139 (移动)"},
      {"100%_school", "1.2.3.4 (未知)"},
      {"三中", "解析失败: lookup probe on 10.0.0.1:53: no such host"},
  };
  std::vector<std::int64_t> ids;
  for (const auto& [school, c4] : rows) ids.push_back(store_->add(sampleRecord(school, c4)).Id);

  RecordList list = store_->list({});
  ASSERT_EQ(list.error, "");
  EXPECT_EQ(list.Total, 5);
  ASSERT_EQ(list.Records.size(), 5u);
  EXPECT_EQ(list.Records.front().Id, ids.back());
  EXPECT_EQ(list.Records.back().Id, ids.front());

  struct Case {
    RecordQuery query;
    std::vector<std::int64_t> want;  // indexes into ids, newest first
    std::int64_t total;
  };
  const Case cases[] = {
      {{"一中", "", 0, 50}, {2, 0}, 2},
      {{"中", "电信", 0, 50}, {1, 0}, 2},
      {{"", "移动", 0, 50}, {2}, 1},
      {{"%", "", 0, 50}, {3}, 1},  // no pattern characters in a school filter
      {{"_", "", 0, 50}, {3}, 1},
      {{"", "", 1, 2}, {3, 2}, 5},
      {{"", "", 4, 2}, {0}, 5},
      {{"none", "", 0, 50}, {}, 0},
  };
  for (const Case& c : cases) {
    // Each query reads as school, line, offset and limit. {"", "", 1, 2} skips the newest (ids[4])
    // and gives ids[3] and ids[2]. {"", "", 4, 2} skips four and leaves only ids[0]. Total counts
    // every match, not the page.
    const RecordList got = store_->list(c.query);
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.Total, c.total) << c.query.School << " " << c.query.Line;
    std::vector<std::int64_t> gotIds;
    for (const StoredRecord& r : got.Records) gotIds.push_back(r.Id);
    std::vector<std::int64_t> wantIds;
    for (std::int64_t i : c.want) wantIds.push_back(ids[i]);
    EXPECT_EQ(gotIds, wantIds) << c.query.School << " " << c.query.Line << " " << c.query.Offset;
  }

  // Schools, not records: the two reports of 一中 count once.
  RecordQuery telecom;
  telecom.Line = "电信";
  // Records with 电信 in their result are ids[0] and ids[1], from 一中 and 二中, so 2 schools.
  // Unfiltered, 一中's two reports count once among 4 schools.
  EXPECT_EQ(store_->countSchools(telecom).Count, 2);
  EXPECT_EQ(store_->countSchools({}).Count, 4);

  const std::vector<StoredRecord> everything = all();
  ASSERT_EQ(everything.size(), 5u);
  for (std::size_t i = 0; i < everything.size(); ++i) EXPECT_EQ(everything[i].Id, ids[i]);
}

TEST_P(StoreTest, ConcurrentAddsLoseAndDoubleNothing) {
  // 8 threads of 40 adds make 320 records, each with its own school name.
  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  std::vector<std::thread> threads;
  std::vector<std::vector<std::int64_t>> ids(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // Each thread writes only ids[t], so no lock is needed; failed adds are left out and then fail
    // the count.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const AddResult added =
            store_->add(sampleRecord("school-" + std::to_string(t * kEach + i)));
        if (added.error.empty()) ids[t].push_back(added.Id);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::int64_t> unique;
  for (const auto& list : ids) unique.insert(list.begin(), list.end());
  // A duplicate id would shrink the set below 320, and a lost or doubled record would change the
  // school count.
  EXPECT_EQ(unique.size(), std::size_t{kThreads * kEach});
  std::set<std::string> schools;
  for (const StoredRecord& r : all()) schools.insert(r.Data.School);
  EXPECT_EQ(schools.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(store_->list({}).Total, kThreads * kEach);
}

// The checkpointer copies the write-ahead log into the database file while
// the store is open.
TEST(SQLiteStoreTest, CheckpointsReachTheDatabaseFile) {
  TestStore test = openTestStore("sqlite");
  ASSERT_EQ(test.error, "");
  // 200 copies of the sample give the write-ahead log enough data to check.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(test.Store->add(sampleRecord("一中")).error, "");
  // The records take some 100 KiB; the file holds only its header until a
  // checkpoint copies them there.
  const std::string file = test.Dir + "/records.db";
  // 64 KiB is below the roughly 100 KiB written, so the file reaches it only once a checkpoint has
  // copied records in.
  constexpr std::uintmax_t kCopied = 64 * 1024;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls every 50 ms for up to 20 seconds, then checks the size whether or not the deadline
  // passed.
  while (std::filesystem::file_size(file) < kCopied &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GE(std::filesystem::file_size(file), kCopied);
}

// Names each instance after its kind string, such as sqlite.
INSTANTIATE_TEST_SUITE_P(Databases, StoreTest, testing::ValuesIn(storeKinds()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace netcheck::collector
