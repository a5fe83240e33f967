// DNS messages of the stub resolver: building an A or AAAA query and decoding
// a reply. Pure functions over bytes. The decoder never reads past the span it
// is given and rejects compression loops and oversized names; a message whose
// header or question does not decode gives std::nullopt.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/address.h"

namespace netcheck {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAAAA = 28;
constexpr uint16_t kTypeOPT = 41;
constexpr uint16_t kClassIN = 1;
constexpr uint16_t kEdnsPayloadSize = 1232;

constexpr uint8_t kRcodeNoError = 0;
constexpr uint8_t kRcodeServFail = 2;
constexpr uint8_t kRcodeNXDomain = 3;
constexpr uint8_t kRcodeRefused = 5;

// Builds a query for `name` (an absolute name, with or without its final dot)
// and `type`: the given ID, RD set, one question of class IN and an EDNS(0) OPT
// record offering a kEdnsPayloadSize-byte UDP payload. Empty when the name
// cannot be encoded (an empty label, a label over 63 bytes, over 255 in all).
std::vector<uint8_t> buildQuery(uint16_t id, std::string_view name, uint16_t type);

struct DnsReply {
  uint16_t Id = 0;
  bool QR = false;  // a response
  bool AA = false;  // authoritative answer
  bool TC = false;  // truncated
  bool RA = false;  // recursion available
  uint8_t Rcode = 0;
  // The question section's single question (a reply without exactly one
  // question does not decode). The name is written without its final dot.
  std::string QuestionName;
  uint16_t QuestionType = 0;
  uint16_t QuestionClass = 0;
  uint16_t AnswerCount = 0;  // ANCOUNT as sent
  // A and AAAA records of class IN from the answer section, in message order;
  // CNAME and every other record are passed over.
  std::vector<IPAddress> AddressesA;
  std::vector<IPAddress> AddressesAAAA;
  // The answer section ended early at a record that does not decode (the
  // message is cut short, or an A or AAAA record has data of the wrong size);
  // the addresses read before it are kept.
  bool RecordsCut = false;
};

// Decodes a message. The header and the question must decode; the answer
// section is read up to its first record that does not decode, so a
// truncated reply still shows its flags. The authority and additional
// sections are not needed and not decoded.
std::optional<DnsReply> decodeReply(std::span<const uint8_t> message);

// True when `reply` answers the query with this ID, name (compared without
// regard to ASCII case and to a final dot) and type, class IN, QR set.
bool isReplyTo(const DnsReply& reply, uint16_t id, std::string_view name, uint16_t type);

}  // namespace netcheck
