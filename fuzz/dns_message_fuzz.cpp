// Feeds arbitrary bytes to the DNS reply decoder, and the same bytes as a name
// through buildQuery and back: a query that was built must decode as a reply
// to itself once its QR bit is set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "agent/probe/dns_message.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace netcheck;
  std::span<const uint8_t> message(data, size);
  if (auto reply = decodeReply(message)) {
    check(reply->AddressesA.size() + reply->AddressesAAAA.size() <= reply->AnswerCount);
    for (const IPAddress& address : reply->AddressesA) check(address.Family == AF_INET);
    for (const IPAddress& address : reply->AddressesAAAA) check(address.Family == AF_INET6);
    isReplyTo(*reply, reply->Id, reply->QuestionName, reply->QuestionType);
  }

  std::string_view name(reinterpret_cast<const char*>(data), size);
  std::vector<uint8_t> query = buildQuery(0x5a5a, name, kTypeAAAA);
  if (!query.empty()) {
    query[2] |= 0x80;  // QR
    auto echoed = decodeReply(query);
    check(echoed.has_value());
    check(echoed->AnswerCount == 0);
    if (name.find('\\') == std::string_view::npos)
      check(isReplyTo(*echoed, 0x5a5a, name, kTypeAAAA));
  }
  return 0;
}
