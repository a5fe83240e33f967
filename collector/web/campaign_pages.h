// The campaign's pages over the roster: /schools (every roster school with
// its state, last report and machines, filterable by district and state)
// and its CSV with the advice column, /school/ID (one school's roster data,
// machines, records over time and advice), /unmatched (typed names that
// match no school, with forms to assign or mark them junk), /roster (the
// roster and its upload form), and the overview's campaign part (coverage,
// the action list, reports per day, the findings' shares). Pure formatters
// and the pure rules they show (the action list's order, the advice of a
// school); every value is escaped, times are shown in the chosen zone.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "collector/store/roster.h"
#include "collector/store/store.h"
#include "collector/web/advice.h"

namespace netcheck::collector {

// The states a deployer gives a school's action, the first one the state
// of a school nobody set yet.
inline constexpr std::string_view kActionStates[] = {"待通知", "已通知", "已处理"};
// The longest note kept, in bytes (a longer one is cut at a character).
inline constexpr std::size_t kMaxNoteBytes = 500;

// /schools?district=...&state=...: empty texts list every school.
struct SchoolsFilter {
  std::string District;
  std::string State;  // 未上报 or a finding
};
SchoolsFilter parseSchoolsFilter(const std::map<std::string, std::string>& query);

// The schools the filter keeps, in the states' order.
std::vector<SchoolState> filterSchools(const std::vector<SchoolState>& schools,
                                       const SchoolsFilter& filter);

// The machine whose latest finding is the school's (the first so in
// machinesOf's order); nullptr for a school without machines.
const Machine* decidingMachine(const SchoolState& school);

// The advice for a school by its state and its deciding machine's lines
// and probe result.
std::string schoolAdvice(const SchoolState& school, const std::vector<LineResolvers>& resolvers);

struct SchoolsPage {
  std::vector<SchoolState> Schools;    // as the filter keeps them
  std::vector<std::string> Districts;  // every district of the roster, for the filter
  SchoolsFilter Filter;
};
std::string renderSchoolsPage(const SchoolsPage& page);

// The /schools CSV: a BOM and the header row, then one CRLF row per school,
// times in RFC 3339 UTC as stored.
std::string schoolsCSV(const std::vector<SchoolState>& schools,
                       const std::vector<LineResolvers>& resolvers);

struct SchoolPage {
  SchoolState School;
  std::vector<std::string> Aliases;   // the names the school is known by but its own
  std::vector<StoredRecord> Records;  // the school's records, newest first
  std::int64_t TotalRecords = 0;      // beyond those shown
  std::string Advice;
};
std::string renderSchoolPage(const SchoolPage& page);

struct UnmatchedPage {
  std::vector<UnmatchedName> Names;
  std::string Token;   // the forms' token
  std::string Notice;  // what the last post did, or why it was refused; empty: none
};
std::string renderUnmatchedPage(const UnmatchedPage& page);

struct RosterPage {
  RosterRows Roster;
  std::string Token;
  std::string Notice;  // the import's summary line, or its refusal naming the line
};
std::string renderRosterPage(const RosterPage& page);

// One school of the overview's action list.
struct ActionItem {
  RosterSchoolRow School;
  std::string Finding;     // 跨网, 公共DNS, 拨测失败 or 未上报
  std::string Cause;       // a 拨测失败's cause as probeFailureLabel names it; else empty
  std::string LastReport;  // "" for 未上报
  ActionRow Action;        // State 待通知 and no note when nobody set one
};

// The schools that need action: those not reported in the range (not in
// `reported`) as 未上报, the others by their state when it is 跨网, 公共DNS or
// 拨测失败. Sorted by severity (跨网, 公共DNS, 拨测失败, 未上报), then by last
// report, oldest first (the longest waiting first), then by roster id.
std::vector<ActionItem> actionList(const std::vector<SchoolState>& schools,
                                   const std::set<std::int64_t>& reported,
                                   const std::vector<ActionRow>& actions);

// The overview's campaign part, shown when the roster has schools.
struct CampaignPart {
  Coverage Counts;
  std::vector<ActionItem> Actions;
  std::vector<DayCount> Days;  // reports per day in the range
  // The roster's schools per state in the range: kSeverityOrder's, then 未上报.
  std::vector<std::pair<std::string, std::int64_t>> Shares;
  std::string Token;
};

// Shares of CampaignPart from the schools' states and the reported set.
std::vector<std::pair<std::string, std::int64_t>> stateShares(
    const std::vector<SchoolState>& schools, const std::set<std::int64_t>& reported);

std::string renderCampaignPart(const CampaignPart& part);

// The warning the overview shows when the carrier database is older than
// kOldCarrierDays at `now` (seconds since the epoch); empty when it is not
// or its time is unknown (0).
inline constexpr std::int64_t kOldCarrierDays = 90;
std::string carrierAgeWarning(std::int64_t databaseTime, std::int64_t now);

}  // namespace netcheck::collector
