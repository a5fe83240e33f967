// Escaping for the collector's pages and exports: stored texts made
// visible, HTML text, query values and CSV fields (UTF-8 repair and a log
// line's escaping are in util/text).
// Pure functions over bytes; they never fail.
#pragma once

#include <string>
#include <string_view>

namespace netcheck::collector {

// A stored text as the pages and the export show it: every line of it
// through escapeForDisplay (a control character, a C1 control or a
// bidirectional override becomes "\x1b"-style escapes, as on the agent's
// console), the line feeds between its lines kept.
std::string visibleText(std::string_view text);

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
