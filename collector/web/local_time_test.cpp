/*
 * Checks stored UTC texts converted in several zones, and that unknown zone names are refused
 * without changing the zone in use.
 */
#include "collector/web/local_time.h"

#include <gtest/gtest.h>

namespace netcheck::collector {
namespace {

TEST(LocalTime, StoredTimesInTheChosenZoneToTheMinute) {
  struct Case {
    std::string_view Zone;
    std::string_view Input;
    std::string_view Want;
  };
  // clang-format off
  const Case cases[] = {
      {"Asia/Shanghai", "2026-12-16T10:07:00.123Z", "2026-12-16 18:07"},
      {"Asia/Shanghai", "2026-12-31T16:59:59.999Z", "2027-01-01 00:59"},  // the next day and year
      {"Asia/Shanghai", "2026-12-16T10:07:00Z", "2026-12-16 18:07"},
      {"UTC", "2026-12-16T10:07:00.123Z", "2026-12-16 10:07"},
      {"America/New_York", "2026-07-01T12:00:00.000Z", "2026-07-01 08:00"},  // summer time
      {"America/New_York", "2026-12-01T12:00:00.000Z", "2026-12-01 07:00"},
      {"Asia/Shanghai", "", ""},  // no report: nothing
      {"Asia/Shanghai", "2026-13-16T10:07:00Z", "2026-13-16T10:07:00Z"},  // shown as stored
      {"Asia/Shanghai", "yesterday", "yesterday"},
  };
  // clang-format on
  for (const Case& c : cases) {
    // The zone is process-wide, so each case sets its own; the last case leaves Asia/Shanghai for
    // the note checked below.
    ASSERT_EQ(useTimeZone(c.Zone), "") << c.Zone;
    EXPECT_EQ(localMinute(c.Input), c.Want) << c.Zone << " " << c.Input;
  }
  EXPECT_EQ(timeZoneNote(), "<p id=\"time-zone\">时间（Asia/Shanghai）</p>\n");
}

TEST(LocalTime, ANameTheTimeZoneDatabaseDoesNotHoldIsRefusedAndChangesNothing) {
  ASSERT_EQ(useTimeZone("Asia/Shanghai"), "");
  // The names fail different checks: a missing file, empty, an absolute path, "..", a folder
  // rather than a file, a '.' and a line feed.
  for (std::string_view zone : {"Asia/Nowhere", "", "/etc/passwd", "../../etc/passwd", "Asia",
                                "zone.tab", "Asia/Shanghai\n"}) {
    std::string want = "unknown time zone: ";
    EXPECT_EQ(useTimeZone(zone), want.append(zone)) << zone;
  }
  EXPECT_EQ(timeZoneName(), "Asia/Shanghai");
  EXPECT_EQ(localMinute("2026-12-16T10:07:00.123Z"), "2026-12-16 18:07");
  // Restores a UTC zone so later tests in the same process do not inherit Asia/Shanghai.
  ASSERT_EQ(useTimeZone("UTC"), "");
}

}  // namespace
}  // namespace netcheck::collector
