// Findings for records as they arrive and again later: the carrier database
// and the deployer's overrides opened once, each record's findings from its
// client address, and relabelling the stored records in batches. Never
// throws: a database or override file that cannot be read gives an error
// text, as does a store that fails.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "carrier/carrier.h"
#include "collector/store/findings.h"
#include "collector/store/store.h"

namespace netcheck::collector {

// The carrier module's view of the world, shared by the request threads
// (and, on a reload, swapped whole for a new one: see collector/reload.h).
// libloc's objects are not safe to use from two threads at once, so every
// lookup holds Lookup, even on a const Labeller.
struct Labeller {
  LocationDatabase Db;
  std::vector<Override> Overrides;
  std::string Date;  // the database's, "YYYY-MM-DD"
  std::unique_ptr<std::mutex> Lookup = std::make_unique<std::mutex>();
};

struct LabellerResult {
  Labeller Labels;
  std::string Error;
};

// Opens the location database and reads the override file ("" for none).
LabellerResult openLabeller(const std::string& databasePath, const std::string& overridePath);

// The findings of a record from its client address (the school's egress as
// the collector saw it) and its members.
Findings labelRecord(const Labeller& labeller, const StoredRecord& record);

using LabelFunction = std::function<Findings(const StoredRecord&)>;

// Records per batch: one range read and one update transaction each.
inline constexpr std::int64_t kRelabelBatch = 1000;

struct RelabelResult {
  std::int64_t Examined = 0;
  std::int64_t Changed = 0;  // records whose findings differ from before
  std::string Error;         // the store's; batches before it stay done
  bool Stopped = false;      // stop was asked for: the records after the last batch wait
};

// Gives every record (or only those not labelled yet) its findings again,
// batch by batch in id order, writing only the ones that changed; asked to
// stop, it ends after the batch in course.
RelabelResult relabelRecords(RecordStore& store, const LabelFunction& label, bool unlabelledOnly,
                             std::stop_token stop = {});

}  // namespace netcheck::collector
