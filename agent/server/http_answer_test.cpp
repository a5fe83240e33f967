#include "agent/server/http_answer.h"

#include <gtest/gtest.h>

#include <vector>

namespace netcheck {
namespace {

std::string joined(const std::vector<std::string_view>& lines) {
  std::string text;
  for (std::string_view line : lines) text += line;
  return text;
}

// The head after each line in turn, from a fresh one.
AnswerHead readLines(const std::vector<std::string_view>& lines) {
  AnswerHead head;
  for (std::string_view line : lines) head = readHeaderLine(head, line);
  return head;
}

TEST(ReadHeaderLine, TellsTheFinalAnswerFromARedirectToFollow) {
  using enum HeadPhase;
  struct Case {
    std::vector<std::string_view> lines;
    long status;
    bool hasLocation;
    HeadPhase phase;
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
    AnswerHead head = readLines(c.lines);
    EXPECT_EQ(head.status, c.status) << joined(c.lines);
    EXPECT_EQ(head.hasLocation, c.hasLocation) << joined(c.lines);
    EXPECT_EQ(head.phase, c.phase) << joined(c.lines);
  }
}

TEST(SkipsBody, OnlyAtTheHeadOfAFinal200WhoseBodyIsNotWanted) {
  struct Case {
    std::vector<std::string_view> lines;
    bool skipBodyOf200;
    bool want;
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
    EXPECT_EQ(skipsBody(readLines(c.lines), c.skipBodyOf200), c.want)
        << joined(c.lines) << c.skipBodyOf200;
  }
}

TEST(TakeBody, KeepsTheFinalBodyUpToTheBound) {
  using enum HeadPhase;
  struct Case {
    HeadPhase phase;
    size_t kept;
    size_t arriving;
    size_t maxBody;
    size_t keep;
    bool readOn;
  };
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
    AnswerHead head;
    head.phase = c.phase;
    BodyTake take = takeBody(head, c.kept, c.arriving, c.maxBody);
    EXPECT_EQ(take.keep, c.keep) << c.kept << " + " << c.arriving << " of " << c.maxBody;
    EXPECT_EQ(take.readOn, c.readOn) << c.kept << " + " << c.arriving << " of " << c.maxBody;
  }
}

TEST(FollowRedirect, ChoosesTheNextRequestOrTheCause) {
  constexpr std::string_view kBadLocation = "URL using bad/illegal format or missing URL";
  constexpr std::string_view kTooMany = "Maximum (10) redirects followed";
  constexpr std::string_view kTarget = "https://collector.test/next";
  struct Case {
    bool post;
    long status;
    std::optional<std::string_view> location;
    int followed;
    bool wantPost;
    std::string_view wantError;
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
    std::string what = std::to_string(c.status) + " to " + std::string(c.location.value_or("-")) +
                       " after " + std::to_string(c.followed);
    RedirectStep step = followRedirect(Hop{"https://collector.test/first", c.post}, c.status,
                                       c.location, c.followed);
    EXPECT_EQ(step.error, c.wantError) << what;
    if (!c.wantError.empty()) continue;
    EXPECT_EQ(step.next.url, c.location.value_or("")) << what;
    EXPECT_EQ(step.next.post, c.wantPost) << what;
  }
}

}  // namespace
}  // namespace netcheck
