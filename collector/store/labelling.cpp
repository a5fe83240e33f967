/*
 * Opens the location database and an optional override file into a Labeller and labels one record
 * by placing its client address under the labeller's mutex, then passing the place to findingsOf.
 * It also relabels a store batch by batch. relabelRecords pages through store.range with AfterId
 * set to the last id seen and writes only findings that differ. It ends on an empty batch, a store
 * error or a stop request.
 */
#include "collector/store/labelling.h"

#include "util/file.h"

namespace netcheck::collector {

LabellerResult openLabeller(const std::string& databasePath, const std::string& overridePath) {
  LabellerResult result;
  OpenDatabaseResult opened = openLocationDatabase(databasePath);
  if (!opened.Error.empty()) {
    result.Error = opened.Error;
    return result;
  }
  result.Labels.Db = std::move(opened.Db);
  // The date is read only once the database has opened.
  result.Labels.Date = databaseDate(result.Labels.Db);
  if (overridePath.empty()) return result;
  // When the overrides fail, Labels still holds the opened database; only Error tells the caller.
  const auto text = readFile(overridePath.c_str());
  if (!text) {
    result.Error = "cannot read the override file " + overridePath;
    return result;
  }
  OverridesResult overrides = parseOverrides(*text);
  if (!overrides.Error.empty()) {
    result.Error = overridePath + ": " + overrides.Error;
    return result;
  }
  result.Labels.Overrides = std::move(overrides.Overrides);
  return result;
}

Findings labelRecord(const Labeller& labeller, const StoredRecord& record) {
  CarrierPlace place;
  {
    // The lock covers placement alone; findingsOf runs after it is released.
    std::lock_guard lock(*labeller.Lookup);
    place = placeAddress(labeller.Db, labeller.Overrides, record.ClientIP);
  }
  return findingsOf(record.Data, place, labeller.Date);
}

RelabelResult relabelRecords(RecordStore& store, const LabelFunction& label, bool unlabelledOnly,
                             std::stop_token stop) {
  RelabelResult result;
  RecordRange range;
  range.Limit = kRelabelBatch;
  range.UnlabelledOnly = unlabelledOnly;
  // A byte bound may cut a batch below kRelabelBatch records; paging by id still advances.
  range.MaxBytes = kReadBatchBytes;
  for (;;) {
    if (stop.stop_requested()) {
      result.Stopped = true;
      return result;
    }
    const RecordList batch = store.range(range);
    if (!batch.Error.empty()) {
      result.Error = batch.Error;
      return result;
    }
    // An empty batch means no records are left after AfterId.
    if (batch.Records.empty()) return result;
    std::vector<FindingsUpdate> changed;
    for (const StoredRecord& record : batch.Records) {
      Findings found = label(record);
      if (found != record.Findings) changed.push_back({record.Id, std::move(found)});
    }
    // Nothing is written when no findings changed. An error stops the run with earlier batches
    // kept.
    if (std::string error = changed.empty() ? "" : store.updateFindings(changed); !error.empty()) {
      result.Error = error;
      return result;
    }
    result.Examined += static_cast<std::int64_t>(batch.Records.size());
    result.Changed += static_cast<std::int64_t>(changed.size());
    // The next read starts after this batch's last id, so each record is examined once per run.
    range.AfterId = batch.Records.back().Id;
  }
}

}  // namespace netcheck::collector
