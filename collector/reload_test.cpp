/*
 * The fixture opens a SQLite test store with one record labelled by the packaged database and an
 * empty override file, then calls reloadLabeller with callbacks that collect the swapped dates and
 * log lines. The tests check that a good reload swaps and relabels, that each bad source leaves
 * the snapshot and stored labels alone, and how relabelledLine words an early end.
 */
#include "collector/reload.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "collector/store/store_test_support.h"

namespace netcheck::collector {
namespace {

// A SQLite store with a Telecom egress record, labelled by the packaged
// database, and an override file beside it.
class ReloadTest : public testing::Test {
 protected:
  void SetUp() override {
    test_ = openTestStore("sqlite");
    ASSERT_EQ(test_.Error, "");
    override_ = test_.Dir + "/override";
    // The first labeller starts with an empty override, so it has no overrides.
    write("");
    LabellerResult opened = openLabeller(std::string(kDefaultLocationDatabase), override_);
    ASSERT_EQ(opened.Error, "");
    current_ = std::make_unique<CurrentLabeller>(
        std::make_shared<const Labeller>(std::move(opened.Labels)));
    StoredRecord record = sampleRecord("一中");
    // The tests expect this address to be labelled 电信 by the packaged database.
    record.ClientIP = "202.96.128.86";
    // Findings are set before add, so the stored egress line reflects the first snapshot.
    record.Findings = currentLabel(*current_)(record);
    ASSERT_EQ(test_.Store->add(record).Error, "");
  }

  // Each write replaces the whole override file.
  void write(const std::string& text) { std::ofstream(override_) << text; }

  bool reload(const std::string& database) {
    // No stop token is passed, so the relabelling always runs to the end.
    return reloadLabeller(
        *current_, *test_.Store, {database, override_},
        [this](const Labeller& l) { swapped_.push_back(l.Date); },
        [this](const std::string& line) { lines_.push_back(line); });
  }

  // The store holds a single record, so the first one in the range is it.
  std::string storedEgress() { return test_.Store->range({}).Records.at(0).Findings.EgressLine; }

  TestStore test_;
  std::string override_;
  std::unique_ptr<CurrentLabeller> current_;
  std::vector<std::string> swapped_;
  std::vector<std::string> lines_;
};

// The new override is taken whole: new records and the stored ones get it,
// while a request that took the old snapshot finishes on the old one.
TEST_F(ReloadTest, SwapsTheSnapshotAndRelabelsTheStoredRecords) {
  // `held` keeps the old snapshot alive across the swap, as an in-flight request would.
  const std::shared_ptr<const Labeller> held = current_->get();
  // The comment line is ignored, so this counts as one override, moving the client's /24 to 教育网.
  write("# a school network\n202.96.128.0/24 教育网\n");
  ASSERT_TRUE(reload(std::string(kDefaultLocationDatabase)));
  const std::string date = held->Date;
  // The same database is reopened, so the new snapshot's date equals the old one's and `swapped`
  // runs once.
  EXPECT_EQ(swapped_, std::vector<std::string>{date});
  std::string reloaded = "reloaded the location database of ";
  reloaded.append(date).append(" and 1 override from ").append(override_);
  reloaded.append(": relabelling the records in the background");
  std::string relabelled = "relabelled 1 records with the location database of ";
  relabelled.append(date).append(": 1 changed");
  EXPECT_EQ(lines_, (std::vector<std::string>{reloaded, relabelled}));
  EXPECT_EQ(storedEgress(), "教育网");
  StoredRecord record;
  record.ClientIP = "202.96.128.86";
  EXPECT_EQ(currentLabel(*current_)(record).EgressLine, "教育网");
  // The held snapshot still answers with the old label after the swap.
  EXPECT_EQ(labelRecord(*held, record).EgressLine, "电信");
  EXPECT_NE(current_->get(), held);
}

// A database or override that cannot be taken leaves the one in use, and
// the stored records, as they were.
TEST_F(ReloadTest, ABrokenDatabaseOrOverrideKeepsTheOneInUse) {
  const std::shared_ptr<const Labeller> before = current_->get();
  std::string kept = "reload refused, still labelling with the location database of ";
  kept.append(before->Date).append(": ");
  struct Case {
    std::string Database;
    std::string Override;
    std::string Why;
  };
  // The three cases are a missing file, a file that is not a location database, and an override
  // line that is refused.
  const Case cases[] = {
      {"/nonexistent/location.db", "",
       "cannot open the location database /nonexistent/location.db"},
      {"/etc/hostname", "", "not a location database: /etc/hostname"},
      {std::string(kDefaultLocationDatabase), "202.96.128.0/24 somewhere\n",
       override_ + ": line 1: "},
  };
  for (const Case& c : cases) {
    lines_.clear();
    write(c.Override);
    EXPECT_FALSE(reload(c.Database)) << c.Database;
    ASSERT_EQ(lines_.size(), 1u) << c.Database;
    // Only the prefix is compared, because the rest of the override error is not fixed here.
    EXPECT_EQ(lines_[0].substr(0, kept.size() + c.Why.size()), kept + c.Why);
    EXPECT_EQ(current_->get(), before);
    EXPECT_EQ(storedEgress(), "电信");
  }
  // `swapped` is never called when an open fails.
  EXPECT_TRUE(swapped_.empty());
}

TEST(ReloadLines, RelabellingThatEndsEarlySaysWhy) {
  struct Case {
    std::int64_t Examined;
    std::string_view Error;
    bool Stopped;
    std::string_view Want;
  };
  // clang-format off
  const Case cases[] = {
      {1200, "", false, "relabelled 1200 records with the location database of 2026-12-01: 3 changed"},
      {1000, "", true, "relabelling ended after 1000 records with the location database of 2026-12-01: 3 changed; the collector is stopping"},
      {0, "disk I/O error", false, "relabelling ended after 0 records with the location database of 2026-12-01: 3 changed; the store failed: disk I/O error"},
  };
  // clang-format on
  for (const Case& c : cases) {
    // Results are built directly, with Changed fixed at 3, to check only the wording.
    RelabelResult result;
    result.Examined = c.Examined;
    result.Changed = 3;
    result.Error = std::string(c.Error);
    result.Stopped = c.Stopped;
    EXPECT_EQ(relabelledLine(result, "2026-12-01"), c.Want) << c.Want;
  }
}

}  // namespace
}  // namespace netcheck::collector
