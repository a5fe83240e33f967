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

// The list's query for one page of kPageSize records.
RecordQuery recordQueryOf(const ListFilter& filter, std::int64_t page, std::int64_t pageSize);

// The overview's query: the time bounds alone.
SchoolQuery schoolQueryOf(const ListFilter& filter);

// The filter as query parameters ("school=...&line=..."), only those set.
std::string filterParameters(const ListFilter& filter);

// "/records?page=N&..." for the filter.
std::string listLink(const ListFilter& filter, std::int64_t page);

// The UTC day after a "YYYY-MM-DD" date, in the same form; std::nullopt for
// a text that is not a date of the calendar.
std::optional<std::string> dayAfter(std::string_view date);

// The findings' line label for a filter's ("未知" is no line: "").
std::string storedLine(std::string_view label);

// The label a stored line is shown with ("" shows as "未知").
std::string_view shownLine(std::string_view stored);

}  // namespace netcheck::collector
