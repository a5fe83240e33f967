#include "agent/server/curl_options.h"

namespace netcheck {

// Builds the cause from the running libcurl's version string (empty when it reports none), the
// option name and curl_easy_strerror's wording.
std::string refusedOptionText(const char* name, CURLcode code) {
  const curl_version_info_data* version = curl_version_info(CURLVERSION_NOW);
  std::string text = "libcurl ";
  text += version != nullptr && version->version != nullptr ? version->version : "";
  text += " refused ";
  text += name;
  text += ": ";
  text += curl_easy_strerror(code);
  return text;
}

}  // namespace netcheck
