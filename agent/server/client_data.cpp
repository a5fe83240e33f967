#include "agent/server/client_data.h"

#include <cstddef>
#include <string_view>

#include "agent/server/utf8.h"

namespace netcheck {
namespace {

// The record's wire keys, in the order the members are written.
constexpr std::string_view kKeySchool = "school";
constexpr std::string_view kKeyLocalIP = "local_ip";
constexpr std::string_view kKeyPublicIP = "public_ip";
constexpr std::string_view kKeyConfiguredDNS = "configured_dns";
constexpr std::string_view kKeyInterfacesInfo = "interfaces_info";
constexpr std::string_view kKeyRoutes = "routes";
constexpr std::string_view kKeyOutboundIF = "outbound_if";
constexpr std::string_view kKeyC4Result = "c4_result";

// Written in place of each byte that is not part of a valid UTF-8 sequence.
constexpr std::string_view kReplacementEscape = "\\ufffd";

constexpr char kHexDigits[] = "0123456789abcdef";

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
        out += kHexDigits[byte >> 4];
        out += kHexDigits[byte & 0x0F];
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
  std::string out;
  out.reserve(160 + data.School.size() + data.LocalIP.size() + data.PublicIP.size() +
              data.ConfiguredDNS.size() + data.InterfacesInfo.size() + data.Routes.size() +
              data.OutboundIF.size() + data.C4Result.size());
  out += '{';
  appendMember(out, kKeySchool, data.School);
  appendMember(out, kKeyLocalIP, data.LocalIP);
  appendMember(out, kKeyPublicIP, data.PublicIP);
  appendMember(out, kKeyConfiguredDNS, data.ConfiguredDNS);
  appendMember(out, kKeyInterfacesInfo, data.InterfacesInfo);
  appendMember(out, kKeyRoutes, data.Routes);
  appendMember(out, kKeyOutboundIF, data.OutboundIF);
  appendMember(out, kKeyC4Result, data.C4Result);
  out += '}';
  return out;
}

}  // namespace netcheck
