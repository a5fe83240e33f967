// Text helpers of the collection server: UTF-8 repair, HTML escaping and CSV
// fields (a log line's texts go through escapeForDisplay of
// agent/common/text). Pure functions over bytes; they never fail.
#pragma once

#include <string>
#include <string_view>

namespace netcheck::collector {

// The text with every byte that is not part of a well-formed UTF-8 sequence
// replaced by U+FFFD; valid text comes back unchanged.
std::string toValidUTF8(std::string_view text);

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
