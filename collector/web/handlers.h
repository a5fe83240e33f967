// The collector's answers: every request as a function of the request, the
// store and the admin password. The HTTP server around it only copies
// requests in and responses out; nothing here touches a socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collector/http/login_throttle.h"
#include "collector/store/labelling.h"
#include "collector/store/store.h"
#include "collector/web/metrics.h"

namespace netcheck::collector {

// The largest submission body accepted; a longer one gets 413.
inline constexpr std::size_t kMaxBodySize = 1024 * 1024;
// Records read from the store for each piece of the CSV export.
inline constexpr std::int64_t kExportBatch = 1000;

struct Request {
  std::string Method;
  std::string Path;                          // without the query
  std::map<std::string, std::string> Query;  // the first value of each parameter
  std::string Authorization;                 // the header, empty when absent
  std::string ClientIP;                      // as clientAddress gave it
  std::string ReceivedAt;                    // UTC time text for a stored record
  std::string Body;
};

// The next piece of a body that is sent as it is made: empty Text at its
// end; an error text cuts the response off (the client sees it incomplete).
struct BodyPiece {
  std::string Text;
  std::string error;
};

struct Response {
  int Status = 200;
  std::string ContentType;
  std::string Body;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Note = {};  // for the log line only, never sent (a store's error)
  // Set when Body is only the first piece: called again and again for the
  // rest, each call may read the store.
  std::function<BodyPiece()> More = {};
};

struct Collector {
  RecordStore& Store;
  std::optional<std::string> AdminPassword;  // no records page or export without it
  LabelFunction Label = {};         // a record's findings at receipt; unset: left unlabelled
  Metrics* Counters = nullptr;      // what /metrics shows of the requests; null: none counted
  LoginThrottle* Logins = nullptr;  // wrong passwords per client address; null: none kept
};

Response handleRequest(const Request& request, Collector& collector);

// True when the answer to a request for this path may read or write the
// store; the others (the client's address, unknown paths) never wait for it.
bool needsStore(std::string_view path);

// The answer of a store that failed or is past its bounds: 503 with
// Retry-After; the error goes to the log line only.
Response storeUnavailable(std::string error);

}  // namespace netcheck::collector
