// A new carrier database or override file without a restart. The labeller
// in use is an immutable snapshot that each request takes when it labels a
// record; a reload (SIGHUP, systemctl reload) opens the database and the
// override file again on a thread of its own, swaps the new snapshot in at
// once and relabels the stored records in the background, saying each step
// in one log line. A database or override file that cannot be opened or
// read leaves the snapshot in use as it was, and says why. Never throws.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "collector/store/labelling.h"
#include "collector/store/store.h"

namespace netcheck::collector {

// The labeller in use, swapped whole. Safe from every thread; a snapshot
// taken stays valid for as long as its holder keeps it.
class CurrentLabeller {
 public:
  explicit CurrentLabeller(std::shared_ptr<const Labeller> labeller);
  std::shared_ptr<const Labeller> get() const;
  void set(std::shared_ptr<const Labeller> labeller);

 private:
  mutable std::mutex lock_;
  std::shared_ptr<const Labeller> labeller_;
};

// A record's findings by the labeller in use when it is called.
LabelFunction currentLabel(const CurrentLabeller& current);

// Where a reload reads the labeller from: the collector's --location-db
// and --override.
struct LabelSources {
  std::string LocationDatabase;
  std::string OverrideFile;  // empty: none
};

// The log lines of a reload (without the program's name):
// "reloaded the location database of 2026-12-01 and 3 overrides from
// /etc/netcheck/override: relabelling the records in the background",
std::string reloadedLine(const Labeller& labeller, const LabelSources& sources);
// "reload refused, still labelling with the location database of
// 2026-11-01: cannot open the location database /x.db",
std::string reloadRefusedLine(const std::string& error, const Labeller& kept);
// "relabelled 120 records with the location database of 2026-12-01: 4
// changed" (also the text of --relabel), or where the relabelling ended
// early and why.
std::string relabelledLine(const RelabelResult& result, const std::string& date);

// One reload: opens the sources; when both are good, makes them the
// labeller in use, calls `swapped` with it and relabels every stored record
// by it (until `stop`). Each step's line goes to `log`. True when swapped.
bool reloadLabeller(CurrentLabeller& current, RecordStore& store, const LabelSources& sources,
                    const std::function<void(const Labeller&)>& swapped,
                    const std::function<void(const std::string&)>& log, std::stop_token stop = {});

// Runs reloads on a thread of its own, one at a time: asked while one runs,
// it runs one more once that one is done (however often it was asked).
// Its lines go to standard error.
class Reloader {
 public:
  Reloader(CurrentLabeller& current, RecordStore& store, LabelSources sources,
           std::function<void(const Labeller&)> swapped);
  // Stops a relabelling in course after its batch and waits for it.
  ~Reloader();
  Reloader(const Reloader&) = delete;
  Reloader& operator=(const Reloader&) = delete;

  // Asks for a reload; returns at once.
  void request();

 private:
  void run(std::stop_token stop);

  CurrentLabeller& current_;
  RecordStore& store_;
  const LabelSources sources_;
  const std::function<void(const Labeller&)> swapped_;
  std::mutex lock_;
  std::condition_variable_any wake_;
  bool pending_ = false;
  std::jthread thread_;  // last: it starts once the rest is made
};

}  // namespace netcheck::collector
