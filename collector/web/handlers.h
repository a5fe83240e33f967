// The collector's answers: every request as a function of the request, the
// store and the admin password. The HTTP server around it only copies
// requests in and responses out; nothing here touches a socket.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "collector/http/login_throttle.h"
#include "collector/http/message.h"
#include "collector/http/rate_limit.h"
#include "collector/store/free_space.h"
#include "collector/store/labelling.h"
#include "collector/store/store.h"
#include "collector/web/advice.h"
#include "collector/web/metrics.h"

namespace netcheck::collector {

// Records read from the store for each piece of the CSV export, at most
// (and no more than kReadBatchBytes of them, past the first).
inline constexpr std::int64_t kExportBatch = 1000;

struct DownloadFolder;

struct Collector {
  RecordStore& Store;
  std::optional<std::string> AdminPassword;  // no records page or export without it
  LabelFunction Label = {};           // a record's findings at receipt; unset: left unlabelled
  Metrics* Counters = nullptr;        // what /metrics shows of the requests; null: none counted
  LoginThrottle* Logins = nullptr;    // wrong passwords per client address; null: none kept
  AddressBuckets* Submits = nullptr;  // submissions per address group; null: no limit
  SpaceWatch* Space = nullptr;        // the store's free-space floor; null: none

  // The builds /download serves; null: no /download.
  DownloadFolder* Downloads = nullptr;
  std::string FormKey = {};                // the key of the forms' token (newFormKey)
  std::vector<LineResolvers> Advice = {};  // the advice file's resolvers per line
  int KeepDays = 0;                        // --keep, which the records page states; 0: none
};

// The answer to a request. A submission's comes later (Response::Later),
// once the store has committed its record, without a thread waiting.
Response respond(const Request& request, Collector& collector);

// True when the answer to a request for this path may read or write the
// store; the others (the client's address, unknown paths) never wait for it.
bool needsStore(std::string_view path);

// The answer of a store that failed or is past its bounds: 503 with
// Retry-After; the error goes to the log line only.
Response storeUnavailable(std::string error);

}  // namespace netcheck::collector
