#include "agent/server/https_client.h"

#include <curl/curl.h>

#include <charconv>
#include <csignal>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <optional>

namespace netcheck {
namespace {

// The client's fixed texts.
constexpr char kUserAgent[] = "netcheck/1.0";
constexpr char kHandshakeTimeout[] = "TLS handshake timeout";
constexpr char kStalledPrefix[] = "Stalled: nothing sent or received for ";
constexpr char kInitFailed[] = "Failed initialization";  // as libcurl words CURLE_FAILED_INIT
constexpr long kMaxRedirects = 10;
constexpr long kMaxIdleSeconds = 90;

using Clock = std::chrono::steady_clock;

// libcurl for the whole process: initialised on first use, cleaned up at
// exit. The one easy handle holds the connection pool.
class Session {
 public:
  Session() {
    std::signal(SIGPIPE, SIG_IGN);  // a peer closing mid-write must not end the program
    if (curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) {
      initialised_ = true;
      handle_ = curl_easy_init();
    }
  }
  ~Session() {
    if (handle_ != nullptr) curl_easy_cleanup(handle_);
    if (initialised_) curl_global_cleanup();
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  CURL* handle() const { return handle_; }

 private:
  bool initialised_ = false;
  CURL* handle_ = nullptr;
};

CURL* sharedHandle() {
  static Session session;
  return session.handle();
}

struct HeaderListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListFree>;

bool appendHeader(HeaderList& list, const char* field) {
  curl_slist* grown = curl_slist_append(list.get(), field);
  if (grown == nullptr) return false;
  list.release();
  list.reset(grown);
  return true;
}

// The first of the variables that is set and not empty, or empty text.
std::string environmentValue(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// What one request's callbacks share: the watch over handshake and stall
// times and the head of the answer being read.
struct Transfer {
  Transfer(const HttpsRequest& request, HttpsReply& reply) : request(request), reply(reply) {}

  const HttpsRequest& request;
  HttpsReply& reply;
  std::optional<Clock::time_point> handshakeStart;  // a TLS handshake is under way
  std::optional<Clock::time_point> lastActivity;    // a request is under way
  curl_off_t moved = -1;
  long headStatus = 0;
  bool headHasLocation = false;
  bool finalHead = false;
  std::string ownError;  // a limit of the client's own ended the transfer

  void touch() {
    if (lastActivity) lastActivity = Clock::now();
  }
};

// A socket for a new connection: connecting is bounded by the connect limit,
// not the stall limit.
int onSocket(void* user, curl_socket_t, curlsocktype) {
  static_cast<Transfer*>(user)->lastActivity.reset();
  return CURL_SOCKOPT_OK;
}

// Called as each new TLS connection is set up, just before its handshake.
CURLcode onTLSSetup(CURL*, void*, void* user) {
  static_cast<Transfer*>(user)->handshakeStart = Clock::now();
  return CURLE_OK;
}

// Called when the connection is ready and a request is about to go out:
// every handshake is over; from here on the stall limit applies.
int onRequestReady(void* user, char*, char*, int, int) {
  auto& transfer = *static_cast<Transfer*>(user);
  transfer.handshakeStart.reset();
  transfer.lastActivity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

int onProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto& transfer = *static_cast<Transfer*>(user);
  const HttpsLimits& limits = transfer.request.limits;
  Clock::time_point now = Clock::now();
  if (transfer.handshakeStart && now - *transfer.handshakeStart > limits.handshake) {
    transfer.ownError = kHandshakeTimeout;
    return 1;
  }
  if (downloaded + uploaded != transfer.moved) {
    transfer.moved = downloaded + uploaded;
    transfer.touch();
  }
  if (transfer.lastActivity && now - *transfer.lastActivity > limits.stall) {
    transfer.ownError = kStalledPrefix + std::to_string(limits.stall.count()) + " s";
    return 1;
  }
  return 0;
}

// One header line of an answer (redirects and 1xx answers included). Tells
// the final answer's head from the others: a 3xx with a Location is followed.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  size_t length = size * count;
  std::string_view line(data, length);
  transfer.touch();
  if (transfer.finalHead) return length;  // trailer fields
  if (line.starts_with("HTTP/")) {
    transfer.headStatus = 0;
    transfer.headHasLocation = false;
    transfer.reply.body.clear();
    size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      std::string_view code = line.substr(space + 1);
      std::from_chars(code.data(), code.data() + code.size(), transfer.headStatus);
    }
  } else if (line == "\r\n" || line == "\n") {
    long status = transfer.headStatus;
    bool redirect = status >= 300 && status < 400 && transfer.headHasLocation;
    if (status >= 200 && !redirect) {
      transfer.finalHead = true;
      if (transfer.request.skipBodyOf200 && status == 200) return 0;  // stop before the body
    }
  } else if (startsWithNoCase(line, "location:")) {
    transfer.headHasLocation = true;
  }
  return length;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  transfer.touch();
  transfer.reply.body.append(data, size * count);
  return size * count;
}

}  // namespace

std::string endpointURL(std::string_view serverURL, std::string_view path) {
  while (serverURL.ends_with('/')) serverURL.remove_suffix(1);
  std::string url(serverURL);
  url += path;
  return url;
}

HttpsReply sendHttpsRequest(const HttpsRequest& request) {
  HttpsReply reply;
  CURL* curl = sharedHandle();
  if (curl == nullptr) {
    reply.error = kInitFailed;
    return reply;
  }
  Transfer transfer(request, reply);
  char errorBuffer[CURL_ERROR_SIZE] = "";

  HeaderList headers;
  bool headersMade = appendHeader(headers, "Accept:") && appendHeader(headers, "Expect:");
  std::string contentType = "Content-Type: " + request.contentType;
  if (request.post) headersMade = headersMade && appendHeader(headers, contentType.c_str());
  if (!headersMade) {
    reply.error = curl_easy_strerror(CURLE_OUT_OF_MEMORY);
    return reply;
  }

  // libcurl reads neither the trust-store variables nor (once these options
  // are set) the proxy variables: the client takes them over itself.
  std::string caFile = environmentValue({"SSL_CERT_FILE"});
  std::string caDirs = environmentValue({"SSL_CERT_DIR"});  // OpenSSL splits at ':'
  std::string proxy = environmentValue({"HTTPS_PROXY", "https_proxy"});
  std::string noProxy = environmentValue({"NO_PROXY", "no_proxy"});

  curl_easy_reset(curl);  // options only: the pooled connections stay
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  // None of the CURL_REDIR_POST_* bits: after 301, 302 and 303 the POST
  // becomes a GET without body; 307 and 308 repeat it with the body.
  curl_easy_setopt(curl, CURLOPT_POSTREDIR, 0L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caFile.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO, caFile.c_str());
  }
  if (!caDirs.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAPATH, caDirs.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY_CAPATH, caDirs.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());  // "" means none
  curl_easy_setopt(curl, CURLOPT_NOPROXY, noProxy.c_str());
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  if (request.post) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(request.limits.connect).count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.limits.total.count()));
  curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, kMaxIdleSeconds);
  curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, onSocket);
  curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, onTLSSetup);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, onRequestReady);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_reset(curl);  // drop the pointers into this frame

  if (code == CURLE_OK) {
    reply.answered = true;
    reply.status = status;
  } else if (transfer.finalHead) {
    reply.answered = true;  // the body broke off: what arrived stands
    reply.status = transfer.headStatus;
  } else {
    reply.body.clear();
    if (!transfer.ownError.empty()) {
      reply.error = transfer.ownError;
    } else if (errorBuffer[0] != '\0') {
      reply.error = errorBuffer;
    } else {
      reply.error = curl_easy_strerror(code);
    }
  }
  return reply;
}

}  // namespace netcheck
