// The references the load benchmark holds the collector's submissions
// against, storing the load client's records in the collector's schema
// with the collector's statements but nothing around them:
//   sqlite PATH RECORDS CLIENTS  inserts RECORDS records into a new SQLite
//       file in the collector's scheme (WAL, synchronous=NORMAL, passive
//       checkpoints every 500 ms on a connection of their own), one
//       transaction per record, from CLIENTS threads over one connection as
//       the collector's store has it; prints the rate and the latency
//       percentiles as one line of JSON.
//   pgbench  prints a pgbench script that inserts record n (a random n) as
//       the collector's PostgreSQL store does, in one statement.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/collector_load_record.h"
#include "collector/store/schema.h"

using namespace netcheck::collector;
using netcheck::kRecordFields;

namespace {

using Clock = std::chrono::steady_clock;

// The texts the collector stores for record n: its arrival time, the
// client's address, the members, the body, the findings its labelling gives
// the load client's records, and the school name's normal form.
std::vector<std::string> recordValues(long n) {
  const nlohmann::ordered_json record = netcheck::bench::loadRecord(n, 0);
  std::vector<std::string> values = {"2026-12-17T10:07:00.123Z", "202.96.128.1"};
  for (const auto& [key, value] : record.items()) values.push_back(value.get<std::string>());
  values.push_back(record.dump());
  for (const char* finding :
       {"电信", "4134", "CHINANET-BACKBONE", "2026-12-01", "电信", "同网", "0"})
    values.push_back(finding);
  values.push_back(record["school"].get<std::string>());
  return values;
}

// The collector's SQLite statements for one record (its store's): the
// record, its school, its typed name, its machine.
std::vector<std::string> sqliteStatements() {
  const StoreStatements& s = storeStatements(Dialect::kSQLite);
  std::string school = "INSERT INTO schools (";
  return {
      s.InsertRecord,
      school.append(s.SchoolColumns) + ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)" + s.SchoolConflict,
      "INSERT INTO names (" + s.NameColumns +
          ") SELECT school, roster_id, 1, received_at, received_at FROM records WHERE id = ?1" +
          s.NameConflict,
      "INSERT INTO machines (" + s.MachineColumns +
          ") SELECT school, trim(local_ip), trim(outbound_if), id, received_at, finding,"
          " public_dns FROM records WHERE id = ?1" +
          s.MachineConflict};
}

bool exec(sqlite3* db, const std::string& sql) {
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) return true;
  std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
  return false;
}

sqlite3* openFile(const char* path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                  nullptr);
  sqlite3_busy_timeout(db, 5000);
  return db;
}

void bind(sqlite3_stmt* s, int index, const std::string& text) {
  sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// One record in one transaction.
bool insertOne(sqlite3* db, const std::vector<sqlite3_stmt*>& statements, long n) {
  const std::vector<std::string> v = recordValues(n);
  if (!exec(db, "BEGIN IMMEDIATE")) return false;
  for (sqlite3_stmt* s : statements) {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
  for (std::size_t i = 0; i < v.size(); ++i) bind(statements[0], static_cast<int>(i + 1), v[i]);
  bool ok = sqlite3_step(statements[0]) == SQLITE_DONE;
  const sqlite3_int64 id = sqlite3_last_insert_rowid(db);
  const std::size_t findings = v.size() - 1 - kFindingColumnCount;
  sqlite3_stmt* school = statements[1];
  bind(school, 1, v[2]);
  sqlite3_bind_int64(school, 2, id);
  bind(school, 3, v[0]);
  bind(school, 4, v[findings]);
  bind(school, 5, v[findings + 4]);
  bind(school, 6, v[findings + 5]);
  sqlite3_bind_int64(school, 7, 0);
  ok = ok && sqlite3_step(school) == SQLITE_DONE;
  for (std::size_t i = 2; i < statements.size(); ++i) {
    sqlite3_bind_int64(statements[i], 1, id);
    ok = ok && sqlite3_step(statements[i]) == SQLITE_DONE;
  }
  return exec(db, ok ? "COMMIT" : "ROLLBACK") && ok;
}

int runSQLite(const char* path, int records, int clients) {
  sqlite3* db = openFile(path);
  for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL",
                             "PRAGMA wal_autocheckpoint=0", "PRAGMA cache_size=-65536"}) {
    if (!exec(db, pragma)) return 1;
  }
  if (!exec(db, "BEGIN IMMEDIATE;" + migrationScript(Dialect::kSQLite, 0).Sql + "COMMIT;"))
    return 1;
  std::vector<sqlite3_stmt*> statements;
  for (const std::string& sql : sqliteStatements()) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) return exec(db, sql);
    statements.push_back(s);
  }
  sqlite3* checkpointDb = openFile(path);
  exec(checkpointDb, "SELECT count(*) FROM sqlite_schema");
  std::mutex checkpointMutex;
  std::condition_variable wake;
  bool stop = false;
  std::thread checkpointer([&] {
    std::unique_lock lock(checkpointMutex);
    while (!wake.wait_for(lock, std::chrono::milliseconds(500), [&] { return stop; })) {
      sqlite3_wal_checkpoint_v2(checkpointDb, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
  });

  std::atomic<int> next = 0;
  std::atomic<int> failures = 0;
  std::mutex connection;  // as the collector's store: one connection, one writer at a time
  std::mutex collected;
  std::vector<double> latencies;
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      std::vector<double> own;
      for (int n = next++; n < records; n = next++) {
        const auto sent = Clock::now();
        bool ok;
        {
          std::lock_guard lock(connection);
          ok = insertOne(db, statements, n);
        }
        own.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        if (!ok) ++failures;
      }
      std::lock_guard lock(collected);
      latencies.insert(latencies.end(), own.begin(), own.end());
    });
  }
  for (std::thread& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  {
    std::lock_guard lock(checkpointMutex);
    stop = true;
  }
  wake.notify_one();
  checkpointer.join();
  for (sqlite3_stmt* s : statements) sqlite3_finalize(s);
  sqlite3_close_v2(checkpointDb);
  sqlite3_close_v2(db);
  netcheck::bench::printRun(records, clients, seconds, latencies, failures.load());
  return failures == 0 ? 0 : 1;
}

// A text as an SQL literal.
std::string sqlLiteral(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

// The PostgreSQL store's insert (its one statement) with record 0's texts
// in place of its parameters, the school's name numbered by pgbench's :n.
int printPgbenchScript() {
  const StoreStatements& s = storeStatements(Dialect::kPostgreSQL);
  std::string sql =
      "WITH r AS (" + s.InsertRecord +
      " RETURNING id, school, received_at, egress_line, dns_line, finding, public_dns,"
      " roster_id, local_ip, outbound_if), s AS (INSERT INTO schools (" +
      s.SchoolColumns +
      ") SELECT school, id, received_at, egress_line, dns_line, finding, public_dns FROM r" +
      s.SchoolConflict + "), n AS (INSERT INTO names (" + s.NameColumns +
      ") SELECT school, roster_id, 1, received_at, received_at FROM r" + s.NameConflict +
      "), m AS (INSERT INTO machines (" + s.MachineColumns +
      ") SELECT school, trim(local_ip), trim(outbound_if), id, received_at, finding, public_dns"
      " FROM r" +
      s.MachineConflict + ") SELECT id FROM r";
  std::vector<std::string> values = recordValues(0);
  const std::string school = "('bench-school-' || :n)";
  values[2] = school;
  values.back() = school;
  std::string hex;
  for (unsigned char c : values[2 + kRecordFields.size()]) {
    constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i == 2 || i + 1 == values.size()) continue;
    values[i] = sqlLiteral(i == 2 + kRecordFields.size() ? hex : values[i]);
  }
  // From the last parameter down, so that $1 does not match $10's start.
  for (std::size_t i = values.size(); i > 0; --i) {
    std::string placeholder = "$";
    placeholder.append(std::to_string(i));
    for (std::size_t at = sql.find(placeholder); at != std::string::npos;
         at = sql.find(placeholder, at + values[i - 1].size())) {
      sql.replace(at, placeholder.size(), values[i - 1]);
    }
  }
  std::printf("\\set n random(1, 1000000000)\n%s;\n", sql.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "sqlite" && argc == 5)
    return runSQLite(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  if (mode == "pgbench" && argc == 2) return printPgbenchScript();
  std::fprintf(stderr,
               "usage: collector_write_reference sqlite PATH RECORDS CLIENTS\n"
               "       collector_write_reference pgbench\n");
  return 2;
}
