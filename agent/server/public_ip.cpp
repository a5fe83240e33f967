/*
 * Asks the collection server's /api/ip endpoint for the address it sees and decodes the JSON
 * reply. The query has a 5 s bound in all, and any failure gives empty text.
 */
#include "agent/server/public_ip.h"

#include <chrono>

#include "agent/common/build_config.h"
#include "agent/server/public_ip_reply.h"

namespace netcheck {
namespace {

constexpr std::string_view kPublicIPPath = "/api/ip";
constexpr std::chrono::milliseconds kQueryLimit{5000};  // redirects and body included

}  // namespace

HttpsLimits publicIPLimits() {
  HttpsLimits limits;
  limits.Total = kQueryLimit;
  return limits;
}

std::string getPublicIP() { return getPublicIPFrom(kServerURL); }

std::string getPublicIPFrom(std::string_view serverURL, const HttpsLimits& limits) {
  HttpsRequest request;
  request.URL = endpointURL(serverURL, kPublicIPPath);
  request.Limits = limits;
  HttpsReply reply = sendHttpsRequest(request);
  // A failed transfer or any status but 200 gives ""; an undecodable body also gives "".
  if (!reply.Answered || reply.Status != 200) return "";
  return decodePublicIPReply(reply.Body).value_or("");
}

}  // namespace netcheck
