/*
 * Byte-level text transforms: UTF-8 repair, and escaping for HTML, URL query values, CSV fields
 * and log lines. Each function walks its input once and builds a new string. Only toValidUTF8
 * checks UTF-8 structure, through sequenceLength, and logSafe writes its escapes through
 * appendHexEscape.
 */
#include "collector/text.h"

#include <cstddef>

namespace netcheck::collector {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";
constexpr char kHexDigits[] = "0123456789ABCDEF";

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence that starts text[at], or 0 when
// the byte there does not start one (overlong forms, surrogates, code points
// above U+10FFFF, stray continuation bytes and cut sequences).
std::size_t sequenceLength(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // The allowed range of the second byte. The defaults admit any continuation byte, and the lead
  // bytes below narrow the range.
  unsigned char secondLow = 0x80;
  unsigned char secondHigh = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // E0 with a second byte below A0 would be an overlong three-byte form, so E0 80 80 gives 0.
    if (lead == 0xE0) secondLow = 0xA0;
    // ED with a second byte above 9F would encode a surrogate, so such a sequence gives 0.
    if (lead == 0xED) secondHigh = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // F0 with a second byte below 90 is overlong. F4 with one above 8F would pass U+10FFFF, so F4
    // 90 80 80 gives 0.
    if (lead == 0xF0) secondLow = 0x90;
    if (lead == 0xF4) secondHigh = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text gives 0. The subtraction cannot wrap, because the
  // only caller passes an `at` below the size.
  if (text.size() - at < length) return 0;
  const auto second = static_cast<unsigned char>(text[at + 1]);
  if (second < secondLow || second > secondHigh) return 0;
  // The second byte was already checked against its narrowed range, so bytes from the third on
  // need only be continuations. A two-byte sequence skips this loop.
  for (std::size_t i = 2; i < length; ++i) {
    if (!isContinuation(static_cast<unsigned char>(text[at + i]))) return 0;
  }
  return length;
}

void appendHexEscape(std::string& out, unsigned char byte) {
  out += "\\x";
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0x0F];
}

}  // namespace

std::string toValidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t length = sequenceLength(text, at);
    // One byte is replaced per failure and the scan resumes at the next byte. So E2 82 at the end
    // of the text becomes two replacement characters: E2 fails for lack of room, then 82 fails as
    // a stray continuation.
    if (length == 0) {
      out += kReplacementCharacter;
      ++at;
    } else {
      out.append(text, at, length);
      at += length;
    }
  }
  return out;
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string urlEncode(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Unreserved bytes stay. Every other byte, including each byte of a multi-byte character,
    // becomes % and two upper-case hex digits, so a space becomes %20.
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
        (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHexDigits[byte >> 4];
      out += kHexDigits[byte & 0x0F];
    }
  }
  return out;
}

std::string csvField(std::string_view text) {
  // Text holding none of these bytes comes back unquoted, and that includes the empty text.
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    // A quotation mark is doubled inside the quotes, so a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string logSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // The backslash is escaped as \x5C too, so a literal backslash followed by x and two hex
    // digits cannot be read as an escape. Bytes from 0x80 up pass through, which keeps UTF-8
    // readable. ESC becomes \x1B.
    if (byte < 0x20 || byte == 0x7F || c == '\\') {
      appendHexEscape(out, byte);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace netcheck::collector
