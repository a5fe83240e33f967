// The record store in a PostgreSQL database that several collectors may
// share. Each write borrows one connection of a small pool, each read one
// of a pool of its own (read-only connections), so that no read waits for
// a write's connection nor a submission for a page's; a connection that
// broke is opened again on its next use.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <pqxx/pqxx>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "collector/store/commit_queue.h"
#include "collector/store/schema.h"
#include "collector/store/school_name.h"
#include "collector/store/store.h"
#include "util/text.h"

namespace netcheck::collector {
namespace {

constexpr std::size_t kPoolSize = 8;
constexpr std::size_t kReaderPoolSize = 4;
// A store call's bounds: a statement that runs longer is cancelled by the
// server, and a call waits no longer for a free pooled connection. Past
// either, the call fails (the handlers answer 503).
constexpr int kStatementTimeoutMs = 10'000;
constexpr std::chrono::seconds kConnectionWait{5};

// Collectors that start together migrate one after the other.
constexpr const char* kSchemaLock = "SELECT pg_advisory_xact_lock(7210431)";
// And label what the other left unlabelled one after the other (by then
// none).
constexpr const char* kExclusiveLock = "SELECT pg_advisory_lock(7210432)";
constexpr const char* kExclusiveUnlock = "SELECT pg_advisory_unlock(7210432)";
constexpr const char* kVersionTable =
    "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)";

// The overview's statements over the schools table, with the filter's WHERE;
// its two lists' conditions are those of the partial indexes that serve them
// (kCrossLineCondition, kPublicDNSCondition).
std::string schoolGroupsSelect(const RecordFilter& filter) {
  return "SELECT egress_line, dns_line, finding, public_dns, count(*) FROM schools" + filter.Where +
         " GROUP BY egress_line, dns_line, finding, public_dns";
}

std::string schoolListSelect(const RecordFilter& filter, std::int64_t limit) {
  return "SELECT school, record_id, received_at, egress_line, dns_line FROM schools" +
         filter.Where + " ORDER BY school LIMIT " + std::to_string(limit);
}

const StoreStatements& shared() { return storeStatements(Dialect::kPostgreSQL); }
const RosterStatements& rosterSQL() { return rosterStatements(Dialect::kPostgreSQL); }

// One round trip: the record, its school's row following its newest
// record whatever order inserts commit in, its typed name and its machine
// (the triggers count it by day and findings).
std::string buildInsert() {
  return "WITH r AS (" + shared().InsertRecord +
         " RETURNING id, school, received_at, egress_line, dns_line, finding, public_dns,"
         " roster_id, local_ip, outbound_if),"
         " s AS (INSERT INTO schools (" +
         shared().SchoolColumns +
         ") SELECT school, id, received_at, egress_line, dns_line, finding, public_dns FROM r" +
         shared().SchoolConflict + "), n AS (INSERT INTO names (" + shared().NameColumns +
         ") SELECT school, roster_id, 1, received_at, received_at FROM r" + shared().NameConflict +
         "), m AS (INSERT INTO machines (" + shared().MachineColumns +
         ") SELECT school, trim(local_ip), trim(outbound_if), id, received_at, finding, public_dns"
         " FROM r" +
         shared().MachineConflict + ") SELECT id FROM r";
}

const std::string& insertStatement() {
  static const std::string built = buildInsert();
  return built;
}

// The insert runs as a prepared statement: parsed and planned once per
// connection, on its first use.
constexpr const char* kInsertName = "insert_record";

// Records per batch at most: each batch size has its statement, named to
// each connection when it opens and prepared by the server on its first
// use there (a thousand clients at once fill batches of 64; a few, of a
// few).
constexpr std::size_t kLargestBatch = 64;

std::string batchInsertName(std::size_t count) {
  std::string name = "insert_records_";
  name.append(std::to_string(count));
  return name;
}

// The records table's columns as the single insert names them: received_at,
// client_ip, the members, body, the findings, roster_id.
std::vector<std::string> insertColumns() {
  const std::string& insert = shared().InsertRecord;
  const std::size_t open = insert.find('(') + 1;
  const std::string list = insert.substr(open, insert.find(") VALUES (") - open);
  std::vector<std::string> columns;
  for (std::size_t at = 0; at <= list.size();) {
    const std::size_t comma = std::min(list.find(", ", at), list.size());
    columns.push_back(list.substr(at, comma - at));
    at = comma + 2;
  }
  return columns;
}

// One round trip for `count` records, the single insert's parameters of
// each in turn: the records under ids taken in their order, and the rows
// of their schools, typed names and machines, each once (a statement may
// change a row once), by the batch's newest record of each. Gives each
// record's place in the batch (from 1) and its id.
std::string batchInsertStatement(std::size_t count) {
  const std::vector<std::string> columns = insertColumns();
  const std::size_t perRecord = columns.size();  // roster_id's place holds the name's normal form
  std::string sql = "WITH v (ord";
  for (std::size_t c = 0; c + 1 < perRecord; ++c) sql.append(", ").append(columns[c]);
  sql += ", normal) AS (VALUES ";
  for (std::size_t i = 0; i < count; ++i) {
    sql.append(i == 0 ? "(" : ", (").append(std::to_string(i + 1));
    for (std::size_t c = 0; c < perRecord; ++c) {
      sql.append(", $").append(std::to_string(i * perRecord + c + 1));
      if (columns[c] == "egress_as") sql += "::bigint";
      if (columns[c] == "public_dns") sql += "::integer";
    }
    sql += ')';
  }
  sql +=
      "), ids AS MATERIALIZED (SELECT ord, nextval(pg_get_serial_sequence('records', 'id')) AS id"
      " FROM (SELECT ord FROM v ORDER BY ord) o),"
      " r AS (INSERT INTO records (id";
  for (const std::string& column : columns) sql.append(", ").append(column);
  sql += ") SELECT ids.id";
  for (const std::string& column : columns) {
    if (column == "body") {
      sql += ", decode(v.body, 'hex')";
    } else if (column == "roster_id") {
      sql += ", coalesce((SELECT roster_id FROM roster_names WHERE normal = v.normal), 0)";
    } else {
      sql.append(", v.").append(column);
    }
  }
  sql +=
      " FROM v JOIN ids USING (ord)"
      " RETURNING id, school, received_at, egress_line, dns_line, finding, public_dns,"
      " roster_id, local_ip, outbound_if),";
  sql.append(" s AS (INSERT INTO schools (")
      .append(shared().SchoolColumns)
      .append(
          ") SELECT DISTINCT ON (school) school, id, received_at, egress_line, dns_line, finding,"
          " public_dns FROM r ORDER BY school, id DESC")
      .append(shared().SchoolConflict)
      .append("), n AS (INSERT INTO names (")
      .append(shared().NameColumns)
      .append(
          ") SELECT school, max(roster_id), count(*), min(received_at), max(received_at) FROM r"
          " GROUP BY school ORDER BY school")
      .append(shared().NameConflict)
      .append("), m AS (INSERT INTO machines (")
      .append(shared().MachineColumns)
      .append(
          ") SELECT DISTINCT ON (school, trim(local_ip), trim(outbound_if)) school,"
          " trim(local_ip), trim(outbound_if), id, received_at, finding, public_dns FROM r"
          " ORDER BY school, trim(local_ip), trim(outbound_if), id DESC")
      .append(shared().MachineConflict)
      .append(") SELECT ord, id FROM ids");
  return sql;
}

// Every connection's settings: the statement bound, and no JIT. The store's
// statements each touch a bounded number of rows, but where the planner
// guesses far more (a filter by name, which it takes to match a third of
// the names, times each name's records) their cost passes JIT's threshold
// and compiling them takes ~90 ms, more than running them.
void boundSession(pqxx::connection& connection) {
  connection.set_variable("statement_timeout", std::to_string(kStatementTimeoutMs));
  connection.set_variable("jit", "off");
}

// A connection made ready for the store's calls: its settings and the
// prepared insert.
void readyConnection(pqxx::connection& connection) {
  boundSession(connection);
  connection.prepare(kInsertName, insertStatement());
  static const std::vector<std::string> batchInserts = [] {
    std::vector<std::string> statements(kLargestBatch + 1);
    for (std::size_t count = 2; count <= kLargestBatch; ++count)
      statements[count] = batchInsertStatement(count);
    return statements;
  }();
  for (std::size_t count = 2; count <= kLargestBatch; ++count) {
    connection.prepare(batchInsertName(count), batchInserts[count]);
  }
}

std::unique_ptr<pqxx::connection> openConnection(const std::string& url) {
  auto connection = std::make_unique<pqxx::connection>(url);
  readyConnection(*connection);
  return connection;
}

// A reader's connection: set as the writers' are, and read-only.
std::unique_ptr<pqxx::connection> openReader(const std::string& url) {
  auto connection = std::make_unique<pqxx::connection>(url);
  boundSession(*connection);
  connection->set_variable("default_transaction_read_only", "on");
  return connection;
}

// Connections opened as they are needed, up to a number, and kept.
class ConnectionPool {
 public:
  using Opener = std::unique_ptr<pqxx::connection> (*)(const std::string&);
  ConnectionPool(std::string url, std::size_t size, Opener open)
      : url_(std::move(url)), size_(size), open_(open) {}
  // A pool that starts with an open connection among its `size`.
  ConnectionPool(std::string url, std::size_t size, Opener open,
                 std::unique_ptr<pqxx::connection> first)
      : ConnectionPool(std::move(url), size, open) {
    idle_.push_back(std::move(first));
    opened_ = 1;
  }

  // Runs the work on a pooled connection; an exception becomes the error
  // text and drops the connection, whose state is then unknown.
  std::string run(const std::function<void(pqxx::connection&)>& work);

 private:
  std::string url_;
  std::size_t size_;
  Opener open_;
  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<pqxx::connection>> idle_;
  std::size_t opened_ = 0;

  std::unique_ptr<pqxx::connection> borrow();
  void giveBack(std::unique_ptr<pqxx::connection> connection);
};

StoredRecord readListRow(const pqxx::row& row) {
  StoredRecord record;
  record.Id = row[kListId].as<std::int64_t>();
  record.ReceivedAt = row[kListReceivedAt].as<std::string>();
  record.ClientIP = row[kListClientIP].as<std::string>();
  record.Data.School = row[kListSchool].as<std::string>();
  record.Data.PublicIP = row[kListPublicIP].as<std::string>();
  record.Findings.EgressLine = row[kListEgressLine].as<std::string>();
  record.Findings.DNSLine = row[kListDNSLine].as<std::string>();
  record.Findings.Finding = row[kListFinding].as<std::string>();
  record.Findings.PublicDNS = row[kListPublicDNS].as<int>() != 0;
  record.Data.LocalIP = row[kListLocalIP].as<std::string>();
  record.Data.OutboundIF = row[kListOutboundIF].as<std::string>();
  return record;
}

// One statement for a batch of updates: the records and the school rows
// that point at them.
std::string updateStatement(std::size_t count) {
  // Each row's eight placeholders with their types; appended piece by piece.
  constexpr const char* kCasts[] = {"::bigint", "", "::bigint", "", "", "", "", "::integer"};
  std::string sql =
      "WITH v (id, egress_line, egress_as, egress_as_name, location_date, dns_line, finding,"
      " public_dns) AS (VALUES ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) sql += ", ";
    sql += '(';
    for (std::size_t column = 0; column < 8; ++column) {
      if (column > 0) sql += ", ";
      sql += '$';
      sql += std::to_string(i * 8 + column + 1);
      sql += kCasts[column];
    }
    sql += ')';
  }
  sql +=
      "), u AS (UPDATE records r SET egress_line = v.egress_line, egress_as = v.egress_as,"
      " egress_as_name = v.egress_as_name, location_date = v.location_date,"
      " dns_line = v.dns_line, finding = v.finding, public_dns = v.public_dns"
      " FROM v WHERE r.id = v.id),"
      " m AS (UPDATE machines m SET finding = v.finding, public_dns = v.public_dns"
      " FROM v WHERE m.record_id = v.id)"
      " UPDATE schools s SET egress_line = v.egress_line, dns_line = v.dns_line,"
      " finding = v.finding, public_dns = v.public_dns FROM v JOIN records r ON r.id = v.id"
      " WHERE s.school = r.school AND s.record_id = v.id";
  return sql;
}

// Updates per statement: eight parameters each, far below the protocol's
// 65535.
constexpr std::size_t kUpdatesPerStatement = 1000;

void appendFindings(std::vector<std::string>& parameters, const Findings& f) {
  parameters.push_back(f.EgressLine);
  parameters.push_back(std::to_string(f.EgressAS));
  parameters.push_back(f.EgressASName);
  parameters.push_back(f.LocationDate);
  parameters.push_back(f.DNSLine);
  parameters.push_back(f.Finding);
  parameters.push_back(f.PublicDNS ? "1" : "0");
}

std::string toHex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) appendHexByte(out, static_cast<unsigned char>(c));
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

std::string fromHex(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(hexValue(hex[i]) << 4 | hexValue(hex[i + 1]));
  }
  return out;
}

StoredRecord readRecord(const pqxx::row& row) {
  StoredRecord record;
  record.Id = row[0].as<std::int64_t>();
  record.ReceivedAt = row[1].as<std::string>();
  record.ClientIP = row[2].as<std::string>();
  int column = kFirstMemberColumn;
  for (const RecordField& field : kRecordFields) {
    record.Data.*field.Member = row[column++].as<std::string>();
  }
  record.Body = fromHex(row[kBodyColumn].c_str());
  Findings& f = record.Findings;
  column = kFirstFindingColumn;
  f.EgressLine = row[column++].as<std::string>();
  f.EgressAS = row[column++].as<std::int64_t>();
  f.EgressASName = row[column++].as<std::string>();
  f.LocationDate = row[column++].as<std::string>();
  f.DNSLine = row[column++].as<std::string>();
  f.Finding = row[column++].as<std::string>();
  f.PublicDNS = row[column++].as<int>() != 0;
  return record;
}

// The insert's parameters in the statement's order.
std::vector<std::string> insertParameters(const StoredRecord& record) {
  std::vector<std::string> parameters = {record.ReceivedAt, record.ClientIP};
  for (const RecordField& field : kRecordFields) parameters.push_back(record.Data.*field.Member);
  parameters.push_back(toHex(record.Body));
  appendFindings(parameters, record.Findings);
  parameters.push_back(normalizeSchoolName(record.Data.School));
  return parameters;
}

std::string failure(const std::exception& e) {
  std::string text = std::string("postgresql: ") + e.what();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Batches that commit at once, each on a pooled connection of its own; the
// pool's other connections stay free for the pages.
constexpr std::size_t kCommitters = 8;
// Tries of a write that the database rolls back for another's sake.
constexpr int kWriteTries = 3;

// One record: its insert and its id.
std::int64_t insertRecord(pqxx::transaction_base& work, const StoredRecord& record) {
  const pqxx::row row = work.exec_prepared1(
      kInsertName, pqxx::prepare::make_dynamic_params(insertParameters(record)));
  return row[0].as<std::int64_t>();
}

class PostgresStore : public RecordStore {
 public:
  PostgresStore(std::string url, std::unique_ptr<pqxx::connection> first)
      : url_(url),
        writers_(url, kPoolSize, openConnection, std::move(first)),
        readers_(std::move(url), kReaderPoolSize, openReader) {}

  // Group commit, as in the SQLite store, with kCommitters batches at
  // once: each committer stores the kLargestBatch longest waiting in one
  // transaction, so that one WAL flush serves them all.
  void addLater(StoredRecord record, AddDone done) override {
    commits_.add(std::move(record), std::move(done));
  }

  RecordList list(const RecordQuery& query) override {
    RecordList result;
    const RecordPage page = recordPage(query, Dialect::kPostgreSQL);
    std::int64_t total = 0;
    result.Error = readers_.run([&](pqxx::connection& c) {
      pqxx::read_transaction work(c);
      for (const auto& row : work.exec_params(
               page.Select, pqxx::prepare::make_dynamic_params(page.SelectParameters))) {
        result.Records.push_back(readListRow(row));
      }
      total =
          work.exec_params1(page.Count, pqxx::prepare::make_dynamic_params(page.CountParameters))[0]
              .as<std::int64_t>();
    });
    if (!result.Error.empty()) return {{}, 0, result.Error};
    shapePage(result, query, page);
    setTotal(result, total, page);
    return result;
  }

  FindResult find(std::int64_t id) override {
    FindResult result;
    result.Error = readers_.run([&](pqxx::connection& c) {
      pqxx::read_transaction work(c);
      const pqxx::result rows = work.exec_params(shared().FindRecord, id);
      if (!rows.empty()) result.Record = readRecord(rows[0]);
    });
    return result;
  }

  // libpq takes a statement's rows all at once: a range bounded by bytes
  // reads the sizes first and then only the records that fit.
  RecordList range(const RecordRange& range) override {
    RecordList result;
    const RangeStatements sql = rangeStatements(range, Dialect::kPostgreSQL);
    // ?1 and ?2, then the filter's.
    const auto parameters = [&](std::int64_t second) {
      std::vector<std::string> all = {std::to_string(range.AfterId), std::to_string(second)};
      all.insert(all.end(), sql.Parameters.begin(), sql.Parameters.end());
      return all;
    };
    const std::vector<std::string> upToLimit = parameters(range.Limit);
    result.Error = readers_.run([&](pqxx::connection& c) {
      pqxx::read_transaction work(c);
      if (range.MaxBytes == SIZE_MAX) {
        for (const auto& row :
             work.exec_params(sql.Select, pqxx::prepare::make_dynamic_params(upToLimit))) {
          result.Records.push_back(readRecord(row));
        }
        return;
      }
      std::int64_t through = range.AfterId;
      ByteBatch batch;
      for (const auto& row :
           work.exec_params(sql.Sizes, pqxx::prepare::make_dynamic_params(upToLimit))) {
        if (!takeRecord(batch, row[1].as<std::size_t>(), range.MaxBytes)) {
          result.Cut = true;
          break;
        }
        through = row[0].as<std::int64_t>();
      }
      if (through == range.AfterId) return;
      const std::vector<std::string> upToThrough = parameters(through);
      for (const auto& row :
           work.exec_params(sql.Through, pqxx::prepare::make_dynamic_params(upToThrough))) {
        result.Records.push_back(readRecord(row));
      }
    });
    if (!result.Error.empty()) result.Records.clear();
    return result;
  }

  // Relabelling updates the rows of schools and machines in no set order:
  // a deadlock with a batch of submissions sends it again.
  std::string updateFindings(const std::vector<FindingsUpdate>& updates) override {
    return runAgainIfRolledBack([&](pqxx::connection& c) {
      pqxx::work work(c);
      for (std::size_t first = 0; first < updates.size(); first += kUpdatesPerStatement) {
        const std::size_t count = std::min(kUpdatesPerStatement, updates.size() - first);
        std::vector<std::string> parameters;
        for (std::size_t i = first; i < first + count; ++i) {
          parameters.push_back(std::to_string(updates[i].Id));
          appendFindings(parameters, updates[i].Findings);
        }
        work.exec_params(updateStatement(count), pqxx::prepare::make_dynamic_params(parameters));
      }
      work.commit();
    });
  }

  SchoolSummary summarize(const SchoolQuery& query) override {
    SchoolSummary summary;
    summary.Error = readers_.run([&](pqxx::connection& c) {
      pqxx::read_transaction work(c);
      const RecordFilter all = schoolFilter(query, Dialect::kPostgreSQL);
      for (const auto& row : work.exec_params(schoolGroupsSelect(all),
                                              pqxx::prepare::make_dynamic_params(all.Parameters))) {
        summary.Groups.push_back({row[0].as<std::string>(), row[1].as<std::string>(),
                                  row[2].as<std::string>(), row[3].as<int>() != 0,
                                  row[4].as<std::int64_t>()});
      }
      listSchools(work, schoolFilter(query, Dialect::kPostgreSQL, kCrossLineCondition),
                  query.ListLimit, summary.CrossLine);
      listSchools(work, schoolFilter(query, Dialect::kPostgreSQL, kPublicDNSCondition),
                  query.ListLimit, summary.PublicDNS);
    });
    if (!summary.Error.empty()) return {{}, {}, {}, summary.Error};
    return summary;
  }

  CountResult countRecords() override {
    CountResult result;
    result.Error = readers_.run([&](pqxx::connection& c) {
      pqxx::read_transaction work(c);
      result.Count = work.exec1(shared().CountRecords)[0].as<std::int64_t>();
    });
    return result;
  }

  PruneResult pruneRecords(const std::string& before, std::int64_t afterId,
                           std::int64_t limit) override {
    PruneResult result;
    result.Error = run([&](pqxx::connection& c) {
      result = {0, afterId, false, {}};
      pqxx::work work(c);
      const pqxx::result rows = work.exec_params(shared().PruneCandidates, afterId, before, limit);
      for (const auto& row : rows) {
        if (row[2].as<int>() == 0) {
          result.Done = true;
          break;
        }
        result.LastId = row[0].as<std::int64_t>();
        if (row[3].as<int>() != 0) continue;
        // Another collector's pass may have deleted it first.
        if (work.exec_params(shared().DeleteRecord, result.LastId).affected_rows() == 0) continue;
        ++result.Deleted;  // the delete's trigger takes it off its name's count
      }
      if (static_cast<std::int64_t>(rows.size()) < limit) result.Done = true;
      work.commit();
    });
    if (!result.Error.empty()) return {0, afterId, false, result.Error};
    return result;
  }

  std::string exclusively(const std::function<std::string()>& work) override {
    std::unique_ptr<pqxx::connection> holder;
    try {
      // No statement bound: the lock waits as long as the other's work runs.
      holder = std::make_unique<pqxx::connection>(url_);
      pqxx::nontransaction(*holder).exec(kExclusiveLock);
    } catch (const std::exception& e) {
      return failure(e);
    }
    std::string error = work();
    try {
      pqxx::nontransaction(*holder).exec(kExclusiveUnlock);
    } catch (const std::exception&) {
      // Closing the connection lets go of the lock as well.
    }
    return error;
  }

  RosterRows roster() override {
    RosterRows rows;
    rows.Error = readers_.run([&](pqxx::connection& c) {
      pqxx::read_transaction work(c);
      for (const auto& row : work.exec(rosterSQL().Schools)) {
        rows.Schools.push_back({row[0].as<std::int64_t>(), row[1].as<std::string>(),
                                row[2].as<std::string>(), row[3].as<std::string>()});
      }
      for (const auto& row : work.exec(rosterSQL().Names)) {
        rows.Names.push_back({row[0].as<std::string>(), row[1].as<std::int64_t>(),
                              row[2].as<std::string>(), row[3].as<int>() != 0});
      }
      for (const auto& row : work.exec(rosterSQL().Junk))
        rows.Junk.push_back(row[0].as<std::string>());
    });
    if (!rows.Error.empty()) return {{}, {}, {}, rows.Error};
    return rows;
  }

  std::string writeRoster(const RosterWrite& write) override {
    return run([&](pqxx::connection& c) {
      pqxx::work work(c);
      const RosterStatements& sql = rosterSQL();
      for (const RosterSchoolWrite& school : write.Schools) {
        const RosterSchoolRow& row = school.School;
        std::int64_t id = row.Id;
        if (id == 0) {
          id = work.exec_params1(sql.InsertSchool, row.Code, row.Name, row.District)[0]
                   .as<std::int64_t>();
        } else {
          work.exec_params(sql.UpdateSchool, id, row.Code, row.Name, row.District);
        }
        for (const RosterNameRow& name : school.Names) {
          work.exec_params(sql.UpsertName, name.Normal, id, name.Name, name.Own ? 1 : 0);
        }
      }
      for (const std::string& normal : write.RemoveNames) work.exec_params(sql.DeleteName, normal);
      for (const std::string& normal : write.AddJunk) work.exec_params(sql.InsertJunk, normal);
      for (const std::string& normal : write.RemoveJunk) work.exec_params(sql.DeleteJunk, normal);
      work.commit();
    });
  }

  TypedNameRows typedNames() override {
    TypedNameRows rows;
    rows.Error = readers_.run([&](pqxx::connection& c) {
      pqxx::read_transaction work(c);
      for (const auto& row : work.exec(rosterSQL().TypedNames)) {
        rows.Names.push_back({row[0].as<std::string>(), row[1].as<std::int64_t>(),
                              row[2].as<std::int64_t>(), row[3].as<std::string>(),
                              row[4].as<std::string>()});
      }
    });
    if (!rows.Error.empty()) rows.Names.clear();
    return rows;
  }

  std::string setMatches(const std::vector<NameMatch>& matches) override {
    return run([&](pqxx::connection& c) {
      pqxx::work work(c);
      for (const NameMatch& match : matches) {
        work.exec_params(rosterSQL().MatchName, match.Name, match.School);
        work.exec_params(rosterSQL().MatchRecords, match.Name, match.School);
      }
      work.commit();
    });
  }

  MachineRows rosterMachines() override {
    MachineRows rows;
    rows.Error = readers_.run([&](pqxx::connection& c) {
      pqxx::read_transaction work(c);
      for (const auto& row : work.exec(rosterSQL().Machines)) {
        rows.Machines.push_back({row[0].as<std::int64_t>(), row[1].as<std::string>(),
                                 row[2].as<std::string>(), row[3].as<std::int64_t>(),
                                 row[4].as<std::string>(), row[5].as<std::string>(),
                                 row[6].as<int>() != 0, row[7].as<std::string>(),
                                 row[8].as<std::string>(), row[9].as<std::string>()});
      }
    });
    if (!rows.Error.empty()) rows.Machines.clear();
    return rows;
  }

  SchoolIdRows reportedSchools(const std::string& since, const std::string& before) override {
    SchoolIdRows rows;
    const RecordFilter query = reportedSchoolsQuery(since, before, Dialect::kPostgreSQL);
    rows.Error = readers_.run([&](pqxx::connection& c) {
      pqxx::read_transaction work(c);
      for (const auto& row :
           work.exec_params(query.Where, pqxx::prepare::make_dynamic_params(query.Parameters))) {
        rows.Ids.push_back(row[0].as<std::int64_t>());
      }
    });
    if (!rows.Error.empty()) rows.Ids.clear();
    return rows;
  }

  ActionRows actions() override {
    ActionRows rows;
    rows.Error = readers_.run([&](pqxx::connection& c) {
      pqxx::read_transaction work(c);
      for (const auto& row : work.exec(rosterSQL().Actions)) {
        rows.Actions.push_back({row[0].as<std::int64_t>(), row[1].as<std::string>(),
                                row[2].as<std::string>(), row[3].as<std::string>()});
      }
    });
    if (!rows.Error.empty()) rows.Actions.clear();
    return rows;
  }

  std::string setAction(const ActionRow& action) override {
    return run([&](pqxx::connection& c) {
      pqxx::work work(c);
      work.exec_params(rosterSQL().UpsertAction, action.School, action.State, action.Note,
                       action.UpdatedAt);
      work.commit();
    });
  }

  DayCounts reportsPerDay(const std::string& since, const std::string& before) override {
    DayCounts rows;
    const RecordFilter query = reportsPerDayQuery(since, before, Dialect::kPostgreSQL);
    rows.Error = readers_.run([&](pqxx::connection& c) {
      pqxx::read_transaction work(c);
      for (const auto& row :
           work.exec_params(query.Where, pqxx::prepare::make_dynamic_params(query.Parameters))) {
        rows.Days.push_back({row[0].as<std::string>(), row[1].as<std::int64_t>()});
      }
    });
    if (!rows.Error.empty()) rows.Days.clear();
    return rows;
  }

 private:
  std::string url_;

  // The batch in one statement, which is its own transaction: one round
  // trip, one commit. A record the database refuses fails the statement:
  // then each record is stored alone, so that it takes no other with it. A
  // statement the database rolled back for another's sake (a deadlock it
  // broke, a serialization failure) stored nothing and is sent again. A
  // statement whose outcome is unknown (the connection broke under it) is
  // not tried again: it fails every record of the batch.
  //
  // The batch goes in the order of its schools and machines (arrival order
  // within one), and the statement writes the rows of the schools, names,
  // machines and counts tables each in the order of their keys, so that
  // batches committing at once, of this collector or another, never wait
  // for each other in a circle.
  void commitBatch(std::vector<PendingAdd*> batch) {
    std::stable_sort(batch.begin(), batch.end(), [](const PendingAdd* a, const PendingAdd* b) {
      const ClientData& x = a->Record.Data;
      const ClientData& y = b->Record.Data;
      return std::tie(x.School, x.LocalIP, x.OutboundIF) <
             std::tie(y.School, y.LocalIP, y.OutboundIF);
    });
    bool refused = false;
    std::vector<std::int64_t> ids;
    const std::string error = runAgainIfRolledBack([&](pqxx::connection& c) {
      pqxx::nontransaction work(c);
      try {
        ids = insertBatch(work, batch);
      } catch (const pqxx::sql_error&) {
        refused = true;
        throw;
      }
    });
    if (error.empty()) {
      for (std::size_t i = 0; i < batch.size(); ++i) batch[i]->Result = {ids[i], {}};
      return;
    }
    if (!refused || batch.size() == 1) {
      for (PendingAdd* pending : batch) pending->Result = {0, error};
      return;
    }
    for (PendingAdd* pending : batch) pending->Result = addAlone(pending->Record);
  }

  // The batch's ids in its order.
  static std::vector<std::int64_t> insertBatch(pqxx::transaction_base& work,
                                               const std::vector<PendingAdd*>& batch) {
    if (batch.size() == 1) return {insertRecord(work, batch.front()->Record)};
    std::vector<std::string> parameters;
    for (const PendingAdd* pending : batch) {
      for (std::string& value : insertParameters(pending->Record))
        parameters.push_back(std::move(value));
    }
    std::vector<std::int64_t> ids(batch.size(), 0);
    for (const auto& row : work.exec_prepared(batchInsertName(batch.size()),
                                              pqxx::prepare::make_dynamic_params(parameters))) {
      ids.at(row[0].as<std::size_t>() - 1) = row[1].as<std::int64_t>();
    }
    return ids;
  }

  AddResult addAlone(const StoredRecord& record) {
    AddResult result;
    result.Error = run([&](pqxx::connection& c) {
      pqxx::work work(c);
      result.Id = insertRecord(work, record);
      work.commit();
    });
    if (!result.Error.empty()) result.Id = 0;
    return result;
  }

  static void listSchools(pqxx::read_transaction& work, const RecordFilter& filter,
                          std::int64_t limit, std::vector<SchoolEntry>& out) {
    for (const auto& row :
         work.exec_params(schoolListSelect(filter, limit),
                          pqxx::prepare::make_dynamic_params(filter.Parameters))) {
      out.push_back({row[0].as<std::string>(), row[1].as<std::int64_t>(), row[2].as<std::string>(),
                     row[3].as<std::string>(), row[4].as<std::string>()});
    }
  }
  ConnectionPool writers_;  // the writes' connections
  ConnectionPool readers_;  // read-only, so that no read waits for a write
  // Last: its committers stop, after committing what waits, before the
  // pools go.
  CommitQueue commits_{
      {.Committers = kCommitters, .LargestBatch = kLargestBatch, .MaxWaiting = kMaxWaitingAdds},
      [this](std::vector<PendingAdd*>& batch) { commitBatch(batch); }};

  // Runs the work on a write connection; an exception becomes the error
  // text and drops the connection, whose state is then unknown.
  std::string run(const std::function<void(pqxx::connection&)>& work) { return writers_.run(work); }

  // run, sent again while the database rolls the work back for another's
  // sake (a deadlock it broke, a serialization failure), which changed
  // nothing: kWriteTries times in all.
  std::string runAgainIfRolledBack(const std::function<void(pqxx::connection&)>& work) {
    for (int tries = 1;; ++tries) {
      bool rolledBack = false;
      std::string error = run([&](pqxx::connection& c) {
        try {
          work(c);
        } catch (const pqxx::transaction_rollback&) {
          rolledBack = true;
          throw;
        }
      });
      if (!rolledBack || tries == kWriteTries) return error;
    }
  }
};

std::string ConnectionPool::run(const std::function<void(pqxx::connection&)>& work) {
  std::unique_ptr<pqxx::connection> connection;
  try {
    connection = borrow();
  } catch (const std::exception& e) {
    return failure(e);
  }
  std::string error;
  try {
    work(*connection);
  } catch (const std::exception& e) {
    error = failure(e);
    connection.reset();
  }
  giveBack(std::move(connection));
  return error;
}

std::unique_ptr<pqxx::connection> ConnectionPool::borrow() {
  std::unique_lock lock(mutex_);
  if (!returned_.wait_for(lock, kConnectionWait,
                          [&] { return !idle_.empty() || opened_ < size_; })) {
    throw std::runtime_error("no free connection to the database within " +
                             std::to_string(kConnectionWait.count()) + " s");
  }
  if (!idle_.empty()) {
    auto connection = std::move(idle_.back());
    idle_.pop_back();
    return connection;
  }
  ++opened_;
  lock.unlock();
  try {
    return open_(url_);
  } catch (...) {
    lock.lock();
    --opened_;
    returned_.notify_one();
    throw;
  }
}

void ConnectionPool::giveBack(std::unique_ptr<pqxx::connection> connection) {
  std::lock_guard lock(mutex_);
  if (connection && connection->is_open()) {
    idle_.push_back(std::move(connection));
  } else {
    --opened_;
  }
  returned_.notify_one();
}

}  // namespace

namespace {

// The migrations the database lacks and its new version, in one
// transaction: a failure (an exception) leaves the database as it was.
void migrate(pqxx::connection& connection) {
  pqxx::work work(connection);
  work.exec(kSchemaLock);
  work.exec(kVersionTable);
  const pqxx::result rows = work.exec("SELECT max(version) FROM schema_version");
  const int version = rows[0][0].is_null() ? 0 : rows[0][0].as<int>();
  const MigrationScript script = migrationScript(Dialect::kPostgreSQL, version);
  if (!script.Error.empty()) throw std::runtime_error(script.Error);
  work.exec(script.Sql);
  work.commit();
}

}  // namespace

OpenedStore openPostgresStore(const std::string& url) {
  try {
    auto connection = std::make_unique<pqxx::connection>(url);
    // Migrations may take long on a large database: no statement bound yet.
    migrate(*connection);
    readyConnection(*connection);
    return {std::make_unique<PostgresStore>(url, std::move(connection)), {}};
  } catch (const std::exception& e) {
    return {nullptr, failure(e)};
  }
}

}  // namespace netcheck::collector
