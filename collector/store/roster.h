// The campaign over the roster: importing the region's schools, matching
// the records' typed names to them (at receipt the store matches; here
// again whenever the roster or an alias changes), assigning a typed name to
// a school or marking it junk, and reading who has reported. Free functions
// over the store's roster calls; a store that fails gives Error, a request
// that cannot be carried out gives Refusal (in Chinese, for the deployer),
// and neither changes anything.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "collector/store/roster_file.h"
#include "collector/store/school_name.h"
#include "collector/store/school_state.h"
#include "collector/store/store.h"

namespace netcheck::collector {

// Typed names per setMatches transaction when matching again.
inline constexpr std::size_t kRematchBatch = 1000;

struct RosterImport {
  std::int64_t Added = 0;
  std::int64_t Updated = 0;
  std::int64_t Unchanged = 0;
  std::int64_t Aliases = 0;  // aliases the roster did not know before
  std::string Refusal;       // "第 3 行：..."
  std::string Error;
};

// Imports the schools of a roster file: a school is the stored one with
// its code, else with its name (normal forms compared), else a new one. A
// stored school takes the file's name (its old name stays as an alias),
// its district and code when the file gives them, and every alias the file
// adds; nothing is ever removed. Refused whole, naming the file's line: a
// row whose code and name point at two stored schools, two rows that are
// one stored school, a name or alias that another school is known by.
// Then the typed names are matched again. Imports, assignments and junk
// marks run one at a time, across the collectors of one PostgreSQL
// database too (the store's lock).
RosterImport importRoster(RecordStore& store, const std::vector<RosterSchool>& schools);

// The summary line of an import:
// "名单导入：新增 2 所，更新 1 所，未变 0 所；新增别名 3 个".
std::string importSummary(const RosterImport& import);

struct NameChange {
  std::int64_t School = 0;  // the school the name now belongs to (assignName)
  std::string Refusal;
  std::string Error;
  bool NotFound = false;  // the school named is not in the roster
};

// Makes a typed name an alias of the school given by its code, or by its id
// when no school has that code; the records under the name, and under every
// name of the same normal form, are matched again. Refused: an empty name,
// one that is another school's own name. An alias of another school moves,
// and a name marked junk is no longer.
NameChange assignName(RecordStore& store, std::string_view typed, std::string_view school);

// Marks a typed name's normal form as junk: it is no longer listed as
// unmatched. Refused: an empty name, one a roster school is known by.
NameChange markJunk(RecordStore& store, std::string_view typed);

// Gives every typed name its match against the roster again, writing those
// that changed (and their records) in batches.
std::string rematchNames(RecordStore& store);

// The roster's names as candidates for matching and suggestions.
std::vector<NameCandidate> nameCandidates(const RosterRows& roster);

struct UnmatchedName {
  std::string Name;
  std::int64_t Records = 0;
  std::string FirstSeen;
  std::string LastSeen;
  std::vector<SchoolSuggestion> Suggestions;  // at most kSuggestions
};

inline constexpr std::size_t kSuggestions = 3;

struct UnmatchedNames {
  std::vector<UnmatchedName> Names;  // most records first, then by name
  std::string Error;
};

// The typed names that match no school and are not junk, with suggestions
// from the roster.
UnmatchedNames unmatchedNames(RecordStore& store);

struct CoverageCount {
  std::string District;  // "" for the total, and for schools without one
  std::int64_t Expected = 0;
  std::int64_t Reported = 0;
  std::int64_t Unreported() const { return Expected - Reported; }
};

struct Coverage {
  CoverageCount Total;
  std::vector<CoverageCount> Districts;  // by name; "" (no district) last
  std::string Error;
};

// The roster schools and those with a record received in [since, before)
// (empty texts: no bound), in all and per district.
Coverage coverage(RecordStore& store, const std::string& since, const std::string& before);

struct SchoolState {
  RosterSchoolRow School;
  std::string State;              // 未上报, or schoolFinding of its machines
  std::string LastReport;         // the latest record's time; "" for none
  std::vector<Machine> Machines;  // machinesOf its machines' latest records
};

struct SchoolStates {
  std::vector<SchoolState> Schools;  // by id
  std::string Error;
};

// Every roster school with its state by the most serious of its machines'
// latest findings.
SchoolStates schoolStates(RecordStore& store);

}  // namespace netcheck::collector
