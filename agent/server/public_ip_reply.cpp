#include "agent/server/public_ip_reply.h"

#include <cstddef>
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "util/text.h"

namespace netcheck {
namespace {

using Json = nlohmann::json;

// The reply member that carries the address, matched without regard to the
// case of its ASCII letters.
constexpr std::string_view kIPKey = "ip";

// Walks the events of one JSON value and keeps the top-level object's "ip"
// member. Returning false from an event stops the parse as a failed decode.
class ReplyReader {
 public:
  std::string ip;

  bool null() {
    if (depth_ == 0) return true;  // a top-level null decodes to nothing
    if (atMatchingMember()) ip.clear();
    return true;
  }
  bool boolean(bool) { return acceptScalar(); }
  bool number_integer(Json::number_integer_t) { return acceptScalar(); }
  bool number_unsigned(Json::number_unsigned_t) { return acceptScalar(); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return acceptScalar(); }
  bool string(Json::string_t& value) {
    if (depth_ == 0) return false;
    if (atMatchingMember()) ip = value;
    return true;
  }
  bool binary(Json::binary_t&) { return acceptScalar(); }

  bool start_object(std::size_t) {
    if (atMatchingMember()) return false;
    ++depth_;
    return true;
  }
  bool key(Json::string_t& name) {
    if (depth_ == 1) matching_ = equalIgnoringASCIICase(name, kIPKey);
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    if (depth_ == 0 || atMatchingMember()) return false;
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  // True while the event is the value of a top-level member named "ip".
  bool atMatchingMember() const { return depth_ == 1 && matching_; }

  // A number or boolean: ignored in other members, a failure at the top
  // level or as the "ip" member.
  bool acceptScalar() const { return depth_ != 0 && !atMatchingMember(); }

  std::size_t depth_ = 0;  // nesting level of the event being read; 0 is the top level
  bool matching_ = false;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A whole JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJSONNumber(std::string_view token) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < token.size() && isDigit(token[i])) ++i;
    return i > start;
  };
  if (i < token.size() && token[i] == '-') ++i;
  if (i < token.size() && token[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < token.size() && token[i] == '.' && (++i, !digits())) return false;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == token.size();
}

bool isNumberByte(char c) {
  return isDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The body with every valid number outside strings written as 0. The
// parser ends the whole parse at a number that does not fit a double
// (1e999), wherever it stands; the reply's numbers count only as numbers.
// Anything that is no valid number stays, to fail as it would have.
std::string withNumbersAsZero(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  bool inString = false;
  for (size_t i = 0; i < body.size();) {
    char c = body[i];
    if (inString) {
      out += c;
      if (c == '\\' && i + 1 < body.size()) out += body[++i];
      if (c == '"') inString = false;
      ++i;
    } else if (c == '-' || isDigit(c)) {
      size_t end = i;
      while (end < body.size() && isNumberByte(body[end])) ++end;
      std::string_view token = body.substr(i, end - i);
      if (isJSONNumber(token)) {
        out += '0';
      } else {
        out += token;
      }
      i = end;
    } else {
      inString = c == '"';
      out += c;
      ++i;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> decodePublicIPReply(std::string_view body) {
  ReplyReader reader;
  try {
    std::string text = withNumbersAsZero(body);
    // Not strict: the parse ends after the first value, whatever follows it.
    if (!Json::sax_parse(text.begin(), text.end(), &reader, Json::input_format_t::json,
                         /*strict=*/false)) {
      return std::nullopt;
    }
  } catch (const std::exception&) {
    return std::nullopt;  // only allocation can throw here
  }
  return std::move(reader.ip);
}

}  // namespace netcheck
