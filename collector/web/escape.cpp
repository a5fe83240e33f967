/*
 * Turns stored bytes into text for each output: display-escaped lines, HTML entities,
 * percent-encoded query values and CSV fields. Each function walks its input once and builds a new
 * string.
 */
#include "collector/web/escape.h"

#include <cstddef>

#include "util/text.h"

namespace netcheck::collector {
namespace {

// What a spreadsheet reads as the start of a formula.
constexpr std::string_view kFormulaStarts = "=+-@\t\r";

}  // namespace

std::string visibleText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Each line goes through escapeForDisplay on its own, so a line feed stays a real line break
  // while the other controls are escaped. The last piece, with no line feed after it, ends the
  // loop.
  for (;;) {
    const std::size_t end = text.find('\n');
    out += escapeForDisplay(text.substr(0, end));
    if (end == std::string_view::npos) return out;
    out += '\n';
    text.remove_prefix(end + 1);
  }
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string urlEncode(std::string_view text) {
  std::string out;
  for (char c : text) {
    // The unsigned byte keeps UTF-8 bytes from comparing as negative; each one becomes two
    // upper-case hex digits.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
        (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      appendHexByte(out, byte, HexCase::kUpper);
    }
  }
  return out;
}

std::string csvField(std::string_view text) {
  std::string guarded;
  // The apostrophe goes in before quoting is decided, so a guarded text that also holds a carriage
  // return or comma is quoted with the apostrophe inside.
  if (!text.empty() && kFormulaStarts.find(text.front()) != std::string_view::npos) {
    guarded.push_back('\'');
    guarded.append(text.data(), text.size());
    text = guarded;
  }
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace netcheck::collector
