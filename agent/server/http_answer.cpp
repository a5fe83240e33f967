#include "agent/server/http_answer.h"

#include <algorithm>
#include <charconv>

#include "util/text.h"

namespace netcheck {
namespace {

// The causes of a redirect that is not followed, worded as libcurl words
// them.
constexpr std::string_view kBadLocation =
    "URL using bad/illegal format or missing URL";  // CURLE_URL_MALFORMAT
constexpr std::string_view kTooManyRedirects =
    "Maximum (10) redirects followed";  // CURLE_TOO_MANY_REDIRECTS
constexpr std::string_view kProtocolPrefix = "Protocol \"";
constexpr std::string_view kProtocolSuffix = "\" not supported or disabled in libcurl";

constexpr std::string_view kLocationField = "location:";

// The status code of a status line ("HTTP/1.1 302 Found", "HTTP/2 200 "); 0
// when it has none.
long statusOf(std::string_view line) {
  long status = 0;
  size_t space = line.find(' ');
  if (space == std::string_view::npos) return status;
  std::string_view code = line.substr(space + 1);
  std::from_chars(code.data(), code.data() + code.size(), status);
  return status;
}

// Whether a Location field line holds a value; an empty one is no redirect,
// as libcurl has it.
bool hasValue(std::string_view locationLine) {
  std::string_view value = locationLine.substr(kLocationField.size());
  return value.find_first_not_of(" \t\r\n") != std::string_view::npos;
}

AnswerHead endOfHead(AnswerHead head) {
  if (head.Status < 200) return head;  // an interim answer: its final one follows
  bool redirect = isRedirectStatus(head.Status) && head.HasLocation;
  head.Phase = redirect ? HeadPhase::kRedirect : HeadPhase::kFinal;
  return head;
}

}  // namespace

AnswerHead readHeaderLine(AnswerHead head, std::string_view line) {
  if (head.Phase != HeadPhase::kReading) return head;  // trailer fields
  if (line.starts_with("HTTP/")) return AnswerHead{statusOf(line), false, HeadPhase::kReading};
  if (line == "\r\n" || line == "\n") return endOfHead(head);
  if (startsWithIgnoringASCIICase(line, kLocationField)) head.HasLocation = hasValue(line);
  return head;
}

bool skipsBody(const AnswerHead& head, bool skipBodyOf200) {
  return skipBodyOf200 && head.Phase == HeadPhase::kFinal && head.Status == 200;
}

bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

BodyTake takeBody(const AnswerHead& head, size_t kept, size_t arriving, size_t maxBody) {
  if (head.Phase != HeadPhase::kFinal) return {0, true};
  size_t room = maxBody - std::min(kept, maxBody);
  return {std::min(arriving, room), arriving <= room};
}

RedirectStep followRedirect(const Hop& hop, long status, std::optional<std::string_view> location,
                            int followed) {
  RedirectStep step;
  size_t colon = location ? location->find(':') : std::string_view::npos;
  if (colon == std::string_view::npos) {
    step.Error = kBadLocation;
  } else if (followed >= kMaxRedirects) {
    step.Error = kTooManyRedirects;
  } else if (std::string_view scheme = location->substr(0, colon);
             !equalIgnoringASCIICase(scheme, "https")) {
    step.Error = std::string(kProtocolPrefix) + std::string(scheme) + std::string(kProtocolSuffix);
  } else {
    bool asGet = status == 301 || status == 302 || status == 303;
    step.Next = Hop{std::string(*location), hop.Post && !asGet};
  }
  return step;
}

}  // namespace netcheck
