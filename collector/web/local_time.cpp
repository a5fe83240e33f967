/*
 * Keeps the pages' chosen time zone in a process-wide string and formats stored UTC times as local
 * minutes. useTimeZone validates the name, confirms the zone file starts with the TZif magic,
 * points the TZ variable at it and only then records the name; until that succeeds, formatting
 * uses gmtime_r and the pages say UTC. Stored texts that cannot be read come back unchanged.
 */
#include "collector/web/local_time.h"

#include <cstdlib>
#include <ctime>
#include <optional>

#include "util/file.h"
#include "util/text.h"

namespace netcheck::collector {
namespace {

constexpr std::string_view kTZifMagic = "TZif";
constexpr std::string_view kUnknownZone = "unknown time zone: ";

// Empty until useTimeZone: the pages' times in UTC.
std::string& chosenZone() {
  static std::string zone;
  return zone;
}

// True for a name that stays inside the zone folder.
bool isZoneName(std::string_view zone) {
  // Rejects absolute paths, "..", and any character outside letters, digits and / _ - +, so
  // "zone.tab" and a trailing line feed both fail.
  if (zone.empty() || zone.front() == '/' || zone.find("..") != std::string_view::npos)
    return false;
  for (char c : zone) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '/' || c == '_' || c == '-' || c == '+';
    if (!plain) return false;
  }
  return true;
}

template <typename Int>
std::optional<Int> digitsAt(std::string_view text, std::size_t at, std::size_t count, Int low,
                            Int high) {
  // Without this guard substr would hand back a shorter slice of a truncated field instead of
  // failing.
  if (at + count > text.size()) return std::nullopt;
  return parseWholeNumber<Int>(text.substr(at, count), low, high);
}

// "YYYY-MM-DDTHH:MM" at the start of a UTC text, as seconds since the epoch.
std::optional<std::time_t> utcSeconds(std::string_view utc) {
  // Needs the date, 'T' and minutes at fixed places and a final 'Z'; seconds are read only when
  // ':' follows the minutes, and whatever lies between them and the 'Z', such as ".123", is not
  // read.
  if (utc.size() < 17 || utc[4] != '-' || utc[7] != '-' || utc[10] != 'T' || utc[13] != ':' ||
      utc.back() != 'Z')
    return std::nullopt;
  const auto year = digitsAt<int>(utc, 0, 4, 1970, 9999);
  const auto month = digitsAt<int>(utc, 5, 2, 1, 12);
  const auto day = digitsAt<int>(utc, 8, 2, 1, 31);
  const auto hour = digitsAt<int>(utc, 11, 2, 0, 23);
  const auto minute = digitsAt<int>(utc, 14, 2, 0, 59);
  if (!year || !month || !day || !hour || !minute) return std::nullopt;
  const auto second =
      utc.size() >= 19 && utc[16] == ':' ? digitsAt<int>(utc, 17, 2, 0, 60) : std::optional<int>(0);
  if (!second) return std::nullopt;
  std::tm parts{};
  parts.tm_year = *year - 1900;
  parts.tm_mon = *month - 1;
  parts.tm_mday = *day;
  parts.tm_hour = *hour;
  parts.tm_min = *minute;
  parts.tm_sec = *second;
  // timegm reads the fields as UTC, so the result does not depend on TZ.
  return timegm(&parts);
}

}  // namespace

std::string useTimeZone(std::string_view zone) {
  // The error is built first and returned on every failure; chosenZone is assigned only after TZ
  // is set, so a refused name leaves the earlier zone in use.
  std::string error(kUnknownZone);
  error.append(zone);
  if (!isZoneName(zone)) return error;
  std::string path(kZoneInfoFolder);
  path.append("/").append(zone);
  const auto bytes = readFile(path.c_str());
  if (!bytes || !bytes->starts_with(kTZifMagic)) return error;
  // The process's zone: glibc's localtime_r reads it under its own lock.
  std::string variable = ":";
  variable.append(path);
  if (setenv("TZ", variable.c_str(), 1) != 0) return error;
  tzset();
  chosenZone() = std::string(zone);
  return {};
}

std::string_view timeZoneName() {
  return chosenZone().empty() ? std::string_view("UTC") : std::string_view(chosenZone());
}

std::string localMinute(std::time_t seconds) {
  std::tm local{};
  // With no zone chosen gmtime_r is used, so UTC pages never need TZ set.
  const bool converted = chosenZone().empty() ? gmtime_r(&seconds, &local) != nullptr
                                              : localtime_r(&seconds, &local) != nullptr;
  if (!converted) return {};
  char text[32];
  // strftime returns 0 when the text does not fit, giving "", which the string overload answers
  // with the stored text.
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return std::string(text, length);
}

std::string localMinute(std::string_view utc) {
  const std::optional<std::time_t> seconds = utcSeconds(utc);
  if (!seconds) return std::string(utc);
  std::string local = localMinute(*seconds);
  return local.empty() ? std::string(utc) : local;
}

std::string zoneHeading(std::string_view label) {
  std::string heading(label);
  heading.append("（").append(timeZoneName()).append("）");
  return heading;
}

std::string timeZoneNote() {
  std::string html = "<p id=\"time-zone\">";
  html.append(zoneHeading("时间")).append("</p>\n");
  return html;
}

}  // namespace netcheck::collector
