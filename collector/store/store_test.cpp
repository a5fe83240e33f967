/*
 * Runs one suite of record-store tests on each database kind that storeKinds yields. The fixture
 * opens a fresh store for every test and reads every record back in id order through range. Each
 * test adds records built by sampleRecord or labelledRecord. It then checks find, list filters and
 * pages, findings updates, kept totals after relabelling and after an outside delete, per-school
 * summaries, concurrent adds, and batched pruning. Expected results name records by their position
 * in the order they were added, so the single-threaded tests rely on add returning ids that rise
 * with each call.
 */
#include "collector/store/store.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "collector/store/store_test_support.h"

namespace netcheck::collector {
namespace {

// More records than any test stores.
constexpr std::int64_t kEvery = 1'000'000;

class StoreTest : public testing::TestWithParam<std::string> {
 protected:
  // An ASSERT failing here stops the test before its body runs; store_ only borrows the store that
  // test_ owns, so it is valid only while test_ lives.
  void SetUp() override {
    test_ = openTestStore(GetParam());
    ASSERT_EQ(test_.Error, "");
    store_ = test_.Store.get();
  }

  std::vector<StoredRecord> all() {
    // The first field acts as the id to start after (a range from ids[1] yields ids[2] onward), so
    // 0 starts before the first record, and kEvery as the count takes them all.
    RecordList every = store_->range({0, kEvery});
    EXPECT_EQ(every.Error, "");
    return every.Records;
  }

  TestStore test_;
  RecordStore* store_ = nullptr;
};

// Builds a list query with a school filter, a line filter and a page limit of 50 unless given; the
// cases below expect the school filter to match part of a name, so "中" matches every school
// containing it.
RecordQuery query(std::string school, std::string line = "", std::int64_t limit = 50) {
  RecordQuery q;
  q.School = std::move(school);
  q.Line = std::move(line);
  q.Limit = limit;
  return q;
}

// A page of two by id: before it, after it, or the oldest (id 0).
RecordQuery pageOfTwo(std::int64_t beforeId, std::int64_t afterId) {
  // Oldest is set only when both ids are zero, so pageOfTwo(0, 0) asks for the oldest page rather
  // than the newest one.
  RecordQuery q = query("", "", 2);
  q.BeforeId = beforeId;
  q.AfterId = afterId;
  q.Oldest = beforeId == 0 && afterId == 0;
  return q;
}

TEST_P(StoreTest, KeepsEveryByteOfTheBody) {
  // Appending all 256 byte values, NUL and the high bytes included, to a body under a non-ASCII
  // school name checks that the store returns binary data unchanged.
  StoredRecord record = sampleRecord("北京市第一中学");
  for (int byte = 0; byte < 256; ++byte) record.Body += static_cast<char>(byte);
  const AddResult added = store_->add(record);
  ASSERT_EQ(added.Error, "");
  const FindResult found = store_->find(added.Id);
  ASSERT_EQ(found.Error, "");
  ASSERT_TRUE(found.Record.has_value());
  // The sample carries no id, so it takes the one add returned before the whole record is
  // compared.
  record.Id = added.Id;
  EXPECT_EQ(*found.Record, record);
  // Only one record exists, so the next id must find nothing rather than an error.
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
  // Errors from add are not checked here; a failed add would show up as a wrong id in the cases
  // below.
  for (const auto& [school, c4] : rows) ids.push_back(store_->add(sampleRecord(school, c4)).Id);

  // A default query has no filters, so all five come back, newest first.
  RecordList list = store_->list({});
  ASSERT_EQ(list.Error, "");
  EXPECT_EQ(list.Total, 5);
  ASSERT_EQ(list.Records.size(), 5u);
  EXPECT_EQ(list.Records.front().Id, ids.back());
  EXPECT_EQ(list.Records.back().Id, ids.front());

  struct Case {
    RecordQuery Query;
    std::vector<std::int64_t> Want;  // indexes into ids, newest first
    std::int64_t Total;
    // Older and Newer say whether records remain past this page in each direction.
    bool Older = false;
    bool Newer = false;
  };
  // clang-format off
  const Case cases[] = {
      {query("一中"), {2, 0}, 2}, {query("中", "电信"), {1, 0}, 2}, {query("", "移动"), {2}, 1},
      {query("%"), {3}, 1},  // no pattern characters in a school filter
      {query("_"), {3}, 1}, {query("none"), {}, 0},
      {query("", "", 2), {4, 3}, 5, true, false},
      {pageOfTwo(ids[3], 0), {2, 1}, 5, true, true},
      {pageOfTwo(ids[1], 0), {0}, 5, false, true},
      {pageOfTwo(0, 0), {1, 0}, 5, false, true},  // the oldest
      {pageOfTwo(0, ids[0]), {2, 1}, 5, true, true},
      {pageOfTwo(0, ids[2]), {4, 3}, 5, true, false},
  };
  // clang-format on
  for (const Case& c : cases) {
    // Traced cases: pageOfTwo(ids[3], 0) gives ids[2] and ids[1] and leaves ids[0] older and
    // ids[3] onward newer. pageOfTwo(0, ids[2]) gives the two just after it, ids[4] and ids[3],
    // with nothing newer. "%" and "_" match only "100%_school", so the filter treats them as plain
    // characters. Total stays 5 on every page, counting the whole filter rather than the page.
    const RecordList got = store_->list(c.Query);
    const std::string label = c.Query.School + " " + c.Query.Line + " " +
                              std::to_string(c.Query.BeforeId) + " " +
                              std::to_string(c.Query.AfterId);
    EXPECT_EQ(got.Error, "");
    EXPECT_EQ(got.Total, c.Total) << label;
    // TotalAtLeast must be false, meaning each total is an exact count rather than a lower bound.
    EXPECT_FALSE(got.TotalAtLeast) << label;
    std::vector<std::int64_t> gotIds;
    for (const StoredRecord& r : got.Records) gotIds.push_back(r.Id);
    std::vector<std::int64_t> wantIds;
    for (std::int64_t i : c.Want) wantIds.push_back(ids[i]);
    EXPECT_EQ(gotIds, wantIds) << label;
    EXPECT_EQ(got.Older, c.Older) << label;
    EXPECT_EQ(got.Newer, c.Newer) << label;
  }

  // Unlike list, range returns the oldest record first.
  const std::vector<StoredRecord> everything = all();
  ASSERT_EQ(everything.size(), 5u);
  for (std::size_t i = 0; i < everything.size(); ++i) EXPECT_EQ(everything[i].Id, ids[i]);
}

// Fixes the AS number, AS name and location date, so records built with it differ only in egress
// line, DNS line, finding and the public-DNS flag.
Findings findings(std::string egress, std::string dns, std::string_view finding,
                  bool publicDNS = false) {
  Findings f;
  f.EgressLine = std::move(egress);
  f.EgressAS = 4134;
  f.EgressASName = "CHINANET-BACKBONE";
  f.LocationDate = "2022-10-29";
  f.DNSLine = std::move(dns);
  f.Finding = std::string(finding);
  f.PublicDNS = publicDNS;
  return f;
}

// Checks the list's error as well, failing the test but still returning whatever ids came back.
std::vector<std::int64_t> idsOf(const RecordList& list) {
  EXPECT_EQ(list.Error, "");
  std::vector<std::int64_t> ids;
  for (const StoredRecord& r : list.Records) ids.push_back(r.Id);
  return ids;
}

// A school's record as received at a time, with its findings.
struct LabelledRow {
  std::string School;
  std::string ReceivedAt;
  Findings Found;
};

// Keeps the sample's body and data but replaces its received time and findings.
StoredRecord labelledRecord(const LabelledRow& row) {
  StoredRecord record = sampleRecord(row.School);
  record.ReceivedAt = row.ReceivedAt;
  record.Findings = row.Found;
  return record;
}

TEST_P(StoreTest, FindingsFiltersAndTheLatestRecordOfEachSchool) {
  const LabelledRow rows[] = {
      {"一中", "2026-12-01T08:00:00.000Z", findings("电信", "联通", kCrossLine)},
      {"二中", "2026-12-02T08:00:00.000Z", findings("联通", "联通", kSameLine)},
      {"一中", "2026-12-03T08:00:00.000Z", findings("电信", "电信", kSameLine, true)},
      {"三中", "2026-12-03T23:59:59.999Z", findings("", "", kProbeFailed)},
      {"四中", "2026-12-04T00:00:00.000Z", Findings{}},  // not labelled yet
  };
  std::vector<std::int64_t> ids;
  for (const LabelledRow& row : rows) {
    StoredRecord record = labelledRecord(row);
    const AddResult added = store_->add(record);
    ASSERT_EQ(added.Error, "");
    ids.push_back(added.Id);
    record.Id = added.Id;
    // Reading each record back right after adding it proves that findings and received time
    // survive storage, including the empty Findings of 四中.
    EXPECT_EQ(store_->find(added.Id).Record, record);
  }

  // Builds a query from a default one and a lambda, so each case sets only the fields it filters
  // on.
  auto where = [](auto set) {
    RecordQuery q;
    set(q);
    return q;
  };
  struct Case {
    std::string_view Name;
    RecordQuery Query;
    std::vector<int> Want;  // indexes into ids, newest first
  };
  const Case cases[] = {
      {"latest", where([](RecordQuery& q) { q.Latest = true; }), {4, 3, 2, 1}},
      {"finding", where([](RecordQuery& q) { q.Finding = kCrossLine; }), {0}},
      {"finding of the latest",
       where([](RecordQuery& q) {
         q.Finding = kCrossLine;
         q.Latest = true;
       }),
       {}},
      {"egress and DNS line",
       where([](RecordQuery& q) {
         q.EgressLine = "电信";
         q.DNSLine = "联通";
       }),
       {0}},
      {"no egress line", where([](RecordQuery& q) { q.EgressLine = ""; }), {4, 3}},
      {"public DNS", where([](RecordQuery& q) { q.PublicDNS = true; }), {2}},
      {"time range",
       where([](RecordQuery& q) {
         q.Since = "2026-12-02";
         q.Before = "2026-12-04";
       }),
       {3, 2, 1}},
  };
  for (const Case& c : cases) {
    std::vector<std::int64_t> want;
    for (int i : c.Want) want.push_back(ids[i]);
    // Traced: "latest" drops ids[0] because 一中's newer ids[2] replaces it. "finding of the latest"
    // is empty because 一中's latest is same-line. Setting EgressLine to "" selects only the two
    // records whose egress is empty, ids[3] and ids[4]. The time range includes 12-02T08:00 and
    // 12-03T23:59:59.999 but not 12-04T00:00:00.000, so Since is inclusive and Before is
    // exclusive.
    const RecordList got = store_->list(c.Query);
    EXPECT_EQ(idsOf(got), want) << c.Name;
    // Every total must equal the number of ids expected, since no case here limits the page.
    EXPECT_EQ(got.Total, static_cast<std::int64_t>(want.size())) << c.Name;
  }

  // Ranges in id order, for the API and relabelling.
  EXPECT_EQ(idsOf(store_->range({0, 2, false})), (std::vector{ids[0], ids[1]}));
  // Starting after ids[1] with room for 1000 gives the three later records.
  EXPECT_EQ(idsOf(store_->range({ids[1], 1000, false})), (std::vector{ids[2], ids[3], ids[4]}));
  // With the flag set, only ids[4] comes back, the one record stored with empty Findings; once it
  // is relabelled below, the same range is empty.
  EXPECT_EQ(idsOf(store_->range({0, 1000, true})), (std::vector{ids[4]}));

  // New findings reach the record, and the school's row only where the
  // record is the school's latest.
  ASSERT_EQ(store_->updateFindings({{ids[0], findings("电信", "电信", kSameLine)},
                                    {ids[2], findings("电信", "移动", kCrossLine)},
                                    {ids[4], findings("移动", "", kLineUnknown)}}),
            "");
  // Traced after the update: ids[2] is 一中's latest and is now cross-line, so it alone matches
  // latestCross. ids[0] is now same-line but is not its school's latest, so latestSame finds only
  // 二中's ids[1].
  EXPECT_EQ(store_->find(ids[0]).Record->Findings, findings("电信", "电信", kSameLine));
  RecordQuery latestCross;
  latestCross.Latest = true;
  latestCross.Finding = kCrossLine;
  EXPECT_EQ(idsOf(store_->list(latestCross)), (std::vector{ids[2]}));
  RecordQuery latestSame = latestCross;
  latestSame.Finding = kSameLine;
  EXPECT_EQ(idsOf(store_->list(latestSame)), (std::vector{ids[1]}));
  EXPECT_EQ(idsOf(store_->range({0, 1000, true})), std::vector<std::int64_t>{});
}

// The totals come from counts the store keeps: they follow relabelling and
// a delete that another program makes, on every filter they serve.
TEST_P(StoreTest, KeptCountsFollowRelabellingAndDeletes) {
  // Two records share the first day, so the Since filter below has a day with more than one record
  // to count.
  std::vector<std::int64_t> ids;
  for (const char* day : {"2026-12-01", "2026-12-01", "2026-12-02", "2026-12-03"}) {
    StoredRecord record = labelledRecord(
        {"一中", std::string(day) + "T08:00:00.000Z", findings("电信", "联通", kCrossLine)});
    ids.push_back(store_->add(record).Id);
  }
  // Each total must be exact, never a lower bound, on the filters by finding and by start time.
  const auto total = [&](std::string_view finding, std::string since = "") {
    RecordQuery q;
    q.Finding = std::string(finding);
    q.Since = std::move(since);
    const RecordList list = store_->list(q);
    EXPECT_EQ(list.Error, "");
    EXPECT_FALSE(list.TotalAtLeast);
    return list.Total;
  };
  // All four are cross-line; since 2026-12-02 only ids[2] and ids[3] count.
  EXPECT_EQ(total(kCrossLine), 4);
  EXPECT_EQ(total(kCrossLine, "2026-12-02"), 2);
  ASSERT_EQ(store_->updateFindings({{ids[0], findings("电信", "电信", kSameLine)},
                                    {ids[2], findings("电信", "电信", kSameLine)}}),
            "");
  // After relabelling ids[0] and ids[2] as same-line: cross-line is ids[1] and ids[3], same-line
  // is ids[0] and ids[2], and only ids[2] is same-line from 12-02.
  EXPECT_EQ(total(kCrossLine), 2);
  EXPECT_EQ(total(kSameLine), 2);
  EXPECT_EQ(total(kSameLine, "2026-12-02"), 1);
  // The delete goes around the store through executeSQL's own connection, removing one cross-line
  // record (ids[1]) and one same-line record (ids[2]).
  std::string removal = "DELETE FROM records WHERE id IN (";
  removal.append(std::to_string(ids[1])).append(", ").append(std::to_string(ids[2])).append(")");
  ASSERT_EQ(executeSQL(test_, removal), "");
  // What remains is ids[0] (same-line) and ids[3] (cross-line), so each finding counts 1 and an
  // empty finding counts both.
  EXPECT_EQ(total(kCrossLine), 1);
  EXPECT_EQ(total(kSameLine), 1);
  EXPECT_EQ(total(""), 2);
  EXPECT_EQ(store_->countRecords().Count, 2);
  EXPECT_EQ(store_->list(query("一")).Total, 2);  // the typed names' counts too
}

TEST_P(StoreTest, SummaryCountsEachSchoolOnceByItsLatestRecord) {
  const LabelledRow rows[] = {
      {"一中", "2026-12-01T08:00:00.000Z", findings("电信", "联通", kCrossLine)},
      {"二中", "2026-12-02T08:00:00.000Z", findings("联通", "电信", kCrossLine, true)},
      {"一中", "2026-12-03T08:00:00.000Z", findings("电信", "电信", kSameLine)},
      {"三中", "2026-12-03T09:00:00.000Z", findings("电信", "电信", kSameLine, true)},
      {"四中", "2026-12-04T09:00:00.000Z", findings("移动", "联通", kCrossLine)},
  };
  std::vector<std::int64_t> ids;
  for (const LabelledRow& row : rows) ids.push_back(store_->add(labelledRecord(row)).Id);
  // This local SchoolQuery named query hides the helper function query for the rest of the test.
  SchoolQuery query;
  query.ListLimit = 1;
  // Traced latest records: 一中's is ids[2] (same, 电信/电信), 二中's ids[1] (cross, public), 三中's ids[3]
  // (same, public), 四中's ids[4] (cross). That makes four groups of one school each; 一中's older
  // cross-line record counts nowhere.
  SchoolSummary got = store_->summarize(query);
  ASSERT_EQ(got.Error, "");
  std::map<std::tuple<std::string, std::string, std::string, bool>, std::int64_t> groups;
  for (const SchoolGroup& g : got.Groups) {
    groups[{g.EgressLine, g.DNSLine, g.Finding, g.PublicDNS}] = g.Schools;
  }
  const decltype(groups) want = {
      {{"电信", "电信", std::string(kSameLine), false}, 1},
      {{"电信", "电信", std::string(kSameLine), true}, 1},
      {{"联通", "电信", std::string(kCrossLine), true}, 1},
      {{"移动", "联通", std::string(kCrossLine), false}, 1},
  };
  EXPECT_EQ(groups, want);
  // Lists by name, at most ListLimit: 二中 before 四中.
  ASSERT_EQ(got.CrossLine.size(), 1u);
  EXPECT_EQ(got.CrossLine[0].School, "二中");
  EXPECT_EQ(got.CrossLine[0].RecordId, ids[1]);
  EXPECT_EQ(got.CrossLine[0].EgressLine, "联通");
  // 二中 and 三中 both use public DNS, and the limit keeps only 三中; the expected orders, 二中 before 四中
  // and 三中 before 二中, agree with comparing the names' code points.
  ASSERT_EQ(got.PublicDNS.size(), 1u);
  EXPECT_EQ(got.PublicDNS[0].School, "三中");

  // The time range applies to each school's latest record.
  query.Since = "2026-12-03";
  query.Before = "2026-12-04";
  query.ListLimit = 10;
  // Latest records in range: 一中 on 12-03T08 and 三中 on 12-03T09. 二中's on 12-02 is too early and
  // 四中's on 12-04T09 too late, and both in-range schools are same-line, so no cross-line list.
  got = store_->summarize(query);
  std::int64_t schools = 0;
  for (const SchoolGroup& g : got.Groups) schools += g.Schools;
  EXPECT_EQ(schools, 2);  // 一中 and 三中
  EXPECT_TRUE(got.CrossLine.empty());
  // Summarizing deletes nothing: all five records remain.
  EXPECT_EQ(store_->countRecords().Count, 5);
}

TEST_P(StoreTest, ConcurrentAddsLoseAndDoubleNothing) {
  // 16 threads of 40 adds make 640 records, each under its own school name.
  constexpr int kThreads = 16;
  constexpr int kEach = 40;
  std::vector<std::thread> threads;
  std::vector<std::vector<std::int64_t>> ids(kThreads);
  const auto school = [](int n) { return "school-" + std::to_string(n); };
  for (int t = 0; t < kThreads; ++t) {
    // Each thread writes only its own ids[t], so no lock is needed; a failed add is left out and
    // then fails the size check.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const AddResult added = store_->add(sampleRecord(school(t * kEach + i)));
        if (added.Error.empty()) ids[t].push_back(added.Id);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Each add gives the id of its own record, whichever batch stored it.
  std::map<std::int64_t, std::string> sent;
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(ids[t].size(), std::size_t{kEach});
    for (int i = 0; i < kEach; ++i) sent[ids[t][i]] = school(t * kEach + i);
  }
  // Two adds returning the same id would shrink the map below 640.
  EXPECT_EQ(sent.size(), std::size_t{kThreads * kEach});
  std::map<std::int64_t, std::string> stored;
  for (const StoredRecord& r : all()) stored[r.Id] = r.Data.School;
  // Comparing the stored school under each id with the one sent shows that no record was lost,
  // doubled or given another add's id.
  EXPECT_EQ(stored, sent);
  EXPECT_EQ(store_->list({}).Total, kThreads * kEach);
}

TEST_P(StoreTest, ConcurrentReportsOfOneSchoolLeaveTheNewestAsItsLatest) {
  // 16 threads of 25 adds give 400 records of the same school at once.
  constexpr int kThreads = 16;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) EXPECT_EQ(store_->add(sampleRecord("一中")).Error, "");
    });
  }
  for (std::thread& thread : threads) thread.join();
  RecordQuery latest;
  latest.Latest = true;
  // list returns newest first, so the front record is the highest id; the Latest query must return
  // that one alone.
  const std::int64_t newest = store_->list({}).Records.front().Id;
  EXPECT_EQ(idsOf(store_->list(latest)), (std::vector{newest}));
  // The typed name counts every record, however many one batch held.
  const TypedNameRows names = store_->typedNames();
  ASSERT_EQ(names.Names.size(), 1u);
  EXPECT_EQ(names.Names[0].Records, kThreads * kEach);
}

// Retention deletes the old records in batches but never a school's
// latest or a machine's (the overview and the schools' states stand on
// them), and the typed names count only the records kept.
TEST_P(StoreTest, PruningKeepsEachSchoolsAndEachMachinesLatestRecord) {
  // Kept marks the rows that must survive pruning.
  struct Row {
    std::string School, LocalIP, ReceivedAt;
    bool Kept;
  };
  // clang-format off
  const Row rows[] = {
      {"一中", "10.0.0.1", "2026-01-01T08:00:00.000Z", false},  // its machine reports again later
      {"一中", "10.0.0.2", "2026-01-02T08:00:00.000Z", true},   // its machine's latest
      {"一中", "10.0.0.1", "2026-01-03T08:00:00.000Z", true},   // the school's latest
      {"二中", "10.0.0.1", "2026-01-01T08:00:00.000Z", false},
      {"三中", "10.0.0.1", "2026-01-04T08:00:00.000Z", true},   // a school's only record
      {"二中", "10.0.0.1", "2026-02-10T08:00:00.000Z", true},   // newer than the bound
      {"一中", "10.0.0.3", "2026-01-05T08:00:00.000Z", true},   // older again: not looked at
  };
  // clang-format on
  std::vector<std::int64_t> kept;
  for (const Row& row : rows) {
    StoredRecord record = sampleRecord(row.School);
    record.Data.LocalIP = row.LocalIP;
    record.ReceivedAt = row.ReceivedAt;
    const AddResult added = store_->add(record);
    ASSERT_EQ(added.Error, "");
    if (row.Kept) kept.push_back(added.Id);
  }

  // The bound falls after every January time, so every row except 二中's February record is old
  // enough to prune.
  const std::string bound = "2026-02-01T00:00:00.000Z";
  std::int64_t deleted = 0;
  PruneResult pruned;
  // Each call deletes at most 2 and returns LastId for the next call to resume from; the test
  // expects a default PruneResult not to be Done. The cap of 10 batches stops the loop if Done
  // never comes.
  for (int batches = 0; !pruned.Done && batches < 10; ++batches) {
    pruned = store_->pruneRecords(bound, pruned.LastId, 2);
    ASSERT_EQ(pruned.Error, "");
    deleted += pruned.Deleted;
  }
  EXPECT_TRUE(pruned.Done);
  EXPECT_EQ(deleted, 2);
  std::vector<std::int64_t> left;
  for (const StoredRecord& record : all()) left.push_back(record.Id);
  EXPECT_EQ(left, kept);
  std::map<std::string, std::int64_t> counts;
  for (const TypedNameRow& name : store_->typedNames().Names) counts[name.Name] = name.Records;
  // The typed-name counts fall with the deletes: 一中 keeps 3 records, 二中 1 and 三中 1.
  EXPECT_EQ(counts, (std::map<std::string, std::int64_t>{{"一中", 3}, {"二中", 1}, {"三中", 1}}));

  // A second pass from id 0 with a large batch finds nothing more to delete and finishes at once.
  const PruneResult again = store_->pruneRecords(bound, 0, 100);
  EXPECT_EQ(again.Error, "");
  EXPECT_EQ(again.Deleted, 0);
  EXPECT_TRUE(again.Done);
}

// Names each instance after its kind string, so a run shows which database a failure came from.
INSTANTIATE_TEST_SUITE_P(Databases, StoreTest, testing::ValuesIn(storeKinds()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace netcheck::collector
