#include "agent/server/https_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <optional>

#include "agent/server/connection_socket.h"
#include "agent/server/curl_options.h"
#include "agent/server/host_lookup.h"
#include "agent/server/http_answer.h"
#include "agent/server/no_proxy.h"
#include "agent/server/transfer_watch.h"
#include "agent/server/trust_store.h"

namespace netcheck {
namespace {

// The client's fixed texts. Causes libcurl words itself are worded alike
// when the client finds them on its own.
constexpr std::string_view kInitFailed = "Failed initialization";  // CURLE_FAILED_INIT
constexpr std::string_view kLookupTimeoutPrefix =
    "Resolving timed out after ";  // CURLE_OPERATION_TIMEDOUT
constexpr std::string_view kMilliseconds = " milliseconds";
constexpr char kUserAgent[] = "netcheck/1.0";  // a libcurl option: NUL-terminated
constexpr long kMaxIdleSeconds = 90;
constexpr long kBackstopMs = 1000;

using RequestDeadline = std::optional<Clock::time_point>;  // none: no overall limit

// How one hop ended: the final answer or a failure in `Reply`, or a
// redirect to follow.
struct HopResult {
  HttpsReply Reply;
  bool Redirected = false;
  long Status = 0;                      // of the redirect
  std::optional<std::string> Location;  // its absolute target, when libcurl made one
};

CURL* sharedHandle();
HopResult sendHop(CURL* curl, const HttpsRequest& request, const Hop& hop, RequestDeadline deadline,
                  const TrustStore& trust);
HttpsReply failedReply(std::string_view cause);

}  // namespace

// One hop after another: each answer is either the final one or a redirect
// that http_answer.h turns into the next hop.
HttpsReply sendHttpsRequest(const HttpsRequest& request) {
  CURL* curl = sharedHandle();
  if (curl == nullptr) return failedReply(kInitFailed);
  RequestDeadline deadline;
  if (request.Limits.Total.count() > 0) deadline = Clock::now() + request.Limits.Total;
  TrustStore trust = chooseTrustStore(observeTrustFacts());

  Hop hop{request.URL, request.Post};
  for (int followed = 0;; ++followed) {
    HopResult result = sendHop(curl, request, hop, deadline, trust);
    if (!result.Redirected) return std::move(result.Reply);
    std::optional<std::string_view> location;
    if (result.Location) location = *result.Location;
    RedirectStep step = followRedirect(hop, result.Status, location, followed);
    if (!step.Error.empty()) return failedReply(step.Error);
    hop = std::move(step.Next);
  }
}

std::string endpointURL(std::string_view serverURL, std::string_view path) {
  while (serverURL.ends_with('/')) serverURL.remove_suffix(1);
  std::string url(serverURL);
  url += path;
  return url;
}

namespace {

struct CurlListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlList = std::unique_ptr<curl_slist, CurlListFree>;

// What one hop's callbacks share: the watch over the time limits and the
// head of the answer being read.
struct Transfer {
  Transfer(const HttpsRequest& request, HttpsReply& reply) : Request(request), Reply(reply) {}

  const HttpsRequest& Request;
  HttpsReply& Reply;
  TransferWatch Watch;
  AnswerHead Head;
  std::string OwnError;  // a limit of the client's own ended the transfer
};

// What the options of one hop point to; it outlives the transfer.
struct HopSetup {
  std::string Proxy;  // "": none
  CurlList Headers;
  CurlList Resolve;                          // the addresses of the names libcurl connects to
  std::chrono::milliseconds ConnectLeft{0};  // the connect limit less the lookups' time
  char ErrorBuffer[CURL_ERROR_SIZE] = "";
};

// What libcurl did with one hop.
struct Performed {
  std::string Error;  // an option libcurl refused: nothing was sent
  CURLcode Code = CURLE_FAILED_INIT;
  long Status = 0;
  std::optional<std::string> Location;  // the redirect's absolute target
};

// The steps of one hop, in the order they run.
std::string prepareHop(const Hop& hop, const Transfer& transfer, HopSetup& setup);
std::string proxyFor(const std::string& url);
std::string environmentValue(std::initializer_list<const char*> names);
CurlList requestHeaders(const HttpsRequest& request, const Hop& hop);
bool appendToList(CurlList& list, const char* item);
std::string lookUpHopNames(const Hop& hop, const Transfer& transfer, HopSetup& setup);
Performed perform(CURL* curl, const Hop& hop, Transfer& transfer, const TrustStore& trust,
                  HopSetup& setup);
std::string setHopOptions(CURL* curl, const Hop& hop, Transfer& transfer, const TrustStore& trust,
                          HopSetup& setup);
void setConnectionOptions(CurlOptions& options, const Hop& hop, const TrustStore& trust,
                          HopSetup& setup);
void setMessageOptions(CurlOptions& options, const Hop& hop, const HttpsRequest& request,
                       const HopSetup& setup);
void setWatchOptions(CurlOptions& options, Transfer& transfer, const HopSetup& setup);
std::string failureCause(CURLcode code, const Transfer& transfer, const char* errorBuffer);

// The callbacks libcurl calls while the hop runs.
int onSocket(void* user, curl_socket_t, curlsocktype);
CURLcode onTLSSetup(CURL*, void*, void* user);
int onRequestReady(void* user, char*, char*, int, int);
int onProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded);
size_t onHeader(char* data, size_t size, size_t count, void* user);
size_t onBody(char* data, size_t size, size_t count, void* user);

// Sends one request of the chain and tells how it ended.
HopResult sendHop(CURL* curl, const HttpsRequest& request, const Hop& hop, RequestDeadline deadline,
                  const TrustStore& trust) {
  HopResult result;
  HttpsReply& reply = result.Reply;
  Transfer transfer(request, reply);
  transfer.Watch.Deadline = deadline;
  HopSetup setup;
  reply.Error = prepareHop(hop, transfer, setup);
  if (!reply.Error.empty()) return result;
  Performed done = perform(curl, hop, transfer, trust, setup);

  if (!done.Error.empty()) {
    reply.Error = done.Error;
  } else if (transfer.Head.Phase == HeadPhase::kFinal) {
    reply.Answered = true;  // when the body broke off, what arrived stands
    reply.Status = done.Code == CURLE_OK ? done.Status : transfer.Head.Status;
  } else if (transfer.Head.Phase == HeadPhase::kRedirect && done.Code == CURLE_OK) {
    result.Redirected = true;
    result.Status = transfer.Head.Status;
    result.Location = std::move(done.Location);
  } else {
    reply.Error = failureCause(done.Code, transfer, setup.ErrorBuffer);
  }
  return result;
}

// Fills what the hop's options point to: the proxy, the header fields and
// the looked-up addresses. The cause when the hop cannot go out.
std::string prepareHop(const Hop& hop, const Transfer& transfer, HopSetup& setup) {
  if (pastDeadline(transfer.Watch, Clock::now())) return timeoutText(transfer.Request.Limits);
  setup.Proxy = proxyFor(hop.URL);
  setup.Headers = requestHeaders(transfer.Request, hop);
  if (setup.Headers == nullptr) return curl_easy_strerror(CURLE_OUT_OF_MEMORY);
  return lookUpHopNames(hop, transfer, setup);
}

// The proxy for a request to `url`: the one of HTTPS_PROXY unless NO_PROXY
// exempts the URL's host and port; empty text for none.
std::string proxyFor(const std::string& url) {
  std::string proxy = environmentValue({"HTTPS_PROXY", "https_proxy"});
  std::string noProxy = environmentValue({"NO_PROXY", "no_proxy"});
  if (proxy.empty() || noProxy.empty()) return proxy;
  HostPort target = hostPortOf(url);
  bool exempt = !target.Host.empty() && noProxyExempts(noProxy, target.Host, target.Port);
  return exempt ? "" : proxy;
}

// The first of the variables that is set and not empty, or empty text.
std::string environmentValue(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

// The header fields the program sets: libcurl's Accept and Expect taken
// off, and the Content-Type of a POST. Null when memory ran out.
CurlList requestHeaders(const HttpsRequest& request, const Hop& hop) {
  CurlList headers;
  std::string contentType = "Content-Type: " + request.ContentType;
  bool made = appendToList(headers, "Accept:") && appendToList(headers, "Expect:") &&
              (!hop.Post || appendToList(headers, contentType.c_str()));
  if (!made) headers.reset();
  return headers;
}

bool appendToList(CurlList& list, const char* item) {
  curl_slist* grown = curl_slist_append(list.get(), item);
  if (grown == nullptr) return false;
  list.release();
  list.reset(grown);
  return true;
}

// Looks up the names libcurl connects to for the hop (host_lookup.h), within
// the connect limit and the request's deadline, and leaves their addresses
// and the rest of the connect limit in `setup`. The cause when one fails.
std::string lookUpHopNames(const Hop& hop, const Transfer& transfer, HopSetup& setup) {
  const HttpsLimits& limits = transfer.Request.Limits;
  Clock::time_point start = Clock::now();
  Clock::time_point until = start + limits.Connect;
  const RequestDeadline& deadline = transfer.Watch.Deadline;
  bool deadlineFirst = deadline && *deadline < until;
  if (deadlineFirst) until = *deadline;
  NameLookup found = lookUpNames(namesToLookUp(hostPortOf(hop.URL), setup.Proxy), until);
  auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  if (found.TimedOut && deadlineFirst) return timeoutText(limits);
  if (found.TimedOut) {
    std::string cause(kLookupTimeoutPrefix);
    return cause + std::to_string(spent.count()) + std::string(kMilliseconds);
  }
  if (!found.Error.empty()) return found.Error;
  for (const std::string& entry : found.Entries) {
    if (!appendToList(setup.Resolve, entry.c_str())) return curl_easy_strerror(CURLE_OUT_OF_MEMORY);
  }
  setup.ConnectLeft = std::max(std::chrono::milliseconds(1), limits.Connect - spent);
  return "";
}

// Runs the hop on the shared handle, whose pooled connections stay.
Performed perform(CURL* curl, const Hop& hop, Transfer& transfer, const TrustStore& trust,
                  HopSetup& setup) {
  Performed done;
  curl_easy_reset(curl);  // options only: the pooled connections stay
  done.Error = setHopOptions(curl, hop, transfer, trust, setup);
  if (done.Error.empty()) {
    std::vector<int> descriptors = openDescriptors();
    done.Code = curl_easy_perform(curl);
    markCloseOnExecSince(descriptors);
    const char* location = nullptr;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &done.Status);
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    if (location != nullptr) done.Location = location;
  }
  curl_easy_reset(curl);  // drop the pointers into the caller's frame
  return done;
}

// Sets the options of one hop; the empty text, or the cause when libcurl
// refused one.
std::string setHopOptions(CURL* curl, const Hop& hop, Transfer& transfer, const TrustStore& trust,
                          HopSetup& setup) {
  CurlOptions options{curl, {}};
  setConnectionOptions(options, hop, trust, setup);
  setMessageOptions(options, hop, transfer.Request, setup);
  setWatchOptions(options, transfer, setup);
  return options.Error;
}

// Where the hop goes and how: https only, HTTP/2 offered, TLS 1.2 or later
// verified against the trust store, the proxy and the looked-up addresses.
void setConnectionOptions(CurlOptions& options, const Hop& hop, const TrustStore& trust,
                          HopSetup& setup) {
  const char* caFile = trust.CAFile.empty() ? nullptr : trust.CAFile.c_str();
  const char* caPath = trust.CAPath.empty() ? nullptr : trust.CAPath.c_str();
  NETCHECK_CURL_OPTION(options, CURLOPT_ERRORBUFFER, setup.ErrorBuffer);
  NETCHECK_CURL_OPTION(options, CURLOPT_NOSIGNAL, 1L);
  NETCHECK_CURL_OPTION(options, CURLOPT_URL, hop.URL.c_str());
  NETCHECK_CURL_OPTION(options, CURLOPT_PROTOCOLS_STR, "https");
  NETCHECK_CURL_OPTION(options, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  NETCHECK_CURL_OPTION(options, CURLOPT_FOLLOWLOCATION, 0L);  // the client follows them itself
  NETCHECK_CURL_OPTION(options, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  NETCHECK_CURL_OPTION(options, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  NETCHECK_CURL_OPTION(options, CURLOPT_SSL_VERIFYPEER, 1L);
  NETCHECK_CURL_OPTION(options, CURLOPT_SSL_VERIFYHOST, 2L);
  // Set even when empty: libcurl's compiled-in paths must not stand in.
  NETCHECK_CURL_OPTION(options, CURLOPT_CAINFO, caFile);
  NETCHECK_CURL_OPTION(options, CURLOPT_CAPATH, caPath);
  NETCHECK_CURL_OPTION(options, CURLOPT_PROXY_CAINFO, caFile);
  NETCHECK_CURL_OPTION(options, CURLOPT_PROXY_CAPATH, caPath);
  // Set, these keep libcurl from reading the proxy variables itself.
  NETCHECK_CURL_OPTION(options, CURLOPT_PROXY, setup.Proxy.c_str());  // "": none
  NETCHECK_CURL_OPTION(options, CURLOPT_NOPROXY, "");
  NETCHECK_CURL_OPTION(options, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // libcurl finds every name it looks up here and never asks the C library.
  NETCHECK_CURL_OPTION(options, CURLOPT_RESOLVE, setup.Resolve.get());
  NETCHECK_CURL_OPTION(options, CURLOPT_OPENSOCKETFUNCTION, openConnectionSocket);
  NETCHECK_CURL_OPTION(options, CURLOPT_CLOSESOCKETFUNCTION, closeConnectionSocket);
}

// What the hop sends: the header fields, gzip offered, and the POST body or
// a GET.
void setMessageOptions(CurlOptions& options, const Hop& hop, const HttpsRequest& request,
                       const HopSetup& setup) {
  NETCHECK_CURL_OPTION(options, CURLOPT_USERAGENT, kUserAgent);
  NETCHECK_CURL_OPTION(options, CURLOPT_ACCEPT_ENCODING, "gzip");
  NETCHECK_CURL_OPTION(options, CURLOPT_HTTPHEADER, setup.Headers.get());
  if (hop.Post) {
    NETCHECK_CURL_OPTION(options, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.Body.size()));
    NETCHECK_CURL_OPTION(options, CURLOPT_POSTFIELDS, request.Body.data());
  } else {
    NETCHECK_CURL_OPTION(options, CURLOPT_HTTPGET, 1L);
  }
}

// libcurl's own limits, and the callbacks through which the client keeps
// its own and reads the answer.
void setWatchOptions(CurlOptions& options, Transfer& transfer, const HopSetup& setup) {
  // libcurl's own limit only backs up the client's, which words the cause:
  // it falls a little after the deadline.
  long backstop = 0;  // ms; 0: no limit
  if (const RequestDeadline& deadline = transfer.Watch.Deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
    backstop = std::max<long>(0, static_cast<long>(left.count())) + kBackstopMs;
  }
  NETCHECK_CURL_OPTION(options, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(setup.ConnectLeft.count()));
  NETCHECK_CURL_OPTION(options, CURLOPT_TIMEOUT_MS, backstop);
  NETCHECK_CURL_OPTION(options, CURLOPT_MAXAGE_CONN, kMaxIdleSeconds);
  NETCHECK_CURL_OPTION(options, CURLOPT_SOCKOPTFUNCTION, onSocket);
  NETCHECK_CURL_OPTION(options, CURLOPT_SOCKOPTDATA, &transfer);
  NETCHECK_CURL_OPTION(options, CURLOPT_SSL_CTX_FUNCTION, onTLSSetup);
  NETCHECK_CURL_OPTION(options, CURLOPT_SSL_CTX_DATA, &transfer);
  NETCHECK_CURL_OPTION(options, CURLOPT_PREREQFUNCTION, onRequestReady);
  NETCHECK_CURL_OPTION(options, CURLOPT_PREREQDATA, &transfer);
  NETCHECK_CURL_OPTION(options, CURLOPT_NOPROGRESS, 0L);
  NETCHECK_CURL_OPTION(options, CURLOPT_XFERINFOFUNCTION, onProgress);
  NETCHECK_CURL_OPTION(options, CURLOPT_XFERINFODATA, &transfer);
  NETCHECK_CURL_OPTION(options, CURLOPT_HEADERFUNCTION, onHeader);
  NETCHECK_CURL_OPTION(options, CURLOPT_HEADERDATA, &transfer);
  NETCHECK_CURL_OPTION(options, CURLOPT_WRITEFUNCTION, onBody);
  NETCHECK_CURL_OPTION(options, CURLOPT_WRITEDATA, &transfer);
}

// Why a hop without a final answer failed.
std::string failureCause(CURLcode code, const Transfer& transfer, const char* errorBuffer) {
  if (!transfer.OwnError.empty()) return transfer.OwnError;
  if (pastDeadline(transfer.Watch, Clock::now())) return timeoutText(transfer.Request.Limits);
  if (errorBuffer[0] != '\0') return errorBuffer;
  return curl_easy_strerror(code);
}

// A socket for a new connection is made. This callback and the next three
// note what happens; transfer_watch.h keeps the time.
int onSocket(void* user, curl_socket_t, curlsocktype) {
  auto& transfer = *static_cast<Transfer*>(user);
  transfer.Watch = connectionStarted(transfer.Watch);
  return CURL_SOCKOPT_OK;
}

// Called as each new TLS connection is set up, just before its handshake.
CURLcode onTLSSetup(CURL*, void*, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  transfer.Watch = handshakeStarted(transfer.Watch, Clock::now());
  return CURLE_OK;
}

// Called when the connection is ready and a request is about to go out.
int onRequestReady(void* user, char*, char*, int, int) {
  auto& transfer = *static_cast<Transfer*>(user);
  transfer.Watch = requestStarted(transfer.Watch, Clock::now());
  return CURL_PREREQFUNC_OK;
}

// Called often while the hop runs: ends the transfer once a limit has passed.
int onProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto& transfer = *static_cast<Transfer*>(user);
  Clock::time_point now = Clock::now();
  transfer.Watch = progressed(transfer.Watch, downloaded + uploaded, now);
  transfer.OwnError = limitPassed(transfer.Watch, transfer.Request.Limits, now);
  return transfer.OwnError.empty() ? 0 : 1;
}

// One header line of an answer (1xx answers and trailers included).
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  size_t length = size * count;
  transfer.Watch = activity(transfer.Watch, Clock::now());
  transfer.Head = readHeaderLine(transfer.Head, std::string_view(data, length));
  return skipsBody(transfer.Head, transfer.Request.SkipBodyOf200) ? 0 : length;  // 0: stop here
}

// A piece of an answer's body, kept up to the request's bound.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  size_t length = size * count;
  transfer.Watch = activity(transfer.Watch, Clock::now());
  BodyTake take =
      takeBody(transfer.Head, transfer.Reply.Body.size(), length, transfer.Request.MaxBody);
  transfer.Reply.Body.append(data, take.Keep);
  return take.ReadOn ? length : 0;  // 0: enough is kept, reading ends here
}

// libcurl for the whole process: initialised on first use, cleaned up at
// exit. The one easy handle holds the connection pool.
class Session {
 public:
  Session() {
    // libcurl would append every connection's TLS secrets to the file this
    // names, from the moment it is initialised. The program's only output is
    // its console.
    unsetenv("SSLKEYLOGFILE");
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

HttpsReply failedReply(std::string_view cause) {
  HttpsReply reply;
  reply.Error = cause;
  return reply;
}

}  // namespace
}  // namespace netcheck
