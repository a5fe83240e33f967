#include "agent/probe/dns_message.h"

#include <cstring>

#include "util/text.h"

namespace netcheck {
namespace {

constexpr size_t kHeaderSize = 12;
constexpr size_t kMaxNameWireSize = 255;  // all labels with their length bytes and the root byte
constexpr size_t kMaxLabelSize = 63;

// Header flag bits, first and second flag byte.
constexpr uint8_t kFlagQR = 0x80;
constexpr uint8_t kFlagAA = 0x04;
constexpr uint8_t kFlagTC = 0x02;
constexpr uint8_t kFlagRD = 0x01;
constexpr uint8_t kFlagRA = 0x80;
constexpr uint8_t kRcodeMask = 0x0f;

// Label length byte: the top two bits say what follows.
constexpr uint8_t kLabelKindMask = 0xc0;
constexpr uint8_t kLabelPointer = 0xc0;
constexpr uint8_t kLabelNormal = 0x00;

void putUint16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value & 0xff));
}

// A bounds-checked cursor over the message. Every read fails rather than
// going past the end; once failed it stays failed.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> message) : message_(message) {}

  bool ok() const { return ok_; }
  size_t offset() const { return offset_; }

  uint8_t byte() {
    if (!need(1)) return 0;
    return message_[offset_++];
  }
  uint16_t uint16() {
    if (!need(2)) return 0;
    uint16_t value = static_cast<uint16_t>(message_[offset_] << 8 | message_[offset_ + 1]);
    offset_ += 2;
    return value;
  }
  uint32_t uint32() {
    uint32_t high = uint16();
    return high << 16 | uint16();
  }
  std::span<const uint8_t> bytes(size_t count) {
    if (!need(count)) return {};
    auto span = message_.subspan(offset_, count);
    offset_ += count;
    return span;
  }

  // Reads a possibly compressed name at the cursor and leaves the cursor after
  // its last byte in place (the pointer, not its target). The text, when
  // asked for, has labels joined with "." and no final dot; a "." or "\"
  // inside a label is written "\." or "\\" so that the text says where the
  // labels end. A pointer must lead strictly before the start of the labels
  // that contain it, so every jump goes backwards and no loop can form.
  void name(std::string* text) {
    size_t position = offset_;
    size_t segmentStart = offset_;
    size_t wireSize = 0;
    bool jumped = false;
    for (;;) {
      if (position >= message_.size()) return fail();
      uint8_t length = message_[position];
      if ((length & kLabelKindMask) == kLabelPointer) {
        if (position + 1 >= message_.size()) return fail();
        size_t target = (length & ~kLabelKindMask) << 8 | message_[position + 1];
        if (target >= segmentStart) return fail();
        if (!jumped) offset_ = position + 2;
        jumped = true;
        position = segmentStart = target;
        continue;
      }
      // 0x40 and 0x80 are the obsolete extended and binary label kinds.
      if ((length & kLabelKindMask) != kLabelNormal) return fail();
      wireSize += 1 + length;
      if (wireSize > kMaxNameWireSize) return fail();
      if (length == 0) {
        if (!jumped) offset_ = position + 1;
        return;
      }
      if (position + 1 + length > message_.size()) return fail();
      if (text) {
        if (!text->empty()) text->push_back('.');
        for (size_t i = 1; i <= length; i++) {
          char c = static_cast<char>(message_[position + i]);
          if (c == '.' || c == '\\') text->push_back('\\');
          text->push_back(c);
        }
      }
      position += 1 + length;
    }
  }

 private:
  bool need(size_t count) {
    if (!ok_ || message_.size() - offset_ < count) {
      ok_ = false;
      return false;
    }
    return true;
  }
  void fail() { ok_ = false; }

  std::span<const uint8_t> message_;
  size_t offset_ = 0;
  bool ok_ = true;
};

// Reads one answer record at the cursor, adding its address to `reply` when
// it is an A or AAAA record of class IN. False when it does not decode.
bool readAnswer(Reader& reader, DnsReply& reply) {
  reader.name(nullptr);
  uint16_t type = reader.uint16();
  uint16_t recordClass = reader.uint16();
  reader.uint32();  // TTL
  uint16_t dataLength = reader.uint16();
  std::span<const uint8_t> data = reader.bytes(dataLength);
  if (!reader.ok()) return false;
  if (recordClass != kClassIN) return true;
  IPAddress address;
  if (type == kTypeA) {
    if (data.size() != sizeof address.V4) return false;
    address.Family = AF_INET;
    std::memcpy(&address.V4, data.data(), sizeof address.V4);
    reply.AddressesA.push_back(address);
  } else if (type == kTypeAAAA) {
    if (data.size() != sizeof address.V6) return false;
    address.Family = AF_INET6;
    std::memcpy(&address.V6, data.data(), sizeof address.V6);
    reply.AddressesAAAA.push_back(address);
  }
  return true;
}

// Appends `name` (without its final dot) as labels ending in the root
// label; the empty name is the root. False when it cannot be encoded.
bool putName(std::vector<uint8_t>& out, std::string_view name) {
  size_t wireSize = 1;
  while (!name.empty()) {
    size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > kMaxLabelSize) return false;
    wireSize += 1 + label.size();
    if (wireSize > kMaxNameWireSize) return false;
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
    if (dot != std::string_view::npos && name.empty()) return false;  // "a..": an empty last label
  }
  out.push_back(0);  // root label
  return true;
}

}  // namespace

std::vector<uint8_t> buildQuery(uint16_t id, std::string_view name, uint16_t type) {
  name = withoutFinalDot(name);
  std::vector<uint8_t> query;
  query.reserve(kHeaderSize + name.size() + 2 + 4 + 11);
  putUint16(query, id);
  query.push_back(kFlagRD);  // a standard query, recursion desired
  query.push_back(0);        // RA, Z, AD, CD and RCODE clear
  putUint16(query, 1);       // QDCOUNT
  putUint16(query, 0);       // ANCOUNT
  putUint16(query, 0);       // NSCOUNT
  putUint16(query, 1);       // ARCOUNT: the OPT record

  if (!putName(query, name)) return {};
  putUint16(query, type);
  putUint16(query, kClassIN);

  // EDNS(0) OPT pseudo-record.
  query.push_back(0);                  // owner name: root
  putUint16(query, kTypeOPT);          // TYPE
  putUint16(query, kEdnsPayloadSize);  // CLASS: the UDP payload size we accept
  query.push_back(0);                  // TTL: extended RCODE
  query.push_back(0);                  //      EDNS version 0
  putUint16(query, 0);                 //      flags (DO clear)
  putUint16(query, 0);                 // RDLENGTH: no options
  return query;
}

std::optional<DnsReply> decodeReply(std::span<const uint8_t> message) {
  Reader reader(message);
  DnsReply reply;
  reply.Id = reader.uint16();
  uint8_t flags1 = reader.byte();
  uint8_t flags2 = reader.byte();
  uint16_t questionCount = reader.uint16();
  reply.AnswerCount = reader.uint16();
  reader.uint16();  // NSCOUNT
  reader.uint16();  // ARCOUNT
  if (!reader.ok() || questionCount != 1) return std::nullopt;
  reply.QR = flags1 & kFlagQR;
  reply.AA = flags1 & kFlagAA;
  reply.TC = flags1 & kFlagTC;
  reply.RA = flags2 & kFlagRA;
  reply.Rcode = flags2 & kRcodeMask;

  reader.name(&reply.QuestionName);
  reply.QuestionType = reader.uint16();
  reply.QuestionClass = reader.uint16();
  if (!reader.ok()) return std::nullopt;

  for (uint16_t i = 0; i < reply.AnswerCount; i++) {
    if (!readAnswer(reader, reply)) {
      reply.RecordsCut = true;
      break;
    }
  }
  return reply;
}

bool isReplyTo(const DnsReply& reply, uint16_t id, std::string_view name, uint16_t type) {
  return reply.Id == id && reply.QR && reply.QuestionType == type &&
         reply.QuestionClass == kClassIN &&
         equalIgnoringASCIICase(reply.QuestionName, withoutFinalDot(name));
}

}  // namespace netcheck
