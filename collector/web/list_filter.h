// The filters of the records list and the overview as their addresses
// carry them: parsed from the query parameters, turned into the store's
// queries and written back into links. Pure; a parameter that is not one of
// its values is dropped, never an error.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "collector/store/store.h"

namespace netcheck::collector {

struct ListFilter {
  std::string School;      // "school": part of the name
  std::string Line;        // "line": a label c4_result carries, "未知" included
  std::string Egress;      // "egress": a line's label, or "未知" for no line
  std::string DNS;         // "dns": likewise
  std::string Finding;     // "finding": one of kFindingNames
  bool PublicDNS = false;  // "public_dns=1"
  bool Latest = false;     // "latest=1": each school's latest record only
  std::string Since;       // "since": a UTC date, YYYY-MM-DD
  std::string Until;       // "until": likewise, the last day included
};

ListFilter parseListFilter(const std::map<std::string, std::string>& query);

// Which page of the list an address asks for, by id: "before=ID" the page
// older than ID, "after=ID" the page newer than it, "oldest=1" the oldest;
// none of them (or a value that is not an id) the newest.
struct PagePosition {
  std::int64_t BeforeId = 0;
  std::int64_t AfterId = 0;
  bool Oldest = false;
  bool operator==(const PagePosition&) const = default;
};

PagePosition parsePagePosition(const std::map<std::string, std::string>& query);

// The list's query for one page of pageSize records.
RecordQuery recordQueryOf(const ListFilter& filter, const PagePosition& position,
                          std::int64_t pageSize);

// The overview's query: the time bounds alone.
SchoolQuery schoolQueryOf(const ListFilter& filter);

// The filter as query parameters ("school=...&line=..."), only those set.
std::string filterParameters(const ListFilter& filter);

// "/records?before=N&..." for the filter and page ("/records" for the
// newest page of every record).
std::string listLink(const ListFilter& filter, const PagePosition& position = {});

// The UTC day after a "YYYY-MM-DD" date, in the same form; std::nullopt for
// a text that is not a date of the calendar.
std::optional<std::string> dayAfter(std::string_view date);

// The findings' line label for a filter's ("未知" is no line: "").
std::string storedLine(std::string_view label);

// The label a stored line is shown with ("" shows as "未知").
std::string_view shownLine(std::string_view stored);

}  // namespace netcheck::collector
