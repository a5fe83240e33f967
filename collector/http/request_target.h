// The request target of an HTTP request line ("/records?page=2&school=%E4")
// as the handlers take it: the path and the query's parameters, both
// percent-decoded. A pure function; it never fails: a malformed escape
// stays as it is.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace netcheck::collector {

struct RequestTarget {
  std::string Path;                          // decoded, without the query
  std::map<std::string, std::string> Query;  // the first value of each parameter
};

// Splits at the first '?'; the query's "name=value" pairs are separated by
// '&', with '+' read as a space. A pair with an empty name is dropped.
RequestTarget parseTarget(std::string_view target);

// %XX escapes decoded; with plusIsSpace, '+' becomes a space.
std::string percentDecode(std::string_view text, bool plusIsSpace);

}  // namespace netcheck::collector
