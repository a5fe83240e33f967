// The limits a request is read under, set on its parser before its first
// byte, and the server's own answer to a request the parser refused. Kept
// apart from the request loop so that a test can feed a parser from a
// buffer and see what a client would get.
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <string_view>
#include <utility>

#include "collector/http/message.h"

namespace netcheck::collector {

// The largest header section (request line and header lines up to and
// with the blank line); a longer one gets 431.
inline constexpr std::size_t kHeaderLimit = 64 * 1024;

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// Sets the header limit (kHeaderLimit) and the body limit (kMaxBodySize,
// whether the body is sent chunked or with Content-Length) on a parser
// that has read nothing yet. The parser counts the request line and the
// header lines apart, each against the limit: headerTooLarge gives the
// verdict on the whole section once it is read.
void limitRequest(RequestParser& parser);

// True when a header section the parser read whole, in headerBytes bytes,
// is larger than kHeaderLimit: it gets 431 like one the parser refused.
bool headerTooLarge(std::size_t headerBytes);

// The answer to a request the parser failed on: 431 past the header limit,
// 413 past the body limit, 400 for one it could not read; each with its
// one-line reason. {0, ""} for none: the client closed, timed out or cut
// the request off.
std::pair<int, std::string_view> refusalFor(const boost::beast::error_code& ec);

}  // namespace netcheck::collector
