/*
 * Checks the campaign's pure rules on small built schools: which schools the action list keeps and
 * in what order, the state shares, which machine decides a school's advice, and where the carrier
 * age warning starts. Each case builds SchoolState values through the school helper and compares
 * whole expected values.
 */
#include "collector/web/campaign_pages.h"

#include <gtest/gtest.h>

namespace netcheck::collector {
namespace {

// Names the school 学校 plus its id. A nonempty lastReport adds one machine whose latest record
// carries the state as its finding, the lines 联通 and 电信, and c4Result. An empty one leaves the
// school without machines.
SchoolState school(std::int64_t id, std::string_view state, std::string lastReport,
                   std::string c4Result = {}) {
  SchoolState s;
  std::string name = "学校";
  s.School = {id, "", name.append(std::to_string(id)), ""};
  s.State = std::string(state);
  s.LastReport = lastReport;
  if (!lastReport.empty()) {
    MachineRecord latest{id,     lastReport, "10.0.0.1",         "eth0", std::string(state),
                         "联通", "电信",     std::move(c4Result)};
    s.Machines.push_back({"10.0.0.1", "eth0", latest, 1});
  }
  return s;
}

TEST(ActionList, EverySchoolThatNeedsActionBySeverityThenLongestWaiting) {
  const std::vector<SchoolState> schools = {
      school(1, kSameLine, "2026-12-01T00:00:00.000Z"),
      school(2, kNotReported, ""),
      school(3, kProbeFailed, "2026-12-02T00:00:00.000Z", "解析失败: lookup x on y: no such host"),
      school(4, kCrossLine, "2026-12-05T00:00:00.000Z"),
      school(5, kPublicDNS, "2026-12-03T00:00:00.000Z"),
      school(6, kCrossLine, "2026-12-04T00:00:00.000Z"),
      school(7, kCrossLine, "2026-11-01T00:00:00.000Z"),  // reported, but not in the range
      school(8, kLineUnknown, "2026-12-01T00:00:00.000Z"),
  };
  // School 7 is left out of the reported set, so it is listed as 未上报 despite its 跨网 state. Schools
  // 1 and 8 are reported with 同网 and 线路未知 and drop out.
  const std::set<std::int64_t> reported = {1, 3, 4, 5, 6, 8};
  const std::vector<ActionRow> actions = {
      {4, "已通知", "周一打过电话", "2026-12-06T00:00:00.000Z"}};
  const std::vector<ActionItem> got = actionList(schools, reported, actions);
  std::vector<std::tuple<std::int64_t, std::string, std::string, std::string>> shown;
  for (const ActionItem& item : got) {
    shown.emplace_back(item.School.Id, item.Finding, item.Cause, item.Action.State);
  }
  using Row = std::tuple<std::int64_t, std::string, std::string, std::string>;
  // 6 precedes 4 because 12-04 is older than 12-05. Both 2 and 7 show an empty last report as 未上报,
  // so the roster id puts 2 first. Only school 4 has a set action, so the rest fall back to 待通知.
  EXPECT_EQ(shown, (std::vector<Row>{{6, "跨网", "", "待通知"},
                                     {4, "跨网", "", "已通知"},
                                     {5, "公共DNS", "", "待通知"},
                                     {3, "拨测失败", "域名不存在", "待通知"},
                                     {2, "未上报", "", "待通知"},
                                     {7, "未上报", "", "待通知"}}));
  EXPECT_EQ(got[1].Action.Note, "周一打过电话");
  EXPECT_EQ(got[5].LastReport, "");

  using Shares = std::vector<std::pair<std::string, std::int64_t>>;
  // School 7 counts under 未上报 with school 2, not under 跨网, so 跨网 holds only 4 and 6.
  EXPECT_EQ(stateShares(schools, reported), (Shares{{"跨网", 2},
                                                    {"公共DNS", 1},
                                                    {"拨测失败", 1},
                                                    {"线路未知", 1},
                                                    {"同网", 1},
                                                    {"未上报", 2}}));
}

TEST(SchoolAdvice, TheDecidingMachinesLinesAndTheResolversOfItsEgressLine) {
  SchoolState cross = school(1, kCrossLine, "2026-12-05T00:00:00.000Z");
  MachineRecord same{
      9, "2026-12-06T00:00:00.000Z", "10.0.0.9", "eth1", std::string(kSameLine), "电信", "电信",
      ""};
  // The same-line machine goes first, so decidingMachine must skip it for the one whose latest
  // finding matches the school's 跨网.
  cross.Machines.insert(cross.Machines.begin(), {"10.0.0.9", "eth1", same, 3});
  const std::vector<LineResolvers> resolvers = {{"联通", {"221.5.88.88", "221.6.4.66"}}};
  ASSERT_EQ(decidingMachine(cross), &cross.Machines[1]);
  // The advice uses the deciding machine's lines, not the first machine's, and kOther because its
  // probe result is empty.
  EXPECT_EQ(schoolAdvice(cross, resolvers),
            adviceText(kCrossLine, "联通", "电信", ProbeFailure::kOther, resolvers));
  EXPECT_NE(schoolAdvice(cross, resolvers).find("221.5.88.88"), std::string::npos);
  EXPECT_EQ(schoolAdvice(school(2, kNotReported, ""), resolvers),
            adviceText(kNotReported, "", "", ProbeFailure::kOther, resolvers));
}

TEST(CarrierAge, WarnedPastNinetyDays) {
  const std::int64_t day = 24 * 60 * 60;
  const std::int64_t made = 1'700'000'000;  // 2023-11-14
  // Exactly 90 days is not older than kOldCarrierDays, so there is no warning; a time of 0 counts
  // as unknown.
  EXPECT_EQ(carrierAgeWarning(made, made + 90 * day), "");
  EXPECT_EQ(carrierAgeWarning(0, made), "");
  EXPECT_EQ(carrierAgeWarning(made, made + 91 * day),
            "<p id=\"carrier-warning\" class=\"warning\">运营商地址库已超过 90 天未更新"
            "（2023-11-14），出口线路的判断可能不准，请更新地址库。</p>\n");
}

}  // namespace
}  // namespace netcheck::collector
