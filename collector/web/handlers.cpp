#include "collector/web/handlers.h"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <tuple>

#include "collector/http/access.h"
#include "collector/web/api.h"
#include "collector/web/escape.h"
#include "collector/web/overview_page.h"
#include "collector/web/pages.h"
#include "record/submission.h"
#include "util/text.h"

namespace netcheck::collector {
namespace {

constexpr std::string_view kPathIP = "/api/ip";
constexpr std::string_view kPathSubmit = "/api/client_submit";
constexpr std::string_view kPathOverview = "/";
constexpr std::string_view kPathList = "/records";
constexpr std::string_view kPathExport = "/export.csv";
constexpr std::string_view kPathRecord = "/record/";
constexpr std::string_view kPathAPIRecords = "/api/records";
constexpr std::string_view kPathAPISummary = "/api/summary";
constexpr std::string_view kPathMetrics = "/metrics";

constexpr std::string_view kJSON = "application/json";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kHTML = "text/html; charset=utf-8";
constexpr std::string_view kCSV = "text/csv; charset=utf-8";
constexpr std::string_view kPrometheus = "text/plain; version=0.0.4; charset=utf-8";

// The reasons sent with refusals, one line each.
constexpr std::string_view kNotFound = "not found\n";
constexpr std::string_view kMoved = "moved to /records\n";
constexpr std::string_view kBadAfterId = "after_id must be a whole number of 0 or more\n";
constexpr std::string_view kBadLimit = "limit must be a whole number from 1 to 1000\n";
constexpr std::string_view kMethodNotAllowed = "method not allowed\n";
constexpr std::string_view kTooLarge = "body larger than 1 MiB\n";
constexpr std::string_view kNotStored = "record not stored\n";
constexpr std::string_view kLoginNeeded = "login needed\n";
constexpr std::string_view kTooManyLogins = "too many wrong passwords: try again later\n";
constexpr std::string_view kStoreFailed = "store unavailable\n";
constexpr std::string_view kStoreRetryAfter = "5";  // seconds
constexpr std::string_view kRealm = "Basic realm=\"netcheck-collector\", charset=\"UTF-8\"";

Response text(int status, std::string_view body) {
  return {status, std::string(kText), std::string(body), {}, {}};
}

Response methodNotAllowed(std::string_view allowed) {
  Response response = text(405, kMethodNotAllowed);
  response.Headers.emplace_back("Allow", allowed);
  return response;
}

Response storeFailed(std::string error) { return storeUnavailable(std::move(error)); }

bool isGet(const Request& request) { return request.Method == "GET" || request.Method == "HEAD"; }

Response publicAddress(const Request& request) {
  if (!isGet(request)) return methodNotAllowed("GET, HEAD");
  return {200, std::string(kJSON), nlohmann::json({{"ip", request.ClientIP}}).dump(), {}, {}};
}

Response submit(const Request& request, Collector& collector) {
  if (request.Method != "POST") return methodNotAllowed("POST");
  if (request.Body.size() > kMaxBodySize) return text(413, kTooLarge);
  Submission submission = parseSubmission(request.Body);
  if (!submission.error.empty()) return text(400, submission.error + "\n");
  StoredRecord record;
  record.ReceivedAt = request.ReceivedAt;
  record.ClientIP = request.ClientIP;
  record.Data = std::move(submission.Data);
  record.Body = request.Body;
  if (collector.Label) record.Findings = collector.Label(record);
  const AddResult added = collector.Store.add(record);
  if (!added.error.empty()) {
    // Not stored, and nothing half-stored: the school may send it again.
    Response response = text(503, kNotStored);
    response.Headers.emplace_back("Retry-After", kStoreRetryAfter);
    response.Note = added.error;
    return response;
  }
  return {
      200, std::string(kJSON), nlohmann::json({{"status", "ok"}, {"id", added.Id}}).dump(), {}, {}};
}

// A whole number of the query, or `absent` when the parameter is missing;
// std::nullopt when it is there but not a number in [low, high].
std::optional<std::int64_t> queryNumber(const std::map<std::string, std::string>& query,
                                        const std::string& name, std::int64_t absent,
                                        std::int64_t low, std::int64_t high) {
  const auto it = query.find(name);
  if (it == query.end()) return absent;
  return parseWholeNumber(it->second, low, high);
}

Response json(std::string body) { return {200, std::string(kJSON), std::move(body), {}, {}}; }

Response apiRecords(const Request& request, RecordStore& store) {
  const auto afterId =
      queryNumber(request.Query, "after_id", 0, 0, std::numeric_limits<std::int64_t>::max());
  if (!afterId) return text(400, kBadAfterId);
  const auto limit = queryNumber(request.Query, "limit", kMaxAPIRecords, 1, kMaxAPIRecords);
  if (!limit) return text(400, kBadLimit);
  const RecordList page = store.range({*afterId, *limit, false});
  if (!page.error.empty()) return storeFailed(page.error);
  return json(recordsJSON(page, *limit));
}

// The overview's figures, for the page, the API and the metrics.
std::pair<Overview, std::string> schoolsOverview(const ListFilter& filter, RecordStore& store) {
  const SchoolSummary summary = store.summarize(schoolQueryOf(filter));
  return {overviewOf(summary), summary.error};
}

Response apiSummary(const Request& request, RecordStore& store) {
  const ListFilter filter = parseListFilter(request.Query);
  auto [view, error] = schoolsOverview(filter, store);
  if (!error.empty()) return storeFailed(error);
  return json(summaryJSON(view, filter));
}

Response metrics(Collector& collector) {
  const CountResult records = collector.Store.countRecords();
  if (!records.error.empty()) return storeFailed(records.error);
  auto [view, error] = schoolsOverview({}, collector.Store);
  if (!error.empty()) return storeFailed(error);
  MetricsCounts counts;
  if (collector.Counters != nullptr) counts = snapshot(*collector.Counters);
  return {200, std::string(kPrometheus), renderMetrics(counts, records.Count, view), {}, {}};
}

std::int64_t pageNumber(const std::map<std::string, std::string>& query) {
  const auto it = query.find("page");
  if (it == query.end()) return 1;
  return parseWholeNumber<std::int64_t>(it->second, 1, 1'000'000'000).value_or(1);
}

// The list lived at "/" before the overview took its place; its links
// ("/?page=2&school=...") lead to the same list at "/records".
bool isOldListLink(const Request& request) {
  for (const char* name : {"page", "school", "line"}) {
    if (request.Query.contains(name)) return true;
  }
  return false;
}

Response redirectToList(const Request& request) {
  std::string location(kPathList);
  char separator = '?';
  for (const auto& [name, value] : request.Query) {
    location += separator + urlEncode(name) + "=" + urlEncode(value);
    separator = '&';
  }
  Response response = text(301, kMoved);
  response.Headers.emplace_back("Location", location);
  return response;
}

Response overviewPage(const Request& request, RecordStore& store) {
  OverviewPage page;
  page.Filter = parseListFilter(request.Query);
  std::string error;
  std::tie(page.View, error) = schoolsOverview(page.Filter, store);
  if (!error.empty()) return storeFailed(error);
  return {200, std::string(kHTML), renderOverviewPage(page), {}, {}};
}

Response recordsPage(const Request& request, RecordStore& store) {
  RecordsPage page;
  page.Filter = parseListFilter(request.Query);
  page.Page = pageNumber(request.Query);
  page.List = store.list(recordQueryOf(page.Filter, page.Page, kPageSize));
  if (!page.List.error.empty()) return storeFailed(page.List.error);
  return {200, std::string(kHTML), renderRecordsPage(page), {}, {}};
}

Response recordPage(std::string_view idText, RecordStore& store) {
  const std::optional<std::int64_t> id = parseWholeNumber<std::int64_t>(idText, 0, INT64_MAX);
  if (!id) return text(404, kNotFound);
  const FindResult found = store.find(*id);
  if (!found.error.empty()) return storeFailed(found.error);
  if (!found.Record) return text(404, kNotFound);
  return {200, std::string(kHTML), renderRecordPage(*found.Record), {}, {}};
}

// One batch of the export's rows in id order, and where the next begins;
// Last when the store has no more.
struct ExportBatch {
  std::string Rows;
  std::int64_t AfterId = 0;
  bool Last = true;
  std::string error;
};

ExportBatch exportBatch(RecordStore& store, std::int64_t afterId) {
  const RecordList page = store.range({afterId, kExportBatch, false});
  ExportBatch batch{{}, afterId, true, page.error};
  for (const StoredRecord& record : page.Records) {
    batch.Rows += csvRow(record);
    batch.AfterId = record.Id;
  }
  batch.Last = static_cast<std::int64_t>(page.Records.size()) < kExportBatch;
  return batch;
}

// The export goes out batch by batch, so that its memory does not grow with
// the records; the first batch is read before answering, so a failed store
// still gets its 503.
Response exportCSV(RecordStore& store) {
  ExportBatch first = exportBatch(store, 0);
  if (!first.error.empty()) return storeFailed(first.error);
  Response response{200, std::string(kCSV), csvHeader() + first.Rows, {}};
  response.Headers.emplace_back("Content-Disposition",
                                "attachment; filename=\"netcheck-records.csv\"");
  if (!first.Last) {
    response.More = [&store, afterId = first.AfterId, done = false]() mutable {
      if (done) return BodyPiece{};
      ExportBatch next = exportBatch(store, afterId);
      afterId = next.AfterId;
      done = next.Last;
      return BodyPiece{std::move(next.Rows), std::move(next.error)};
    };
  }
  return response;
}

bool isAdminPath(std::string_view path) {
  return path == kPathOverview || path == kPathList || path == kPathExport ||
         path.starts_with(kPathRecord) || path == kPathAPIRecords || path == kPathAPISummary ||
         path == kPathMetrics;
}

// 200 when the request carries the admin's password; else the refusal: 401,
// or 429 while its client address waits after too many wrong passwords
// (a request without credentials, as a browser's first, is no failure).
Response checkLogin(const Request& request, Collector& collector) {
  const auto now = ThrottleClock::now();
  if (collector.Logins != nullptr) {
    if (auto wait = loginWait(*collector.Logins, request.ClientIP, now)) {
      Response response = text(429, kTooManyLogins);
      response.Headers.emplace_back("Retry-After", std::to_string(*wait));
      return response;
    }
  }
  if (isAdmin(request.Authorization, *collector.AdminPassword)) {
    if (collector.Logins != nullptr) noteLoginSuccess(*collector.Logins, request.ClientIP);
    return {};
  }
  if (collector.Logins != nullptr && !request.Authorization.empty()) {
    noteLoginFailure(*collector.Logins, request.ClientIP, now);
  }
  Response response = text(401, kLoginNeeded);
  response.Headers.emplace_back("WWW-Authenticate", kRealm);
  return response;
}

// The records page, a record's page and the export: they exist only when a
// password is set, and answer only to it.
Response admin(const Request& request, Collector& collector) {
  if (!collector.AdminPassword) return text(404, kNotFound);
  if (Response refused = checkLogin(request, collector); refused.Status != 200) return refused;
  if (!isGet(request)) return methodNotAllowed("GET, HEAD");
  Response response;
  if (request.Path == kPathOverview) {
    response =
        isOldListLink(request) ? redirectToList(request) : overviewPage(request, collector.Store);
  } else if (request.Path == kPathList) {
    response = recordsPage(request, collector.Store);
  } else if (request.Path == kPathAPIRecords) {
    response = apiRecords(request, collector.Store);
  } else if (request.Path == kPathAPISummary) {
    response = apiSummary(request, collector.Store);
  } else if (request.Path == kPathMetrics) {
    response = metrics(collector);
  } else if (request.Path == kPathExport) {
    response = exportCSV(collector.Store);
  } else {
    response =
        recordPage(std::string_view(request.Path).substr(kPathRecord.size()), collector.Store);
  }
  response.Headers.emplace_back("Cache-Control", "no-store");
  response.Headers.emplace_back("Content-Security-Policy",
                                "default-src 'none'; style-src 'unsafe-inline'");
  response.Headers.emplace_back("X-Content-Type-Options", "nosniff");
  return response;
}

}  // namespace

Response storeUnavailable(std::string error) {
  Response response = text(503, kStoreFailed);
  response.Headers.emplace_back("Retry-After", kStoreRetryAfter);
  response.Note = std::move(error);
  return response;
}

bool needsStore(std::string_view path) { return path == kPathSubmit || isAdminPath(path); }

Response handleRequest(const Request& request, Collector& collector) {
  if (request.Path == kPathIP) return publicAddress(request);
  if (request.Path == kPathSubmit) return submit(request, collector);
  if (isAdminPath(request.Path)) return admin(request, collector);
  return text(404, kNotFound);
}

}  // namespace netcheck::collector
