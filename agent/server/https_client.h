// The HTTPS client of the collection-server requests. Every request of the
// process goes through one libcurl handle and so one connection pool: an idle
// connection is kept for reuse up to 90 s and ends with the process.
// Never throws and prints nothing: a request that gets no answer gives an
// HttpsReply with `answered` false and the cause in `Error`. The caller
// ignores SIGPIPE (the program's main does), as a peer may close mid-write.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace netcheck {

// Time bounds of one request. The defaults are the client's own; tests
// shorten them.
struct HttpsLimits {
  std::chrono::milliseconds Total{0};  // whole request, redirects and body included; 0: none
  std::chrono::seconds Connect{30};    // name lookup and connecting
  std::chrono::seconds Handshake{10};  // each TLS handshake
  std::chrono::seconds Stall{60};      // no byte sent or received for this long fails
};

struct HttpsRequest {
  std::string URL;
  bool Post = false;  // POST `Body` as `ContentType`; else GET
  std::string ContentType;
  std::string Body;
  // A final 200 answer is taken at its head; its body is not read.
  bool SkipBodyOf200 = false;
  // At most this much of the final answer's body (after gzip decoding) is
  // kept; reading stops there.
  size_t MaxBody = 64 * 1024;
  HttpsLimits Limits;
};

struct HttpsReply {
  bool Answered = false;  // a final (non-redirect) answer's head arrived
  long Status = 0;        // of the final answer
  std::string Body;       // decoded; what arrived when reading it failed
  std::string Error;      // when not answered: the cause, in libcurl's words
};

// Sends one request: TLS 1.2 or later with the server verified against the
// trust store (trust_store.h), HTTP/2 when the server picks it, the proxy of
// HTTPS_PROXY / https_proxy unless NO_PROXY / no_proxy exempts the host
// (no_proxy.h), gzip offered and decoded, no cookies, and every descriptor
// close-on-exec. Redirects (301, 302, 303, 307 and 308 with a Location) are
// followed up to 10 in a row, https only: after 301, 302 and 303 the next
// request is a GET without body or Content-Type, after 307 and 308 the
// request is repeated. An error after the final answer's head (a broken or
// stalled body, a limit) keeps the answer: status and the body that arrived.
HttpsReply sendHttpsRequest(const HttpsRequest& request);

// `serverURL` with every trailing "/" removed, followed by `path`.
std::string endpointURL(std::string_view serverURL, std::string_view path);

}  // namespace netcheck
