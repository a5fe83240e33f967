// The store's schema and the statements both stores run, each written once
// in a neutral text from which each database's text comes. The schema's
// history is kMigrations; the statements are storeStatements and the
// filters below. Pure functions: a version the history does not know is
// the only failure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "collector/store/store.h"
#include "record/client_data.h"

namespace netcheck::collector {

enum class Dialect { kSQLite, kPostgreSQL };

// The neutral text is SQL in which
//   ?N                  is the N-th parameter ($N in PostgreSQL);
//   {key}               is the auto-increment id column's type and key,
//   {int64} {bytes}     the 64-bit integer and byte-string column types,
//   {contains}          the substring test (instr, strpos);
//   {sqlite:TEXT}       is TEXT in SQLite and nothing in PostgreSQL,
//   {postgresql:TEXT}   the other way round (TEXT exactly as written, with
//                       placeholders but no braces).
// Every other character stays as it is; an unknown {word} is kept, so that
// the database refuses the statement.
std::string inDialect(std::string_view neutral, Dialect dialect);

// The schema's history, in neutral text: migration N (the N-th entry)
// brings a database from version N-1 to N in one transaction. A released
// migration never changes; a new layout is a new entry at the end (and
// kSchemaVersion follows). schema_test.cpp holds what each database runs
// for each migration, migration_test.cpp the schema each ends up with.
inline constexpr std::string_view kMigrations[] = {
    // 1: the records as received. IF NOT EXISTS: collectors before the
    // numbering left version 0 (no user_version, no schema_version row) with
    // this table in place.
    "CREATE TABLE IF NOT EXISTS records ("
    " id {key},"
    " received_at TEXT NOT NULL,"
    " client_ip TEXT NOT NULL,"
    " school TEXT NOT NULL,"
    " local_ip TEXT NOT NULL,"
    " public_ip TEXT NOT NULL,"
    " configured_dns TEXT NOT NULL,"
    " interfaces_info TEXT NOT NULL,"
    " routes TEXT NOT NULL,"
    " outbound_if TEXT NOT NULL,"
    " c4_result TEXT NOT NULL,"
    " body {bytes} NOT NULL);"
    "CREATE INDEX IF NOT EXISTS records_school ON records (school);",

    // 2: the findings of each record (empty until labelled) and the latest
    // record of each school. PostgreSQL walks the overview's two lists in
    // name order by partial indexes (their conditions as kCrossLineCondition
    // and kPublicDNSCondition write them); SQLite walks the whole table in
    // its own order, which WITHOUT ROWID makes the name's.
    "ALTER TABLE records ADD COLUMN egress_line TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE records ADD COLUMN egress_as {int64} NOT NULL DEFAULT 0;"
    "ALTER TABLE records ADD COLUMN egress_as_name TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE records ADD COLUMN location_date TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE records ADD COLUMN dns_line TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE records ADD COLUMN finding TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE records ADD COLUMN public_dns INTEGER NOT NULL DEFAULT 0;"
    "CREATE INDEX records_unlabelled ON records (id) WHERE finding = '';"
    "CREATE TABLE schools ("
    " school TEXT PRIMARY KEY,"
    " record_id {int64} NOT NULL,"
    " received_at TEXT NOT NULL,"
    " egress_line TEXT NOT NULL,"
    " dns_line TEXT NOT NULL,"
    " finding TEXT NOT NULL,"
    " public_dns INTEGER NOT NULL){sqlite: WITHOUT ROWID};"
    "{postgresql:CREATE INDEX schools_cross ON schools (school) WHERE finding = '跨网';"
    "CREATE INDEX schools_public ON schools (school) WHERE public_dns = 1;}"
    "INSERT INTO schools"
    " SELECT r.school, r.id, r.received_at, r.egress_line, r.dns_line, r.finding, r.public_dns"
    " FROM records r JOIN (SELECT max(id) AS id FROM records GROUP BY school) m ON r.id = m.id;",

    // 3: the roster of the region's schools (code unique when given), the
    // normal forms (normalizeSchoolName) of their names and aliases, and the
    // normal forms marked junk. Each record's matched school beside its
    // typed name (0: none; the roster is empty at first); each typed name
    // once, with its match and when it was seen; and each machine (typed
    // name, local address, outbound interface) with its latest record's
    // findings, so that a school's state costs its machines, not its
    // records.
    "ALTER TABLE records ADD COLUMN roster_id {int64} NOT NULL DEFAULT 0;"
    "CREATE INDEX records_roster ON records (roster_id, received_at);"
    "CREATE TABLE roster ("
    " id {key},"
    " code TEXT,"
    " name TEXT NOT NULL,"
    " district TEXT NOT NULL);"
    "CREATE UNIQUE INDEX roster_code ON roster (code);"
    "CREATE TABLE roster_names ("
    " normal TEXT PRIMARY KEY,"
    " roster_id {int64} NOT NULL,"
    " name TEXT NOT NULL,"
    " own INTEGER NOT NULL){sqlite: WITHOUT ROWID};"
    "CREATE TABLE junk_names (normal TEXT PRIMARY KEY){sqlite: WITHOUT ROWID};"
    "CREATE TABLE names ("
    " name TEXT PRIMARY KEY,"
    " roster_id {int64} NOT NULL,"
    " record_count {int64} NOT NULL,"
    " first_seen TEXT NOT NULL,"
    " last_seen TEXT NOT NULL){sqlite: WITHOUT ROWID};"
    "INSERT INTO names"
    " SELECT school, 0, count(*), min(received_at), max(received_at) FROM records GROUP BY school;"
    "CREATE TABLE machines ("
    " school TEXT NOT NULL,"
    " local_ip TEXT NOT NULL,"
    " outbound_if TEXT NOT NULL,"
    " record_id {int64} NOT NULL,"
    " received_at TEXT NOT NULL,"
    " finding TEXT NOT NULL,"
    " public_dns INTEGER NOT NULL,"
    " PRIMARY KEY (school, local_ip, outbound_if)){sqlite: WITHOUT ROWID};"
    "CREATE INDEX machines_record ON machines (record_id);"
    "INSERT INTO machines"
    " SELECT r.school, trim(r.local_ip), trim(r.outbound_if), r.id, r.received_at, r.finding,"
    " r.public_dns FROM records r JOIN (SELECT max(id) AS id FROM records"
    " GROUP BY school, trim(local_ip), trim(outbound_if)) m ON r.id = m.id;",

    // 4: the deployer's action on each roster school that needs one: its
    // state (待通知, 已通知, 已处理), a short note and when it was set (UTC).
    "CREATE TABLE actions ("
    " roster_id {int64} PRIMARY KEY,"
    " state TEXT NOT NULL,"
    " note TEXT NOT NULL,"
    " updated_at TEXT NOT NULL);",
    // 5: what the reads need so that none costs the number of records. The
    // count of records by day and findings, which triggers keep right
    // through every insert, delete and relabelling (PostgreSQL's, once per
    // statement, add each key's count of the statement's rows, so that a
    // large delete writes each count row once; they spread a key over eight
    // slots by id, so that concurrent inserts seldom wait for one row's
    // lock; SQLite has one writer and keeps slot 0), with the first and
    // last id counted under each (deletes leave them: bounds still), so that
    // a list of whole days walks only those days' ids; the records by time;
    // and, in PostgreSQL, the records of a typed name in id order (SQLite's
    // index on the name holds the id already). A delete also takes its
    // records off their typed names' counts.
    "CREATE TABLE record_counts ("
    " day TEXT NOT NULL,"
    " egress_line TEXT NOT NULL,"
    " dns_line TEXT NOT NULL,"
    " finding TEXT NOT NULL,"
    " public_dns INTEGER NOT NULL,"
    " slot INTEGER NOT NULL,"
    " records {int64} NOT NULL,"
    " first_id {int64} NOT NULL,"
    " last_id {int64} NOT NULL,"
    " PRIMARY KEY (day, egress_line, dns_line, finding, public_dns, slot)){sqlite: WITHOUT ROWID};"
    "INSERT INTO record_counts"
    " SELECT substr(received_at, 1, 10), egress_line, dns_line, finding, public_dns, 0, count(*),"
    " min(id), max(id) FROM records GROUP BY substr(received_at, 1, 10), egress_line, dns_line, "
    "finding,"
    " public_dns;"
    "{sqlite:CREATE TRIGGER records_counted AFTER INSERT ON records BEGIN"
    " INSERT INTO record_counts VALUES (substr(NEW.received_at, 1, 10), NEW.egress_line,"
    " NEW.dns_line, NEW.finding, NEW.public_dns, 0, 1, NEW.id, NEW.id)"
    " ON CONFLICT (day, egress_line, dns_line, finding, public_dns, slot)"
    " DO UPDATE SET records = records + 1, first_id = min(first_id, excluded.first_id),"
    " last_id = max(last_id, excluded.last_id); END;"
    "CREATE TRIGGER records_uncounted AFTER DELETE ON records BEGIN"
    " UPDATE record_counts SET records = records - 1 WHERE day = substr(OLD.received_at, 1, 10)"
    " AND egress_line = OLD.egress_line AND dns_line = OLD.dns_line AND finding = OLD.finding"
    " AND public_dns = OLD.public_dns AND slot = 0;"
    " UPDATE names SET record_count = record_count - 1 WHERE name = OLD.school; END;"
    "CREATE TRIGGER records_recounted AFTER UPDATE OF received_at, egress_line, dns_line,"
    " finding, public_dns ON records BEGIN"
    " UPDATE record_counts SET records = records - 1 WHERE day = substr(OLD.received_at, 1, 10)"
    " AND egress_line = OLD.egress_line AND dns_line = OLD.dns_line AND finding = OLD.finding"
    " AND public_dns = OLD.public_dns AND slot = 0;"
    " INSERT INTO record_counts VALUES (substr(NEW.received_at, 1, 10), NEW.egress_line,"
    " NEW.dns_line, NEW.finding, NEW.public_dns, 0, 1, NEW.id, NEW.id)"
    " ON CONFLICT (day, egress_line, dns_line, finding, public_dns, slot)"
    " DO UPDATE SET records = records + 1, first_id = min(first_id, excluded.first_id),"
    " last_id = max(last_id, excluded.last_id); END;}"
    "{postgresql:CREATE OR REPLACE FUNCTION records_count() RETURNS trigger LANGUAGE plpgsql AS $$"
    " BEGIN"
    " IF TG_OP <> 'INSERT' THEN"
    " INSERT INTO record_counts SELECT substr(received_at, 1, 10), egress_line, dns_line,"
    " finding, public_dns, min(id) % 8, -count(*), min(id), max(id) FROM old_rows"
    " GROUP BY substr(received_at, 1, 10), egress_line, dns_line, finding, public_dns"
    " ON CONFLICT (day, egress_line, dns_line, finding, public_dns, slot)"
    " DO UPDATE SET records = record_counts.records + excluded.records,"
    " first_id = least(record_counts.first_id, excluded.first_id),"
    " last_id = greatest(record_counts.last_id, excluded.last_id);"
    " END IF;"
    " IF TG_OP = 'DELETE' THEN"
    " UPDATE names SET record_count = names.record_count - gone.records"
    " FROM (SELECT school, count(*) AS records FROM old_rows GROUP BY school) gone"
    " WHERE names.name = gone.school;"
    " END IF;"
    " IF TG_OP <> 'DELETE' THEN"
    " INSERT INTO record_counts SELECT substr(received_at, 1, 10), egress_line, dns_line,"
    " finding, public_dns, min(id) % 8, count(*), min(id), max(id) FROM new_rows"
    " GROUP BY substr(received_at, 1, 10), egress_line, dns_line, finding, public_dns"
    " ON CONFLICT (day, egress_line, dns_line, finding, public_dns, slot)"
    " DO UPDATE SET records = record_counts.records + excluded.records,"
    " first_id = least(record_counts.first_id, excluded.first_id),"
    " last_id = greatest(record_counts.last_id, excluded.last_id);"
    " END IF;"
    " RETURN NULL;"
    " END $$;"
    "CREATE TRIGGER records_counted AFTER INSERT ON records REFERENCING NEW TABLE AS new_rows"
    " FOR EACH STATEMENT EXECUTE FUNCTION records_count();"
    "CREATE TRIGGER records_uncounted AFTER DELETE ON records REFERENCING OLD TABLE AS old_rows"
    " FOR EACH STATEMENT EXECUTE FUNCTION records_count();"
    "CREATE TRIGGER records_recounted AFTER UPDATE ON records"
    " REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows"
    " FOR EACH STATEMENT EXECUTE FUNCTION records_count();"
    "CREATE INDEX records_school_id ON records (school, id);"
    "DROP INDEX records_school;}"
    "CREATE INDEX records_received ON records (received_at);",
    // 6: PostgreSQL's counts written in the order of their keys (an
    // update's decrements and increments in one pass), and a delete's typed
    // names locked in name order before they change, so that statements
    // that count at once (batches of submissions, relabelling, retention,
    // of one collector or two) never wait for each other's rows in a
    // circle. SQLite has one writer: nothing changes there.
    "{postgresql:CREATE OR REPLACE FUNCTION records_count() RETURNS trigger LANGUAGE plpgsql AS $$"
    " BEGIN"
    " IF TG_OP = 'INSERT' THEN"
    " INSERT INTO record_counts SELECT day, egress_line, dns_line, finding, public_dns,"
    " min(id) % 8, sum(n), min(id), max(id) FROM (SELECT substr(received_at, 1, 10) AS day,"
    " egress_line, dns_line, finding, public_dns, id, 1 AS n FROM new_rows) c"
    " GROUP BY day, egress_line, dns_line, finding, public_dns ORDER BY 1, 2, 3, 4, 5, 6"
    " ON CONFLICT (day, egress_line, dns_line, finding, public_dns, slot)"
    " DO UPDATE SET records = record_counts.records + excluded.records,"
    " first_id = least(record_counts.first_id, excluded.first_id),"
    " last_id = greatest(record_counts.last_id, excluded.last_id);"
    " ELSIF TG_OP = 'DELETE' THEN"
    " PERFORM 1 FROM names WHERE name IN (SELECT school FROM old_rows) ORDER BY name FOR UPDATE;"
    " UPDATE names SET record_count = names.record_count - gone.records"
    " FROM (SELECT school, count(*) AS records FROM old_rows GROUP BY school) gone"
    " WHERE names.name = gone.school;"
    " INSERT INTO record_counts SELECT day, egress_line, dns_line, finding, public_dns,"
    " min(id) % 8, sum(n), min(id), max(id) FROM (SELECT substr(received_at, 1, 10) AS day,"
    " egress_line, dns_line, finding, public_dns, id, -1 AS n FROM old_rows) c"
    " GROUP BY day, egress_line, dns_line, finding, public_dns ORDER BY 1, 2, 3, 4, 5, 6"
    " ON CONFLICT (day, egress_line, dns_line, finding, public_dns, slot)"
    " DO UPDATE SET records = record_counts.records + excluded.records,"
    " first_id = least(record_counts.first_id, excluded.first_id),"
    " last_id = greatest(record_counts.last_id, excluded.last_id);"
    " ELSE"
    " INSERT INTO record_counts SELECT day, egress_line, dns_line, finding, public_dns,"
    " min(id) % 8, sum(n), min(id), max(id) FROM (SELECT substr(received_at, 1, 10) AS day,"
    " egress_line, dns_line, finding, public_dns, id, -1 AS n FROM old_rows UNION ALL"
    " SELECT substr(received_at, 1, 10) AS day,"
    " egress_line, dns_line, finding, public_dns, id, 1 AS n FROM new_rows) c"
    " GROUP BY day, egress_line, dns_line, finding, public_dns ORDER BY 1, 2, 3, 4, 5, 6"
    " ON CONFLICT (day, egress_line, dns_line, finding, public_dns, slot)"
    " DO UPDATE SET records = record_counts.records + excluded.records,"
    " first_id = least(record_counts.first_id, excluded.first_id),"
    " last_id = greatest(record_counts.last_id, excluded.last_id);"
    " END IF;"
    " RETURN NULL;"
    " END $$;}",
};

// The schema version this collector writes: SQLite's user_version, the row
// of PostgreSQL's schema_version table.
inline constexpr int kSchemaVersion = static_cast<int>(std::size(kMigrations));

struct MigrationScript {
  std::string Sql;  // the statements, for one exec inside the transaction
  std::string Error;
};

// The migrations a database at `version` lacks, then the statement that
// records kSchemaVersion (only that for a current database). Error "the
// database is of a newer collector (schema N)" for a version past
// kSchemaVersion, "the database has an unknown schema version (N)" for a
// negative one.
MigrationScript migrationScript(Dialect dialect, int version);

// The schools' overview conditions, which PostgreSQL's partial indexes
// match word for word.
inline constexpr std::string_view kCrossLineCondition = "finding = '跨网'";
inline constexpr std::string_view kPublicDNSCondition = "public_dns = 1";

// The statements both stores run, in one database's text. Records come
// back as RecordColumns lists them: id, received_at, client_ip, the members
// in field order, body (in PostgreSQL as hex text, so that any bytes
// survive the text protocol), the findings.
struct StoreStatements {
  std::string RecordColumns;
  std::string FindRecord;       // ?1 id
  std::string Range;            // ?1 after this id, ?2 at most this many
  std::string UnlabelledRange;  // the same, of records without a finding
  std::string InsertRecord;     // received_at, client_ip, members, body, findings, the
                                // school name's normal form (for roster_id)
  std::string SchoolColumns;    // school, record_id, received_at, the school's findings
  std::string SchoolConflict;   // " ON CONFLICT ...": a school follows its newest record
  std::string NameColumns;      // name, roster_id, record_count, first_seen, last_seen
  std::string NameConflict;     // a typed name counts one more record
  std::string MachineColumns;   // school, local_ip, outbound_if, record_id, received_at,
                                // finding, public_dns
  std::string MachineConflict;  // a machine follows its newest record
  // Retention: ?1 after this id, ?2 received before this time, ?3 at most
  // this many; id, school, 1 when received before ?2, 1 when a school's or
  // a machine's latest record, in id order.
  std::string PruneCandidates;
  std::string DeleteRecord;  // ?1 id
  std::string CountRecords;  // from the counts the store keeps
};

// Where RecordColumns puts the members, the body and the findings.
inline constexpr int kFirstMemberColumn = 3;
inline constexpr int kBodyColumn = kFirstMemberColumn + static_cast<int>(kRecordFields.size());
inline constexpr int kFirstFindingColumn = kBodyColumn + 1;
// The findings' columns, which the insert's parameters take after the body.
inline constexpr std::size_t kFindingColumnCount = 7;

// Built once per database.
const StoreStatements& storeStatements(Dialect dialect);

// The roster's statements, in one database's text. A code is given as text,
// "" for none (stored as NULL, so that only given codes are unique).
struct RosterStatements {
  std::string Schools;       // id, code, name, district, by id
  std::string Names;         // normal, roster_id, name, own
  std::string Junk;          // normal
  std::string InsertSchool;  // ?1 code, ?2 name, ?3 district (PostgreSQL: RETURNING id)
  std::string UpdateSchool;  // ?1 id, ?2 code, ?3 name, ?4 district
  std::string UpsertName;    // ?1 normal, ?2 roster_id, ?3 name, ?4 own
  std::string DeleteName;    // ?1 normal
  std::string InsertJunk;    // ?1 normal
  std::string DeleteJunk;    // ?1 normal
  std::string TypedNames;    // name, roster_id, record_count, first_seen, last_seen, by name
  std::string MatchName;     // ?1 name, ?2 roster_id
  std::string MatchRecords;  // the same, for the records under the name
  std::string Machines;      // roster_id, local_ip, outbound_if, record_id, received_at,
                             // finding, public_dns of matched names' machines, and
                             // their latest records' egress_line, dns_line, c4_result
  std::string Actions;       // roster_id, state, note, updated_at, by roster_id
  std::string UpsertAction;  // ?1 roster_id, ?2 state, ?3 note, ?4 updated_at
};
const RosterStatements& rosterStatements(Dialect dialect);

// A query's statements and the texts for their parameters.
struct RecordFilter {
  std::string Where;  // "" when it matches everything, else " WHERE ..."
  std::vector<std::string> Parameters;
};

// The WHERE clause of a records query, its parameters numbered from
// `first`; a carrier line matches the records whose c4_result carries
// "(label)".
RecordFilter recordFilter(const RecordQuery& query, Dialect dialect, std::size_t first = 1);

// The columns of a list's page, as kListColumns names them: id,
// received_at, client_ip, school and public_ip (cut to kListTextChars
// characters), egress_line, dns_line, finding, public_dns, and local_ip
// and outbound_if (cut too), which tell a school's machines apart.
inline constexpr std::size_t kListTextChars = 300;
enum ListColumn {
  kListId,
  kListReceivedAt,
  kListClientIP,
  kListSchool,
  kListPublicIP,
  kListEgressLine,
  kListDNSLine,
  kListFinding,
  kListPublicDNS,
  kListLocalIP,
  kListOutboundIF
};

// The page of a records query and the count of all it matches. The page is
// Limit + 1 rows (the last only tells that more follow), in id order down
// from the newest, from BeforeId, or up from AfterId or the oldest
// (Ascending). The count comes from the counts the store keeps when the
// query's filters are among theirs (findings, whole days), from the schools
// for the latest records, and else counts no further than kTotalCap + 1.
struct RecordPage {
  std::string Select;
  std::vector<std::string> SelectParameters;
  bool Ascending = false;
  std::string Count;
  std::vector<std::string> CountParameters;
  bool CountCapped = false;
};
RecordPage recordPage(const RecordQuery& query, Dialect dialect);

// The rows a page's Select gave, in its order, made the page: at most Limit,
// newest first, with Older and Newer set.
void shapePage(RecordList& list, const RecordQuery& query, const RecordPage& page);

// The number the page's Count gave, as the list's Total and TotalAtLeast.
void setTotal(RecordList& list, std::int64_t count, const RecordPage& page);

// The statements of a range of records: Select, the records after id ?1 in
// id order, at most ?2; and for a database that hands over a statement's
// rows all at once, a range bounded by bytes in two steps: Sizes, the ids
// and sizes (texts and body, in bytes) of the records Select would give,
// then Through, the records after id ?1 up to id ?2. The range's filter
// takes the parameters from ?3 on.
struct RangeStatements {
  std::string Select;
  std::string Sizes;
  std::string Through;
  std::vector<std::string> Parameters;  // the filter's, from ?3
};
RangeStatements rangeStatements(const RecordRange& range, Dialect dialect);

// What a range bounded by bytes has taken so far.
struct ByteBatch {
  std::size_t Bytes = 0;
  std::size_t Records = 0;
};

// Whether a range takes the next record, of `size` bytes, into the batch
// (and counts it): the first always, the next while the batch holds less
// than maxBytes, so that it ends past maxBytes by at most one record.
bool takeRecord(ByteBatch& batch, std::size_t size, std::size_t maxBytes);

// The same for the schools table: the time bounds, then `condition` (neutral
// text with no parameters) when it is not empty.
RecordFilter schoolFilter(const SchoolQuery& query, Dialect dialect,
                          std::string_view condition = {});

// The ids of the roster schools with a record received in [since, before)
// (empty texts: no bound): the whole statement in Where, and its parameters.
RecordFilter reportedSchoolsQuery(const std::string& since, const std::string& before,
                                  Dialect dialect);

// The records received per UTC day of [since, before) (dates, or empty
// texts: no bound), the days with records: the whole statement (day,
// count) in Where.
RecordFilter reportsPerDayQuery(const std::string& since, const std::string& before,
                                Dialect dialect);

}  // namespace netcheck::collector
