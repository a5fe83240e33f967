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
  std::string InsertRecord;     // received_at, client_ip, members, body, findings
  std::string SchoolColumns;    // school, record_id, received_at, the school's findings
  std::string SchoolConflict;   // " ON CONFLICT ...": a school follows its newest record
  std::string CountRecords;
};

// Where RecordColumns puts the members, the body and the findings.
inline constexpr int kFirstMemberColumn = 3;
inline constexpr int kBodyColumn = kFirstMemberColumn + static_cast<int>(kRecordFields.size());
inline constexpr int kFirstFindingColumn = kBodyColumn + 1;

// Built once per database.
const StoreStatements& storeStatements(Dialect dialect);

// A query's statements and the texts for their parameters.
struct RecordFilter {
  std::string Where;  // "" when it matches everything, else " WHERE ..."
  std::vector<std::string> Parameters;
};

// The WHERE clause of a records query, its parameters numbered from 1; a
// carrier line matches the records whose c4_result carries "(label)".
RecordFilter recordFilter(const RecordQuery& query, Dialect dialect);

// The page of a records query, newest first, and the count of all it matches.
struct RecordPage {
  std::string Select;
  std::string Count;
  std::vector<std::string> Parameters;  // for either
};
RecordPage recordPage(const RecordQuery& query, Dialect dialect);

// The same for the schools table: the time bounds, then `condition` (neutral
// text with no parameters) when it is not empty.
RecordFilter schoolFilter(const SchoolQuery& query, Dialect dialect,
                          std::string_view condition = {});

}  // namespace netcheck::collector
