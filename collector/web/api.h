// The machine-readable answers: the records in id order with their
// findings, and the overview's figures, as JSON. Pure formatters; text that
// is not UTF-8 is written repaired, never an exception. Texts stay exact;
// the characters that drive a terminal or reorder text (C0 and C1 controls,
// DEL, bidirectional embeddings, overrides and isolates) are written as \u
// escapes, never raw.
#pragma once

#include <cstdint>
#include <string>

#include "collector/store/roster.h"
#include "collector/store/store.h"
#include "collector/web/list_filter.h"
#include "collector/web/overview.h"

namespace netcheck::collector {

// The most records one GET /api/records answers with.
inline constexpr std::int64_t kMaxAPIRecords = 1000;

// {"records":[{"id":..,"received_at":..,"client_ip":.., the members by key,
// "findings":{...}}, ...],"next_after_id":N or null}. next_after_id is the
// last id when the page is full or the store cut it at its bytes, so that
// the next page may follow.
std::string recordsJSON(const RecordList& page, std::int64_t limit);

// The overview's figures: schools per finding and per line, the cross
// table by egress line then DNS line, and the two lists of schools.
std::string summaryJSON(const Overview& view, const ListFilter& range);

// The roster's coverage over the range: {"since":..,"until":..,"expected":N,
// "reported":n,"unreported":N-n,"districts":[{"district":..,"expected":..,
// "reported":..,"unreported":..}, ...]}; without a roster, all 0 and no
// districts.
std::string coverageJSON(const Coverage& coverage, const ListFilter& range);

// {"schools":[{"id":..,"code":.. or null,"name":..,"district":..,"state":..,
// "last_report":.. or null,"machines":N}, ...]}, by id.
std::string rosterSchoolsJSON(const SchoolStates& states);

}  // namespace netcheck::collector
