#include "agent/server/curl_options.h"

#include <gtest/gtest.h>

#include <memory>

namespace netcheck {
namespace {

struct EasyCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

// An option number no libcurl has, as an older libcurl sees a newer option.
constexpr auto CURLOPT_FROM_THE_FUTURE = static_cast<CURLoption>(CURLOPTTYPE_STRINGPOINT + 9999);

TEST(CurlOptions, StopsAtTheFirstRefusedOptionAndNamesIt) {
  std::unique_ptr<CURL, EasyCleanup> curl(curl_easy_init());
  ASSERT_NE(curl, nullptr);
  std::string version = curl_version_info(CURLVERSION_NOW)->version;

  CurlOptions options{curl.get(), {}};
  NETCHECK_CURL_OPTION(options, CURLOPT_URL, "https://collector.edu.cn/");
  EXPECT_EQ(options.Error, "");
  NETCHECK_CURL_OPTION(options, CURLOPT_FROM_THE_FUTURE, "https");
  EXPECT_EQ(options.Error, "libcurl " + version + " refused CURLOPT_FROM_THE_FUTURE: " +
                               curl_easy_strerror(CURLE_UNKNOWN_OPTION));
  // A value libcurl does not take counts as well; only the first failure is told.
  NETCHECK_CURL_OPTION(options, CURLOPT_SSLVERSION, 999L);
  EXPECT_EQ(options.Error, "libcurl " + version + " refused CURLOPT_FROM_THE_FUTURE: " +
                               curl_easy_strerror(CURLE_UNKNOWN_OPTION));

  CurlOptions bad{curl.get(), {}};
  NETCHECK_CURL_OPTION(bad, CURLOPT_SSLVERSION, 999L);
  EXPECT_EQ(bad.Error, "libcurl " + version + " refused CURLOPT_SSLVERSION: " +
                           curl_easy_strerror(CURLE_BAD_FUNCTION_ARGUMENT));
}

}  // namespace
}  // namespace netcheck
