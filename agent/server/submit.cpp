#include "agent/server/submit.h"

#include <chrono>

#include "agent/common/build_config.h"
#include "util/text.h"

namespace netcheck {
namespace {

constexpr std::string_view kSubmitPath = "/api/client_submit";
constexpr std::string_view kContentType = "application/json";
// The console lines of the outcome.
constexpr std::string_view kAccepted = "上报成功！感谢您的配合。\n";
constexpr std::string_view kRefusedStatus = "上报失败, 服务端返回异常状态码: ";
constexpr std::string_view kRefusedMessage = ", 信息: ";
constexpr std::string_view kUnreachable = "上报失败: 连接服务器错误 (";
// A run at a school must end, even with a server that trickles its answer.
constexpr std::chrono::minutes kSubmissionLimit{5};

}  // namespace

HttpsLimits submissionLimits() {
  HttpsLimits limits;
  limits.Total = kSubmissionLimit;
  return limits;
}

std::string submitClientData(const ClientData& data) {
  return submitClientDataTo(kServerURL, data);
}

std::string submitClientDataTo(std::string_view serverURL, const ClientData& data,
                               const HttpsLimits& limits) {
  HttpsRequest request;
  request.URL = endpointURL(serverURL, kSubmitPath);
  request.Post = true;
  request.ContentType = kContentType;
  request.Body = encodeClientData(data);
  request.SkipBodyOf200 = true;
  request.Limits = limits;
  HttpsReply reply = sendHttpsRequest(request);
  if (!reply.Answered) {
    // The cause names the request that failed: the URL asked for, not a
    // redirect's target. It can quote the peer (a certificate's name).
    return std::string(kUnreachable) + "Post \"" + request.URL +
           "\": " + escapeForDisplay(reply.Error) + ")\n";
  }
  if (reply.Status == 200) return std::string(kAccepted);
  return std::string(kRefusedStatus) + std::to_string(reply.Status) + std::string(kRefusedMessage) +
         escapeForDisplay(reply.Body) + "\n";
}

}  // namespace netcheck
