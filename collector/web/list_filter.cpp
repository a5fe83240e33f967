/*
 * Turns the records list's query parameters into a ListFilter and a PagePosition, converts those
 * into the store's RecordQuery and SchoolQuery, and writes them back out as links. Each parsed
 * text field except School is checked against the values it may take (line labels, finding names,
 * calendar dates) and cleared when it fails, so the rest of the code reads an empty string as "no
 * filter". The inclusive Until date becomes an exclusive Before bound one day later, and the
 * unknown-line label becomes the empty stored line before it reaches the store.
 */
#include "collector/web/list_filter.h"

#include <chrono>
#include <cstdint>

#include "collector/web/escape.h"
#include "record/line.h"
#include "util/text.h"

namespace netcheck::collector {
namespace {

// A missing parameter and an empty one both yield "", which every filter below treats as unset.
std::string value(const std::map<std::string, std::string>& query, const std::string& name) {
  const auto it = query.find(name);
  return it == query.end() ? std::string() : it->second;
}

bool isLineLabel(std::string_view text) {
  return lineFromLabel(text).has_value() || text == kUnknownLineLabel;
}

bool isFinding(std::string_view text) {
  for (std::string_view name : kFindingNames) {
    if (name == text) return true;
  }
  return false;
}

// Needs exactly ten characters with dashes at 4 and 7; the parts pass only a whole-number check up
// to 9999, so date.ok() is what rejects a bad month or day: "2026-02-30" parses to 2026, 2, 30 and
// then fails ok().
std::optional<std::chrono::year_month_day> parseDate(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto number = [&](std::size_t at, std::size_t length) {
    return parseWholeNumber(text.substr(at, length), 0, 9999);
  };
  const auto year = number(0, 4);
  const auto month = number(5, 2);
  const auto day = number(8, 2);
  if (!year || !month || !day) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year),
                                         std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok()) return std::nullopt;
  return date;
}

std::string formatDate(const std::chrono::year_month_day& date) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return text;
}

// An empty value adds nothing, which is how unset filters and false flags drop out of links; only
// the value is URL-encoded, the names being literals.
void addParameter(std::string& out, std::string_view name, std::string_view text) {
  if (text.empty()) return;
  if (!out.empty()) out += '&';
  out += name;
  out += '=';
  out += urlEncode(text);
}

}  // namespace

std::optional<std::string> dayAfter(std::string_view date) {
  const auto parsed = parseDate(date);
  if (!parsed) return std::nullopt;
  // Adding a day through sys_days carries month and year over, so "2026-12-31" becomes
  // "2027-01-01".
  return formatDate(std::chrono::sys_days(*parsed) + std::chrono::days(1));
}

// School is kept as given; the other text fields survive only if they validate, and the two flags
// are true only for exactly "1".
ListFilter parseListFilter(const std::map<std::string, std::string>& query) {
  ListFilter filter;
  filter.School = value(query, "school");
  filter.Line = value(query, "line");
  if (!isLineLabel(filter.Line)) filter.Line.clear();
  filter.Egress = value(query, "egress");
  if (!isLineLabel(filter.Egress)) filter.Egress.clear();
  filter.DNS = value(query, "dns");
  if (!isLineLabel(filter.DNS)) filter.DNS.clear();
  filter.Finding = value(query, "finding");
  if (!isFinding(filter.Finding)) filter.Finding.clear();
  filter.PublicDNS = value(query, "public_dns") == "1";
  filter.Latest = value(query, "latest") == "1";
  filter.Since = value(query, "since");
  if (!parseDate(filter.Since)) filter.Since.clear();
  filter.Until = value(query, "until");
  if (!parseDate(filter.Until)) filter.Until.clear();
  return filter;
}

std::string storedLine(std::string_view label) {
  return label == kUnknownLineLabel ? std::string() : std::string(label);
}

std::string_view shownLine(std::string_view stored) {
  return stored.empty() ? kUnknownLineLabel : stored;
}

SchoolQuery schoolQueryOf(const ListFilter& filter) {
  SchoolQuery query;
  query.Since = filter.Since;
  // Until is the last day included while Before is exclusive, hence the day after; a Until that is
  // not a date leaves Before empty.
  if (!filter.Until.empty()) query.Before = dayAfter(filter.Until).value_or("");
  return query;
}

PagePosition parsePagePosition(const std::map<std::string, std::string>& query) {
  const auto id = [&](const std::string& name) {
    // Anything that is not a whole number from 1 up, overflow included, becomes 0, which means
    // unset.
    return parseWholeNumber<std::int64_t>(value(query, name), 1, INT64_MAX).value_or(0);
  };
  PagePosition position;
  position.BeforeId = id("before");
  // Only one position is kept: "before" wins, "after" is read only without it, and "oldest" only
  // when neither is set.
  if (position.BeforeId == 0) position.AfterId = id("after");
  position.Oldest =
      position.BeforeId == 0 && position.AfterId == 0 && value(query, "oldest") == "1";
  return position;
}

RecordQuery recordQueryOf(const ListFilter& filter, const PagePosition& position,
                          std::int64_t pageSize) {
  RecordQuery query;
  query.School = filter.School;
  query.Line = filter.Line;
  // Unlike Line, which passes through as its label, Egress and DNS are set only when filtered and
  // go through storedLine, so the unknown label reaches the store as "" rather than staying unset.
  if (!filter.Egress.empty()) query.EgressLine = storedLine(filter.Egress);
  if (!filter.DNS.empty()) query.DNSLine = storedLine(filter.DNS);
  query.Finding = filter.Finding;
  query.PublicDNS = filter.PublicDNS;
  query.Latest = filter.Latest;
  const SchoolQuery times = schoolQueryOf(filter);
  query.Since = times.Since;
  query.Before = times.Before;
  query.Limit = pageSize;
  query.BeforeId = position.BeforeId;
  query.AfterId = position.AfterId;
  query.Oldest = position.Oldest;
  return query;
}

std::string filterParameters(const ListFilter& filter) {
  std::string out;
  addParameter(out, "school", filter.School);
  addParameter(out, "line", filter.Line);
  addParameter(out, "egress", filter.Egress);
  addParameter(out, "dns", filter.DNS);
  addParameter(out, "finding", filter.Finding);
  addParameter(out, "public_dns", filter.PublicDNS ? "1" : "");
  addParameter(out, "latest", filter.Latest ? "1" : "");
  addParameter(out, "since", filter.Since);
  addParameter(out, "until", filter.Until);
  return out;
}

std::string listLink(const ListFilter& filter, const PagePosition& position) {
  std::string parameters;
  // Page parameters come before the filter's, and with neither the link is the bare "/records".
  if (position.BeforeId > 0) addParameter(parameters, "before", std::to_string(position.BeforeId));
  if (position.AfterId > 0) addParameter(parameters, "after", std::to_string(position.AfterId));
  if (position.Oldest) addParameter(parameters, "oldest", "1");
  const std::string filters = filterParameters(filter);
  if (!filters.empty()) {
    if (!parameters.empty()) parameters += '&';
    parameters += filters;
  }
  std::string link = "/records";
  if (!parameters.empty()) link.append("?").append(parameters);
  return link;
}

}  // namespace netcheck::collector
