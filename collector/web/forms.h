// The admin pages' forms: the token every state-changing form carries, and
// the bodies the browser posts (application/x-www-form-urlencoded, and
// multipart/form-data for the roster's upload). The token is the hex
// HMAC-SHA256, under a key the collector draws at start, of the admin
// password: another site's page can neither read nor make it, it needs no
// state beside the password, and a restart makes old pages' tokens stale.
// Pure functions but newFormKey; a body that cannot be read gives no fields.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace netcheck::collector {

// The name of the token's hidden field.
inline constexpr std::string_view kTokenField = "token";

// 32 random bytes as hex, for formToken; empty when the system gave none.
std::string newFormKey();

// The token of the forms: hex HMAC-SHA256(key, password).
std::string formToken(std::string_view key, std::string_view password);

// True when `given` is `expected`, compared in constant time.
bool tokenMatches(std::string_view given, std::string_view expected);

// The hidden field that carries the token.
std::string tokenInput(std::string_view token);

// The fields of a urlencoded body, the first value of each.
std::map<std::string, std::string> parseFormBody(std::string_view body);

// The parts of a multipart/form-data body (Content-Type gives the boundary)
// by their field names: a file part's content byte for byte; std::nullopt
// when the type is no multipart/form-data or the body does not end as the
// boundary says.
std::optional<std::map<std::string, std::string>> parseMultipartBody(std::string_view contentType,
                                                                     std::string_view body);

}  // namespace netcheck::collector
