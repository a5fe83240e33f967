// Decoding the collection server's public-address reply: one JSON value,
// the "ip" member matched without regard to letter case.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace netcheck {

// The "ip" member of the reply body (the last match wins; empty when absent
// or null). std::nullopt when the body does not decode: not JSON, a top-level
// value that is neither an object nor null, or a matching member that is
// neither a string nor null. Data after the first JSON value is ignored.
std::optional<std::string> decodePublicIPReply(std::string_view body);

}  // namespace netcheck
