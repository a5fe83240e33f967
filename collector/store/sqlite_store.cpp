// The record store in an SQLite file, in WAL mode: writes on one connection
// that a mutex serialises, reads on a few read-only connections of their
// own, so that no read waits for a write nor a write for a read.
// Checkpoints (copying the WAL into the database file, with its sync) run
// on a thread and connection of their own, so that no submission waits for
// one.
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "collector/store/commit_queue.h"
#include "collector/store/schema.h"
#include "collector/store/school_name.h"
#include "collector/store/store.h"

namespace netcheck::collector {
namespace {

const StoreStatements& shared() { return storeStatements(Dialect::kSQLite); }
const RosterStatements& rosterSQL() { return rosterStatements(Dialect::kSQLite); }

// SQLite's own statements: an insert is two, its record and its school's
// row, which follows its newest record whatever order inserts commit in; an
// update of findings is two per record.
struct Statements {
  std::string UpsertSchool, UpdateRecord, UpdateSchool;
  std::string UpsertName, UpsertMachine, UpdateMachine;
};

Statements buildStatements() {
  Statements s;
  s.UpsertSchool = "INSERT INTO schools (" + shared().SchoolColumns +
                   ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)" + shared().SchoolConflict;
  s.UpdateRecord =
      "UPDATE records SET egress_line = ?2, egress_as = ?3, egress_as_name = ?4,"
      " location_date = ?5, dns_line = ?6, finding = ?7, public_dns = ?8 WHERE id = ?1";
  s.UpdateSchool =
      "UPDATE schools SET egress_line = ?2, dns_line = ?3, finding = ?4, public_dns = ?5"
      " WHERE school = (SELECT school FROM records WHERE id = ?1) AND record_id = ?1";
  // The typed name and machine of the record just inserted (?1).
  s.UpsertName = "INSERT INTO names (" + shared().NameColumns +
                 ") SELECT school, roster_id, 1, received_at, received_at FROM records"
                 " WHERE id = ?1" +
                 shared().NameConflict;
  s.UpsertMachine = "INSERT INTO machines (" + shared().MachineColumns +
                    ") SELECT school, trim(local_ip), trim(outbound_if), id, received_at, finding,"
                    " public_dns FROM records WHERE id = ?1" +
                    shared().MachineConflict;
  s.UpdateMachine = "UPDATE machines SET finding = ?2, public_dns = ?3 WHERE record_id = ?1";
  return s;
}

const Statements& statements() {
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

std::string columnText(sqlite3_stmt* statement, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  if (text == nullptr) return {};
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

// The column's text, valid until the statement steps again.
std::string_view columnView(sqlite3_stmt* statement, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  if (text == nullptr) return {};
  return {text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column))};
}

std::string columnBlob(sqlite3_stmt* statement, int column) {
  const auto* data = static_cast<const char*>(sqlite3_column_blob(statement, column));
  if (data == nullptr) return {};
  return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

StoredRecord readRecord(sqlite3_stmt* statement) {
  StoredRecord record;
  record.Id = sqlite3_column_int64(statement, 0);
  record.ReceivedAt = columnText(statement, 1);
  record.ClientIP = columnText(statement, 2);
  int column = kFirstMemberColumn;
  for (const RecordField& field : kRecordFields) {
    record.Data.*field.Member = columnText(statement, column++);
  }
  record.Body = columnBlob(statement, kBodyColumn);
  Findings& f = record.Findings;
  column = kFirstFindingColumn;
  f.EgressLine = columnText(statement, column++);
  f.EgressAS = sqlite3_column_int64(statement, column++);
  f.EgressASName = columnText(statement, column++);
  f.LocationDate = columnText(statement, column++);
  f.DNSLine = columnText(statement, column++);
  f.Finding = columnText(statement, column++);
  f.PublicDNS = sqlite3_column_int64(statement, column++) != 0;
  return record;
}

int bindText(sqlite3_stmt* statement, int index, const std::string& text) {
  return sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()),
                           SQLITE_TRANSIENT);
}

// Which file a path names: its device and inode.
struct FileIdentity {
  dev_t Device = 0;
  ino_t Inode = 0;
};

// The file the path names; std::nullopt when it names none.
std::optional<FileIdentity> fileIdentity(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return std::nullopt;
  return FileIdentity{status.st_dev, status.st_ino};
}

// After the path in the errors of a store whose file is gone.
constexpr std::string_view kFileRemoved =
    ": the database file was removed while the collector had it open; restart the collector";
constexpr std::string_view kFileReplaced =
    ": another file took the database file's place while the collector had it open;"
    " restart the collector";

std::string fileGone(const std::string& path, bool replaced) {
  std::string error = "sqlite: ";
  error.append(path).append(replaced ? kFileReplaced : kFileRemoved);
  return error;
}

constexpr auto kCheckpointInterval = std::chrono::milliseconds(500);

// Runs a passive checkpoint every interval until it is destroyed. A passive
// checkpoint never blocks the writer; the writer starts the WAL over once a
// checkpoint has copied all of it.
class Checkpointer {
 public:
  explicit Checkpointer(Database db) : db_(std::move(db)), thread_([this] { run(); }) {}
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
    while (!wake_.wait_for(lock, kCheckpointInterval, [this] { return stop_; })) {
      sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
    sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
};

constexpr std::size_t kReaders = 4;

// Records in one commit at most: a commit keeps the file's lock for about
// the time its records take.
constexpr std::size_t kSQLiteLargestBatch = 1024;

// The read-only connections; a read borrows one for its call and waits
// while all are in use.
class ReaderPool {
 public:
  explicit ReaderPool(std::vector<Database> readers) : idle_(std::move(readers)) {}

  // A borrowed connection, given back when it ends.
  class Lease {
   public:
    Lease(ReaderPool& pool, Database db) : pool_(pool), db_(std::move(db)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { pool_.giveBack(std::move(db_)); }
    sqlite3* get() const { return db_.get(); }

   private:
    ReaderPool& pool_;
    Database db_;
  };

  Lease borrow() {
    std::unique_lock lock(mutex_);
    returned_.wait(lock, [this] { return !idle_.empty(); });
    Database db = std::move(idle_.back());
    idle_.pop_back();
    return Lease(*this, std::move(db));
  }

 private:
  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<Database> idle_;

  void giveBack(Database db) {
    {
      std::lock_guard lock(mutex_);
      idle_.push_back(std::move(db));
    }
    returned_.notify_one();
  }
};

std::string errorOf(sqlite3* db) { return std::string("sqlite: ") + sqlite3_errmsg(db); }

std::pair<Statement, std::string> prepareOn(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) !=
      SQLITE_OK) {
    return {Statement(raw), errorOf(db)};
  }
  return {Statement(raw), std::string()};
}

// Steps the statement, its parameters bound, over every row.
std::string eachRow(sqlite3* db, const std::string& sql, const std::vector<std::string>& parameters,
                    const std::function<void(sqlite3_stmt*)>& visit) {
  auto [statement, error] = prepareOn(db, sql);
  if (!error.empty()) return error;
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    bindText(statement.get(), static_cast<int>(i + 1), parameters[i]);
  }
  int rc;
  while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) visit(statement.get());
  return rc == SQLITE_DONE ? std::string() : errorOf(db);
}

CountResult countOn(sqlite3* db, const std::string& sql,
                    const std::vector<std::string>& parameters) {
  CountResult result;
  result.Error = eachRow(db, sql, parameters,
                         [&](sqlite3_stmt* s) { result.Count = sqlite3_column_int64(s, 0); });
  return result;
}

StoredRecord readListRow(sqlite3_stmt* s) {
  StoredRecord record;
  record.Id = sqlite3_column_int64(s, kListId);
  record.ReceivedAt = columnText(s, kListReceivedAt);
  record.ClientIP = columnText(s, kListClientIP);
  record.Data.School = columnText(s, kListSchool);
  record.Data.PublicIP = columnText(s, kListPublicIP);
  record.Findings.EgressLine = columnText(s, kListEgressLine);
  record.Findings.DNSLine = columnText(s, kListDNSLine);
  record.Findings.Finding = columnText(s, kListFinding);
  record.Findings.PublicDNS = sqlite3_column_int64(s, kListPublicDNS) != 0;
  record.Data.LocalIP = columnText(s, kListLocalIP);
  record.Data.OutboundIF = columnText(s, kListOutboundIF);
  return record;
}

class SQLiteStore : public RecordStore {
 public:
  // `file` is the database file `path` named when db opened it.
  SQLiteStore(Database db, Database checkpointDb, std::vector<Database> readers, std::string path,
              FileIdentity file)
      : db_(std::move(db)),
        checkpointer_(std::move(checkpointDb)),
        readers_(std::move(readers)),
        path_(std::move(path)),
        file_(file) {}

  // Group commit: one committer, which stores every record waiting (up to
  // a batch) in one transaction, each in a savepoint of its own so that a
  // failed record takes no other with it. A commit writes the pages that
  // its records share once.
  void addLater(StoredRecord record, AddDone done) override {
    commits_.add(std::move(record), std::move(done));
  }

  RecordList list(const RecordQuery& query) override {
    const ReaderPool::Lease reader = readers_.borrow();
    const RecordPage page = recordPage(query, Dialect::kSQLite);
    RecordList result;
    result.Error = eachRow(reader.get(), page.Select, page.SelectParameters,
                           [&](sqlite3_stmt* s) { result.Records.push_back(readListRow(s)); });
    if (!result.Error.empty()) return {{}, 0, result.Error};
    shapePage(result, query, page);
    const CountResult total = countOn(reader.get(), page.Count, page.CountParameters);
    if (!total.Error.empty()) return {{}, 0, total.Error};
    setTotal(result, total.Count, page);
    return result;
  }

  FindResult find(std::int64_t id) override {
    const ReaderPool::Lease reader = readers_.borrow();
    FindResult result;
    result.Error = eachRow(reader.get(), shared().FindRecord, {std::to_string(id)},
                           [&](sqlite3_stmt* s) { result.Record = readRecord(s); });
    return result;
  }

  // Steps one row at a time, so that what it holds is at most MaxBytes and
  // one record.
  RecordList range(const RecordRange& range) override {
    const ReaderPool::Lease reader = readers_.borrow();
    const RangeStatements sql = rangeStatements(range, Dialect::kSQLite);
    auto [statement, error] = prepareOn(reader.get(), sql.Select);
    if (!error.empty()) return {{}, 0, error};
    sqlite3_bind_int64(statement.get(), 1, range.AfterId);
    sqlite3_bind_int64(statement.get(), 2, range.Limit);
    for (std::size_t i = 0; i < sql.Parameters.size(); ++i) {
      bindText(statement.get(), static_cast<int>(i + 3), sql.Parameters[i]);
    }
    RecordList result;
    ByteBatch batch;
    int rc;
    while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
      // The record's size as SQLite has it, before it is copied out.
      std::size_t size = 0;
      for (int column = 0; column < sqlite3_column_count(statement.get()); ++column) {
        size += static_cast<std::size_t>(sqlite3_column_bytes(statement.get(), column));
      }
      if (!takeRecord(batch, size, range.MaxBytes)) {
        result.Cut = true;
        break;
      }
      result.Records.push_back(readRecord(statement.get()));
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return {{}, 0, errorOf(reader.get())};
    return result;
  }

  std::string updateFindings(const std::vector<FindingsUpdate>& updates) override {
    std::lock_guard lock(mutex_);
    return inTransaction([&] {
      auto [record, error] = prepare(statements().UpdateRecord);
      if (!error.empty()) return error;
      auto [school, schoolError] = prepare(statements().UpdateSchool);
      if (!schoolError.empty()) return schoolError;
      auto [machine, machineError] = prepare(statements().UpdateMachine);
      if (!machineError.empty()) return machineError;
      for (const FindingsUpdate& update : updates) {
        if (std::string failed = updateOne(record.get(), school.get(), update); !failed.empty())
          return failed;
        sqlite3_reset(machine.get());
        int rc = sqlite3_bind_int64(machine.get(), 1, update.Id);
        if (rc == SQLITE_OK) rc = bindText(machine.get(), 2, update.Findings.Finding);
        if (rc == SQLITE_OK)
          rc = sqlite3_bind_int64(machine.get(), 3, update.Findings.PublicDNS ? 1 : 0);
        if (rc != SQLITE_OK || sqlite3_step(machine.get()) != SQLITE_DONE) return lastError();
      }
      return std::string();
    });
  }

  // SQLite groups by sorting, which is slow on texts: one walk over the
  // schools in name order (the table's own order) counts the groups and
  // fills both lists, copying a row's texts only for the lists.
  SchoolSummary summarize(const SchoolQuery& query) override {
    const ReaderPool::Lease reader = readers_.borrow();
    const RecordFilter filter = schoolFilter(query, Dialect::kSQLite);
    auto [statement, error] =
        prepareOn(reader.get(), "SELECT " + shared().SchoolColumns + " FROM schools" +
                                    filter.Where + " ORDER BY school");
    if (!error.empty()) return {{}, {}, {}, error};
    for (std::size_t i = 0; i < filter.Parameters.size(); ++i) {
      bindText(statement.get(), static_cast<int>(i + 1), filter.Parameters[i]);
    }
    sqlite3_stmt* s = statement.get();
    const auto limit = static_cast<std::size_t>(query.ListLimit);
    // Group key: the three texts and the flag, each ended by kKeyEnd.
    constexpr char kKeyEnd = '\x1f';
    std::unordered_map<std::string, std::int64_t> groups;
    std::string key;
    SchoolSummary summary;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      const std::string_view finding = columnView(s, 5);
      const bool publicDNS = sqlite3_column_int64(s, 6) != 0;
      key.clear();
      for (std::string_view part : {columnView(s, 3), columnView(s, 4), finding}) {
        key += part;
        key += kKeyEnd;
      }
      key += publicDNS ? '1' : '0';
      ++groups[key];
      const bool cross = finding == kCrossLine && summary.CrossLine.size() < limit;
      const bool listed = publicDNS && summary.PublicDNS.size() < limit;
      if (!cross && !listed) continue;
      const SchoolEntry school{columnText(s, 0), sqlite3_column_int64(s, 1), columnText(s, 2),
                               columnText(s, 3), columnText(s, 4)};
      if (cross) summary.CrossLine.push_back(school);
      if (listed) summary.PublicDNS.push_back(school);
    }
    if (rc != SQLITE_DONE) return {{}, {}, {}, errorOf(reader.get())};
    for (const auto& [text, schools] : groups) {
      const std::size_t first = text.find(kKeyEnd);
      const std::size_t second = text.find(kKeyEnd, first + 1);
      const std::size_t third = text.find(kKeyEnd, second + 1);
      summary.Groups.push_back({text.substr(0, first), text.substr(first + 1, second - first - 1),
                                text.substr(second + 1, third - second - 1), text[third + 1] == '1',
                                schools});
    }
    return summary;
  }

  CountResult countRecords() override {
    const ReaderPool::Lease reader = readers_.borrow();
    return countOn(reader.get(), shared().CountRecords, {});
  }

  PruneResult pruneRecords(const std::string& before, std::int64_t afterId,
                           std::int64_t limit) override {
    std::lock_guard lock(mutex_);
    PruneResult result;
    result.LastId = afterId;
    result.Error = inTransaction([&] {
      auto [candidates, error] = prepare(shared().PruneCandidates);
      if (!error.empty()) return error;
      auto [remove, removeError] = prepare(shared().DeleteRecord);
      if (!removeError.empty()) return removeError;
      sqlite3_stmt* c = candidates.get();
      sqlite3_bind_int64(c, 1, afterId);
      bindText(c, 2, before);
      sqlite3_bind_int64(c, 3, limit);
      std::int64_t seen = 0;
      int rc;
      while ((rc = sqlite3_step(c)) == SQLITE_ROW) {
        ++seen;
        if (sqlite3_column_int64(c, 2) == 0) {
          result.Done = true;
          break;
        }
        result.LastId = sqlite3_column_int64(c, 0);
        if (sqlite3_column_int64(c, 3) != 0) continue;
        sqlite3_reset(remove.get());
        sqlite3_bind_int64(remove.get(), 1, result.LastId);
        if (sqlite3_step(remove.get()) != SQLITE_DONE) return lastError();
        if (sqlite3_changes(db_.get()) == 0) continue;
        ++result.Deleted;  // the delete's trigger takes it off its name's count
      }
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) return lastError();
      if (seen < limit) result.Done = true;
      return std::string();
    });
    if (!result.Error.empty()) return {0, afterId, false, result.Error};
    return result;
  }

  std::string exclusively(const std::function<std::string()>& work) override { return work(); }

  RosterRows roster() override {
    const ReaderPool::Lease reader = readers_.borrow();
    RosterRows rows;
    rows.Error = eachRow(reader.get(), rosterSQL().Schools, {}, [&](sqlite3_stmt* s) {
      rows.Schools.push_back(
          {sqlite3_column_int64(s, 0), columnText(s, 1), columnText(s, 2), columnText(s, 3)});
    });
    if (rows.Error.empty()) {
      rows.Error = eachRow(reader.get(), rosterSQL().Names, {}, [&](sqlite3_stmt* s) {
        rows.Names.push_back({columnText(s, 0), sqlite3_column_int64(s, 1), columnText(s, 2),
                              sqlite3_column_int64(s, 3) != 0});
      });
    }
    if (rows.Error.empty()) {
      rows.Error = eachRow(reader.get(), rosterSQL().Junk, {},
                           [&](sqlite3_stmt* s) { rows.Junk.push_back(columnText(s, 0)); });
    }
    if (!rows.Error.empty()) return {{}, {}, {}, rows.Error};
    return rows;
  }

  std::string writeRoster(const RosterWrite& write) override {
    std::lock_guard lock(mutex_);
    return inTransaction([&] {
      for (const RosterSchoolWrite& school : write.Schools) {
        const RosterSchoolRow& row = school.School;
        std::int64_t id = row.Id;
        std::string error;
        if (id == 0) {
          error = run(rosterSQL().InsertSchool, {row.Code, row.Name, row.District});
          id = sqlite3_last_insert_rowid(db_.get());
        } else {
          error =
              run(rosterSQL().UpdateSchool, {std::to_string(id), row.Code, row.Name, row.District});
        }
        if (!error.empty()) return error;
        for (const RosterNameRow& name : school.Names) {
          error = run(rosterSQL().UpsertName,
                      {name.Normal, std::to_string(id), name.Name, name.Own ? "1" : "0"});
          if (!error.empty()) return error;
        }
      }
      for (const std::string& normal : write.RemoveNames) {
        if (std::string error = run(rosterSQL().DeleteName, {normal}); !error.empty()) return error;
      }
      for (const std::string& normal : write.AddJunk) {
        if (std::string error = run(rosterSQL().InsertJunk, {normal}); !error.empty()) return error;
      }
      for (const std::string& normal : write.RemoveJunk) {
        if (std::string error = run(rosterSQL().DeleteJunk, {normal}); !error.empty()) return error;
      }
      return std::string();
    });
  }

  TypedNameRows typedNames() override {
    const ReaderPool::Lease reader = readers_.borrow();
    TypedNameRows rows;
    rows.Error = eachRow(reader.get(), rosterSQL().TypedNames, {}, [&](sqlite3_stmt* s) {
      rows.Names.push_back({columnText(s, 0), sqlite3_column_int64(s, 1),
                            sqlite3_column_int64(s, 2), columnText(s, 3), columnText(s, 4)});
    });
    if (!rows.Error.empty()) rows.Names.clear();
    return rows;
  }

  std::string setMatches(const std::vector<NameMatch>& matches) override {
    std::lock_guard lock(mutex_);
    return inTransaction([&] {
      for (const NameMatch& match : matches) {
        const std::vector<std::string> values = {match.Name, std::to_string(match.School)};
        if (std::string error = run(rosterSQL().MatchName, values); !error.empty()) return error;
        if (std::string error = run(rosterSQL().MatchRecords, values); !error.empty()) return error;
      }
      return std::string();
    });
  }

  MachineRows rosterMachines() override {
    const ReaderPool::Lease reader = readers_.borrow();
    MachineRows rows;
    rows.Error = eachRow(reader.get(), rosterSQL().Machines, {}, [&](sqlite3_stmt* s) {
      rows.Machines.push_back({sqlite3_column_int64(s, 0), columnText(s, 1), columnText(s, 2),
                               sqlite3_column_int64(s, 3), columnText(s, 4), columnText(s, 5),
                               sqlite3_column_int64(s, 6) != 0, columnText(s, 7), columnText(s, 8),
                               columnText(s, 9)});
    });
    if (!rows.Error.empty()) rows.Machines.clear();
    return rows;
  }

  SchoolIdRows reportedSchools(const std::string& since, const std::string& before) override {
    const ReaderPool::Lease reader = readers_.borrow();
    const RecordFilter query = reportedSchoolsQuery(since, before, Dialect::kSQLite);
    SchoolIdRows rows;
    rows.Error = eachRow(reader.get(), query.Where, query.Parameters,
                         [&](sqlite3_stmt* s) { rows.Ids.push_back(sqlite3_column_int64(s, 0)); });
    if (!rows.Error.empty()) rows.Ids.clear();
    return rows;
  }

  ActionRows actions() override {
    const ReaderPool::Lease reader = readers_.borrow();
    ActionRows rows;
    rows.Error = eachRow(reader.get(), rosterSQL().Actions, {}, [&](sqlite3_stmt* s) {
      rows.Actions.push_back(
          {sqlite3_column_int64(s, 0), columnText(s, 1), columnText(s, 2), columnText(s, 3)});
    });
    if (!rows.Error.empty()) rows.Actions.clear();
    return rows;
  }

  std::string setAction(const ActionRow& action) override {
    std::lock_guard lock(mutex_);
    return run(rosterSQL().UpsertAction,
               {std::to_string(action.School), action.State, action.Note, action.UpdatedAt});
  }

  DayCounts reportsPerDay(const std::string& since, const std::string& before) override {
    const ReaderPool::Lease reader = readers_.borrow();
    const RecordFilter query = reportsPerDayQuery(since, before, Dialect::kSQLite);
    DayCounts rows;
    rows.Error = eachRow(reader.get(), query.Where, query.Parameters, [&](sqlite3_stmt* s) {
      rows.Days.push_back({columnText(s, 0), sqlite3_column_int64(s, 1)});
    });
    if (!rows.Error.empty()) rows.Days.clear();
    return rows;
  }

 private:
  Database db_;
  std::mutex mutex_;  // the connection
  Checkpointer checkpointer_;
  ReaderPool readers_;
  std::string path_;  // the database file's, absolute
  FileIdentity file_;
  // The insert's statements, prepared once (after db_: finalised before it
  // closes).
  Statement insert_;
  Statement upsertSchool_;
  Statement upsertName_;
  Statement upsertMachine_;
  // Last: its committer stops, after committing what waits, before the
  // rest goes.
  CommitQueue commits_{
      {.Committers = 1, .LargestBatch = kSQLiteLargestBatch, .MaxWaiting = kMaxWaitingAdds},
      [this](std::vector<PendingAdd*>& batch) { commitBatch(batch); }};

  // Runs the statement in `slot` with ?1 the record's id.
  std::string stepWithId(Statement& slot, const std::string& sql, std::int64_t id) {
    auto [s, error] = reuse(slot, sql);
    if (!error.empty()) return error;
    if (sqlite3_bind_int64(s, 1, id) != SQLITE_OK || sqlite3_step(s) != SQLITE_DONE)
      return lastError();
    return {};
  }

  std::string lastError() const { return std::string("sqlite: ") + sqlite3_errmsg(db_.get()); }

  std::string execute(const char* sql) {
    if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) return lastError();
    return {};
  }

  // Empty while the database path still names the file the store has
  // open; else the reason, for a file removed or replaced under the
  // collector takes what is written into it away at the next restart.
  std::string fileStillThere() const {
    const std::optional<FileIdentity> now = fileIdentity(path_);
    if (now && now->Device == file_.Device && now->Inode == file_.Inode) return {};
    return fileGone(path_, now.has_value());
  }

  // One transaction for the batch, and one look at the file after it: a
  // record committed into a file that is no longer the store's is not
  // acknowledged.
  void commitBatch(const std::vector<PendingAdd*>& batch) {
    std::lock_guard lock(mutex_);
    std::string error = execute("BEGIN IMMEDIATE");
    for (std::size_t i = 0; error.empty() && i < batch.size(); ++i) {
      batch[i]->Result = addInSavepoint(batch[i]->Record);
    }
    if (error.empty()) error = execute("COMMIT");
    if (!error.empty()) {
      execute("ROLLBACK");
    } else {
      error = fileStillThere();
    }
    if (error.empty()) return;
    for (PendingAdd* pending : batch) pending->Result = {0, error};
  }

  AddResult addInSavepoint(const StoredRecord& record) {
    if (std::string error = execute("SAVEPOINT record"); !error.empty()) return {0, error};
    AddResult result;
    result.Error = insert(record);
    if (result.Error.empty()) result.Id = sqlite3_last_insert_rowid(db_.get());
    if (result.Error.empty()) result.Error = upsertSchool(record, result.Id);
    if (result.Error.empty())
      result.Error = stepWithId(upsertName_, statements().UpsertName, result.Id);
    if (result.Error.empty())
      result.Error = stepWithId(upsertMachine_, statements().UpsertMachine, result.Id);
    if (!result.Error.empty()) {
      execute("ROLLBACK TO record");
      result.Id = 0;
    }
    execute("RELEASE record");
    return result;
  }

  // Runs the work between BEGIN IMMEDIATE and COMMIT; any error rolls back.
  std::string inTransaction(const std::function<std::string()>& work) {
    if (std::string error = execute("BEGIN IMMEDIATE"); !error.empty()) return error;
    std::string error = work();
    if (error.empty()) error = execute("COMMIT");
    if (!error.empty()) execute("ROLLBACK");
    return error;
  }

  // The statement in `slot`, prepared on first use and reset for reuse.
  std::pair<sqlite3_stmt*, std::string> reuse(Statement& slot, const std::string& sql) {
    if (!slot) {
      auto [statement, error] = prepare(sql);
      if (!error.empty()) return {nullptr, error};
      slot = std::move(statement);
    }
    sqlite3_reset(slot.get());
    sqlite3_clear_bindings(slot.get());
    return {slot.get(), std::string()};
  }

  std::pair<Statement, std::string> prepare(const std::string& sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) !=
        SQLITE_OK) {
      return {Statement(raw), lastError()};
    }
    return {Statement(raw), std::string()};
  }

  void bindAll(sqlite3_stmt* statement, const std::vector<std::string>& parameters) {
    for (std::size_t i = 0; i < parameters.size(); ++i) {
      bindText(statement, static_cast<int>(i + 1), parameters[i]);
    }
  }

  // Binds the findings to the parameters from `first` on, in column order.
  int bindFindings(sqlite3_stmt* s, int first, const Findings& f) {
    int rc = bindText(s, first, f.EgressLine);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(s, first + 1, f.EgressAS);
    if (rc == SQLITE_OK) rc = bindText(s, first + 2, f.EgressASName);
    if (rc == SQLITE_OK) rc = bindText(s, first + 3, f.LocationDate);
    if (rc == SQLITE_OK) rc = bindText(s, first + 4, f.DNSLine);
    if (rc == SQLITE_OK) rc = bindText(s, first + 5, f.Finding);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(s, first + 6, f.PublicDNS ? 1 : 0);
    return rc;
  }

  std::string insert(const StoredRecord& record) {
    auto [s, error] = reuse(insert_, shared().InsertRecord);
    if (!error.empty()) return error;
    int rc = bindText(s, 1, record.ReceivedAt);
    if (rc == SQLITE_OK) rc = bindText(s, 2, record.ClientIP);
    int index = 3;
    for (const RecordField& field : kRecordFields) {
      if (rc == SQLITE_OK) rc = bindText(s, index++, record.Data.*field.Member);
    }
    if (rc == SQLITE_OK) {
      rc =
          sqlite3_bind_blob64(s, index++, record.Body.data(), record.Body.size(), SQLITE_TRANSIENT);
    }
    if (rc == SQLITE_OK) rc = bindFindings(s, index, record.Findings);
    if (rc == SQLITE_OK)
      rc = bindText(s, index + static_cast<int>(kFindingColumnCount),
                    normalizeSchoolName(record.Data.School));
    if (rc != SQLITE_OK || sqlite3_step(s) != SQLITE_DONE) return lastError();
    return {};
  }

  std::string upsertSchool(const StoredRecord& record, std::int64_t id) {
    auto [s, error] = reuse(upsertSchool_, statements().UpsertSchool);
    if (!error.empty()) return error;
    const Findings& f = record.Findings;
    int rc = bindText(s, 1, record.Data.School);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(s, 2, id);
    if (rc == SQLITE_OK) rc = bindText(s, 3, record.ReceivedAt);
    if (rc == SQLITE_OK) rc = bindText(s, 4, f.EgressLine);
    if (rc == SQLITE_OK) rc = bindText(s, 5, f.DNSLine);
    if (rc == SQLITE_OK) rc = bindText(s, 6, f.Finding);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(s, 7, f.PublicDNS ? 1 : 0);
    if (rc != SQLITE_OK || sqlite3_step(s) != SQLITE_DONE) return lastError();
    return {};
  }

  std::string updateOne(sqlite3_stmt* record, sqlite3_stmt* school, const FindingsUpdate& update) {
    const Findings& f = update.Findings;
    sqlite3_reset(record);
    sqlite3_reset(school);
    int rc = sqlite3_bind_int64(record, 1, update.Id);
    if (rc == SQLITE_OK) rc = bindFindings(record, 2, f);
    if (rc != SQLITE_OK || sqlite3_step(record) != SQLITE_DONE) return lastError();
    rc = sqlite3_bind_int64(school, 1, update.Id);
    if (rc == SQLITE_OK) rc = bindText(school, 2, f.EgressLine);
    if (rc == SQLITE_OK) rc = bindText(school, 3, f.DNSLine);
    if (rc == SQLITE_OK) rc = bindText(school, 4, f.Finding);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(school, 5, f.PublicDNS ? 1 : 0);
    if (rc != SQLITE_OK || sqlite3_step(school) != SQLITE_DONE) return lastError();
    return {};
  }

  // Runs one statement that returns no rows.
  std::string run(const std::string& sql, const std::vector<std::string>& parameters) {
    auto [statement, error] = prepare(sql);
    if (!error.empty()) return error;
    bindAll(statement.get(), parameters);
    if (sqlite3_step(statement.get()) != SQLITE_DONE) return lastError();
    return {};
  }
};

std::pair<Database, std::string> openDatabase(const std::string& path,
                                              int flags = SQLITE_OPEN_READWRITE |
                                                          SQLITE_OPEN_CREATE) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_FULLMUTEX, nullptr);
  Database db(raw);
  if (rc != SQLITE_OK) {
    return {nullptr, std::string("sqlite: ") + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc))};
  }
  sqlite3_busy_timeout(db.get(), 5000);
  return {std::move(db), std::string()};
}

std::string sqliteError(sqlite3* db) { return std::string("sqlite: ") + sqlite3_errmsg(db); }

// The migrations the database lacks, and its new user_version, in one
// transaction: a failure leaves the database as it was.
std::string migrate(sqlite3* db) {
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
    return sqliteError(db);
  int version = 0;
  std::string error;
  {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &raw, nullptr) == SQLITE_OK &&
        sqlite3_step(raw) == SQLITE_ROW) {
      version = sqlite3_column_int(raw, 0);
    } else {
      error = sqliteError(db);
    }
    sqlite3_finalize(raw);
  }
  const MigrationScript script = migrationScript(Dialect::kSQLite, version);
  if (error.empty() && !script.Error.empty()) error = "sqlite: " + script.Error;
  if (error.empty() && sqlite3_exec(db, script.Sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    error = sqliteError(db);
  if (error.empty() && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    error = sqliteError(db);
  if (!error.empty()) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  return error;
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
                          "PRAGMA wal_autocheckpoint=0", "PRAGMA cache_size=-65536"}) {
    if (sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      return {nullptr, sqliteError(db.get())};
    }
  }
  if (std::string failed = migrate(db.get()); !failed.empty()) return {nullptr, failed};
  auto [checkpointDb, checkpointError] = openDatabase(path);
  if (!checkpointError.empty()) return {nullptr, checkpointError};
  // A connection learns that the database is in WAL mode when it first reads
  // it; until then its checkpoints do nothing, and the WAL grows without end.
  if (sqlite3_exec(checkpointDb.get(), "SELECT count(*) FROM sqlite_schema", nullptr, nullptr,
                   nullptr) != SQLITE_OK) {
    return {nullptr, std::string("sqlite: ") + sqlite3_errmsg(checkpointDb.get())};
  }
  // The readers, once the schema is current, each with a small page cache:
  // they walk indexes and read records once (large ones on overflow
  // pages), which the system's file cache holds as well, and four large
  // caches full of 1 MiB records would be most of the collector's memory.
  std::vector<Database> readers;
  for (std::size_t i = 0; i < kReaders; ++i) {
    auto [reader, readerError] = openDatabase(path, SQLITE_OPEN_READONLY);
    if (!readerError.empty()) return {nullptr, readerError};
    if (sqlite3_exec(reader.get(), "PRAGMA cache_size=-2048", nullptr, nullptr, nullptr) !=
        SQLITE_OK)
      return {nullptr, sqliteError(reader.get())};
    readers.push_back(std::move(reader));
  }
  // The file the store writes to, as its path names it now (and SQLite
  // agrees that it is the one it opened): from here on every commit checks
  // that the path still names it.
  std::string file = sqlite3_db_filename(db.get(), "main");
  const std::optional<FileIdentity> identity = fileIdentity(file);
  int moved = 0;
  sqlite3_file_control(db.get(), "main", SQLITE_FCNTL_HAS_MOVED, &moved);
  if (!identity || moved != 0) return {nullptr, fileGone(file, identity.has_value())};
  return {std::make_unique<SQLiteStore>(std::move(db), std::move(checkpointDb), std::move(readers),
                                        std::move(file), *identity),
          {}};
}

}  // namespace netcheck::collector
