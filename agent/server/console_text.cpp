/*
 * Walks the text one UTF-8 sequence at a time. ASCII bytes are judged by isControlByte and
 * well-formed multibyte sequences by their decoded code point. Any byte outside a well-formed
 * sequence is escaped on its own, and the walk resumes at the next byte. Escaped bytes become \xNN
 * text; everything else is copied unchanged.
 */
#include "agent/server/console_text.h"

#include <cstdint>

#include "record/utf8.h"

namespace netcheck {
namespace {

bool isControlByte(unsigned char byte) {
  return (byte < 0x20 && byte != '\t' && byte != '\n') || byte == 0x7F;
}

// The code point of a well-formed sequence of two or three bytes.
uint32_t codePoint(std::string_view sequence) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(sequence[i]); };
  // Example: C2 9B gives (0x02 << 6) | 0x1B = 0x9B, a C1 control.
  if (sequence.size() == 2) return (uint32_t(byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
  return (uint32_t(byte(0) & 0x0F) << 12) | (uint32_t(byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
}

// A C1 control or a character that changes the direction of what follows.
bool drivesTheTerminal(std::string_view sequence) {
  // Four-byte sequences hold none of these characters, and codePoint decodes only two or three
  // bytes.
  if (sequence.size() > 3) return false;
  uint32_t cp = codePoint(sequence);
  return (cp >= 0x80 && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

void appendEscapes(std::string& out, std::string_view bytes) {
  constexpr char kHex[] = "0123456789abcdef";
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
}

}  // namespace

std::string escapeForConsole(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    // A length of 0 marks a byte that starts no well-formed sequence.
    std::size_t length = byte < 0x80 ? 1 : validUTF8SequenceLength(text, at);
    if (length == 0) {
      appendEscapes(out, text.substr(at, 1));
      ++at;
      continue;
    }
    std::string_view sequence = text.substr(at, length);
    if (length == 1 ? isControlByte(byte) : drivesTheTerminal(sequence)) {
      appendEscapes(out, sequence);
    } else {
      out += sequence;
    }
    at += length;
  }
  return out;
}

}  // namespace netcheck
