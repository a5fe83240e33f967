/*
 * Checks the pure answer functions of http_answer.h table by table. Header lines are fed in order
 * to readHeaderLine, and the status, Location flag and phase they leave are compared. Those heads
 * then drive skipsBody. takeBody is given a bare phase with byte counts, and followRedirect a hop,
 * status, location and redirect count. Each row is one case checked in a loop, and every failure
 * message prints the row's input so the failing row can be found.
 */
#include "agent/server/http_answer.h"

#include <gtest/gtest.h>

#include <vector>

namespace netcheck {
namespace {

// Concatenates the lines with their line ends kept, so a failure prints the head exactly as it was
// fed.
std::string joined(const std::vector<std::string_view>& lines) {
  std::string text;
  for (std::string_view line : lines) text += line;
  return text;
}

// The head after each line in turn, from a fresh one.
AnswerHead readLines(const std::vector<std::string_view>& lines) {
  // A default head has status 0, no Location and phase Reading, the same state each hop's Transfer
  // starts from.
  AnswerHead head;
  for (std::string_view line : lines) head = readHeaderLine(head, line);
  return head;
}

// "Location : /a" is not noted because the field must start with "location:" itself, and a folded
// " /a" line does not add to the empty Location before it. A 1xx status line resets status and
// HasLocation, so nothing from an interim head reaches the final one.
TEST(ReadHeaderLine, TellsTheFinalAnswerFromARedirectToFollow) {
  using enum HeadPhase;
  struct Case {
    std::vector<std::string_view> Lines;
    long Status;
    bool HasLocation;
    // A head with no ending blank line stays at kReading whatever it named; only the blank line
    // chooses kRedirect or kFinal.
    HeadPhase Phase;
  };
  // clang-format off
  const Case cases[] = {
      {{"HTTP/1.1 200 OK\r\n", "Content-Length: 2\r\n", "\r\n"}, 200, false, kFinal},
      {{"HTTP/2 200 \r\n", "content-type: text/plain\r\n", "\r\n"}, 200, false, kFinal},
      {{"HTTP/1.1 500 Internal Server Error\n", "\n"}, 500, false, kFinal},
      // The five redirect codes with a Location are followed.
      {{"HTTP/1.1 301 Moved Permanently\r\n", "Location: /a\r\n", "\r\n"}, 301, true, kRedirect},
      {{"HTTP/1.1 302 Found\r\n", "Location: https://b.test/\r\n", "\r\n"}, 302, true, kRedirect},
      {{"HTTP/1.1 303 See Other\r\n", "Location: /a\r\n", "\r\n"}, 303, true, kRedirect},
      {{"HTTP/1.1 307 Temporary Redirect\r\n", "Location: /a\r\n", "\r\n"}, 307, true, kRedirect},
      {{"HTTP/2 308 \r\n", "location: /a\r\n", "\r\n"}, 308, true, kRedirect},
      {{"HTTP/1.1 302 Found\r\n", "LOCATION:/a\r\n", "\r\n"}, 302, true, kRedirect},
      // Other codes with a Location are final answers.
      {{"HTTP/1.1 300 Multiple Choices\r\n", "Location: /a\r\n", "\r\n"}, 300, true, kFinal},
      {{"HTTP/1.1 304 Not Modified\r\n", "Location: /a\r\n", "\r\n"}, 304, true, kFinal},
      {{"HTTP/1.1 201 Created\r\n", "Location: /a\r\n", "\r\n"}, 201, true, kFinal},
      // A redirect without a usable Location is a final answer.
      {{"HTTP/1.1 302 Found\r\n", "\r\n"}, 302, false, kFinal},
      {{"HTTP/1.1 302 Found\r\n", "Location:\r\n", "\r\n"}, 302, false, kFinal},
      {{"HTTP/1.1 302 Found\r\n", "Location: \t \r\n", "\r\n"}, 302, false, kFinal},
      {{"HTTP/1.1 302 Found\r\n", "Location:\r\n", " /a\r\n", "\r\n"}, 302, false, kFinal},
      {{"HTTP/1.1 302 Found\r\n", "Location : /a\r\n", "\r\n"}, 302, false, kFinal},
      {{"HTTP/1.1 302 Found\r\n", "Content-Location: /a\r\n", "\r\n"}, 302, false, kFinal},
      // Interim answers: their heads end without ending the answer, and
      // what they named does not carry over to the final one.
      {{"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", "\r\n"}, 200, false, kFinal},
      {{"HTTP/1.1 103 Early Hints\r\n", "Location: /a\r\n", "\r\n", "HTTP/1.1 302 Found\r\n", "\r\n"}, 302, false, kFinal},
      {{"HTTP/1.1 100 Continue\r\n", "\r\n"}, 100, false, kReading},
      {{"HTTP/1.1 302 Found\r\n", "Location: /a\r\n"}, 302, true, kReading},
      // A status line without a code counts as an interim answer.
      {{"HTTP/1.1\r\n", "\r\n"}, 0, false, kReading},
      {{"HTTP/1.1 abc\r\n", "\r\n"}, 0, false, kReading},
      // Once a head has ended, trailer fields change nothing.
      {{"HTTP/1.1 200 OK\r\n", "\r\n", "Location: /a\r\n", "HTTP/1.1 302 Found\r\n", "\r\n"}, 200, false, kFinal},
      {{"HTTP/1.1 302 Found\r\n", "Location: /a\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", "\r\n"}, 302, true, kRedirect},
  };
  // clang-format on
  for (const Case& c : cases) {
    // Each case starts from a fresh head, so no state leaks from one row into the next.
    AnswerHead head = readLines(c.Lines);
    EXPECT_EQ(head.Status, c.Status) << joined(c.Lines);
    EXPECT_EQ(head.HasLocation, c.HasLocation) << joined(c.Lines);
    EXPECT_EQ(head.Phase, c.Phase) << joined(c.Lines);
  }
}

// Skipping needs all three conditions: an ended head (phase kFinal), status exactly 200, and the
// flag set. The row without a blank line fails only because its phase is still kReading.
TEST(SkipsBody, OnlyAtTheHeadOfAFinal200WhoseBodyIsNotWanted) {
  struct Case {
    std::vector<std::string_view> Lines;
    bool SkipBodyOf200;
    bool Want;
  };
  const Case cases[] = {
      {{"HTTP/1.1 200 OK\r\n", "\r\n"}, true, true},
      {{"HTTP/1.1 200 OK\r\n", "\r\n"}, false, false},
      {{"HTTP/1.1 200 OK\r\n"}, true, false},
      {{"HTTP/1.1 100 Continue\r\n", "\r\n"}, true, false},
      {{"HTTP/1.1 204 No Content\r\n", "\r\n"}, true, false},
      {{"HTTP/1.1 500 Internal Server Error\r\n", "\r\n"}, true, false},
      {{"HTTP/1.1 302 Found\r\n", "Location: /a\r\n", "\r\n"}, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(skipsBody(readLines(c.Lines), c.SkipBodyOf200), c.Want)
        << joined(c.Lines) << c.SkipBodyOf200;
  }
}

TEST(TakeBody, KeepsTheFinalBodyUpToTheBound) {
  using enum HeadPhase;
  struct Case {
    HeadPhase Phase;
    size_t Kept;
    size_t Arriving;
    size_t MaxBody;
    size_t Keep;
    bool ReadOn;
  };
  // Traced: kept 60 of 64 leaves room 4, so a piece of 10 keeps 4 and stops reading. With kept 70
  // the room is clamped to 0 instead of wrapping below zero. A piece of 0 with no room still fits
  // whole, so reading goes on.
  const Case cases[] = {
      {kFinal, 0, 10, 64, 10, true},
      {kFinal, 60, 4, 64, 4, true},  // fills the bound exactly
      {kFinal, 60, 10, 64, 4, false},
      {kFinal, 64, 1, 64, 0, false},
      {kFinal, 64, 0, 64, 0, true},
      {kFinal, 70, 5, 64, 0, false},  // already above the bound
      {kFinal, 0, 1, 0, 0, false},
      {kFinal, 0, 65536, 65536, 65536, true},
      // A redirect's body, or one before any head ended, is dropped whole.
      {kRedirect, 0, 10, 64, 0, true},
      {kRedirect, 0, 100, 64, 0, true},
      {kReading, 0, 10, 64, 0, true},
  };
  for (const Case& c : cases) {
    // takeBody reads only the phase of the head, so the status and Location are left at their
    // defaults.
    AnswerHead head;
    head.Phase = c.Phase;
    BodyTake take = takeBody(head, c.Kept, c.Arriving, c.MaxBody);
    EXPECT_EQ(take.Keep, c.Keep) << c.Kept << " + " << c.Arriving << " of " << c.MaxBody;
    EXPECT_EQ(take.ReadOn, c.ReadOn) << c.Kept << " + " << c.Arriving << " of " << c.MaxBody;
  }
}

// The checks run in a fixed order: missing colon, then count, then scheme. That is why an absent
// location after 10 redirects reports the bad URL and not the redirect limit.
TEST(FollowRedirect, ChoosesTheNextRequestOrTheCause) {
  // These texts are spelled out again because the constants in http_answer.cpp sit in an unnamed
  // namespace.
  constexpr std::string_view kBadLocation = "URL using bad/illegal format or missing URL";
  constexpr std::string_view kTooMany = "Maximum (10) redirects followed";
  constexpr std::string_view kTarget = "https://collector.test/next";
  struct Case {
    bool Post;
    long Status;
    std::optional<std::string_view> Location;
    int Followed;
    bool WantPost;
    std::string_view WantError;
  };
  const Case cases[] = {
      // After 301, 302 and 303 a GET without body; 307 and 308 repeat the request.
      {true, 301, kTarget, 0, false, ""},
      {true, 302, kTarget, 0, false, ""},
      {true, 303, kTarget, 0, false, ""},
      {true, 307, kTarget, 0, true, ""},
      {true, 308, kTarget, 0, true, ""},
      {false, 307, kTarget, 0, false, ""},
      {false, 301, kTarget, 0, false, ""},
      // Ten in a row are followed; the eleventh fails.
      {true, 307, kTarget, 9, true, ""},
      {true, 307, kTarget, 10, false, kTooMany},
      {false, 302, std::nullopt, 10, false, kBadLocation},
      // https only, the scheme in any letter case.
      {false, 302, "HTTPS://collector.test/next", 0, false, ""},
      {false, 302, "http://collector.test/next", 0, false,
       "Protocol \"http\" not supported or disabled in libcurl"},
      {true, 307, "ftp://collector.test/next", 0, false,
       "Protocol \"ftp\" not supported or disabled in libcurl"},
      {true, 307, std::nullopt, 0, false, kBadLocation},
      {true, 307, "collector.test", 0, false, kBadLocation},
  };
  for (const Case& c : cases) {
    std::string what = std::to_string(c.Status) + " to " + std::string(c.Location.value_or("-")) +
                       " after " + std::to_string(c.Followed);
    // The hop's own URL never becomes the next one; only the location does, unchanged.
    RedirectStep step = followRedirect(Hop{"https://collector.test/first", c.Post}, c.Status,
                                       c.Location, c.Followed);
    EXPECT_EQ(step.Error, c.WantError) << what;
    // On an error, Next is left default, so only the error text is compared.
    if (!c.WantError.empty()) continue;
    EXPECT_EQ(step.Next.URL, c.Location.value_or("")) << what;
    EXPECT_EQ(step.Next.Post, c.WantPost) << what;
  }
}

}  // namespace
}  // namespace netcheck
