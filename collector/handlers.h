// The collector's answers: every request as a function of the request, the
// store and the admin password. The HTTP server around it only copies
// requests in and responses out; nothing here touches a socket.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collector/labelling.h"
#include "collector/login_throttle.h"
#include "collector/metrics.h"
#include "collector/store.h"

namespace netcheck::collector {

// The largest submission body accepted; a longer one gets 413.
inline constexpr std::size_t kMaxBodySize = 1024 * 1024;

struct Request {
  std::string Method;
  std::string Path;                          // without the query
  std::map<std::string, std::string> Query;  // the first value of each parameter
  std::string Authorization;                 // the header, empty when absent
  std::string ClientIP;                      // as clientAddress gave it
  std::string ReceivedAt;                    // UTC time text for a stored record
  std::string Body;
};

struct Response {
  int Status = 200;
  std::string ContentType;
  std::string Body;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Note;  // for the log line only, never sent (a store's error)
};

struct Collector {
  RecordStore& Store;
  std::optional<std::string> AdminPassword;  // no records page or export without it
  LabelFunction Label = {};         // a record's findings at receipt; unset: left unlabelled
  Metrics* Counters = nullptr;      // what /metrics shows of the requests; null: none counted
  LoginThrottle* Logins = nullptr;  // wrong passwords per client address; null: none kept
};

Response handleRequest(const Request& request, Collector& collector);

}  // namespace netcheck::collector
