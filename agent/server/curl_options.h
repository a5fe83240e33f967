// Setting libcurl options with every result checked. The request's rules
// (https only, the header fields, the limits) hang on options of libcurl
// 7.80 and later: one that this libcurl lacks or refuses must fail the
// request with a cause that names it, never be dropped silently.
#pragma once

#include <curl/curl.h>

#include <string>

namespace netcheck {

// The options of one request, set one after another. After the first one
// that libcurl refuses the rest are skipped and `Error` tells which it was.
struct CurlOptions {
  CURL* Curl = nullptr;
  std::string Error;  // empty while libcurl took every option
};

// The cause of a refused option: "libcurl 7.88.1 refused CURLOPT_URL: " and
// libcurl's words for `code`.
std::string refusedOptionText(const char* name, CURLcode code);

template <typename Value>
void setCurlOption(CurlOptions& options, CURLoption option, const char* name, Value value) {
  if (!options.Error.empty()) return;
  CURLcode code = curl_easy_setopt(options.Curl, option, value);
  if (code != CURLE_OK) options.Error = refusedOptionText(name, code);
}

}  // namespace netcheck

// Sets `option` (a CURLOPT_ name) and keeps its name for the cause.
#define NETCHECK_CURL_OPTION(options, option, value) \
  ::netcheck::setCurlOption((options), (option), #option, (value))
