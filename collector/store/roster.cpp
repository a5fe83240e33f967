/*
 * Carries out the roster's changes and reports over a RecordStore. Every change (import,
 * assignment, junk mark) runs inside oneAtATime, then reads the roster, indexes it in a
 * RosterIndex, checks the request against it, and only then sends one RosterWrite through
 * writeRoster; imports and assignments then call rematchNames so typed names follow the new
 * roster. A refusal returns before anything is written. The reports (unmatchedNames, coverage,
 * schoolStates) only read the roster and other store rows and take no lock.
 */
#include "collector/store/roster.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include "util/text.h"

namespace netcheck::collector {
namespace {

// Why an import, an assignment or a junk mark is refused. Each "{}" is
// filled in turn.
constexpr std::string_view kNameKnown = "「{}」已是学校「{}」的名称或别名";
constexpr std::string_view kCodeAndName = "代码「{}」与名称「{}」属于两所学校";
constexpr std::string_view kSameSchool = "与第 {} 行是同一所学校";
constexpr std::string_view kEmptyName = "名称为空";
constexpr std::string_view kOwnName = "「{}」是学校「{}」本身的名称";

// Roster changes go one at a time: each reads the roster, decides, writes
// and matches the typed names again, and two at once could leave a name
// matched by the roster as it was before the other's write. In this
// process a mutex keeps them apart; collectors that share a PostgreSQL
// database, the store's lock.
std::mutex& rosterChanges() {
  static std::mutex changes;
  return changes;
}

template <typename Result, typename Change>
Result oneAtATime(RecordStore& store, Change change) {
  // The process mutex is taken before the store's lock, so threads of this process queue here and
  // only one at a time waits on the database lock.
  const std::lock_guard lock(rosterChanges());
  Result result;
  const std::string error = store.exclusively([&] {
    result = change();
    return std::string();
  });
  // A failure to get the store's lock replaces whatever Error the change itself set; a change's
  // Refusal and counts are left as they were.
  if (!error.empty()) result.Error = error;
  return result;
}

std::string lineRefusal(int line, std::string_view reason) {
  return "第 " + std::to_string(line) + " 行：" + std::string(reason);
}

// The roster as read, indexed.
struct RosterIndex {
  RosterRows Rows;
  // These pointers point into this same index's Rows, so Rows must be filled before they are taken
  // and must not change afterwards.
  std::map<std::int64_t, const RosterSchoolRow*> ById;
  std::map<std::string, std::int64_t> ByCode;
  std::map<std::string, const RosterNameRow*> ByNormal;  // every name and alias
};

RosterIndex indexRoster(RosterRows rows) {
  RosterIndex index;
  // Rows is moved in first so that the addresses taken below are those of the index's own vectors.
  index.Rows = std::move(rows);
  for (const RosterSchoolRow& school : index.Rows.Schools) {
    index.ById[school.Id] = &school;
    // Schools without a code are reachable only by id and by name.
    if (!school.Code.empty()) index.ByCode[school.Code] = school.Id;
  }
  // If two name rows share a normal form, the later one wins.
  for (const RosterNameRow& name : index.Rows.Names) index.ByNormal[name.Normal] = &name;
  return index;
}

std::string schoolName(const RosterIndex& index, std::int64_t id) {
  const auto it = index.ById.find(id);
  return it == index.ById.end() ? std::to_string(id) : it->second->Name;
}

// The stored school a roster row is, 0 for a new one; a refusal when its
// code and its name point at two schools.
std::pair<std::int64_t, std::string> storedSchoolOf(const RosterIndex& index,
                                                    const RosterSchool& row) {
  std::int64_t byCode = 0;
  if (!row.Code.empty()) {
    if (auto it = index.ByCode.find(row.Code); it != index.ByCode.end()) byCode = it->second;
  }
  std::int64_t byName = 0;
  // Only a school's own name identifies it here; a matching alias leaves byName at 0.
  if (auto it = index.ByNormal.find(normalizeSchoolName(row.Name));
      it != index.ByNormal.end() && it->second->Own) {
    byName = it->second->School;
  }
  // Example: code "A1" is school 5 and the name is school 7's own name, so the row is refused; if
  // only one of them matches, that school is taken.
  if (byCode != 0 && byName != 0 && byCode != byName)
    return {0, lineRefusal(row.Line, fillIn(kCodeAndName, {row.Code, row.Name}))};
  return {byCode != 0 ? byCode : byName, {}};
}

}  // namespace

std::vector<NameCandidate> nameCandidates(const RosterRows& roster) {
  std::vector<NameCandidate> candidates;
  for (const RosterNameRow& name : roster.Names) candidates.push_back({name.School, name.Name});
  return candidates;
}

std::string rematchNames(RecordStore& store) {
  const RosterRows roster = store.roster();
  if (!roster.Error.empty()) return roster.Error;
  const TypedNameRows names = store.typedNames();
  if (!names.Error.empty()) return names.Error;
  std::unordered_map<std::string, std::int64_t> byNormal;
  for (const RosterNameRow& name : roster.Names) byNormal[name.Normal] = name.School;
  std::vector<NameMatch> changed;
  const auto flush = [&]() -> std::string {
    // An empty batch makes no store call and counts as success.
    std::string error = changed.empty() ? "" : store.setMatches(changed);
    changed.clear();
    return error;
  };
  for (const TypedNameRow& name : names.Names) {
    const std::string normal = normalizeSchoolName(name.Name);
    std::int64_t school = 0;
    // A typed name whose normal form is empty always ends up matched to no school (0).
    if (!normal.empty()) {
      if (auto it = byNormal.find(normal); it != byNormal.end()) school = it->second;
    }
    // Only names whose match differs from the stored one are written.
    if (school == name.School) continue;
    changed.push_back({name.Name, school});
    // With 2500 changed names, setMatches is called with 1000, 1000 and then 500; a failing batch
    // stops the run, but the batches before it stay written.
    if (changed.size() >= kRematchBatch) {
      if (std::string error = flush(); !error.empty()) return error;
    }
  }
  return flush();
}

namespace {

RosterImport importAlone(RecordStore& store, const std::vector<RosterSchool>& schools) {
  RosterImport result;
  RosterRows rows = store.roster();
  if (!rows.Error.empty()) {
    result.Error = rows.Error;
    return result;
  }
  const RosterIndex index = indexRoster(std::move(rows));
  const std::set<std::string> junk(index.Rows.Junk.begin(), index.Rows.Junk.end());
  // Two file rows that resolve to one stored school are refused, naming the earlier row's line.
  std::map<std::int64_t, int> rowOf;  // stored school -> the file's line that is it
  RosterWrite write;
  for (const RosterSchool& row : schools) {
    auto [id, refusal] = storedSchoolOf(index, row);
    if (refusal.empty() && id != 0) {
      if (auto [it, fresh] = rowOf.emplace(id, row.Line); !fresh)
        refusal = lineRefusal(row.Line, fillIn(kSameSchool, {std::to_string(it->second)}));
    }
    if (refusal.empty() && !row.Code.empty()) {
      if (auto it = index.ByCode.find(row.Code); it != index.ByCode.end() && it->second != id)
        refusal = lineRefusal(row.Line, fillIn(kCodeAndName, {row.Code, row.Name}));
    }
    // Every name of the row is free or already this school's.
    std::vector<std::pair<std::string, const std::string*>> names;  // normal, as given
    names.emplace_back(normalizeSchoolName(row.Name), &row.Name);
    for (const std::string& alias : row.Aliases)
      names.emplace_back(normalizeSchoolName(alias), &alias);
    // Once a refusal is set the remaining names are not checked, so only the first problem of the
    // row is reported.
    for (const auto& [normal, given] : names) {
      if (!refusal.empty()) break;
      const auto it = index.ByNormal.find(normal);
      if (it != index.ByNormal.end() && it->second->School != id)
        refusal = lineRefusal(row.Line,
                              fillIn(kNameKnown, {*given, schoolName(index, it->second->School)}));
    }
    // Nothing has been written yet, because the whole write is sent after the loop, so a refused
    // row leaves every earlier row of the file unwritten too.
    if (!refusal.empty()) {
      result.Refusal = refusal;
      return result;
    }

    RosterSchoolWrite school;
    school.School = {id, row.Code, row.Name, row.District};
    bool changed = id == 0;
    if (id != 0) {
      const RosterSchoolRow& stored = *index.ById.at(id);
      // An empty code or district in the file keeps the stored one rather than clearing it.
      if (row.Code.empty()) school.School.Code = stored.Code;
      if (row.District.empty()) school.School.District = stored.District;
      // A stored school counts as changed only if its code, name or district differ after the
      // fill-in above.
      changed = !(school.School == stored);
      // The old name stays the school's, as an alias.
      if (stored.Name != row.Name) {
        const std::string old = normalizeSchoolName(stored.Name);
        // When the new name has the same normal form as the old one, no alias is added for the old
        // spelling.
        if (old != names.front().first) school.Names.push_back({old, id, stored.Name, false});
      }
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      const auto& [normal, given] = names[i];
      const bool own = i == 0;
      const auto it = index.ByNormal.find(normal);
      const bool known = it != index.ByNormal.end();
      // A name already stored with this ownership and this exact spelling needs no write.
      if (known && it->second->Own == own && it->second->Name == *given) continue;
      school.Names.push_back({normal, id, *given, own});
      // Only aliases the roster did not know at all are counted; one that is already this school's
      // is rewritten but not counted.
      if (!own && !known) ++result.Aliases;
      // A re-spelt or re-owned existing alias is written without marking the school as changed.
      if (own || !known) changed = true;
      // A name that becomes part of the roster loses its junk mark.
      if (junk.contains(normal)) write.RemoveJunk.push_back(normal);
    }
    if (id == 0) {
      ++result.Added;
    } else if (changed) {
      ++result.Updated;
    } else {
      ++result.Unchanged;
    }
    // A school with neither field changes nor names to write is left out of the write.
    if (changed || !school.Names.empty()) write.Schools.push_back(std::move(school));
  }
  if (std::string error = store.writeRoster(write); !error.empty()) {
    result.Error = error;
    return result;
  }
  // The counts are kept even when rematching fails; only Error reports it.
  result.Error = rematchNames(store);
  return result;
}

}  // namespace

RosterImport importRoster(RecordStore& store, const std::vector<RosterSchool>& schools) {
  return oneAtATime<RosterImport>(store, [&] { return importAlone(store, schools); });
}

std::string importSummary(const RosterImport& import) {
  return "名单导入：新增 " + std::to_string(import.Added) + " 所，更新 " +
         std::to_string(import.Updated) + " 所，未变 " + std::to_string(import.Unchanged) +
         " 所；新增别名 " + std::to_string(import.Aliases) + " 个";
}

namespace {

// What a change of a typed name starts from: its normal form and the
// roster's index. Index is empty when the change ends before it starts, and
// Stop then says why (an empty name, a store that failed).
struct NameStart {
  std::string Normal;
  std::optional<RosterIndex> Index;
  NameChange Stop;
};

NameStart startNameChange(RecordStore& store, std::string_view typed) {
  // Stop starts with no refusal or error, which is what a caller gets whenever the normal form is
  // non-empty and the roster read succeeds.
  NameStart start{normalizeSchoolName(typed), std::nullopt, {}};
  if (start.Normal.empty()) {
    start.Stop.Refusal = std::string(kEmptyName);
    return start;
  }
  RosterRows rows = store.roster();
  if (!rows.Error.empty()) {
    start.Stop.Error = rows.Error;
    return start;
  }
  start.Index = indexRoster(std::move(rows));
  return start;
}

NameChange assignAlone(RecordStore& store, std::string_view typed, std::string_view school) {
  NameStart start = startNameChange(store, typed);
  if (!start.Index) return start.Stop;
  const std::string& normal = start.Normal;
  const RosterIndex& index = *start.Index;
  NameChange change;
  std::int64_t id = 0;
  // A code is tried before an id: given "42", a school whose code is "42" wins over the school
  // with id 42.
  if (auto it = index.ByCode.find(std::string(school)); it != index.ByCode.end()) {
    id = it->second;
  } else if (auto number = parseWholeNumber<std::int64_t>(school, 1, INT64_MAX);
             number && index.ById.contains(*number)) {
    id = *number;
  }
  if (id == 0) {
    change.NotFound = true;
    return change;
  }
  change.School = id;
  const auto it = index.ByNormal.find(normal);
  // The name already belongs to this school, so School is returned set and nothing is written.
  if (it != index.ByNormal.end() && it->second->School == id) return change;
  // Another school's own name refuses; another school's alias falls through and is rewritten under
  // this school.
  if (it != index.ByNormal.end() && it->second->Own) {
    change.Refusal = fillIn(kOwnName, {typed, schoolName(index, it->second->School)});
    return change;
  }
  RosterWrite write;
  // The school's stored row is written back unchanged together with one non-own name.
  write.Schools.push_back({*index.ById.at(id), {{normal, id, std::string(typed), false}}});
  // The junk removal is sent whether or not the normal form was marked.
  write.RemoveJunk.push_back(normal);
  if (std::string error = store.writeRoster(write); !error.empty()) {
    change.Error = error;
    return change;
  }
  change.Error = rematchNames(store);
  return change;
}

NameChange markJunkAlone(RecordStore& store, std::string_view typed) {
  NameStart start = startNameChange(store, typed);
  if (!start.Index) return start.Stop;
  const std::string& normal = start.Normal;
  const RosterIndex& index = *start.Index;
  NameChange change;
  // Any roster name or alias with this normal form refuses the mark.
  if (auto it = index.ByNormal.find(normal); it != index.ByNormal.end()) {
    change.Refusal = fillIn(kNameKnown, {typed, schoolName(index, it->second->School)});
    return change;
  }
  RosterWrite write;
  write.AddJunk.push_back(normal);
  // No rematch follows, because rematchNames matches without reading the junk marks.
  change.Error = store.writeRoster(write);
  return change;
}

}  // namespace

NameChange assignName(RecordStore& store, std::string_view typed, std::string_view school) {
  return oneAtATime<NameChange>(store, [&] { return assignAlone(store, typed, school); });
}

NameChange markJunk(RecordStore& store, std::string_view typed) {
  return oneAtATime<NameChange>(store, [&] { return markJunkAlone(store, typed); });
}

UnmatchedNames unmatchedNames(RecordStore& store) {
  UnmatchedNames result;
  const RosterRows roster = store.roster();
  if (!roster.Error.empty()) return {{}, roster.Error};
  const TypedNameRows names = store.typedNames();
  if (!names.Error.empty()) return {{}, names.Error};
  const std::set<std::string> junk(roster.Junk.begin(), roster.Junk.end());
  const std::vector<ComparableName> candidates = comparableNames(nameCandidates(roster));
  for (const TypedNameRow& name : names.Names) {
    // Matched names and names whose normal form is marked junk are not listed.
    if (name.School != 0 || junk.contains(normalizeSchoolName(name.Name))) continue;
    result.Names.push_back({name.Name, name.Records, name.FirstSeen, name.LastSeen,
                            suggestSchoolsAmong(name.Name, candidates, kSuggestions)});
  }
  // Names with equal record counts keep the order typedNames returned them in.
  std::stable_sort(
      result.Names.begin(), result.Names.end(),
      [](const UnmatchedName& a, const UnmatchedName& b) { return a.Records > b.Records; });
  return result;
}

Coverage coverage(RecordStore& store, const std::string& since, const std::string& before) {
  Coverage result;
  const RosterRows roster = store.roster();
  if (!roster.Error.empty()) return {{}, {}, roster.Error};
  const SchoolIdRows reported = store.reportedSchools(since, before);
  if (!reported.Error.empty()) return {{}, {}, reported.Error};
  const std::set<std::int64_t> ids(reported.Ids.begin(), reported.Ids.end());
  std::map<std::string, CoverageCount> districts;
  for (const RosterSchoolRow& school : roster.Schools) {
    const bool done = ids.contains(school.Id);
    // Districts are keyed by name in a std::map, so they come out sorted by name; schools without
    // a district share the "" entry.
    CoverageCount& district = districts[school.District];
    district.District = school.District;
    // Each school is counted once in the total and once in its district.
    for (CoverageCount* count : {&result.Total, &district}) {
      ++count->Expected;
      if (done) ++count->Reported;
    }
  }
  for (auto& [name, count] : districts) {
    // Named districts go first; the "" entry is appended after them, so schools without a district
    // are listed last.
    if (!name.empty()) result.Districts.push_back(count);
  }
  if (auto it = districts.find(""); it != districts.end()) result.Districts.push_back(it->second);
  return result;
}

SchoolStates schoolStates(RecordStore& store) {
  SchoolStates result;
  const RosterRows roster = store.roster();
  if (!roster.Error.empty()) return {{}, roster.Error};
  const MachineRows machines = store.rosterMachines();
  if (!machines.Error.empty()) return {{}, machines.Error};
  std::map<std::int64_t, std::vector<MachineRecord>> bySchool;
  for (const MachineRow& m : machines.Machines) {
    Findings found;
    // Findings is built from the row only to get machineFinding's text for this machine.
    found.Finding = m.Finding;
    found.PublicDNS = m.PublicDNS;
    bySchool[m.School].push_back({m.RecordId, m.ReceivedAt, m.LocalIP, m.OutboundIF,
                                  std::string(machineFinding(found)), m.EgressLine, m.DNSLine,
                                  m.C4Result});
  }
  for (const RosterSchoolRow& school : roster.Schools) {
    SchoolState state;
    state.School = school;
    if (auto it = bySchool.find(school.Id); it != bySchool.end()) {
      state.Machines = machinesOf(it->second);
    }
    state.State = std::string(schoolFinding(state.Machines));
    // LastReport is the first machine's latest record time, so it depends on the order machinesOf
    // returns.
    if (!state.Machines.empty()) state.LastReport = state.Machines.front().Latest.ReceivedAt;
    // Schools come out in the order roster() returned them, including schools with no machine at
    // all.
    result.Schools.push_back(std::move(state));
  }
  return result;
}

}  // namespace netcheck::collector
