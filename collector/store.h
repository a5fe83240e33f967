// The record store: every submission the collector accepted, with the time
// it arrived, the client's address and the body as received. One interface,
// one implementation per database (SQLite, PostgreSQL), the same schema in
// both, created when missing. Never throws: a failed call gives an error
// text, and a failed insert stores nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record/client_data.h"

namespace netcheck::collector {

struct StoredRecord {
  std::int64_t Id = 0;     // given by the store, ascending in arrival order
  std::string ReceivedAt;  // UTC, e.g. "2026-12-16T10:07:00.123Z"
  std::string ClientIP;
  ClientData Data;
  std::string Body;  // the request body, byte for byte
};

// Which records a listing or count covers. Empty texts match everything.
struct RecordQuery {
  std::string School;  // part of the school name
  std::string Line;    // a carrier-line label that c4_result carries as "(label)"
  std::int64_t Offset = 0;
  std::int64_t Limit = 50;
};

struct AddResult {
  std::int64_t Id = 0;
  std::string error;
};

struct RecordList {
  std::vector<StoredRecord> Records;  // newest first
  std::int64_t Total = 0;             // all matching records, beyond the page
  std::string error;
};

struct FindResult {
  std::optional<StoredRecord> Record;  // std::nullopt when there is no such id
  std::string error;
};

struct CountResult {
  std::int64_t Count = 0;
  std::string error;
};

class RecordStore {
 public:
  virtual ~RecordStore() = default;
  // Stores one record in one transaction; its Id is ignored.
  virtual AddResult add(const StoredRecord& record) = 0;
  virtual RecordList list(const RecordQuery& query) = 0;
  virtual FindResult find(std::int64_t id) = 0;
  // Distinct school names among the matching records (Offset, Limit unused).
  virtual CountResult countSchools(const RecordQuery& query) = 0;
  // Every record, oldest first.
  virtual std::string forEach(const std::function<void(const StoredRecord&)>& visit) = 0;
};

struct OpenedStore {
  std::unique_ptr<RecordStore> Store;
  std::string error;
};

// Opens "sqlite:PATH" or a "postgresql://" (or "postgres://") URL and
// creates the schema when it is missing.
OpenedStore openStore(std::string_view url);

OpenedStore openSQLiteStore(const std::string& path);
OpenedStore openPostgresStore(const std::string& url);

// The record's member columns in field order, "school, local_ip, ...": the
// stores' statements list them from here and read them back in this order.
std::string memberColumns();

// The marker of a carrier line inside c4_result: "(label)"; empty text for
// no line, which every record matches.
std::string lineMarker(std::string_view line);

}  // namespace netcheck::collector
