// Escaping for the collector's pages and exports: HTML text, query values
// and CSV fields (UTF-8 repair and a log line's escaping are in util/text).
// Pure functions over bytes; they never fail.
#pragma once

#include <string>
#include <string_view>

namespace netcheck::collector {

// Escapes & < > " and ' for use in HTML text and quoted attribute values.
std::string htmlEscape(std::string_view text);

// Percent-encodes everything but unreserved characters, for a query value.
std::string urlEncode(std::string_view text);

// One CSV field after RFC 4180: quoted when it holds a comma, a quotation
// mark, a carriage return or a line feed, with quotation marks doubled. A
// text that begins with =, +, -, @, tab or carriage return gets a leading '
// first, so that a spreadsheet shows it as text, not as a formula.
std::string csvField(std::string_view text);

}  // namespace netcheck::collector
