#include "collector/http/request_limits.h"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <string>
#include <string_view>

namespace netcheck::collector {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

constexpr int kCutOff = -1;

struct Outcome {
  int Status = 0;  // 200: read whole; kCutOff: the bytes ended first; else the refusal's
  std::size_t BodyBytes = 0;
};

// Reads the bytes as the request loop does, `piece` bytes at a time (each
// new piece appended to the buffer, the parser given all it holds).
Outcome read(std::string_view bytes, std::size_t piece) {
  RequestParser parser;
  limitRequest(parser);
  beast::flat_buffer buffer;
  std::size_t fed = 0;
  std::size_t headerBytes = 0;
  beast::error_code ec;
  while (!parser.is_done()) {
    if (buffer.size() == 0 || ec == http::error::need_more) {
      if (fed == bytes.size()) return {kCutOff};
      const std::size_t n = std::min(piece, bytes.size() - fed);
      buffer.commit(
          boost::asio::buffer_copy(buffer.prepare(n), boost::asio::buffer(bytes.data() + fed, n)));
      fed += n;
    }
    ec = {};
    const bool inHeader = !parser.is_header_done();
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (inHeader) headerBytes += used;
    if (ec && ec != http::error::need_more) return {refusalFor(ec).first};
    if (inHeader && parser.is_header_done() && headerTooLarge(headerBytes)) {
      return {refusalFor(http::error::header_limit).first};
    }
  }
  return {200, parser.get().body().size()};
}

// A request whose header section, blank line included, is `size` bytes.
std::string headerOf(std::size_t size, std::string_view fields = "") {
  std::string head =
      "POST /api/client_submit HTTP/1.1\r\nHost: collector\r\n" + std::string(fields);
  const std::string pad = "X-Pad: ";
  const std::size_t fixed = head.size() + pad.size() + 4;
  return head + pad + std::string(size - fixed, 'p') + "\r\n\r\n";
}

std::string withLength(std::size_t body) {
  return headerOf(200, "Content-Length: " + std::to_string(body) + "\r\n") + std::string(body, 'x');
}

// The body in chunks of at most 64 KiB.
std::string chunked(std::size_t body) {
  std::string request = headerOf(200, "Transfer-Encoding: chunked\r\n");
  for (std::size_t left = body; left > 0;) {
    const std::size_t n = std::min<std::size_t>(left, 64 * 1024);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    request += size + std::string(n, 'x') + "\r\n";
    left -= n;
  }
  return request + "0\r\n\r\n";
}

TEST(RequestLimits, AtAndPastEachLimit) {
  constexpr std::size_t kMiB = 1024 * 1024;
  // The figures themselves: a raised limit fails here, not only below.
  static_assert(kHeaderLimit == 64 * 1024);
  static_assert(kMaxBodySize == kMiB);
  struct Case {
    std::string Name;
    std::string Input;
    Outcome Want;
  };
  const Case cases[] = {
      {"header of 64 KiB", headerOf(64 * 1024), {200, 0}},
      {"header of 64 KiB + 1", headerOf(64 * 1024 + 1), {431}},
      {"header lines of 64 KiB after the request line", headerOf(64 * 1024 + 34), {431}},
      {"header never ending", "GET / HTTP/1.1\r\n" + std::string(80 * 1024, 'a'), {431}},
      {"Content-Length body of 1 MiB", withLength(kMiB), {200, kMiB}},
      {"Content-Length body of 1 MiB + 1", withLength(kMiB + 1), {413}},
      // Refused by its length alone, before a byte of the body.
      {"Content-Length of 64 MiB", headerOf(200, "Content-Length: 67108864\r\n"), {413}},
      {"chunked body of 1 MiB", chunked(kMiB), {200, kMiB}},
      {"chunked body of 1 MiB + 1", chunked(kMiB + 1), {413}},
      {"one chunk past 1 MiB",
       headerOf(200, "Transfer-Encoding: chunked\r\n") + "100001\r\n",
       {413}},
      {"malformed request line", "GET\x01/ HTTP/1.1\r\n\r\n", {400}},
      {"malformed chunk size", headerOf(200, "Transfer-Encoding: chunked\r\n") + "zz\r\n", {400}},
      {"cut off in the body", withLength(10).substr(0, 205), {kCutOff}},
  };
  // Whole, as pipelined requests arrive, and in pieces as reads give them.
  for (const std::size_t piece : {std::size_t{1} << 30, std::size_t{4096}, std::size_t{1000}}) {
    for (const Case& c : cases) {
      const Outcome got = read(c.Input, piece);
      EXPECT_EQ(got.Status, c.Want.Status) << c.Name << ", " << piece << "-byte pieces";
      EXPECT_EQ(got.BodyBytes, c.Want.BodyBytes) << c.Name << ", " << piece << "-byte pieces";
    }
  }
}

}  // namespace
}  // namespace netcheck::collector
