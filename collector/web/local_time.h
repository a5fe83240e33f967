// The pages' times in the deployer's time zone (--time-zone), to the
// minute; the JSON API and the CSV export keep the store's UTC texts. The
// zone is the system's tz database entry, chosen once before any thread
// starts (the process's TZ, which localtime_r then only reads, so the
// worker threads may format at once). A zone the database does not hold is
// refused with an error text; a stored time that cannot be read is shown as
// stored.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace netcheck::collector {

inline constexpr std::string_view kDefaultTimeZone = "Asia/Shanghai";
inline constexpr std::string_view kZoneInfoFolder = "/usr/share/zoneinfo";

// Makes `zone` ("Asia/Shanghai", "UTC") the zone of every page's times; an
// error naming it when it is no tz database entry (an absolute path, "..",
// or a file that is not TZif). Call before any thread starts.
std::string useTimeZone(std::string_view zone);

// The zone the pages name: useTimeZone's; before it is called the pages'
// times are UTC and named so.
std::string_view timeZoneName();

// A stored UTC text ("2026-12-16T10:07:00.123Z") as the chosen zone's
// "2026-12-16 18:07"; any text that is no such time comes back as it is.
std::string localMinute(std::string_view utc);
// The same for a Unix time.
std::string localMinute(std::time_t seconds);

// A column heading that names the zone: "时间（Asia/Shanghai）".
std::string zoneHeading(std::string_view label);

// The line every page with times carries once, naming the zone:
// <p id="time-zone">时间（Asia/Shanghai）</p>.
std::string timeZoneNote();

}  // namespace netcheck::collector
