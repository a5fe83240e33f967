// A request as the server hands it on and the response it is given back:
// the HTTP room's side of the line between serving and answering. Nothing
// here touches a socket or knows what the answers are.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace netcheck::collector {

// The largest request body accepted; a longer one gets 413.
inline constexpr std::size_t kMaxBodySize = 1024 * 1024;

struct Request {
  std::string Method;
  std::string Path;                          // without the query
  std::map<std::string, std::string> Query;  // the first value of each parameter
  std::string Authorization;                 // the header, empty when absent
  std::string ClientIP;                      // as clientAddress gave it
  std::string ReceivedAt;                    // UTC time text for a stored record
  std::string Body;
  // The headers that tell a state-changing request from another site's.
  std::string ContentType = {};
  std::string Host = {};
  std::string Origin = {};
  std::string SecFetchSite = {};
  std::string AcceptEncoding = {};  // the header, for a body that may go compressed
};

// The next piece of a body that is sent as it is made: empty Text at its
// end; an error text cuts the response off (the client sees it incomplete).
struct BodyPiece {
  std::string Text;
  std::string Error;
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

}  // namespace netcheck::collector
