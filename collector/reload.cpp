/*
 * Holds the labeller in use as a shared_ptr snapshot behind a mutex, and reloads it.
 * reloadLabeller opens the sources, swaps the new snapshot in through CurrentLabeller::set, calls
 * `swapped`, and relabels the stored records with that same snapshot, logging a line per step.
 * Reloader runs reloadLabeller on its jthread each time request sets pending_.
 */
#include "collector/reload.h"

#include <cstdio>
#include <utility>

namespace netcheck::collector {

CurrentLabeller::CurrentLabeller(std::shared_ptr<const Labeller> labeller)
    : labeller_(std::move(labeller)) {}

std::shared_ptr<const Labeller> CurrentLabeller::get() const {
  // The lock covers only the pointer copy. The caller's copy keeps the snapshot alive after the
  // lock is released.
  std::lock_guard lock(lock_);
  return labeller_;
}

void CurrentLabeller::set(std::shared_ptr<const Labeller> labeller) {
  std::shared_ptr<const Labeller> old;
  {
    std::lock_guard lock(lock_);
    // The old pointer is moved into `old`, so dropping what may be its last reference happens
    // after the lock is released.
    old = std::exchange(labeller_, std::move(labeller));
  }
  // The old one closes here, outside the lock, once no request holds it.
}

LabelFunction currentLabel(const CurrentLabeller& current) {
  // The function holds `current` by reference, so the CurrentLabeller must outlive it. It takes a
  // fresh snapshot on each call, so records labelled after a set get the new one.
  return [&current](const StoredRecord& record) {
    const std::shared_ptr<const Labeller> labeller = current.get();
    return labelRecord(*labeller, record);
  };
}

std::string reloadedLine(const Labeller& labeller, const LabelSources& sources) {
  std::string line = "reloaded the location database of ";
  line.append(labeller.Date);
  // The override count appears only when an override file is configured, and it is singular for
  // exactly 1.
  if (!sources.OverrideFile.empty()) {
    line.append(" and ")
        .append(std::to_string(labeller.Overrides.size()))
        .append(labeller.Overrides.size() == 1 ? " override from " : " overrides from ")
        .append(sources.OverrideFile);
  }
  line.append(": relabelling the records in the background");
  return line;
}

std::string reloadRefusedLine(const std::string& error, const Labeller& kept) {
  std::string line = "reload refused, still labelling with the location database of ";
  line.append(kept.Date).append(": ").append(error);
  return line;
}

std::string relabelledLine(const RelabelResult& result, const std::string& date) {
  // "relabelled" is used only when there was no error and no stop. When both are set, the store
  // error is the one reported.
  std::string line =
      result.Error.empty() && !result.Stopped ? "relabelled " : "relabelling ended after ";
  line.append(std::to_string(result.Examined))
      .append(" records with the location database of ")
      .append(date)
      .append(": ")
      .append(std::to_string(result.Changed))
      .append(" changed");
  if (!result.Error.empty()) {
    line.append("; the store failed: ").append(result.Error);
  } else if (result.Stopped) {
    line.append("; the collector is stopping");
  }
  return line;
}

bool reloadLabeller(CurrentLabeller& current, RecordStore& store, const LabelSources& sources,
                    const std::function<void(const Labeller&)>& swapped,
                    const std::function<void(const std::string&)>& log, std::stop_token stop) {
  LabellerResult opened = openLabeller(sources.LocationDatabase, sources.OverrideFile);
  if (!opened.Error.empty()) {
    // A failed open leaves the snapshot in use untouched and logs only this one line.
    log(reloadRefusedLine(opened.Error, *current.get()));
    return false;
  }
  auto labeller = std::make_shared<const Labeller>(std::move(opened.Labels));
  // The swap comes before the relabelling, so new submissions are labelled by the new snapshot
  // while the stored records are still being redone.
  current.set(labeller);
  if (swapped) swapped(*labeller);
  log(reloadedLine(*labeller, sources));
  // The relabelling uses this local snapshot, not `current`, so a later set cannot mix two
  // labellers within one pass. The reference capture holds only while relabelRecords runs.
  const LabelFunction label = [&labeller](const StoredRecord& record) {
    return labelRecord(*labeller, record);
  };
  // True is returned even when the relabelling failed or was stopped; that outcome goes only to
  // the log.
  log(relabelledLine(relabelRecords(store, label, false, stop), labeller->Date));
  return true;
}

Reloader::Reloader(CurrentLabeller& current, RecordStore& store, LabelSources sources,
                   std::function<void(const Labeller&)> swapped)
    : current_(current),
      store_(store),
      sources_(std::move(sources)),
      swapped_(std::move(swapped)),
      thread_([this](std::stop_token stop) { run(stop); }) {}

// The thread's own destructor asks it to stop, which wakes its wait or
// ends the relabelling after its batch, and joins it.
Reloader::~Reloader() = default;

void Reloader::request() {
  {
    std::lock_guard lock(lock_);
    // A flag, not a count: any number of requests during a reload add up to one more reload.
    pending_ = true;
  }
  wake_.notify_one();
}

void Reloader::run(std::stop_token stop) {
  const auto log = [](const std::string& line) {
    std::fprintf(stderr, "netcheck-collector: %s\n", line.c_str());
  };
  for (;;) {
    {
      std::unique_lock lock(lock_);
      // The wait returns false only when a stop is asked with nothing pending. pending_ is cleared
      // under the lock before the reload, so a request during the reload starts another.
      if (!wake_.wait(lock, stop, [this] { return pending_; })) return;
      pending_ = false;
    }
    reloadLabeller(current_, store_, sources_, swapped_, log, stop);
  }
}

}  // namespace netcheck::collector
