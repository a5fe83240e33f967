/*
 * Splits a request target at its first '?' and percent-decodes the path without turning '+' into a
 * space. The query is cut at each '&' into pairs that addParameter decodes with '+' as a space,
 * and emplace keeps only a name's first value.
 */
#include "collector/http/request_target.h"

namespace netcheck::collector {
namespace {

// Returns -1 for a non-hex character, and percentDecode then keeps the escape as written.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void addParameter(std::string_view pair, std::map<std::string, std::string>& query) {
  const std::size_t equals = pair.find('=');
  std::string name = percentDecode(pair.substr(0, equals), true);
  // A pair with no name, such as "=x" or the empty piece between "&&", is dropped.
  if (name.empty()) return;
  // With no '=', as in "latest", the name maps to an empty value.
  std::string value = equals == std::string_view::npos
                          ? std::string()
                          : percentDecode(pair.substr(equals + 1), true);
  query.emplace(std::move(name), std::move(value));
}

}  // namespace

std::string percentDecode(std::string_view text, bool plusIsSpace) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Two characters must follow the '%', so "%4" at the end fails this check and stays literal.
    if (c == '%' && i + 2 < text.size()) {
      const int high = hexValue(text[i + 1]);
      const int low = hexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        // "%3d" gives 3 * 16 + 13 = 61, which is '='.
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    decoded += plusIsSpace && c == '+' ? ' ' : c;
  }
  return decoded;
}

RequestTarget parseTarget(std::string_view target) {
  RequestTarget parsed;
  const std::size_t question = target.find('?');
  parsed.Path = percentDecode(target.substr(0, question), false);
  if (question == std::string_view::npos) return parsed;
  std::string_view query = target.substr(question + 1);
  // A trailing '&' leaves the query empty, so no empty pair is added.
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    addParameter(query.substr(0, amp), parsed.Query);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return parsed;
}

}  // namespace netcheck::collector
