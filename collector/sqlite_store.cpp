// The record store in an SQLite file, in WAL mode, behind one connection
// that a mutex serialises. Checkpoints (copying the WAL into the database
// file, with its sync) run on a thread and connection of their own, so that
// no submission waits for one.
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "collector/store.h"

namespace netcheck::collector {
namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS records ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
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
    " body BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS records_school ON records (school);";

// The statements, built once from the record's field table. Columns come
// back as id, received_at, client_ip, the members in field order, body.
struct Statements {
  std::string Insert, List, Count, CountSchools, Find, All;
};

// Result columns 0 to 2 are id, received_at and client_ip, so the members start at 3 and the body
// follows the last member; with eight fields, for example, the body is column 11.
constexpr int kFirstMemberColumn = 3;
constexpr int kBodyColumn = kFirstMemberColumn + static_cast<int>(kRecordFields.size());

Statements buildStatements() {
  const std::string members = memberColumns();
  const std::string columns = "id, received_at, client_ip, " + members + ", body";
  // Numbered parameters let both statements that use this filter bind the school and line text
  // once as ?1 and ?2; an empty string turns its test off, and otherwise instr keeps rows whose
  // column contains the text as a case-sensitive substring.
  const std::string filter =
      " WHERE (?1 = '' OR instr(school, ?1) > 0) AND (?2 = '' OR instr(c4_result, ?2) > 0)";
  // Two placeholders cover received_at and client_ip, and the loop runs one more time than there
  // are fields, for the body; eight fields give eleven placeholders.
  std::string values = "?, ?";
  for (std::size_t i = 0; i <= kRecordFields.size(); ++i) values += ", ?";
  Statements s;
  s.Insert =
      "INSERT INTO records (received_at, client_ip, " + members + ", body) VALUES (" + values + ")";
  // Newest first, with ?3 binding the page size and ?4 the number of rows skipped.
  s.List = "SELECT " + columns + " FROM records" + filter + " ORDER BY id DESC LIMIT ?3 OFFSET ?4";
  s.Count = "SELECT count(*) FROM records" + filter;
  s.CountSchools = "SELECT count(DISTINCT school) FROM records" + filter;
  s.Find = "SELECT " + columns + " FROM records WHERE id = ?1";
  s.All = "SELECT " + columns + " FROM records ORDER BY id";
  return s;
}

const Statements& statements() {
  // A function-local static is built on first use, and C++ makes that one-time initialisation
  // thread-safe.
  static const Statements built = buildStatements();
  return built;
}

struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// The text pointer is taken before the byte count, as SQLite requires, so the length matches the
// returned text; an SQL NULL yields an empty string.
std::string columnText(sqlite3_stmt* statement, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  if (text == nullptr) return {};
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

// A zero-length blob comes back as a null pointer, which also yields an empty string.
std::string columnBlob(sqlite3_stmt* statement, int column) {
  const auto* data = static_cast<const char*>(sqlite3_column_blob(statement, column));
  if (data == nullptr) return {};
  return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

// Reads columns in the order that the select statements list them, so it fits List, Find and All,
// but not the count statements.
StoredRecord readRecord(sqlite3_stmt* statement) {
  StoredRecord record;
  record.Id = sqlite3_column_int64(statement, 0);
  record.ReceivedAt = columnText(statement, 1);
  record.ClientIP = columnText(statement, 2);
  int column = kFirstMemberColumn;
  for (const RecordField& field : kRecordFields) {
    record.Data.*field.member = columnText(statement, column++);
  }
  record.Body = columnBlob(statement, kBodyColumn);
  return record;
}

// SQLITE_TRANSIENT makes SQLite copy the bytes at bind time, so the string may be destroyed before
// the statement steps.
int bindText(sqlite3_stmt* statement, int index, const std::string& text) {
  return sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()),
                           SQLITE_TRANSIENT);
}

constexpr auto kCheckpointInterval = std::chrono::milliseconds(500);

// Runs a passive checkpoint every interval until it is destroyed. A passive
// checkpoint never blocks the writer; the writer starts the WAL over once a
// checkpoint has copied all of it.
class Checkpointer {
 public:
  // The thread starts last because thread_ is declared after db_, mutex_ and stop_, which must all
  // exist before run() touches them.
  explicit Checkpointer(Database db) : db_(std::move(db)), thread_([this] { run(); }) {}
  // Setting stop_ under the lock and then notifying means the waiting thread cannot miss the flag;
  // join waits for its final checkpoint.
  ~Checkpointer() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

 private:
  Database db_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;

  void run() {
    std::unique_lock lock(mutex_);
    // wait_for returns false on timeout and true once stop_ is set, so each silent interval yields
    // one checkpoint. The mutex is held during the checkpoint, but only the destructor ever
    // contends for it.
    while (!wake_.wait_for(lock, kCheckpointInterval, [this] { return stop_; })) {
      sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
    // One last checkpoint after the stop request copies whatever the loop had not yet copied.
    sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
};

// checkpointer_ is declared after db_, so it is destroyed first: the checkpoint thread stops and
// its connection closes before the main connection does.
class SQLiteStore : public RecordStore {
 public:
  SQLiteStore(Database db, Database checkpointDb)
      : db_(std::move(db)), checkpointer_(std::move(checkpointDb)) {}

  AddResult add(const StoredRecord& record) override {
    std::lock_guard lock(mutex_);
    // BEGIN IMMEDIATE takes the write lock at the start, so a busy database fails here, after the
    // busy timeout, rather than partway through the insert.
    if (std::string error = execute("BEGIN IMMEDIATE"); !error.empty()) return {0, error};
    AddResult result;
    result.error = insert(record);
    if (!result.error.empty()) {
      execute("ROLLBACK");
      return result;
    }
    // The row id is read before COMMIT while the mutex still keeps other calls off this
    // connection; if the commit fails, the id is reported as 0.
    result.Id = sqlite3_last_insert_rowid(db_.get());
    if (std::string error = execute("COMMIT"); !error.empty()) {
      execute("ROLLBACK");
      return {0, error};
    }
    return result;
  }

  RecordList list(const RecordQuery& query) override {
    std::lock_guard lock(mutex_);
    RecordList result;
    auto [statement, error] = prepareFiltered(statements().List, query);
    if (!error.empty()) return {{}, 0, error};
    sqlite3_bind_int64(statement.get(), 3, query.Limit);
    sqlite3_bind_int64(statement.get(), 4, query.Offset);
    result.error =
        collect(statement.get(), [&](const StoredRecord& r) { result.Records.push_back(r); });
    if (!result.error.empty()) return {{}, 0, result.error};
    // The total uses the same filter without limit or offset, so it counts every matching row. If
    // only the count fails, the page already read is returned along with that error.
    const CountResult total = countWith(statements().Count, query);
    result.Total = total.Count;
    result.error = total.error;
    return result;
  }

  FindResult find(std::int64_t id) override {
    std::lock_guard lock(mutex_);
    auto [statement, error] = prepare(statements().Find);
    if (!error.empty()) return {std::nullopt, error};
    sqlite3_bind_int64(statement.get(), 1, id);
    FindResult result;
    // No matching row leaves Record empty with no error.
    result.error = collect(statement.get(), [&](const StoredRecord& r) { result.Record = r; });
    return result;
  }

  CountResult countSchools(const RecordQuery& query) override {
    std::lock_guard lock(mutex_);
    return countWith(statements().CountSchools, query);
  }

  // visit runs while mutex_ is held, so it must not call back into this store, or it will block on
  // the same non-recursive mutex.
  std::string forEach(const std::function<void(const StoredRecord&)>& visit) override {
    std::lock_guard lock(mutex_);
    auto [statement, error] = prepare(statements().All);
    if (!error.empty()) return error;
    return collect(statement.get(), visit);
  }

 private:
  Database db_;
  std::mutex mutex_;
  Checkpointer checkpointer_;

  // sqlite3_errmsg reports the connection's most recent failure, so this must be called straight
  // after the failing call.
  std::string lastError() const { return std::string("sqlite: ") + sqlite3_errmsg(db_.get()); }

  std::string execute(const char* sql) {
    if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) return lastError();
    return {};
  }

  std::pair<Statement, std::string> prepare(const std::string& sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) !=
        SQLITE_OK) {
      // The statement handle is still wrapped on failure, so anything SQLite left in raw is
      // finalized.
      return {Statement(raw), lastError()};
    }
    return {Statement(raw), std::string()};
  }

  std::pair<Statement, std::string> prepareFiltered(const std::string& sql,
                                                    const RecordQuery& query) {
    auto prepared = prepare(sql);
    if (!prepared.second.empty()) return prepared;
    bindText(prepared.first.get(), 1, query.School);
    bindText(prepared.first.get(), 2, lineMarker(query.Line));
    return prepared;
  }

  std::string insert(const StoredRecord& record) {
    auto [statement, error] = prepare(statements().Insert);
    if (!error.empty()) return error;
    sqlite3_stmt* s = statement.get();
    // Each bind runs only while every earlier one has succeeded, so the first failure is the one
    // that lastError reports.
    int rc = bindText(s, 1, record.ReceivedAt);
    if (rc == SQLITE_OK) rc = bindText(s, 2, record.ClientIP);
    int index = 3;
    for (const RecordField& field : kRecordFields) {
      if (rc == SQLITE_OK) rc = bindText(s, index++, record.Data.*field.member);
    }
    if (rc == SQLITE_OK) {
      // After the loop, index has advanced past the last member and points at the body's
      // placeholder.
      rc = sqlite3_bind_blob64(s, index, record.Body.data(), record.Body.size(), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK || sqlite3_step(s) != SQLITE_DONE) return lastError();
    return {};
  }

  std::string collect(sqlite3_stmt* statement,
                      const std::function<void(const StoredRecord&)>& visit) {
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) visit(readRecord(statement));
    // Any step result other than a row or done ends the loop, and that case is reported as an
    // error.
    return rc == SQLITE_DONE ? std::string() : lastError();
  }

  CountResult countWith(const std::string& sql, const RecordQuery& query) {
    auto [statement, error] = prepareFiltered(sql, query);
    if (!error.empty()) return {0, error};
    // Aggregate counts always give one row, so anything other than a row here is treated as a
    // failure.
    if (sqlite3_step(statement.get()) != SQLITE_ROW) return {0, lastError()};
    return {sqlite3_column_int64(statement.get(), 0), {}};
  }
};

std::pair<Database, std::string> openDatabase(const std::string& path) {
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  // The handle is wrapped before the return code is checked, so a connection that SQLite creates
  // despite failing is still closed.
  Database db(raw);
  if (rc != SQLITE_OK) {
    return {nullptr, std::string("sqlite: ") + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc))};
  }
  // Locked-database errors are retried for up to 5000 ms before the call gives up.
  sqlite3_busy_timeout(db.get(), 5000);
  return {std::move(db), std::string()};
}

}  // namespace

OpenedStore openSQLiteStore(const std::string& path) {
  auto [db, error] = openDatabase(path);
  if (!error.empty()) return {nullptr, error};
  // WAL lets readers go on beside the writer. With NORMAL a commit is not
  // synced on its own: the file stays sound after a power cut, which may take
  // the last commits with it; a crash of the collector loses nothing. The
  // writer leaves checkpoints to the checkpointer.
  for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL",
                          "PRAGMA wal_autocheckpoint=0", kSchema}) {
    if (sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      return {nullptr, std::string("sqlite: ") + sqlite3_errmsg(db.get())};
    }
  }
  // The second connection is opened only after the first has switched the file to WAL, and it is
  // used only by the checkpointer.
  auto [checkpointDb, checkpointError] = openDatabase(path);
  if (!checkpointError.empty()) return {nullptr, checkpointError};
  // A connection learns that the database is in WAL mode when it first reads
  // it; until then its checkpoints do nothing, and the WAL grows without end.
  if (sqlite3_exec(checkpointDb.get(), "SELECT count(*) FROM sqlite_schema", nullptr, nullptr,
                   nullptr) != SQLITE_OK) {
    return {nullptr, std::string("sqlite: ") + sqlite3_errmsg(checkpointDb.get())};
  }
  // On every earlier failure path, the connections already opened are closed by their deleters.
  return {std::make_unique<SQLiteStore>(std::move(db), std::move(checkpointDb)), {}};
}

}  // namespace netcheck::collector
