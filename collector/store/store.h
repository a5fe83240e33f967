// The record store: every submission the collector accepted, with the time
// it arrived, the client's address, the body as received and the findings
// made of it, and beside them the latest record of each school. One
// interface, one implementation per database (SQLite, PostgreSQL), the same
// schema in both (schema.h), brought to the current version by numbered
// migrations when the store opens. Never throws: a failed call gives an error text,
// and a failed insert or update changes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/store/findings.h"
#include "record/client_data.h"

namespace netcheck::collector {

struct StoredRecord {
  std::int64_t Id = 0;     // given by the store, ascending in arrival order
  std::string ReceivedAt;  // UTC, e.g. "2026-12-16T10:07:00.123Z"
  std::string ClientIP;
  ClientData Data;
  std::string Body;  // the request body, byte for byte
  collector::Findings Findings;
  bool operator==(const StoredRecord&) const = default;
};

// Which records a listing or count covers, and which page of them. Empty
// texts and std::nullopt match everything. Pages go by id (keyset), never by
// position, so that a deep page costs what the first does.
struct RecordQuery {
  std::string School;  // part of a typed school name
  std::string Line;    // a carrier-line label that c4_result carries as "(label)"
  std::optional<std::string> EgressLine;  // the findings' line label; "" for none
  std::optional<std::string> DNSLine;
  std::string Finding;            // one of kFindingNames
  bool PublicDNS = false;         // only records whose DNS list has a public resolver
  bool Latest = false;            // only each school's latest record
  std::int64_t RosterSchool = 0;  // only the records matched to this roster school; 0: any
  std::string Since;              // received at or after this UTC time text
  std::string Before;             // received before this UTC time text
  std::int64_t BeforeId = 0;      // > 0: the page of the records older than this id
  std::int64_t AfterId = 0;       // > 0: the page of the records newer than this id
  bool Oldest = false;            // the oldest page (without BeforeId and AfterId)
  std::int64_t Limit = 50;
};

// What a total of RecordList reached before it stopped counting.
inline constexpr std::int64_t kTotalCap = 10'000;

// The most bytes of record texts and bodies that one read of whole records
// (a range) holds at once, past its first record: the API's page, each
// piece of the export, each batch of relabelling.
inline constexpr std::size_t kReadBatchBytes = 4 * 1024 * 1024;

// A stretch of the records in id order, for the API, the export and
// relabelling.
struct RecordRange {
  std::int64_t AfterId = 0;
  std::int64_t Limit = 1000;
  bool UnlabelledOnly = false;  // only records whose Finding is empty
  std::size_t MaxBytes = SIZE_MAX;
  RecordQuery Filter = {};  // only the records it matches (its paging unused)
};

// A record's new findings, for updateFindings.
struct FindingsUpdate {
  std::int64_t Id = 0;
  collector::Findings Findings;
};

struct AddResult {
  std::int64_t Id = 0;
  std::string Error;
};

// Given the result of an add, once; it may run on any thread and must not
// wait long.
using AddDone = std::function<void(AddResult)>;

// A list's page holds each record's id, time, client address, school,
// public address and findings, the rest empty (find gives a whole record);
// range's records are whole.
struct RecordList {
  std::vector<StoredRecord> Records;  // newest first
  std::int64_t Total = 0;             // all matching records, beyond the page
  std::string Error;
  // The total is kTotalCap and more records match: a filter by name or by
  // c4_result's line outside the latest records is counted no further.
  bool TotalAtLeast = false;
  bool Older = false;  // records older than the page's match too
  bool Newer = false;  // and newer ones
  bool Cut = false;    // range: stopped at MaxBytes, more may follow
};

struct FindResult {
  std::optional<StoredRecord> Record;  // std::nullopt when there is no such id
  std::string Error;
};

struct CountResult {
  std::int64_t Count = 0;
  std::string Error;
};

// Which schools a summary covers: those whose latest record was received in
// [Since, Before) (empty texts: no bound).
struct SchoolQuery {
  std::string Since;
  std::string Before;
  std::int64_t ListLimit = 200;  // schools listed per list, by name
};

// The schools whose latest record has these findings.
struct SchoolGroup {
  std::string EgressLine;
  std::string DNSLine;
  std::string Finding;
  bool PublicDNS = false;
  std::int64_t Schools = 0;
};

// One school by its latest record.
struct SchoolEntry {
  std::string School;
  std::int64_t RecordId = 0;
  std::string ReceivedAt;
  std::string EgressLine;
  std::string DNSLine;
};

struct SchoolSummary {
  std::vector<SchoolGroup> Groups;     // every school counted once
  std::vector<SchoolEntry> CrossLine;  // finding 跨网, by name, at most ListLimit
  std::vector<SchoolEntry> PublicDNS;  // public resolver listed, likewise
  std::string Error;
};

// The roster's side of the store: the region's schools, the normal forms of
// their names and aliases, the typed names of the records with their match,
// and each machine's latest findings. The campaign's operations over these
// (import, assign, junk, coverage, the schools' states) are roster.h's.

// One roster school.
struct RosterSchoolRow {
  std::int64_t Id = 0;  // 0 in a write: a new school
  std::string Code;     // empty: none
  std::string Name;
  std::string District;
  bool operator==(const RosterSchoolRow&) const = default;
};

// A name a roster school is known by, keyed by its normal form.
struct RosterNameRow {
  std::string Normal;       // normalizeSchoolName of Name
  std::int64_t School = 0;  // the roster school's id
  std::string Name;         // as given
  bool Own = false;         // the school's own name, else an alias
};

struct RosterRows {
  std::vector<RosterSchoolRow> Schools;  // by id
  std::vector<RosterNameRow> Names;
  std::vector<std::string> Junk;  // normal forms marked junk
  std::string Error;
};

// A school to add (Id 0) or update, with the names to set for it (their
// School is the school's id, new or not).
struct RosterSchoolWrite {
  RosterSchoolRow School;
  std::vector<RosterNameRow> Names;
};

// What one writeRoster call changes, in one transaction: schools first,
// then names (set by normal form, replacing another school's), then junk.
struct RosterWrite {
  std::vector<RosterSchoolWrite> Schools;
  std::vector<std::string> RemoveNames;  // normal forms that no longer name a school
  std::vector<std::string> AddJunk;
  std::vector<std::string> RemoveJunk;
};

// A name as typed in the records, with its match.
struct TypedNameRow {
  std::string Name;
  std::int64_t School = 0;  // the roster school's id; 0 for none
  std::int64_t Records = 0;
  std::string FirstSeen;
  std::string LastSeen;
};

struct TypedNameRows {
  std::vector<TypedNameRow> Names;  // by name
  std::string Error;
};

// A typed name's new match, for setMatches.
struct NameMatch {
  std::string Name;
  std::int64_t School = 0;
};

// One machine of a roster school, by its latest record.
struct MachineRow {
  std::int64_t School = 0;  // the roster school's id
  std::string LocalIP;
  std::string OutboundIF;
  std::int64_t RecordId = 0;
  std::string ReceivedAt;
  std::string Finding;  // the latest record's line finding
  bool PublicDNS = false;
  std::string EgressLine = {};  // the latest record's findings' line labels
  std::string DNSLine = {};
  std::string C4Result = {};  // the latest record's probe result, for a failure's cause
};

struct MachineRows {
  std::vector<MachineRow> Machines;
  std::string Error;
};

struct SchoolIdRows {
  std::vector<std::int64_t> Ids;
  std::string Error;
};

// The deployer's action on one roster school.
struct ActionRow {
  std::int64_t School = 0;  // the roster school's id
  std::string State;        // 待通知, 已通知 or 已处理
  std::string Note;
  std::string UpdatedAt;  // UTC, as the request's time
  bool operator==(const ActionRow&) const = default;
};

struct ActionRows {
  std::vector<ActionRow> Actions;  // by school
  std::string Error;
};

// The records received on one UTC day.
struct DayCount {
  std::string Day;  // "2026-12-16"
  std::int64_t Records = 0;
  bool operator==(const DayCount&) const = default;
};

struct DayCounts {
  std::vector<DayCount> Days;  // by day, the days with records
  std::string Error;
};

// What one pruneRecords call did.
struct PruneResult {
  std::int64_t Deleted = 0;
  std::int64_t LastId = 0;  // the last id it looked at: where the next call goes on
  bool Done = false;        // no record past LastId was received before the bound
  std::string Error;
};

class RecordStore {
 public:
  virtual ~RecordStore() = default;
  // Queues the record for the next commit and returns: `done` is called
  // once with its id, or why it was not stored, on a thread of the store's
  // (or here at once, when too many records wait). Its Id is ignored. A
  // record is committed whole or not at all, alone or in a batch with
  // others whose failures do not take it with them.
  virtual void addLater(StoredRecord record, AddDone done) = 0;
  // addLater, waiting for the result.
  AddResult add(const StoredRecord& record);
  virtual RecordList list(const RecordQuery& query) = 0;
  virtual FindResult find(std::int64_t id) = 0;
  // The records after range.AfterId in id order, at most range.Limit, and
  // fewer where their texts and bodies together pass range.MaxBytes: at
  // least one (Total unused).
  virtual RecordList range(const RecordRange& range) = 0;
  // Sets the findings of the given records and of the schools whose latest
  // record they are, in one transaction.
  virtual std::string updateFindings(const std::vector<FindingsUpdate>& updates) = 0;
  // The schools by their latest records: costs the number of schools, not
  // of records.
  virtual SchoolSummary summarize(const SchoolQuery& query) = 0;
  // All records stored, from the counts the store keeps: costs the number
  // of days and findings, not of records.
  virtual CountResult countRecords() = 0;
  // Looks at the `limit` records after `afterId` in id order and deletes,
  // in one transaction, those received before `before` but for each
  // school's latest record and each machine's (those the schools and
  // machines tables point at); a typed name counts one record fewer for
  // each of its records deleted (the names changed in name order, as the
  // adds change them). Stops at the first record received at or after
  // `before`.
  virtual PruneResult pruneRecords(const std::string& before, std::int64_t afterId,
                                   std::int64_t limit) = 0;
  // Runs the work while no other collector on the database runs work of its
  // own this way, for start-up's labelling: on PostgreSQL under an advisory
  // lock held by a connection of its own (a collector that dies lets go of
  // it); an SQLite file has one collector, which just runs it. The lock's
  // error, else the work's.
  virtual std::string exclusively(const std::function<std::string()>& work) = 0;

  // The roster, its names and junk.
  virtual RosterRows roster() = 0;
  // Writes the roster's changes in one transaction; the ids of new schools
  // are the store's. The records' matches are setMatches'.
  virtual std::string writeRoster(const RosterWrite& write) = 0;
  // Every name typed in the records: costs the number of names.
  virtual TypedNameRows typedNames() = 0;
  // Sets the matches of typed names and of every record under them, in one
  // transaction.
  virtual std::string setMatches(const std::vector<NameMatch>& matches) = 0;
  // The machines of every roster school (those of matched typed names):
  // costs the number of machines.
  virtual MachineRows rosterMachines() = 0;
  // The roster schools with a record received in [since, before) (empty
  // texts: no bound): costs the number of schools.
  virtual SchoolIdRows reportedSchools(const std::string& since, const std::string& before) = 0;

  // The deployer's actions, and one set (replacing the school's last).
  virtual ActionRows actions() = 0;
  virtual std::string setAction(const ActionRow& action) = 0;
  // The records received per UTC day of [since, before) (dates; empty
  // texts: no bound), from the counts the store keeps by day and findings:
  // costs the days' count rows, not the records.
  virtual DayCounts reportsPerDay(const std::string& since, const std::string& before) = 0;
};

struct OpenedStore {
  std::unique_ptr<RecordStore> Store;
  std::string Error;
};

// Opens "sqlite:PATH" or a "postgresql://" (or "postgres://") URL and
// brings its schema to kSchemaVersion (schema.h) in one transaction: a new database
// gets every migration, a database of an older collector the ones it lacks
// (its records keep empty findings until they are labelled), and one of a
// newer collector is refused.
OpenedStore openStore(std::string_view url);

// The SQLite store's adds fail once its path no longer names the file it
// opened (removed, or another file in its place).
OpenedStore openSQLiteStore(const std::string& path);
OpenedStore openPostgresStore(const std::string& url);

}  // namespace netcheck::collector
