/*
 * Sets a request parser's header and body limits and maps its failures to the server's own status
 * and one-line reason. limitRequest must run before the parser reads a byte. refusalFor checks
 * both limits first, then other parse errors, and gives status 0 when the client stopped sending.
 */
#include "collector/http/request_limits.h"

#include <boost/beast/http/error.hpp>

namespace netcheck::collector {
namespace {

namespace http = boost::beast::http;

constexpr std::string_view kBadRequest = "bad request\n";
constexpr std::string_view kHeaderTooLarge = "header section larger than 64 KiB\n";
constexpr std::string_view kBodyTooLarge = "body larger than 1 MiB\n";

// A request the parser could not read; not one cut off or timed out.
bool isMalformed(const boost::beast::error_code& ec) {
  // Any Beast HTTP parse error shares this category; the two excluded codes mean the client
  // stopped sending, not a malformed request.
  static const boost::beast::error_code parseError = http::error::bad_target;
  return ec && ec.category() == parseError.category() && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

}  // namespace

void limitRequest(RequestParser& parser) {
  parser.header_limit(kHeaderLimit);
  parser.body_limit(kMaxBodySize);
}

// A section of exactly 65536 bytes passes; 65537 gets 431.
bool headerTooLarge(std::size_t headerBytes) { return headerBytes > kHeaderLimit; }

std::pair<int, std::string_view> refusalFor(const boost::beast::error_code& ec) {
  if (ec == http::error::header_limit) return {431, kHeaderTooLarge};
  if (ec == http::error::body_limit) return {413, kBodyTooLarge};
  if (isMalformed(ec)) return {400, kBadRequest};
  return {0, {}};
}

}  // namespace netcheck::collector
