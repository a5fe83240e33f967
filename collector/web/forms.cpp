/*
 * Makes and checks the admin forms' token and reads posted bodies. newFormKey draws a random key;
 * formToken turns that key and the password into a hex HMAC, which tokenInput embeds in a page and
 * tokenMatches later compares against what comes back. A urlencoded body is read through the
 * request-target parser, and a multipart body is split at its boundary into parts by name.
 */
#include "collector/web/forms.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "collector/http/request_target.h"
#include "collector/web/escape.h"
#include "util/text.h"

namespace netcheck::collector {
namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::string_view kMultipart = "multipart/form-data";
constexpr std::string_view kBoundary = "boundary=";
constexpr std::string_view kName = "name=\"";

std::string hex(const unsigned char* bytes, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < size; ++i) appendHexByte(out, bytes[i]);
  return out;
}

// The boundary of a multipart type, unquoted; empty for any other type.
std::string boundaryOf(std::string_view contentType) {
  // The type is compared without regard to case, and the parameter is searched in a lowered copy.
  // The boundary itself is cut from the original text, so its case is kept; positions line up
  // because ASCII lowering keeps the length.
  const std::size_t semicolon = contentType.find(';');
  if (lowerASCIIText(trimWhiteSpace(contentType.substr(0, semicolon))) != kMultipart) return {};
  if (semicolon == std::string_view::npos) return {};
  std::string_view rest = contentType.substr(semicolon + 1);
  const std::size_t at = lowerASCIIText(rest).find(kBoundary);
  if (at == std::string_view::npos) return {};
  std::string_view boundary = rest.substr(at + kBoundary.size());
  boundary = boundary.substr(0, boundary.find(';'));
  boundary = trimWhiteSpace(boundary);
  if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') {
    boundary = boundary.substr(1, boundary.size() - 2);
  }
  return std::string(boundary);
}

// The field name a part's headers give in Content-Disposition.
std::string partName(std::string_view headers) {
  // The value runs to the next quotation mark; a part with no such text gets the empty name and is
  // dropped by the caller.
  const std::size_t at = headers.find(kName);
  if (at == std::string_view::npos) return {};
  const std::size_t start = at + kName.size();
  const std::size_t end = headers.find('"', start);
  if (end == std::string_view::npos) return {};
  return std::string(headers.substr(start, end - start));
}

}  // namespace

std::string newFormKey() {
  unsigned char key[kKeyBytes];
  // When the random source fails, the result is empty, so a caller can tell that no key was drawn.
  if (RAND_bytes(key, sizeof key) != 1) return {};
  return hex(key, sizeof key);
}

std::string formToken(std::string_view key, std::string_view password) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // HMAC writes its digest into mac and the count into size: 32 bytes for SHA-256, which become 64
  // hex digits.
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(password.data()), password.size(), mac,
           &size) == nullptr)
    return {};
  return hex(mac, size);
}

bool tokenMatches(std::string_view given, std::string_view expected) {
  // An empty expected token never matches, so an empty token from a failed formToken accepts
  // nothing. Lengths are checked first because CRYPTO_memcmp compares equal lengths only.
  return !expected.empty() && given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

std::string tokenInput(std::string_view token) {
  std::string html = "<input type=\"hidden\" name=\"";
  html.append(kTokenField).append("\" value=\"").append(htmlEscape(token)).append("\">");
  return html;
}

std::map<std::string, std::string> parseFormBody(std::string_view body) {
  // A urlencoded body has the same a=b&c=d form as a query, so it is parsed as the query of the
  // target "/?" plus the body, and it gets parseTarget's decoding.
  std::string target = "/?";
  target.append(body);
  return parseTarget(target).Query;
}

std::optional<std::map<std::string, std::string>> parseMultipartBody(std::string_view contentType,
                                                                     std::string_view body) {
  const std::string boundary = boundaryOf(contentType);
  if (boundary.empty()) return std::nullopt;
  std::string delimiter = "--";
  delimiter.append(boundary);
  std::map<std::string, std::string> parts;
  // Anything before the first delimiter is skipped as the preamble.
  std::size_t at = body.find(delimiter);
  if (at == std::string_view::npos) return std::nullopt;
  // Later delimiters count only after a CRLF, so the CRLF ending each part's content is searched
  // together with them and is left out of the content.
  std::string next = "\r\n";
  next.append(delimiter);
  while (true) {
    at += delimiter.size();
    if (body.substr(at, 2) == "--") return parts;  // the closing delimiter
    // After a delimiter, only "--" (the end) or a CRLF (another part) may follow. A body that
    // stops early fails one of the finds below and gives std::nullopt.
    if (body.substr(at, 2) != "\r\n") return std::nullopt;
    const std::size_t headersEnd = body.find("\r\n\r\n", at);
    if (headersEnd == std::string_view::npos) return std::nullopt;
    const std::size_t contentStart = headersEnd + 4;
    const std::size_t end = body.find(next, contentStart);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string name = partName(body.substr(at, headersEnd - at));
    // A nameless part is dropped, and a repeated name keeps its first content.
    if (!name.empty() && !parts.contains(name)) {
      parts.emplace(name, std::string(body.substr(contentStart, end - contentStart)));
    }
    // Steps over the CRLF so that at lands on the delimiter, which the loop's first step then
    // skips.
    at = end + 2;
  }
}

}  // namespace netcheck::collector
