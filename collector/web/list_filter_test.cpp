/*
 * Checks that parsing keeps only recognised filter values, that filters and page positions become
 * the expected store queries and links, and that dayAfter follows the calendar.
 */
#include "collector/web/list_filter.h"

#include <gtest/gtest.h>

namespace netcheck::collector {
namespace {

TEST(ListFilterTest, KeepsOnlyValuesItKnows) {
  // The "line" text is not a known label and "public_dns=yes" is not "1", so both are dropped;
  // "2026-02-30" is no calendar date, so Since is cleared.
  const ListFilter filter = parseListFilter({{"school", "一中"},
                                             {"line", "' OR 1=1 --"},
                                             {"egress", "未知"},
                                             {"dns", "联通"},
                                             {"finding", "同网"},
                                             {"public_dns", "yes"},
                                             {"latest", "1"},
                                             {"since", "2026-02-30"},
                                             {"until", "2026-12-31"}});
  EXPECT_EQ(filter.School, "一中");
  EXPECT_EQ(filter.Line, "");
  EXPECT_EQ(filter.Egress, "未知");
  EXPECT_EQ(filter.DNS, "联通");
  EXPECT_EQ(filter.Finding, "同网");
  EXPECT_FALSE(filter.PublicDNS);
  EXPECT_TRUE(filter.Latest);
  EXPECT_EQ(filter.Since, "");
  EXPECT_EQ(filter.Until, "2026-12-31");

  const RecordQuery query = recordQueryOf(filter, {120, 0, false}, 50);
  // The unknown label becomes a set but empty stored line, which compares unequal to an unset
  // optional.
  EXPECT_EQ(query.EgressLine, std::optional<std::string>(""));  // no line
  EXPECT_EQ(query.DNSLine, std::optional<std::string>("联通"));
  // Until 2026-12-31, included, becomes the exclusive bound of the next day.
  EXPECT_EQ(query.Before, "2027-01-01");  // the last day included
  EXPECT_EQ(query.BeforeId, 120);
  EXPECT_EQ(query.Limit, 50);
  // The empty Line, the empty Since and the false public_dns flag leave no parameter; the page
  // parameter precedes the filters, which keep filterParameters' fixed order.
  EXPECT_EQ(listLink(filter, {120, 0, false}),
            "/records?before=120&school=%E4%B8%80%E4%B8%AD&egress=%E6%9C%AA%E7%9F%A5&"
            "dns=%E8%81%94%E9%80%9A&finding=%E5%90%8C%E7%BD%91&latest=1&until=2026-12-31");
}

// The paging tokens: one position at a time, "before" first; what is not
// an id of 1 or more is the newest page; links give them back.
TEST(ListFilterTest, PagePositionsAndTheirLinks) {
  struct Case {
    std::map<std::string, std::string> Input;
    PagePosition Want;
    std::string_view Link;
  };
  // clang-format off
  const Case cases[] = {
      {{}, {0, 0, false}, "/records"},
      {{{"before", "51"}}, {51, 0, false}, "/records?before=51"},
      {{{"after", "7"}}, {0, 7, false}, "/records?after=7"},
      {{{"oldest", "1"}}, {0, 0, true}, "/records?oldest=1"},
      {{{"before", "51"}, {"after", "7"}, {"oldest", "1"}}, {51, 0, false}, "/records?before=51"},
      {{{"after", "7"}, {"oldest", "1"}}, {0, 7, false}, "/records?after=7"},
      {{{"before", "0"}}, {0, 0, false}, "/records"},
      {{{"before", "-3"}}, {0, 0, false}, "/records"},
      {{{"before", "12x"}}, {0, 0, false}, "/records"},
      {{{"before", "99999999999999999999"}}, {0, 0, false}, "/records"},
      {{{"oldest", "yes"}}, {0, 0, false}, "/records"},
  };
  // clang-format on
  for (const Case& c : cases) {
    // Each case round-trips: the parsed position must match, and listLink must render it back, so
    // conflicting inputs collapse to the one kept and invalid ids to the bare newest-page link.
    const PagePosition got = parsePagePosition(c.Input);
    EXPECT_EQ(got, c.Want) << c.Link;
    EXPECT_EQ(listLink({}, got), c.Link);
  }
  ListFilter school;
  school.School = "一中";
  // Page parameters come first even when filters follow.
  EXPECT_EQ(listLink(school, {0, 0, true}), "/records?oldest=1&school=%E4%B8%80%E4%B8%AD");
  EXPECT_EQ(listLink(school), "/records?school=%E4%B8%80%E4%B8%AD");
}

TEST(ListFilterTest, DayAfterFollowsTheCalendar) {
  struct Case {
    std::string_view Date;
    std::optional<std::string> Want;
  };
  // Covers year rollover, a leap and a common February, and texts that fail the length, dash or
  // calendar checks.
  const Case cases[] = {
      {"2026-12-16", "2026-12-17"}, {"2026-12-31", "2027-01-01"},  {"2024-02-28", "2024-02-29"},
      {"2025-02-28", "2025-03-01"}, {"2026-02-29", std::nullopt},  {"2026-13-01", std::nullopt},
      {"2026-1-01", std::nullopt},  {"2026-12-16T", std::nullopt}, {"+026-12-16", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(dayAfter(c.Date), c.Want) << c.Date;
}

}  // namespace
}  // namespace netcheck::collector
