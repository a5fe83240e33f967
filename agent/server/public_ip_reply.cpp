#include "agent/server/public_ip_reply.h"

#include <cstddef>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

namespace netcheck {
namespace {

using Json = nlohmann::json;

// The reply member that carries the address, matched without regard to the
// case of its ASCII letters.
constexpr std::string_view kIPKey = "ip";

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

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
    if (depth_ == 1) matching_ = equalsIgnoringASCIICase(name, kIPKey);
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

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // True while the event is the value of a top-level member named "ip".
  bool atMatchingMember() const { return depth_ == 1 && matching_; }

  // A number or boolean: ignored in other members, a failure at the top
  // level or as the "ip" member.
  bool acceptScalar() const { return depth_ != 0 && !atMatchingMember(); }

  std::size_t depth_ = 0;  // nesting level of the event being read; 0 is the top level
  bool matching_ = false;
};

}  // namespace

std::optional<std::string> decodePublicIPReply(std::string_view body) {
  ReplyReader reader;
  try {
    // Not strict: the parse ends after the first value, whatever follows it.
    if (!Json::sax_parse(body.begin(), body.end(), &reader, Json::input_format_t::json,
                         /*strict=*/false)) {
      return std::nullopt;
    }
  } catch (const std::exception&) {
    return std::nullopt;  // only allocation can throw here
  }
  return std::move(reader.ip);
}

}  // namespace netcheck
