// Feeds arbitrary bytes to the decoder of the collection server's
// public-address reply: it never throws, and an address it returns, sent
// back as the only member, decodes to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "agent/server/public_ip_reply.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace netcheck;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> ip = decodePublicIPReply(body);
  if (!ip) return 0;
  // The decoder only returns what a JSON string held: valid UTF-8.
  std::string echoed = "{\"IP\":" + nlohmann::json(*ip).dump() + "}";
  std::optional<std::string> again = decodePublicIPReply(echoed);
  check(again && *again == *ip);
  return 0;
}
