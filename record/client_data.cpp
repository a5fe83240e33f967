#include "record/client_data.h"

#include <cstddef>
#include <string_view>

#include "util/text.h"

namespace netcheck {
namespace {

// Written in place of each byte that is not part of a valid UTF-8 sequence.
constexpr std::string_view kReplacementEscape = "\\ufffd";

// Appends one well-formed sequence of two to four bytes; U+2028 and U+2029
// (E2 80 A8, E2 80 A9), which end lines in some readers, escaped.
void appendSequence(std::string& out, std::string_view sequence) {
  if (sequence == "\xE2\x80\xA8") {
    out += "\\u2028";
  } else if (sequence == "\xE2\x80\xA9") {
    out += "\\u2029";
  } else {
    out += sequence;
  }
}

// Appends one ASCII byte as JSON string text.
void appendASCII(std::string& out, unsigned char byte) {
  switch (byte) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\r':
      out += "\\r";
      break;
    case '<':
      out += "\\u003c";
      break;
    case '>':
      out += "\\u003e";
      break;
    case '&':
      out += "\\u0026";
      break;
    default:
      if (byte < 0x20) {
        out += "\\u00";
        appendHexByte(out, byte);
      } else {
        out += static_cast<char>(byte);
      }
  }
}

// Appends the text as the inside of a JSON string.
void appendEscaped(std::string& out, std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      appendASCII(out, byte);
      ++at;
      continue;
    }
    const std::size_t length = validUTF8SequenceLength(text, at);
    if (length == 0) {
      out += kReplacementEscape;
      ++at;
    } else {
      appendSequence(out, text.substr(at, length));
      at += length;
    }
  }
}

void appendMember(std::string& out, std::string_view key, std::string_view value) {
  if (out.size() > 1) out += ',';
  out += '"';
  out += key;
  out += "\":\"";
  appendEscaped(out, value);
  out += '"';
}

}  // namespace

std::string encodeClientData(const ClientData& data) {
  std::size_t size = 2;
  for (const RecordField& field : kRecordFields)
    size += field.Key.size() + 6 + (data.*field.Member).size();
  std::string out;
  out.reserve(size);
  out += '{';
  for (const RecordField& field : kRecordFields) appendMember(out, field.Key, data.*field.Member);
  out += '}';
  return out;
}

}  // namespace netcheck
