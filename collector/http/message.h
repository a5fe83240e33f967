// A request as the server hands it on and the response it is given back:
// the HTTP room's side of the line between serving and answering. Nothing
// here touches a socket or knows what the answers are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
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
  // The headers of a download: a part of the file, and the version the
  // client holds.
  std::string Range = {};
  std::string IfRange = {};
  std::string IfNoneMatch = {};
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
  // rest, on a store worker where the path needs the store (each call may
  // read it), else on the I/O thread.
  std::function<BodyPiece()> More = {};
  // With More: the length of the whole body, sent as Content-Length in
  // place of chunks (a file's); More's pieces add up to it.
  std::optional<std::uint64_t> ContentLength = {};
  // Set when the answer comes later (a submission waiting for its commit):
  // called once, on the store worker, with where to give it, and free to
  // return before; the answer may be given on any thread, once. The rest of
  // this response is unused.
  std::function<void(std::function<void(Response)> give)> Later = {};
};

}  // namespace netcheck::collector
