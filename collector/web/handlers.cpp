#include "collector/web/handlers.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <tuple>

#include "collector/http/access.h"
#include "collector/store/roster.h"
#include "collector/web/api.h"
#include "collector/web/escape.h"
#include "collector/web/gzip.h"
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
constexpr std::string_view kPathAPICoverage = "/api/coverage";
constexpr std::string_view kPathAPISchools = "/api/schools";
constexpr std::string_view kPathAPIAliases = "/api/aliases";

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
constexpr std::string_view kCrossSite = "cross-site request refused\n";
constexpr std::string_view kNotJSONType = "Content-Type must be application/json\n";
constexpr std::string_view kBadAlias =
    "body must be a JSON object with a text \"name\" and a \"school\" (its code or id),"
    " or \"junk\": true\n";
constexpr std::string_view kNoSuchSchool = "no such school in the roster\n";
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

// The host part of a Host header or of an origin's authority, without
// its port, in lower case.
std::string hostName(std::string_view authority) {
  if (authority.starts_with('[')) {
    authority = authority.substr(0, authority.find(']') + 1);
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    authority = authority.substr(0, colon);
  }
  std::string host;
  for (char c : authority) host += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return host;
}

// True for a request another site's page made: Sec-Fetch-Site says so, or
// its Origin names another host than its Host (ports not counted: a proxy
// may pass the host without one) or none at all ("null").
bool isCrossSite(const Request& request) {
  if (request.SecFetchSite == "cross-site") return true;
  if (request.Origin.empty()) return false;
  const std::size_t scheme = request.Origin.find("://");
  if (scheme == std::string::npos) return true;
  std::string_view authority = std::string_view(request.Origin).substr(scheme + 3);
  authority = authority.substr(0, authority.find('/'));
  return hostName(authority) != hostName(request.Host);
}

// "application/json", parameters (a charset) allowed.
bool isJSONType(std::string_view type) {
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  std::string lower;
  for (char c : type) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower == kJSON;
}

// POST /api/client_submit: JSON, as the tool sends it, and never from
// another site's page (the tool sends neither Origin nor Sec-Fetch-Site).
Response submit(const Request& request, Collector& collector) {
  if (request.Method != "POST") return methodNotAllowed("POST");
  if (isCrossSite(request)) return text(403, kCrossSite);
  if (!isJSONType(request.ContentType)) return text(415, kNotJSONType);
  if (request.Body.size() > kMaxBodySize) return text(413, kTooLarge);
  Submission submission = parseSubmission(request.Body);
  if (!submission.Error.empty()) return text(400, submission.Error + "\n");
  StoredRecord record;
  record.ReceivedAt = request.ReceivedAt;
  record.ClientIP = request.ClientIP;
  record.Data = std::move(submission.Data);
  record.Body = request.Body;
  if (collector.Label) record.Findings = collector.Label(record);
  const AddResult added = collector.Store.add(record);
  if (!added.Error.empty()) {
    // Not stored, and nothing half-stored: the school may send it again.
    Response response = text(503, kNotStored);
    response.Headers.emplace_back("Retry-After", kStoreRetryAfter);
    response.Note = added.Error;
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
  const RecordList page = store.range({*afterId, *limit, false, kReadBatchBytes});
  if (!page.Error.empty()) return storeFailed(page.Error);
  return json(recordsJSON(page, *limit));
}

// The overview's figures, for the page, the API and the metrics.
std::pair<Overview, std::string> schoolsOverview(const ListFilter& filter, RecordStore& store) {
  const SchoolSummary summary = store.summarize(schoolQueryOf(filter));
  return {overviewOf(summary), summary.Error};
}

Response apiSummary(const Request& request, RecordStore& store) {
  const ListFilter filter = parseListFilter(request.Query);
  auto [view, error] = schoolsOverview(filter, store);
  if (!error.empty()) return storeFailed(error);
  return json(summaryJSON(view, filter));
}

Response metrics(Collector& collector) {
  const CountResult records = collector.Store.countRecords();
  if (!records.Error.empty()) return storeFailed(records.Error);
  auto [view, error] = schoolsOverview({}, collector.Store);
  if (!error.empty()) return storeFailed(error);
  const Coverage roster = coverage(collector.Store, "", "");
  if (!roster.Error.empty()) return storeFailed(roster.Error);
  MetricsCounts counts;
  if (collector.Counters != nullptr) counts = snapshot(*collector.Counters);
  return {
      200,
      std::string(kPrometheus),
      renderMetrics(counts, records.Count, view, {roster.Total.Expected, roster.Total.Reported}),
      {},
      {}};
}

Response apiCoverage(const Request& request, RecordStore& store) {
  const ListFilter filter = parseListFilter(request.Query);
  const SchoolQuery range = schoolQueryOf(filter);
  const Coverage counts = coverage(store, range.Since, range.Before);
  if (!counts.Error.empty()) return storeFailed(counts.Error);
  return json(coverageJSON(counts, filter));
}

Response apiSchools(RecordStore& store) {
  const SchoolStates states = schoolStates(store);
  if (!states.Error.empty()) return storeFailed(states.Error);
  return json(rosterSchoolsJSON(states));
}

// POST /api/aliases: {"name": TYPED, "school": CODE or ID} makes the typed
// name an alias of the school; {"name": TYPED, "junk": true} marks it junk.
Response apiAliases(const Request& request, RecordStore& store) {
  if (request.Method != "POST") return methodNotAllowed("POST");
  if (isCrossSite(request)) return text(403, kCrossSite);
  if (!isJSONType(request.ContentType)) return text(415, kNotJSONType);
  const nlohmann::json body = nlohmann::json::parse(request.Body, nullptr, false);
  if (!body.is_object() || !body.contains("name") || !body["name"].is_string())
    return text(400, kBadAlias);
  const std::string name = body["name"].get<std::string>();
  const bool junk = body.contains("junk") && body["junk"] == true;
  std::string school;
  if (!junk) {
    const auto it = body.find("school");
    if (it == body.end()) return text(400, kBadAlias);
    if (it->is_string()) {
      school = it->get<std::string>();
    } else if (it->is_number_integer()) {
      school = std::to_string(it->get<std::int64_t>());
    } else {
      return text(400, kBadAlias);
    }
  }
  const NameChange change = junk ? markJunk(store, name) : assignName(store, name, school);
  if (!change.Error.empty()) return storeFailed(change.Error);
  if (change.NotFound) return text(404, kNoSuchSchool);
  if (!change.Refusal.empty()) return text(409, change.Refusal + "\n");
  nlohmann::json out = {{"name", name}};
  if (junk) {
    out["junk"] = true;
  } else {
    out["school"] = change.School;
  }
  return json(out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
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

Response movedTo(std::string location) {
  Response response = text(301, kMoved);
  response.Headers.emplace_back("Location", std::move(location));
  return response;
}

// The list goes by id; a link of the numbered pages it had before
// ("?page=N") leads to its newest page with the same filters.
Response recordsPage(const Request& request, RecordStore& store) {
  RecordsPage page;
  page.Filter = parseListFilter(request.Query);
  if (request.Query.contains("page")) return movedTo(listLink(page.Filter));
  page.Position = parsePagePosition(request.Query);
  page.List = store.list(recordQueryOf(page.Filter, page.Position, kPageSize));
  if (!page.List.Error.empty()) return storeFailed(page.List.Error);
  return {200, std::string(kHTML), renderRecordsPage(page), {}, {}};
}

Response recordPage(std::string_view idText, RecordStore& store) {
  const std::optional<std::int64_t> id = parseWholeNumber<std::int64_t>(idText, 0, INT64_MAX);
  if (!id) return text(404, kNotFound);
  const FindResult found = store.find(*id);
  if (!found.Error.empty()) return storeFailed(found.Error);
  if (!found.Record) return text(404, kNotFound);
  return {200, std::string(kHTML), renderRecordPage(*found.Record), {}, {}};
}

// One batch of the export's rows in id order, and where the next begins;
// Last when the store has no more.
struct ExportBatch {
  std::string Rows;
  std::int64_t AfterId = 0;
  bool Last = true;
  std::string Error;
};

ExportBatch exportBatch(RecordStore& store, const RecordQuery& filter, std::int64_t afterId) {
  const RecordList page = store.range({afterId, kExportBatch, false, kReadBatchBytes, filter});
  ExportBatch batch{{}, afterId, true, page.Error};
  for (const StoredRecord& record : page.Records) {
    batch.Rows += csvRow(record);
    batch.AfterId = record.Id;
  }
  batch.Last = !page.Cut && static_cast<std::int64_t>(page.Records.size()) < kExportBatch;
  return batch;
}

// The response's body, and every piece that follows, as one gzip member.
void compress(Response& response) {
  auto stream = std::make_shared<GzipStream>();
  GzipPiece first = stream->add(response.Body);
  if (first.Error.empty() && !response.More) {
    GzipPiece end = stream->finish();
    first.Bytes += end.Bytes;
    first.Error = end.Error;
  }
  if (!first.Error.empty()) {
    response = storeFailed(first.Error);
    return;
  }
  response.Body = std::move(first.Bytes);
  response.Headers.emplace_back("Content-Encoding", "gzip");
  if (!response.More) return;
  response.More = [stream, more = std::move(response.More), ended = false]() mutable {
    if (ended) return BodyPiece{};
    BodyPiece next = more();
    if (!next.Error.empty()) return next;
    GzipPiece out;
    if (next.Text.empty()) {
      out = stream->finish();
      ended = true;
    } else {
      out = stream->add(next.Text);
    }
    return BodyPiece{std::move(out.Bytes), std::move(out.Error)};
  };
}

// The export, filtered as the list is (every record of the filter, in id
// order), goes out batch by batch, so that its memory follows neither the
// records nor their size; the first batch is read before answering, so a
// failed store still gets its 503. Compressed when the client takes gzip.
Response exportCSV(const Request& request, RecordStore& store) {
  RecordQuery filter = recordQueryOf(parseListFilter(request.Query), {}, 0);
  ExportBatch first = exportBatch(store, filter, 0);
  if (!first.Error.empty()) return storeFailed(first.Error);
  Response response{200, std::string(kCSV), csvHeader() + first.Rows, {}};
  response.Headers.emplace_back("Content-Disposition",
                                "attachment; filename=\"netcheck-records.csv\"");
  response.Headers.emplace_back("Vary", "Accept-Encoding");
  if (!first.Last) {
    response.More = [&store, filter = std::move(filter), afterId = first.AfterId,
                     done = false]() mutable {
      if (done) return BodyPiece{};
      ExportBatch next = exportBatch(store, filter, afterId);
      afterId = next.AfterId;
      done = next.Last;
      // An empty last batch still ends the body.
      return BodyPiece{std::move(next.Rows), std::move(next.Error)};
    };
  }
  if (acceptsGzip(request.AcceptEncoding)) compress(response);
  return response;
}

bool isAdminPath(std::string_view path) {
  return path == kPathOverview || path == kPathList || path == kPathExport ||
         path.starts_with(kPathRecord) || path == kPathAPIRecords || path == kPathAPISummary ||
         path == kPathMetrics || path == kPathAPICoverage || path == kPathAPISchools ||
         path == kPathAPIAliases;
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
  const bool changesState = request.Path == kPathAPIAliases;
  if (!changesState && !isGet(request)) return methodNotAllowed("GET, HEAD");
  Response response;
  if (changesState) {
    response = apiAliases(request, collector.Store);
  } else if (request.Path == kPathAPICoverage) {
    response = apiCoverage(request, collector.Store);
  } else if (request.Path == kPathAPISchools) {
    response = apiSchools(collector.Store);
  } else if (request.Path == kPathOverview) {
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
    response = exportCSV(request, collector.Store);
  } else {
    response =
        recordPage(std::string_view(request.Path).substr(kPathRecord.size()), collector.Store);
  }
  response.Headers.emplace_back("Cache-Control", "no-store");
  // A page is never shown inside another site's frame.
  const bool page = response.ContentType == kHTML;
  response.Headers.emplace_back("Content-Security-Policy",
                                page ? "default-src 'none'; style-src 'unsafe-inline'; "
                                       "frame-ancestors 'none'"
                                     : "default-src 'none'; style-src 'unsafe-inline'");
  if (page) response.Headers.emplace_back("X-Frame-Options", "DENY");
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
