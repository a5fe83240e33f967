/*
 * Turns the collector's HTTP requests into responses. respond() sends each path one way: /api/ip
 * answers at once, /api/client_submit goes through its checks and then hands the record to the
 * store through a deferred Later callback, the password-guarded pages all go through admin(), and
 * /download pages go to the download folder when one is set. Store failures become 503 answers
 * through storeUnavailable, and that response's Note carries the store's error text. Form posts
 * must come from the same site and carry a token made from FormKey and the admin password. The CSV
 * export is sent in batches through the response's More callback, gzip-compressed when the client
 * accepts it.
 */
#include "collector/web/handlers.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>

#include "collector/http/access.h"
#include "collector/store/roster.h"
#include "collector/web/api.h"
#include "collector/web/campaign_pages.h"
#include "collector/web/download_folder.h"
#include "collector/web/escape.h"
#include "collector/web/forms.h"
#include "collector/web/gzip.h"
#include "collector/web/overview_page.h"
#include "collector/web/pages.h"
#include "record/submission.h"
#include "util/text.h"

namespace netcheck::collector {
namespace {

// Paths matched exactly, except kPathRecord and kPathSchool, which are prefixes with their
// trailing slash; so "/records" and "/schools" never match the prefixes.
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
constexpr std::string_view kPathDownload = "/download";  // public, as is each /download/NAME
constexpr std::string_view kPathSchools = "/schools";
constexpr std::string_view kPathSchoolsCSV = "/schools.csv";
constexpr std::string_view kPathSchool = "/school/";
constexpr std::string_view kPathUnmatched = "/unmatched";
constexpr std::string_view kPathRoster = "/roster";
constexpr std::string_view kPathAction = "/action";

// Content types; admin() compares a response's type with kHTML to decide whether it is a page.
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
constexpr std::string_view kTooManySubmissions =
    "too many records from this address: try again later\n";
constexpr std::string_view kStoreFull = "record not stored: the collector's disk is nearly full\n";
constexpr std::string_view kTooManyChecks = "too many password checks: try again later\n";
constexpr std::string_view kCrossSite = "cross-site request refused\n";
constexpr std::string_view kNotJSONType = "Content-Type must be application/json\n";
constexpr std::string_view kBadAlias =
    "body must be a JSON object with a text \"name\" and a \"school\" (its code or id),"
    " or \"junk\": true\n";
constexpr std::string_view kNoSuchSchool = "no such school in the roster\n";
constexpr std::string_view kBadToken = "form token missing or stale: reload the page\n";
constexpr std::string_view kBadAction =
    "school must be a roster id, state one of 待通知 已通知 已处理\n";
constexpr std::string_view kBadUpload = "the upload must be a multipart form with a file\n";
// A notice template; fillIn puts the typed school code or id in place of "{}".
constexpr std::string_view kNoSuchSchoolNotice = "名单中没有代码或编号为 “{}” 的学校";
// The records a school's page lists, newest first.
constexpr std::int64_t kSchoolRecords = 500;
// Sent as Retry-After on every 503 from the store, both for unstored submissions and for failed
// reads.
constexpr std::string_view kStoreRetryAfter = "5";  // seconds
// Sent as WWW-Authenticate with each 401, so a browser asks for the Basic credentials.
constexpr std::string_view kRealm = "Basic realm=\"netcheck-collector\", charset=\"UTF-8\"";

// A plain-text response; its two trailing members are left empty.
Response text(int status, std::string_view body) {
  return {status, std::string(kText), std::string(body), {}, {}};
}

// A 405 whose Allow header lists the methods the path takes, e.g. "GET, HEAD".
Response methodNotAllowed(std::string_view allowed) {
  Response response = text(405, kMethodNotAllowed);
  response.Headers.emplace_back("Allow", allowed);
  return response;
}

// The in-file name for storeUnavailable, which is defined below the anonymous namespace.
Response storeFailed(std::string error) { return storeUnavailable(std::move(error)); }

// HEAD counts as GET here; the handlers build the same response for both.
bool isGet(const Request& request) { return request.Method == "GET" || request.Method == "HEAD"; }

// GET /api/ip: the client's address as the request carries it, as {"ip": "..."}.
Response publicAddress(const Request& request) {
  if (!isGet(request)) return methodNotAllowed("GET, HEAD");
  return {200, std::string(kJSON), nlohmann::json({{"ip", request.ClientIP}}).dump(), {}, {}};
}

// The host part of a Host header or of an origin's authority, without
// its port, in lower case.
std::string hostName(std::string_view authority) {
  // A bracketed IPv6 literal keeps everything through its ']', so "[::1]:8080" gives "[::1]".
  // Without a ']', find gives npos, npos + 1 wraps to 0, and the host comes out empty.
  if (authority.starts_with('[')) {
    authority = authority.substr(0, authority.find(']') + 1);
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    authority = authority.substr(0, colon);
  }
  std::string host;
  // ASCII-only lower-casing, so "Example.COM" and "example.com" compare equal.
  for (char c : authority) host += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return host;
}

// True for a request another site's page made: Sec-Fetch-Site says so, or
// its Origin names another host than its Host (ports not counted: a proxy
// may pass the host without one) or none at all ("null").
bool isCrossSite(const Request& request) {
  if (request.SecFetchSite == "cross-site") return true;
  // No Origin header: only Sec-Fetch-Site could have called it cross-site, so the request passes.
  if (request.Origin.empty()) return false;
  const std::size_t scheme = request.Origin.find("://");
  // An Origin without "://", such as "null", is treated as another site.
  if (scheme == std::string::npos) return true;
  std::string_view authority = std::string_view(request.Origin).substr(scheme + 3);
  authority = authority.substr(0, authority.find('/'));
  return hostName(authority) != hostName(request.Host);
}

// "application/json", parameters (a charset) allowed.
bool isJSONType(std::string_view type) {
  // Drops parameters and trailing spaces, then lower-cases: "Application/JSON ; charset=utf-8"
  // gives "application/json". Leading spaces are kept, so " application/json" is refused.
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  std::string lower;
  for (char c : type) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower == kJSON;
}

// A 429 with the wait in whole seconds as Retry-After.
Response tooMany(std::string_view reason, long wait) {
  Response response = text(429, reason);
  response.Headers.emplace_back("Retry-After", std::to_string(wait));
  return response;
}

// 429 past the address's submissions, 507 below the store's free-space
// floor; 200 when the submission may go on.
Response submitLimits(const Request& request, Collector& collector) {
  // The submission token is taken before the space check, so a submission refused for space has
  // still used one token of its address group.
  const auto now = LimitClock::now();
  if (collector.Submits != nullptr) {
    // Limits go by addressGroup of the client address rather than by the exact address, so clients
    // whose addresses fall in one group share a budget.
    const auto group = addressGroup(request.ClientIP);
    if (auto wait = takeSubmitToken(*collector.Submits, group, now))
      return tooMany(kTooManySubmissions, *wait);
  }
  // take is given the body's size; when its state says Refusing, nothing is stored and the answer
  // is 507.
  if (collector.Space != nullptr && collector.Space->take(now, request.Body.size()).Refusing)
    return text(507, kStoreFull);
  // The default Response is the go-ahead; submit tells it from a refusal only by its status being
  // 200.
  return {};
}

// The answer to a submission once the store has given its record's id,
// or why it was not stored.
Response submitted(const AddResult& added) {
  // A store error becomes 503 with Retry-After, and the error goes to Note rather than the body
  // the school sees.
  if (!added.Error.empty()) {
    // Not stored, and nothing half-stored: the school may send it again.
    Response response = text(503, kNotStored);
    response.Headers.emplace_back("Retry-After", kStoreRetryAfter);
    response.Note = added.Error;
    return response;
  }
  // On success the school gets the record's id, e.g. {"status":"ok","id":42}.
  return {
      200, std::string(kJSON), nlohmann::json({{"status", "ok"}, {"id", added.Id}}).dump(), {}, {}};
}

// POST /api/client_submit: JSON, as the tool sends it, and never from
// another site's page (the tool sends neither Origin nor Sec-Fetch-Site).
Response submit(const Request& request, Collector& collector) {
  // The checks run from cheapest to dearest: method, origin, type and size come before
  // submitLimits, so a refused or oversized request spends no submission token and no space.
  if (request.Method != "POST") return methodNotAllowed("POST");
  if (isCrossSite(request)) return text(403, kCrossSite);
  if (!isJSONType(request.ContentType)) return text(415, kNotJSONType);
  if (request.Body.size() > kMaxBodySize) return text(413, kTooLarge);
  // Parsing comes after the limits, so a flood of malformed bodies from one address group still
  // runs out its tokens.
  if (Response refused = submitLimits(request, collector); refused.Status != 200) return refused;
  Submission submission = parseSubmission(request.Body);
  if (!submission.Error.empty()) return text(400, submission.Error + "\n");
  StoredRecord record;
  record.ReceivedAt = request.ReceivedAt;
  record.ClientIP = request.ClientIP;
  record.Data = std::move(submission.Data);
  // The raw body is kept beside the parsed Data.
  record.Body = request.Body;
  // Findings are computed now, before the store is involved; without a Label function they stay as
  // StoredRecord's default.
  if (collector.Label) record.Findings = collector.Label(record);
  Response later;
  // The record moves into the callback, which keeps a reference to collector.Store; the store must
  // therefore outlive the deferred call. The reply reaches the client only when addLater calls
  // back with its AddResult.
  later.Later = [&store = collector.Store,
                 record = std::move(record)](std::function<void(Response)> give) mutable {
    store.addLater(std::move(record),
                   [give = std::move(give)](AddResult added) { give(submitted(added)); });
  };
  return later;
}

// A whole number of the query, or `absent` when the parameter is missing;
// std::nullopt when it is there but not a number in [low, high].
std::optional<std::int64_t> queryNumber(const std::map<std::string, std::string>& query,
                                        const std::string& name, std::int64_t absent,
                                        std::int64_t low, std::int64_t high) {
  // Example: after_id missing gives the absent value 0; "abc" or "-1" give nullopt, which the
  // caller turns into a 400.
  const auto it = query.find(name);
  if (it == query.end()) return absent;
  return parseWholeNumber(it->second, low, high);
}

Response json(std::string body) { return {200, std::string(kJSON), std::move(body), {}, {}}; }

Response apiRecords(const Request& request, RecordStore& store) {
  // after_id has no upper bound beyond int64's maximum.
  const auto afterId =
      queryNumber(request.Query, "after_id", 0, 0, std::numeric_limits<std::int64_t>::max());
  if (!afterId) return text(400, kBadAfterId);
  // A missing limit means kMaxAPIRecords, which is also the largest limit allowed.
  const auto limit = queryNumber(request.Query, "limit", kMaxAPIRecords, 1, kMaxAPIRecords);
  if (!limit) return text(400, kBadLimit);
  // Ids after afterId, at most limit records and at most kReadBatchBytes read.
  const RecordList page = store.range({*afterId, *limit, false, kReadBatchBytes});
  if (!page.Error.empty()) return storeFailed(page.Error);
  return json(recordsJSON(page, *limit));
}

// The overview's figures, for the page, the API and the metrics.
std::pair<Overview, std::string> schoolsOverview(const ListFilter& filter, RecordStore& store) {
  // The filter's date range picks which records the summary counts; the store's error comes back
  // beside the figures, with no exception.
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
  // Three store reads in turn; the first that fails makes the whole answer a 503, so the metrics
  // are never partly filled.
  const CountResult records = collector.Store.countRecords();
  if (!records.Error.empty()) return storeFailed(records.Error);
  auto [view, error] = schoolsOverview({}, collector.Store);
  if (!error.empty()) return storeFailed(error);
  // Empty bounds: roster coverage over all time, unlike the filtered /api/coverage.
  const Coverage roster = coverage(collector.Store, "", "");
  if (!roster.Error.empty()) return storeFailed(roster.Error);
  MetricsCounts counts;
  // Without Counters the request counts stay at MetricsCounts' defaults.
  if (collector.Counters != nullptr) counts = snapshot(*collector.Counters);
  if (collector.Space != nullptr) {
    const SpaceWatch::State space = collector.Space->check(LimitClock::now());
    // The floor is turned into bytes against the disk's total size, so a floor given relative to
    // the total follows the disk it is on.
    counts.StoreFreeBytes = static_cast<std::int64_t>(space.Space.Available);
    counts.StoreFloorBytes =
        static_cast<std::int64_t>(floorBytes(collector.Space->floor(), space.Space.Total));
    counts.RefusingForSpace = space.Refusing;
  }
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
  // Only the filter's Since and Before bounds count here; the filter itself goes along to
  // coverageJSON.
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
  // Parsing without exceptions: malformed JSON gives a discarded value, which is not an object and
  // so gets the 400.
  const nlohmann::json body = nlohmann::json::parse(request.Body, nullptr, false);
  if (!body.is_object() || !body.contains("name") || !body["name"].is_string())
    return text(400, kBadAlias);
  const std::string name = body["name"].get<std::string>();
  // Only a JSON true marks junk; with it, "school" is not read at all.
  const bool junk = body.contains("junk") && body["junk"] == true;
  std::string school;
  if (!junk) {
    const auto it = body.find("school");
    if (it == body.end()) return text(400, kBadAlias);
    if (it->is_string()) {
      school = it->get<std::string>();
    } else if (it->is_number_integer()) {
      // An integer school is turned into its decimal text, so 42 and "42" go to assignName alike.
      school = std::to_string(it->get<std::int64_t>());
    } else {
      return text(400, kBadAlias);
    }
  }
  const NameChange change = junk ? markJunk(store, name) : assignName(store, name, school);
  // The store's error is checked before NotFound and Refusal, so a failed store always answers
  // 503.
  if (!change.Error.empty()) return storeFailed(change.Error);
  if (change.NotFound) return text(404, kNoSuchSchool);
  if (!change.Refusal.empty()) return text(409, change.Refusal + "\n");
  nlohmann::json out = {{"name", name}};
  if (junk) {
    out["junk"] = true;
  } else {
    // The school as the store resolved it, which may differ from the code or id that was sent.
    out["school"] = change.School;
  }
  // The replace handler puts U+FFFD for invalid UTF-8 in the echoed name instead of throwing
  // during dump.
  return json(out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The list lived at "/" before the overview took its place; its links
// ("/?page=2&school=...") lead to the same list at "/records".
bool isOldListLink(const Request& request) {
  // Any one of these parameters makes a request for "/" an old list link.
  for (const char* name : {"page", "school", "line"}) {
    if (request.Query.contains(name)) return true;
  }
  return false;
}

Response redirectToList(const Request& request) {
  std::string location(kPathList);
  char separator = '?';
  // Query is a std::map, so parameters come out sorted by name and URL-encoded:
  // "/?school=x&page=2" goes to "/records?page=2&school=x". A "page" there is then redirected once
  // more by recordsPage.
  for (const auto& [name, value] : request.Query) {
    location += separator + urlEncode(name) + "=" + urlEncode(value);
    separator = '&';
  }
  Response response = text(301, kMoved);
  response.Headers.emplace_back("Location", location);
  return response;
}

// When the carrier database in use was made, as /metrics shows it (a
// reload sets it); 0: unknown.
std::int64_t locationDatabaseTime(const Collector& collector) {
  if (collector.Counters == nullptr) return 0;
  // Counters are shared with the code that reloads the database, so the read is taken under their
  // lock.
  const std::lock_guard lock(collector.Counters->Lock);
  return collector.Counters->Counts.LocationDatabaseTime;
}

// The overview's campaign part and the store's error (below).
std::pair<std::string, std::string> campaignPart(const SchoolQuery& range, Collector& collector);

Response overviewPage(const Request& request, Collector& collector) {
  OverviewPage page;
  // Without a SpaceWatch the page's space figures stay at their defaults.
  if (SpaceWatch* space = collector.Space; space != nullptr) {
    const SpaceWatch::State state = space->check(LimitClock::now());
    page.SpaceRefusing = state.Refusing;
    page.FreeBytes = state.Space.Available;
    page.FloorBytes = floorBytes(space->floor(), state.Space.Total);
  }
  page.Filter = parseListFilter(request.Query);
  std::string error;
  // Both store reads must succeed; either failure makes the whole page a 503.
  std::tie(page.View, error) = schoolsOverview(page.Filter, collector.Store);
  if (!error.empty()) return storeFailed(error);
  // The campaign part gets the same date range as the school figures.
  std::tie(page.Campaign, error) = campaignPart(schoolQueryOf(page.Filter), collector);
  if (!error.empty()) return storeFailed(error);
  page.Warning = carrierAgeWarning(locationDatabaseTime(collector), std::time(nullptr));
  return {200, std::string(kHTML), renderOverviewPage(page), {}, {}};
}

Response movedTo(std::string location) {
  Response response = text(301, kMoved);
  response.Headers.emplace_back("Location", std::move(location));
  return response;
}

// The list goes by id; a link of the numbered pages it had before
// ("?page=N") leads to its newest page with the same filters.
Response recordsPage(const Request& request, RecordStore& store, int keepDays) {
  RecordsPage page;
  page.KeepDays = keepDays;
  page.Filter = parseListFilter(request.Query);
  // Any "page" parameter is answered with a 301 to listLink of the same filters, before the store
  // is read.
  if (request.Query.contains("page")) return movedTo(listLink(page.Filter));
  page.Position = parsePagePosition(request.Query);
  page.List = store.list(recordQueryOf(page.Filter, page.Position, kPageSize));
  if (!page.List.Error.empty()) return storeFailed(page.List.Error);
  return {200, std::string(kHTML), renderRecordsPage(page), {}, {}};
}

Response recordPage(std::string_view idText, RecordStore& store) {
  // A non-number id answers 404, the same as a missing record, rather than 400.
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
  // The id the next batch starts after; with no rows it stays at the id this batch began after.
  std::int64_t AfterId = 0;
  bool Last = true;
  std::string Error;
};

// The filter travels in the range query, so batches skip records outside it while still following
// ids in order.
ExportBatch exportBatch(RecordStore& store, const RecordQuery& filter, std::int64_t afterId) {
  const RecordList page = store.range({afterId, kExportBatch, false, kReadBatchBytes, filter});
  ExportBatch batch{{}, afterId, true, page.Error};
  for (const StoredRecord& record : page.Records) {
    batch.Rows += csvRow(record);
    batch.AfterId = record.Id;
  }
  // A cut page is never the last; a full batch of kExportBatch rows is not either, so a record
  // count that is an exact multiple of kExportBatch ends on one more read that comes back empty.
  batch.Last = !page.Cut && static_cast<std::int64_t>(page.Records.size()) < kExportBatch;
  return batch;
}

// The response's body, and every piece that follows, as one gzip member.
void compress(Response& response) {
  // One stream, shared with the More callback below, so the first body and every later piece form
  // a single gzip member.
  auto stream = std::make_shared<GzipStream>();
  GzipPiece first = stream->add(response.Body);
  // With no pieces to follow, the trailer is added to the first body now.
  if (first.Error.empty() && !response.More) {
    GzipPiece end = stream->finish();
    first.Bytes += end.Bytes;
    first.Error = end.Error;
  }
  // A compression failure replaces the whole response, headers included, with a 503.
  if (!first.Error.empty()) {
    response = storeFailed(first.Error);
    return;
  }
  response.Body = std::move(first.Bytes);
  response.Headers.emplace_back("Content-Encoding", "gzip");
  if (!response.More) return;
  // An empty piece from the source ends the body: the stream's trailer is sent in its place, and
  // every later call gives an empty piece. A piece carrying an error is passed on without
  // compressing.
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
  // The list's filter with no position and no limit, so every matching record is covered.
  RecordQuery filter = recordQueryOf(parseListFilter(request.Query), {}, 0);
  // The first batch is read before the status is chosen, so a failing store still answers 503
  // instead of a broken 200.
  ExportBatch first = exportBatch(store, filter, 0);
  if (!first.Error.empty()) return storeFailed(first.Error);
  Response response{200, std::string(kCSV), csvHeader() + first.Rows, {}};
  response.Headers.emplace_back("Content-Disposition",
                                "attachment; filename=\"netcheck-records.csv\"");
  // The body depends on Accept-Encoding, so caches must keep the two forms apart.
  response.Headers.emplace_back("Vary", "Accept-Encoding");
  // One batch that was also the last leaves More unset and the body complete.
  if (!first.Last) {
    // The callback reads on after the handler returns, so it keeps the store by reference and owns
    // its own copy of the filter; the store must outlive the response. Once done is set, the next
    // call gives the empty piece that ends the body.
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
  // Compression wraps More too, so it must come after More is set.
  if (acceptsGzip(request.AcceptEncoding)) compress(response);
  return response;
}

Response page(std::string body, int status = 200) {
  return {status, std::string(kHTML), std::move(body), {}, {}};
}

// 303 sends the browser back with GET after a form post, so reloading the page does not repeat the
// post.
Response seeOther(std::string_view location) {
  Response response = text(303, "see other\n");
  response.Headers.emplace_back("Location", location);
  return response;
}

std::string pageToken(const Collector& collector) {
  // The token is derived from FormKey and the admin password; with no password set, an empty
  // password is used.
  return formToken(collector.FormKey, collector.AdminPassword.value_or(""));
}

// A form post from the collector's own pages: not from another site, and
// carrying the pages' token; else its refusal, before anything changes.
std::optional<Response> refusedForm(const Request& request, const Collector& collector,
                                    const std::map<std::string, std::string>& fields) {
  // Checked before the token, so a cross-site post is refused whatever it carries.
  if (isCrossSite(request)) return text(403, kCrossSite);
  const auto token = fields.find(std::string(kTokenField));
  // Nothing is changed before this check, so a missing or wrong token leaves the store as it was.
  if (token == fields.end() || !tokenMatches(token->second, pageToken(collector)))
    return text(403, kBadToken);
  return std::nullopt;
}

// A missing field reads as an empty string, which the callers treat like any other value.
std::string fieldOf(const std::map<std::string, std::string>& fields, const char* name) {
  const auto it = fields.find(name);
  return it == fields.end() ? std::string() : it->second;
}

// GET /schools and /schools.csv: the roster's schools, filtered.
Response schoolsPage(const Request& request, Collector& collector, bool csv) {
  const SchoolStates states = schoolStates(collector.Store);
  if (!states.Error.empty()) return storeFailed(states.Error);
  SchoolsPage view;
  view.Filter = parseSchoolsFilter(request.Query);
  view.Schools = filterSchools(states.Schools, view.Filter);
  if (csv) {
    // The CSV takes the filtered schools and the advice settings but none of the page-only parts
    // such as the district list.
    Response response{200, std::string(kCSV), schoolsCSV(view.Schools, collector.Advice), {}};
    response.Headers.emplace_back("Content-Disposition",
                                  "attachment; filename=\"netcheck-schools.csv\"");
    return response;
  }
  // Districts come from every roster school, not just the filtered ones, so the page can offer
  // every district; std::set sorts them and drops repeats and empty names.
  std::set<std::string> districts;
  for (const SchoolState& school : states.Schools) {
    if (!school.School.District.empty()) districts.insert(school.School.District);
  }
  view.Districts.assign(districts.begin(), districts.end());
  return page(renderSchoolsPage(view));
}

// GET /school/ID: one roster school.
Response schoolPage(std::string_view idText, Collector& collector) {
  // School ids start at 1; 0, text and overflow all answer 404.
  const std::optional<std::int64_t> id = parseWholeNumber<std::int64_t>(idText, 1, INT64_MAX);
  if (!id) return text(404, kNotFound);
  const SchoolStates states = schoolStates(collector.Store);
  if (!states.Error.empty()) return storeFailed(states.Error);
  // The roster is read whole and searched by id.
  const auto school = std::find_if(states.Schools.begin(), states.Schools.end(),
                                   [&](const SchoolState& s) { return s.School.Id == *id; });
  if (school == states.Schools.end()) return text(404, kNotFound);
  const RosterRows roster = collector.Store.roster();
  if (!roster.Error.empty()) return storeFailed(roster.Error);
  SchoolPage view;
  view.School = *school;
  for (const RosterNameRow& name : roster.Names) {
    // Only names that are not the school's own are listed as aliases.
    if (name.School == *id && !name.Own) view.Aliases.push_back(name.Name);
  }
  RecordQuery query;
  query.RosterSchool = *id;
  // At most kSchoolRecords records; TotalRecords keeps the full count for the page.
  query.Limit = kSchoolRecords;
  RecordList records = collector.Store.list(query);
  if (!records.Error.empty()) return storeFailed(records.Error);
  view.Records = std::move(records.Records);
  view.TotalRecords = records.Total;
  view.Advice = schoolAdvice(view.School, collector.Advice);
  return page(renderSchoolPage(view));
}

// Renders the page fresh, with a new token and any notice, at the given status.
Response unmatchedView(Collector& collector, std::string notice, int status) {
  UnmatchedNames names = unmatchedNames(collector.Store);
  if (!names.Error.empty()) return storeFailed(names.Error);
  return page(
      renderUnmatchedPage({std::move(names.Names), pageToken(collector), std::move(notice)}),
      status);
}

// GET /unmatched, and its forms' POST: a typed name assigned to a school
// (by code or id) or marked junk.
Response unmatchedPage(const Request& request, Collector& collector) {
  // Every method but POST shows the page; admin() has already refused methods other than GET, HEAD
  // and POST.
  if (request.Method != "POST") return unmatchedView(collector, {}, 200);
  const std::map<std::string, std::string> fields = parseFormBody(request.Body);
  if (auto refused = refusedForm(request, collector, fields)) return *refused;
  const std::string name = fieldOf(fields, "name");
  // Only the value "1" marks junk; any other value assigns the name to the typed school.
  const bool junk = fieldOf(fields, "junk") == "1";
  const NameChange change = junk ? markJunk(collector.Store, name)
                                 : assignName(collector.Store, name, fieldOf(fields, "school"));
  if (!change.Error.empty()) return storeFailed(change.Error);
  // A refusal re-renders the page with the typed school in the notice (404) or with the store's
  // reason (409), so the user sees why nothing changed.
  if (change.NotFound)
    return unmatchedView(collector, fillIn(kNoSuchSchoolNotice, {fieldOf(fields, "school")}), 404);
  if (!change.Refusal.empty()) return unmatchedView(collector, change.Refusal, 409);
  return seeOther(kPathUnmatched);
}

Response rosterView(Collector& collector, std::string notice, int status) {
  RosterRows roster = collector.Store.roster();
  if (!roster.Error.empty()) return storeFailed(roster.Error);
  return page(renderRosterPage({std::move(roster), pageToken(collector), std::move(notice)}),
              status);
}

// GET /roster, and its upload: a roster file imported as --import-roster
// does, refused whole with the line that is wrong.
Response rosterPage(const Request& request, Collector& collector) {
  if (request.Method != "POST") return rosterView(collector, {}, 200);
  // Checked before the body is parsed, so a cross-site upload costs no multipart parsing;
  // refusedForm repeats the check and then looks for the token among the form's parts.
  if (isCrossSite(request)) return text(403, kCrossSite);
  const auto parts = parseMultipartBody(request.ContentType, request.Body);
  if (!parts) return text(400, kBadUpload);
  if (auto refused = refusedForm(request, collector, *parts)) return *refused;
  const auto file = parts->find("file");
  if (file == parts->end()) return text(400, kBadUpload);
  const RosterFile parsed = parseRosterFile(file->second);
  // A file that fails to parse changes nothing; the page comes back with the parser's error at
  // 400.
  if (!parsed.Error.empty()) return rosterView(collector, parsed.Error, 400);
  const RosterImport imported = importRoster(collector.Store, parsed.Schools);
  if (!imported.Error.empty()) return storeFailed(imported.Error);
  // A roster the store refuses is not imported; the refusal is shown at 409.
  if (!imported.Refusal.empty()) return rosterView(collector, imported.Refusal, 409);
  return rosterView(collector, importSummary(imported), 200);
}

// POST /action: the deployer's state and note for a school of the action
// list; back to the overview.
Response actionPost(const Request& request, Collector& collector) {
  // admin() sends only POST here, so the fields always come from a form body.
  const std::map<std::string, std::string> fields = parseFormBody(request.Body);
  if (auto refused = refusedForm(request, collector, fields)) return *refused;
  const auto id = parseWholeNumber<std::int64_t>(fieldOf(fields, "school"), 1, INT64_MAX);
  const std::string state = fieldOf(fields, "state");
  // The state must be one of kActionStates exactly, with no case folding; an id below 1 or not a
  // number gives the same 400.
  if (!id || std::find(std::begin(kActionStates), std::end(kActionStates), state) ==
                 std::end(kActionStates))
    return text(400, kBadAction);
  const RosterRows roster = collector.Store.roster();
  if (!roster.Error.empty()) return storeFailed(roster.Error);
  // The id must name a roster school; a school absent from the roster answers 404 before anything
  // is stored.
  if (std::none_of(roster.Schools.begin(), roster.Schools.end(),
                   [&](const RosterSchoolRow& s) { return s.Id == *id; }))
    return text(404, kNoSuchSchool);
  // From here on, this string hides the text() helper inside this function.
  const std::string text = toValidUTF8(fieldOf(fields, "note"));
  // Made valid UTF-8 first, then trimmed, then cut at a character boundary to at most
  // kMaxNoteBytes, so the stored note never ends in half a character.
  const std::string note(cutAtCharacter(trimWhiteSpace(text), kMaxNoteBytes));
  // The request's receive time goes with the state and note.
  const std::string error = collector.Store.setAction({*id, state, note, request.ReceivedAt});
  if (!error.empty()) return storeFailed(error);
  return seeOther(kPathOverview);
}

// The overview's campaign part, empty without a roster.
std::pair<std::string, std::string> campaignPart(const SchoolQuery& range, Collector& collector) {
  RecordStore& store = collector.Store;
  CampaignPart part;
  part.Counts = coverage(store, range.Since, range.Before);
  // Each store error ends the part with that error and no text; the caller turns it into a 503.
  if (!part.Counts.Error.empty()) return {{}, part.Counts.Error};
  // No expected schools means no roster: no part and no error, so the overview shows none.
  if (part.Counts.Total.Expected == 0) return {};
  const SchoolStates states = schoolStates(store);
  if (!states.Error.empty()) return {{}, states.Error};
  const SchoolIdRows reported = store.reportedSchools(range.Since, range.Before);
  if (!reported.Error.empty()) return {{}, reported.Error};
  const ActionRows actions = store.actions();
  if (!actions.Error.empty()) return {{}, actions.Error};
  DayCounts days = store.reportsPerDay(range.Since, range.Before);
  if (!days.Error.empty()) return {{}, days.Error};
  // A set, so actionList and stateShares can look up whether each school has reported.
  const std::set<std::int64_t> ids(reported.Ids.begin(), reported.Ids.end());
  part.Actions = actionList(states.Schools, ids, actions.Actions);
  part.Shares = stateShares(states.Schools, ids);
  part.Days = std::move(days.Days);
  part.Token = pageToken(collector);
  return {renderCampaignPart(part), {}};
}

// Every path behind the admin password; only "/record/" and "/school/" are matched as prefixes.
bool isAdminPath(std::string_view path) {
  return path == kPathOverview || path == kPathList || path == kPathExport ||
         path.starts_with(kPathRecord) || path == kPathAPIRecords || path == kPathAPISummary ||
         path == kPathMetrics || path == kPathAPICoverage || path == kPathAPISchools ||
         path == kPathAPIAliases || path == kPathSchools || path == kPathSchoolsCSV ||
         path.starts_with(kPathSchool) || path == kPathUnmatched || path == kPathRoster ||
         path == kPathAction;
}

// 200 when the request carries the admin's password; else the refusal: 401,
// or 429 while its client address waits after too many wrong passwords or
// all addresses' password checks of the second are spent (a request without
// credentials, as a browser's first, is no failure and no check).
Response checkLogin(const Request& request, Collector& collector) {
  // Order matters: an address already waiting is refused before it spends a global check, and a
  // request without Authorization spends none.
  const auto now = ThrottleClock::now();
  if (collector.Logins != nullptr) {
    if (auto wait = loginWait(*collector.Logins, request.ClientIP, now)) {
      Response response = text(429, kTooManyLogins);
      response.Headers.emplace_back("Retry-After", std::to_string(*wait));
      return response;
    }
  }
  if (collector.Logins != nullptr && !request.Authorization.empty()) {
    if (auto wait = takePasswordCheck(*collector.Logins, now))
      return tooMany(kTooManyChecks, *wait);
  }
  // Reached only from admin() after it has made sure AdminPassword is set.
  if (isAdmin(request.Authorization, *collector.AdminPassword)) {
    // Success is noted for the client address.
    if (collector.Logins != nullptr) noteLoginSuccess(*collector.Logins, request.ClientIP);
    return {};
  }
  // Only a wrong password given counts as a failure; a browser's first request, without
  // credentials, gets its 401 and costs nothing.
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
  // With no password the admin paths answer 404, as if they did not exist.
  if (!collector.AdminPassword) return text(404, kNotFound);
  if (Response refused = checkLogin(request, collector); refused.Status != 200) return refused;
  const bool hasForm = request.Path == kPathRoster || request.Path == kPathUnmatched;
  // /action takes only POST; /roster and /unmatched take GET, HEAD and POST; /api/aliases lets any
  // method through to apiAliases, which refuses all but POST itself; the other paths take only GET
  // and HEAD.
  const bool formPost = request.Method == "POST" && (hasForm || request.Path == kPathAction);
  if (request.Path == kPathAction && !formPost) return methodNotAllowed("POST");
  const bool changesState = request.Path == kPathAPIAliases || formPost;
  if (!changesState && !isGet(request))
    return methodNotAllowed(hasForm ? "GET, HEAD, POST" : "GET, HEAD");
  Response response;
  if (request.Path == kPathAPIAliases) {
    response = apiAliases(request, collector.Store);
  } else if (request.Path == kPathAction) {
    response = actionPost(request, collector);
  } else if (request.Path == kPathRoster) {
    response = rosterPage(request, collector);
  } else if (request.Path == kPathUnmatched) {
    response = unmatchedPage(request, collector);
  } else if (request.Path == kPathSchools || request.Path == kPathSchoolsCSV) {
    response = schoolsPage(request, collector, request.Path == kPathSchoolsCSV);
  } else if (request.Path.starts_with(kPathSchool)) {
    response = schoolPage(std::string_view(request.Path).substr(kPathSchool.size()), collector);
  } else if (request.Path == kPathAPICoverage) {
    response = apiCoverage(request, collector.Store);
  } else if (request.Path == kPathAPISchools) {
    response = apiSchools(collector.Store);
  } else if (request.Path == kPathOverview) {
    response = isOldListLink(request) ? redirectToList(request) : overviewPage(request, collector);
  } else if (request.Path == kPathList) {
    response = recordsPage(request, collector.Store, collector.KeepDays);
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
  // These headers go on every admin answer, errors included.
  response.Headers.emplace_back("Cache-Control", "no-store");
  // A page is never shown inside another site's frame.
  const bool page = response.ContentType == kHTML;
  response.Headers.emplace_back("Content-Security-Policy",
                                page ? "default-src 'none'; style-src 'unsafe-inline'; "
                                       "frame-ancestors 'none'"
                                     : "default-src 'none'; style-src 'unsafe-inline'");
  // Repeats frame-ancestors 'none' for browsers that read only this header.
  if (page) response.Headers.emplace_back("X-Frame-Options", "DENY");
  response.Headers.emplace_back("X-Content-Type-Options", "nosniff");
  return response;
}

}  // namespace

// The store's error goes to Note only; the client sees the fixed line and Retry-After.
Response storeUnavailable(std::string error) {
  Response response = text(503, kStoreFailed);
  response.Headers.emplace_back("Retry-After", kStoreRetryAfter);
  response.Note = std::move(error);
  return response;
}

// True for the submission and every admin path; /api/ip and /download need no store.
bool needsStore(std::string_view path) { return path == kPathSubmit || isAdminPath(path); }

Response respond(const Request& request, Collector& collector) {
  // Checked in this order; admin paths are handled before downloads, and all else is a 404.
  if (request.Path == kPathIP) return publicAddress(request);
  if (request.Path == kPathSubmit) return submit(request, collector);
  if (isAdminPath(request.Path)) return admin(request, collector);
  // "/download" and "/download/" give the listing; "/download/NAME" gives the file NAME; a path
  // such as "/downloadX" is a 404, as is every /download path when no folder is set.
  if (request.Path.starts_with(kPathDownload) && collector.Downloads != nullptr) {
    const std::string_view rest = std::string_view(request.Path).substr(kPathDownload.size());
    if (rest.empty() || rest == "/") return downloadPage(request, *collector.Downloads);
    if (rest.starts_with('/')) return downloadFile(request, *collector.Downloads, rest.substr(1));
  }
  return text(404, kNotFound);
}

}  // namespace netcheck::collector
