// What the HTTPS client makes of an answer, as pure functions of its lines
// and values: where the head being read stands after each header line, how
// much of a body is kept, and which request follows a redirect. libcurl's
// callbacks in https_client.cpp hand their bytes here. Never throws; a
// redirect that cannot be followed gives the cause in libcurl's words.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace netcheck {

// Redirects followed in a row; one more fails the request.
inline constexpr int kMaxRedirects = 10;

// How far the head of one request's answers has come.
enum class HeadPhase {
  kReading,   // a head (an interim 1xx answer's included) is being read
  kRedirect,  // the head of a redirect to follow has ended; its body is dropped
  kFinal,     // the head of the final answer has ended; what follows is its body
};

struct AnswerHead {
  long Status = 0;           // of the answer whose head is read; 0 before its status line
  bool HasLocation = false;  // that answer named a Location with a value
  HeadPhase Phase = HeadPhase::kReading;
};

// The head after one more header line as libcurl hands it over (the line end
// included): a status line starts an answer, an empty line ends its head,
// Location (in any letter case) is noted, and the other fields are passed
// over. An empty head of a 1xx answer leaves the phase at Reading, and once
// a head has ended, every further line (trailer fields) changes nothing.
AnswerHead readHeaderLine(AnswerHead head, std::string_view line);

// Whether reading stops at the end of the head: it ended a final 200 answer
// and the body of such an answer is not wanted.
bool skipsBody(const AnswerHead& head, bool skipBodyOf200);

// Whether the status is one of the redirects the client follows (301, 302,
// 303, 307, 308); only with a Location does it end in HeadPhase::kRedirect.
bool isRedirectStatus(long status);

// What happens to a piece of the body that arrives: how many of its bytes
// are kept, and whether reading goes on.
struct BodyTake {
  size_t Keep = 0;
  bool ReadOn = true;
};

// The final answer's body is kept up to `maxBody` bytes: a piece is kept
// while `kept` bytes leave room for it, and reading stops at the first that
// does not fit whole (its fitting part kept). A body before the final head,
// a redirect's, is read and dropped.
BodyTake takeBody(const AnswerHead& head, size_t kept, size_t arriving, size_t maxBody);

// One request of a redirect chain.
struct Hop {
  std::string URL;
  bool Post = false;  // POST the request's body; else GET
};

// The request after a redirect, or the cause when none follows.
struct RedirectStep {
  Hop Next;
  std::string Error;  // empty when `Next` is to be sent
};

// The request that follows the redirect answer `status` to `location` (the
// absolute URL libcurl made of the Location field; none when it made none)
// on `hop`, after `followed` redirects in a row: to an https URL only, at
// most kMaxRedirects in a row; after 301, 302 and 303 a GET, after 307 and
// 308 the same request again.
RedirectStep followRedirect(const Hop& hop, long status, std::optional<std::string_view> location,
                            int followed);

}  // namespace netcheck
