#include "collector/store/labelling.h"

#include <gtest/gtest.h>

#include "collector/store/store_test_support.h"

namespace netcheck::collector {
namespace {

class RelabelTest : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    test_ = openTestStore(GetParam());
    ASSERT_EQ(test_.Error, "");
    LabellerResult opened = openLabeller(std::string(kDefaultLocationDatabase), "");
    ASSERT_EQ(opened.Error, "");
    labeller_ = std::move(opened.Labels);
  }

  LabelFunction label() {
    return [this](const StoredRecord& r) { return labelRecord(labeller_, r); };
  }

  TestStore test_;
  Labeller labeller_;
};

// More records than one batch holds, unlabelled, on a Telecom egress.
TEST_P(RelabelTest, LabelsAcrossBatchesAndWritesOnlyWhatChanged) {
  const std::int64_t count = kRelabelBatch + 5;
  for (std::int64_t i = 0; i < count; ++i) {
    StoredRecord record = sampleRecord("school-" + std::to_string(i % 7));
    record.ClientIP = i % 2 == 0 ? "202.96.128.86" : "202.106.0.20";
    ASSERT_EQ(test_.Store->add(record).Error, "");
  }
  RelabelResult got = relabelRecords(*test_.Store, label(), true);
  EXPECT_EQ(got.Error, "");
  EXPECT_EQ(got.Examined, count);
  EXPECT_EQ(got.Changed, count);
  EXPECT_EQ(relabelRecords(*test_.Store, label(), true).Examined, 0);

  // Nothing new in the database: every record is examined, none changes.
  got = relabelRecords(*test_.Store, label(), false);
  EXPECT_EQ(got.Examined, count);
  EXPECT_EQ(got.Changed, 0);

  // A deployer's override puts the Telecom prefix on the education line.
  labeller_.Overrides = {{*parsePrefix("202.96.128.0/24"), Line::kEducation}};
  got = relabelRecords(*test_.Store, label(), false);
  EXPECT_EQ(got.Examined, count);
  EXPECT_EQ(got.Changed, (count + 1) / 2);
  RecordQuery education;
  education.EgressLine = "教育网";
  education.Latest = true;
  const RecordList schools = test_.Store->list(education);
  EXPECT_EQ(schools.Total, 4);  // schools 1, 3, 4 and 6 last reported from that prefix
  for (const StoredRecord& r : schools.Records) EXPECT_EQ(r.Findings.Finding, kCrossLine);
}

INSTANTIATE_TEST_SUITE_P(Databases, RelabelTest, testing::ValuesIn(storeKinds()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace netcheck::collector
