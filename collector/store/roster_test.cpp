// The campaign over the roster on either database: imports that add and
// update but never remove, typed names matched at receipt and again when an
// alias is assigned, junk, coverage and a school's state by the most
// serious of its machines.
#include "collector/store/roster.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "collector/store/store_test_support.h"

namespace netcheck::collector {
namespace {

class RosterTest : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    test_ = openTestStore(GetParam());
    ASSERT_EQ(test_.Error, "");
    store_ = test_.Store.get();
  }

  RosterImport import(const std::string& csv) {
    const RosterFile file = parseRosterFile(csv);
    EXPECT_EQ(file.Error, "");
    return importRoster(*store_, file.Schools);
  }

  // A record of a school's machine, received at a time, with its finding.
  std::int64_t report(const std::string& school, const std::string& localIP,
                      const std::string& receivedAt, std::string_view finding = kSameLine,
                      bool publicDNS = false) {
    StoredRecord record = sampleRecord(school);
    record.Data.LocalIP = localIP;
    record.Data.OutboundIF = "eth0 (" + localIP + ")";
    record.ReceivedAt = receivedAt;
    record.Findings.Finding = std::string(finding);
    record.Findings.PublicDNS = publicDNS;
    const AddResult added = store_->add(record);
    EXPECT_EQ(added.Error, "");
    return added.Id;
  }

  std::map<std::string, SchoolState> states() {
    SchoolStates got = schoolStates(*store_);
    EXPECT_EQ(got.Error, "");
    std::map<std::string, SchoolState> byName;
    for (SchoolState& s : got.Schools) byName[s.School.Name] = std::move(s);
    return byName;
  }

  TestStore test_;
  RecordStore* store_ = nullptr;
};

std::string counts(const RosterImport& got) { return got.Error + got.Refusal + importSummary(got); }

TEST_P(RosterTest, ImportAddsThenUpdatesByCodeOrNameAndNeverRemoves) {
  EXPECT_EQ(counts(import("学校,区县,别名,代码\n"
                          "江城一中,南岸区,一中|江城市一中,001\n"
                          "江城二中,,,\n")),
            "名单导入：新增 2 所，更新 0 所，未变 0 所；新增别名 2 个");
  // 001 renamed, 江城二中 found by its name (full-width space and all) gets a
  // district and a code; 江城三中 is left out of the file.
  EXPECT_EQ(counts(import("学校,区县,代码,别名\n"
                          "江城第一中学,,001,\n"
                          "江城　二中,北岸区,002,二中\n"
                          "江城三中,北岸区,,\n")),
            "名单导入：新增 1 所，更新 2 所，未变 0 所；新增别名 1 个");
  EXPECT_EQ(counts(import("学校,代码\n江城第一中学,001\n江城三中,\n")),
            "名单导入：新增 0 所，更新 0 所，未变 2 所；新增别名 0 个");
  const RosterRows roster = store_->roster();
  ASSERT_EQ(roster.Error, "");
  ASSERT_EQ(roster.Schools.size(), 3u);
  EXPECT_EQ(roster.Schools[0],
            (RosterSchoolRow{roster.Schools[0].Id, "001", "江城第一中学", "南岸区"}));
  EXPECT_EQ(roster.Schools[1],
            (RosterSchoolRow{roster.Schools[1].Id, "002", "江城　二中", "北岸区"}));
  // The old name and the aliases still match.
  const std::vector<NameCandidate> candidates = nameCandidates(roster);
  for (const char* typed : {"江城一中", "一中", "江城第一中学", "江城市一中"}) {
    EXPECT_EQ(matchSchool(typed, candidates), roster.Schools[0].Id) << typed;
  }
  EXPECT_EQ(matchSchool("江城二中", candidates), roster.Schools[1].Id);

  // Refused whole, naming the line: nothing of the file is imported.
  struct Case {
    std::string Input;
    std::string Want;
  };
  const Case cases[] = {
      {"学校,代码\n江城四中,\n江城第一中学,002\n",
       "第 3 行：代码「002」与名称「江城第一中学」属于两所学校"},
      {"学校,别名\n江城四中,\n江城五中,二中\n",
       "第 3 行：「二中」已是学校「江城　二中」的名称或别名"},
  };
  for (const Case& c : cases) {
    const RosterFile file = parseRosterFile(c.Input);
    ASSERT_EQ(file.Error, "");
    const RosterImport got = importRoster(*store_, file.Schools);
    EXPECT_EQ(got.Refusal, c.Want) << c.Input;
    EXPECT_EQ(store_->roster().Schools.size(), 3u) << c.Input;
  }
  // Two rows that are one stored school.
  const RosterImport twice = import("学校,代码\n江城三中,\n江城第一中学,\n江城四中,001\n");
  EXPECT_EQ(twice.Refusal, "第 4 行：与第 3 行是同一所学校");
  EXPECT_EQ(store_->roster().Schools.size(), 3u);
}

TEST_P(RosterTest, NamesMatchAtReceiptAndAgainWhenTheRosterOrAnAliasChanges) {
  // Before any roster: nothing matches, the records are kept as typed.
  report("江城市南岸区七号幼儿园", "10.0.0.1", "2026-12-01T08:00:00.000Z");
  EXPECT_EQ(counts(import("学校,区县,代码\n江城市南岸区七号幼儿园(本部),南岸区,K7\n"
                          "江城一中,北岸区,Z1\n")),
            "名单导入：新增 2 所，更新 0 所，未变 0 所；新增别名 0 个");
  // Matched at receipt: brackets and space as typed at the prompt.
  report("江城市南岸区七号幼儿园（本部）", "10.0.0.2", "2026-12-02T08:00:00.000Z");
  report("江城市南岸区　七号幼儿园 (本部)", "10.0.0.3", "2026-12-03T08:00:00.000Z");
  report("七幼", "10.0.0.4", "2026-12-04T08:00:00.000Z");
  report("七幼", "10.0.0.4", "2026-12-05T08:00:00.000Z");
  report("test", "10.0.0.9", "2026-12-05T09:00:00.000Z");

  UnmatchedNames unmatched = unmatchedNames(*store_);
  ASSERT_EQ(unmatched.Error, "");
  ASSERT_EQ(unmatched.Names.size(), 3u);
  EXPECT_EQ(unmatched.Names[0].Name, "七幼");
  EXPECT_EQ(unmatched.Names[0].Records, 2);
  EXPECT_EQ(unmatched.Names[0].FirstSeen, "2026-12-04T08:00:00.000Z");
  EXPECT_EQ(unmatched.Names[0].LastSeen, "2026-12-05T08:00:00.000Z");
  // The record typed before the roster was left unmatched: the roster's
  // name has (本部).
  EXPECT_EQ(unmatched.Names[1].Name, "test");
  EXPECT_EQ(unmatched.Names[2].Name, "江城市南岸区七号幼儿园");
  ASSERT_FALSE(unmatched.Names[2].Suggestions.empty());
  EXPECT_EQ(unmatched.Names[2].Suggestions[0].Name, "江城市南岸区七号幼儿园(本部)");

  // Assigned by code and by id: the old records follow.
  EXPECT_EQ(assignName(*store_, "七幼", "K7").Error, "");
  const std::int64_t kindergarten = store_->roster().Schools[0].Id;
  const NameChange byId =
      assignName(*store_, "江城市南岸区七号幼儿园", std::to_string(kindergarten));
  EXPECT_EQ(byId.Error + byId.Refusal, "");
  EXPECT_EQ(byId.School, kindergarten);
  EXPECT_TRUE(assignName(*store_, "七幼", "K9").NotFound);
  EXPECT_EQ(assignName(*store_, "江城一中", "K7").Refusal,
            "「江城一中」是学校「江城一中」本身的名称");
  EXPECT_EQ(markJunk(*store_, "七幼").Refusal,
            "「七幼」已是学校「江城市南岸区七号幼儿园(本部)」的名称或别名");
  EXPECT_EQ(markJunk(*store_, " test ").Error, "");
  EXPECT_TRUE(unmatchedNames(*store_).Names.empty());

  const Coverage got = coverage(*store_, "", "");
  ASSERT_EQ(got.Error, "");
  EXPECT_EQ(got.Total.Expected, 2);
  EXPECT_EQ(got.Total.Reported, 1);
  std::map<std::string, SchoolState> byName = states();
  EXPECT_EQ(byName["江城市南岸区七号幼儿园(本部)"].Machines.size(), 4u);
  EXPECT_EQ(byName["江城市南岸区七号幼儿园(本部)"].LastReport, "2026-12-05T08:00:00.000Z");
  EXPECT_EQ(byName["江城一中"].State, kNotReported);
  EXPECT_EQ(byName["江城一中"].LastReport, "");

  // A later import of the same school keeps the alias's records its own.
  import("学校,代码\n江城七幼新名,K7\n");
  EXPECT_EQ(coverage(*store_, "", "").Total.Reported, 1);
  EXPECT_TRUE(unmatchedNames(*store_).Names.empty());
}

TEST_P(RosterTest, CoverageByRangeAndDistrictAndTheMostSeriousMachine) {
  import("学校,区县\n一中,南岸区\n二中,南岸区\n三中,北岸区\n四中,\n");
  // 一中: the office on its line, the lab across lines; the office's later
  // report does not hide the lab.
  report("一中", "192.168.1.10", "2026-12-01T08:00:00.000Z", kSameLine);
  const std::int64_t lab = report("一中", "192.168.1.20", "2026-12-02T08:00:00.000Z", kCrossLine);
  report("一中", "192.168.1.10", "2026-12-03T08:00:00.000Z", kSameLine);
  // 二中 in December only, with a public resolver; 三中 in November.
  report("二中", "10.0.0.1", "2026-12-10T08:00:00.000Z", kSameLine, true);
  report("三中", "10.0.0.1", "2026-11-20T08:00:00.000Z", kProbeFailed);

  std::map<std::string, SchoolState> byName = states();
  EXPECT_EQ(byName["一中"].State, kCrossLine);
  EXPECT_EQ(byName["一中"].Machines.size(), 2u);
  EXPECT_EQ(byName["一中"].LastReport, "2026-12-03T08:00:00.000Z");
  EXPECT_EQ(byName["二中"].State, kPublicDNS);
  EXPECT_EQ(byName["三中"].State, kProbeFailed);
  EXPECT_EQ(byName["四中"].State, kNotReported);

  const Coverage december = coverage(*store_, "2026-12-01", "2027-01-01");
  ASSERT_EQ(december.Error, "");
  EXPECT_EQ(december.Total.Expected, 4);
  EXPECT_EQ(december.Total.Reported, 2);
  EXPECT_EQ(december.Total.Unreported(), 2);
  ASSERT_EQ(december.Districts.size(), 3u);
  EXPECT_EQ(december.Districts[0].District, "北岸区");
  EXPECT_EQ(december.Districts[0].Reported, 0);
  EXPECT_EQ(december.Districts[1].District, "南岸区");
  EXPECT_EQ(december.Districts[1].Expected, 2);
  EXPECT_EQ(december.Districts[1].Reported, 2);
  EXPECT_EQ(december.Districts[2].District, "");
  EXPECT_EQ(december.Districts[2].Expected, 1);
  // A report after the range still counts the school in it.
  EXPECT_EQ(coverage(*store_, "2026-12-02", "2026-12-03").Total.Reported, 1);
  EXPECT_EQ(coverage(*store_, "", "").Total.Reported, 3);

  // Relabelled findings reach the machines.
  Findings fixed;
  fixed.Finding = std::string(kSameLine);
  ASSERT_EQ(store_->updateFindings({{lab, fixed}}), "");
  EXPECT_EQ(states()["一中"].State, kSameLine);
}

TEST_P(RosterTest, AssignmentsAtTheSameMomentEachKeepTheirMatch) {
  ASSERT_EQ(counts(import("学校,代码\n江城一中,001\n江城二中,002\n")),
            "名单导入：新增 2 所，更新 0 所，未变 0 所；新增别名 0 个");
  constexpr int kNames = 16;
  for (int i = 0; i < kNames; ++i)
    report("别名" + std::to_string(i), "10.0.0.1", "2026-12-04T08:00:00.000Z");
  // Each assignment reads the roster, writes one alias and matches every
  // name again; one that read the roster before another's alias must not
  // undo that alias's match.
  std::vector<std::thread> threads;
  std::vector<std::string> errors(kNames);
  for (int i = 0; i < kNames; ++i) {
    threads.emplace_back([this, i, &errors] {
      const NameChange change =
          assignName(*store_, "别名" + std::to_string(i), i % 2 ? "001" : "002");
      errors[i] = change.Error + change.Refusal;
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& error : errors) EXPECT_EQ(error, "");
  EXPECT_TRUE(unmatchedNames(*store_).Names.empty());
  const TypedNameRows names = store_->typedNames();
  ASSERT_EQ(names.Error, "");
  ASSERT_EQ(names.Names.size(), std::size_t{kNames});
  for (const TypedNameRow& name : names.Names) EXPECT_NE(name.School, 0) << name.Name;
}

TEST_P(RosterTest, ActionsRecordsPerDayAndOneSchoolsRecordsWithItsMachinesLines) {
  ASSERT_EQ(counts(import("学校\n江城一中\n江城二中\n")),
            "名单导入：新增 2 所，更新 0 所，未变 0 所；新增别名 0 个");
  EXPECT_EQ(store_->actions().Actions, std::vector<ActionRow>{});
  EXPECT_EQ(store_->reportsPerDay("", "").Days, std::vector<DayCount>{});
  // A school's action is replaced, not added to; notes keep their text.
  ASSERT_EQ(store_->setAction({2, "已通知", "打过电话 'x'", "2026-12-16T10:00:00.000Z"}), "");
  ASSERT_EQ(store_->setAction({1, "待通知", "", "2026-12-16T10:01:00.000Z"}), "");
  ASSERT_EQ(store_->setAction({2, "已处理", "改好了", "2026-12-17T09:00:00.000Z"}), "");
  const ActionRows actions = store_->actions();
  ASSERT_EQ(actions.Error, "");
  EXPECT_EQ(actions.Actions,
            (std::vector<ActionRow>{{1, "待通知", "", "2026-12-16T10:01:00.000Z"},
                                    {2, "已处理", "改好了", "2026-12-17T09:00:00.000Z"}}));

  report("江城一中", "10.0.0.1", "2026-12-15T23:59:59.999Z");
  report("江城一中", "10.0.0.1", "2026-12-16T00:00:00.000Z");
  StoredRecord failed = sampleRecord("江城一中", "解析失败: lookup x on 10.0.0.1: i/o timeout");
  failed.Data.LocalIP = "10.0.0.2";
  failed.ReceivedAt = "2026-12-16T08:00:00.000Z";
  failed.Findings = {"联通", 4837, "", "2026-12-01", "", std::string(kProbeFailed), false};
  ASSERT_EQ(store_->add(failed).Error, "");
  report("没有的学校", "10.0.0.3", "2026-12-19T08:00:00.000Z");
  const DayCounts all = store_->reportsPerDay("", "");
  ASSERT_EQ(all.Error, "");
  EXPECT_EQ(all.Days,
            (std::vector<DayCount>{{"2026-12-15", 1}, {"2026-12-16", 2}, {"2026-12-19", 1}}));
  EXPECT_EQ(store_->reportsPerDay("2026-12-16", "2026-12-17").Days,
            (std::vector<DayCount>{{"2026-12-16", 2}}));

  RecordQuery query;
  query.RosterSchool = 1;
  const RecordList mine = store_->list(query);
  ASSERT_EQ(mine.Error, "");
  EXPECT_EQ(mine.Total, 3);
  ASSERT_EQ(mine.Records.size(), 3u);
  EXPECT_EQ(mine.Records.front().Data.LocalIP, "10.0.0.2");  // newest first
  query.RosterSchool = 2;
  EXPECT_EQ(store_->list(query).Total, 0);

  // Each machine's latest record brings its lines and probe result along.
  const SchoolState first = states()["江城一中"];
  ASSERT_EQ(first.Machines.size(), 2u);
  EXPECT_EQ(first.State, kProbeFailed);
  EXPECT_EQ(first.Machines.front().Latest.C4Result, failed.Data.C4Result);
  EXPECT_EQ(first.Machines.front().Latest.EgressLine, "联通");

  // Retention takes deleted records off their days: 2026-12-15 goes
  // (its count left at 0), 2026-12-16 keeps two of three.
  report("江城一中", "10.0.0.1", "2026-12-16T01:00:00.000Z");
  const PruneResult pruned = store_->pruneRecords("2026-12-16T00:30:00.000Z", 0, 100);
  ASSERT_EQ(pruned.Error, "");
  EXPECT_EQ(pruned.Deleted, 2);
  EXPECT_EQ(store_->reportsPerDay("", "").Days,
            (std::vector<DayCount>{{"2026-12-16", 2}, {"2026-12-19", 1}}));
}

TEST_P(RosterTest, ReportsPerDayCountEveryRecordOfConcurrentSubmissions) {
  // Submissions at the same moment commit together in batches; each
  // record counts once on its day.
  constexpr int kThreads = 16;
  constexpr int kEach = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        StoredRecord record = sampleRecord("学校" + std::to_string(t % 4));
        record.ReceivedAt = i % 2 ? "2026-12-16T08:00:00.000Z" : "2026-12-17T08:00:00.000Z";
        EXPECT_EQ(store_->add(record).Error, "");
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const DayCounts days = store_->reportsPerDay("", "");
  ASSERT_EQ(days.Error, "");
  EXPECT_EQ(days.Days, (std::vector<DayCount>{{"2026-12-16", kThreads * kEach / 2},
                                              {"2026-12-17", kThreads * kEach / 2}}));
}

INSTANTIATE_TEST_SUITE_P(Databases, RosterTest, testing::ValuesIn(storeKinds()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace netcheck::collector
