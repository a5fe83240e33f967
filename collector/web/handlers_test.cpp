/*
 * Tests respond and needsStore from the outside, against every store kind that storeKinds() names.
 * Each test builds Request values the way the HTTP server would fill them, passes them through
 * handleRequest, and checks status, headers and body, and then what the store holds. A test
 * assembles its Collector with only the parts it uses: a labeller, the login throttle, address
 * buckets, a space watch, metrics, a form key or advice lines. Streamed answers are joined by
 * calling More until it returns a piece with empty Text. The last test sets a process-wide time
 * zone and sets it back to UTC at its end.
 */
#include "collector/web/handlers.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <zlib.h>

#include <algorithm>
#include <future>
#include <nlohmann/json.hpp>

#include "collector/store/roster.h"
#include "collector/store/store_test_support.h"
#include "collector/web/forms.h"
#include "collector/web/local_time.h"
#include "collector/web/pages.h"
#include "record/client_data.h"
#include "util/text.h"

namespace netcheck::collector {
namespace {

// respond's answer, waiting for one that comes later (a submission's).
Response handleRequest(const Request& request, Collector& collector) {
  // A response without Later is already final. One with Later is a submission whose answer comes
  // only after the store has committed its record.
  Response response = respond(request, collector);
  if (!response.Later) return response;
  // The callback moves the later response into the promise, and answer.get() blocks this thread
  // until it arrives. The promise is captured by reference, which holds because this function
  // cannot return before get() yields a value.
  std::promise<Response> given;
  std::future<Response> answer = given.get_future();
  response.Later([&given](Response later) { given.set_value(std::move(later)); });
  return answer.get();
}

// The admin password for the tests that set one. The form token in the campaign test is derived
// from it as well, so the two must agree.
constexpr std::string_view kPassword = "s3cret pass";
// "admin:s3cret pass" and "admin:wrong"
constexpr std::string_view kGoodLogin = "Basic YWRtaW46czNjcmV0IHBhc3M=";
constexpr std::string_view kBadLogin = "Basic YWRtaW46d3Jvbmc=";

// Every request gets the same client address and receipt time, so a stored row's address and time
// can be compared exactly against these values. An empty authorization leaves the header absent,
// which the admin pages answer with 401.
Request request(std::string method, std::string path, std::string body = {},
                std::string_view authorization = {}) {
  Request r;
  r.Method = std::move(method);
  r.Path = std::move(path);
  r.Body = std::move(body);
  r.Authorization = std::string(authorization);
  r.ClientIP = "203.0.113.7";
  r.ReceivedAt = "2026-12-16T10:07:00.123Z";
  // Without this, a plain request() submission would be refused with 415 before it reached the
  // JSON checks.
  if (r.Method == "POST") r.ContentType = "application/json";  // as the tool sends it
  return r;
}

// A submission with the headers a browser would add.
Request submission(std::string body, std::string contentType, std::string origin = {},
                   std::string fetchSite = {}) {
  // This starts from request() and then overwrites the content type, so passing an empty
  // contentType removes it altogether. That case is expected to get 415.
  Request r = request("POST", "/api/client_submit", std::move(body));
  r.ContentType = std::move(contentType);
  // A Host to compare Origin against. The cases show that an origin naming this host with a port
  // (":8443") is still taken as same-site.
  r.Host = "collector.example";
  r.Origin = std::move(origin);
  // An empty origin or fetch-site means the browser header is absent. Only a present cross-site
  // value is refused.
  r.SecFetchSite = std::move(fetchSite);
  return r;
}

// A complete, valid submission whose school member is the given name.
std::string validBody(const std::string& school) { return sampleRecord(school).Body; }

// Returns the first header whose name matches exactly, or an empty string when there is none. The
// tests therefore spell names as respond sets them, and use "" to mean absent.
std::string header(const Response& response, std::string_view name) {
  for (const auto& [key, value] : response.Headers) {
    if (key == name) return value;
  }
  return {};
}

// The parameter is a store kind. SetUp opens a fresh store for it, so record ids start at 1 in
// every test.
class HandlersTest : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    test_ = openTestStore(GetParam());
    // ASSERT here stops the test before any case runs against a store that failed to open.
    ASSERT_EQ(test_.Error, "");
  }

  // Total is the count of all rows under the default filters, not the length of one page.
  std::int64_t stored() { return test_.Store->list({}).Total; }

  TestStore test_;
};

TEST_P(HandlersTest, SubmissionsAndTheirStoredRows) {
  Collector collector{*test_.Store, std::nullopt};
  // Builds a body of exactly kMaxBodySize bytes. After pop_back removes the closing brace, the
  // body is s-1 bytes long. Appending ,"pad":" (8 bytes), n filler bytes and "} (2 bytes) with n =
  // kMaxBodySize-(s-1)-10 gives (s-1)+8+n+2 = kMaxBodySize.
  std::string exactlyMax = validBody("max");
  exactlyMax.pop_back();
  exactlyMax += ",\"pad\":\"" + std::string(kMaxBodySize - exactlyMax.size() - 10, 'x') + "\"}";
  ASSERT_EQ(exactlyMax.size(), kMaxBodySize);
  // Markup and two bytes that are not UTF-8 go in the school; the other required members are
  // present but empty. The expected stored school keeps the markup and turns each invalid byte
  // into the three-byte UTF-8 replacement character, while the raw body is kept unchanged.
  const std::string hostile =
      "{\"school\":\"<script>\xFF\xFE\",\"local_ip\":\"\",\"public_ip\":\"\","
      "\"configured_dns\":\"\",\"interfaces_info\":\"\",\"routes\":\"\","
      "\"outbound_if\":\"\",\"c4_result\":\"\"}";

  // An empty Body means the response text is not checked. An empty School means the request must
  // store nothing.
  struct Case {
    Request In;
    int Status;
    std::string_view Body;    // the response body, when it is fixed
    std::string_view School;  // the stored row's school, when one is stored
  };
  // The order of cases matters. Accepted submissions take ids 1, 2, 3 and so on in the order they
  // appear here, and the expected body for each carries its id. The 5000 unclosed braces check
  // that deeply nested garbage still gets 400, and the one byte past exactlyMax gets 413.
  const Case cases[] = {
      {request("POST", "/api/client_submit", validBody("北京市第一中学")), 200, "",
       "北京市第一中学"},
      {request("POST", "/api/client_submit", hostile), 200, "", "<script>\xEF\xBF\xBD\xEF\xBF\xBD"},
      {request("POST", "/api/client_submit", exactlyMax), 200, "", "max"},
      {request("POST", "/api/client_submit", exactlyMax + " "), 413, "body larger than 1 MiB\n",
       ""},
      {request("POST", "/api/client_submit", "{\"school\":"), 400, "body is not JSON\n", ""},
      {request("POST", "/api/client_submit", std::string(5000, '{')), 400, "body is not JSON\n",
       ""},
      {request("POST", "/api/client_submit", "[]"), 400, "body is not a JSON object\n", ""},
      {request("POST", "/api/client_submit", "{\"school\":\"x\"}"), 400,
       "member missing: local_ip\n", ""},
      {request("GET", "/api/client_submit"), 405, "method not allowed\n", ""},
      {request("PUT", "/api/client_submit", validBody("put")), 405, "method not allowed\n", ""},
      // Only JSON, and never from another site's page.
      {submission(validBody("字符集"), "Application/JSON; charset=utf-8"), 200, "", "字符集"},
      {submission(validBody("同源"), "application/json", "https://collector.example:8443",
                  "same-origin"),
       200, "", "同源"},
      {submission(validBody("纯文本"), "text/plain"), 415,
       "Content-Type must be application/json\n", ""},
      {submission(validBody("无类型"), ""), 415, "Content-Type must be application/json\n", ""},
      {submission(validBody("他站"), "application/json", "https://evil.example"), 403,
       "cross-site request refused\n", ""},
      {submission(validBody("他站"), "application/json", "", "cross-site"), 403,
       "cross-site request refused\n", ""},
      {request("GET", "/api/ip"), 200, "{\"ip\":\"203.0.113.7\"}", ""},
      {request("HEAD", "/api/ip"), 200, "{\"ip\":\"203.0.113.7\"}", ""},
      {request("POST", "/api/ip", validBody("ip")), 405, "method not allowed\n", ""},
      {request("GET", "/api/ip/"), 404, "not found\n", ""},
      {request("GET", "/nothing"), 404, "not found\n", ""},
      // Without a password there is no records page and no export.
      {request("GET", "/", "", kGoodLogin), 404, "not found\n", ""},
      {request("GET", "/export.csv", "", kGoodLogin), 404, "not found\n", ""},
      {request("GET", "/record/1", "", kGoodLogin), 404, "not found\n", ""},
  };
  // Counts the submissions accepted so far. In a fresh store this is also the id of the latest
  // one.
  std::int64_t rows = 0;
  for (const Case& c : cases) {
    const Response got = handleRequest(c.In, collector);
    EXPECT_EQ(got.Status, c.Status)
        << c.In.Method << " " << c.In.Path << " " << c.In.Body.substr(0, 40);
    if (!c.Body.empty()) {
      EXPECT_EQ(got.Body, c.Body) << c.In.Path;
    }
    // Every 405 must name the allowed methods in Allow.
    if (c.Status == 405) {
      EXPECT_NE(header(got, "Allow"), "") << c.In.Path;
    }
    // A refused or non-submitting request must leave the row count exactly where it was.
    if (c.School.empty()) {
      EXPECT_EQ(stored(), rows) << "stored by " << c.In.Method << " " << c.In.Path;
      continue;
    }
    ++rows;
    EXPECT_EQ(got.Body, "{\"id\":" + std::to_string(rows) + ",\"status\":\"ok\"}");
    // The test relies on list putting the newest record first, so front() is the row the
    // submission just made.
    const RecordList list = test_.Store->list({});
    ASSERT_EQ(list.Total, rows);
    const FindResult found = test_.Store->find(list.Records.front().Id);
    ASSERT_TRUE(found.Record.has_value());
    const StoredRecord& row = *found.Record;
    EXPECT_EQ(row.Data.School, c.School);
    EXPECT_EQ(row.Body, c.In.Body);  // byte for byte, invalid UTF-8 included
    EXPECT_EQ(row.ClientIP, "203.0.113.7");
    EXPECT_EQ(row.ReceivedAt, "2026-12-16T10:07:00.123Z");
  }
}

TEST_P(HandlersTest, SubmissionGetsItsFindingsAtReceipt) {
  // The labeller reads the default location database. Label runs on each record at receipt, before
  // it is stored.
  LabellerResult labeller = openLabeller(std::string(kDefaultLocationDatabase), "");
  ASSERT_EQ(labeller.Error, "");
  Collector collector{*test_.Store, std::nullopt,
                      [&](const StoredRecord& r) { return labelRecord(labeller.Labels, r); }};
  Request submission =
      request("POST", "/api/client_submit", sampleRecord("一中", "221.0.0.130 (联通)").Body);
  // The client address decides the egress line, and the record's c4_result supplies the DNS line.
  // The expected findings have the two lines differ, which gives kCrossLine.
  submission.ClientIP = "202.96.128.86";
  ASSERT_EQ(handleRequest(submission, collector).Status, 200);
  // range returns records in id order, so back() is the only record here.
  const Findings got = test_.Store->range({}).Records.back().Findings;
  EXPECT_EQ(got.EgressLine, "电信");
  EXPECT_EQ(got.EgressAS, 4134);
  EXPECT_EQ(got.DNSLine, "联通");
  EXPECT_EQ(got.Finding, kCrossLine);
  EXPECT_EQ(got.LocationDate, labeller.Labels.Date);
}

TEST_P(HandlersTest, AdminPagesNeedThePassword) {
  // The school "<b>一中</b>" tests escaping on the records page. The two submissions make the total
  // of 2 that several cases expect.
  Collector collector{*test_.Store, std::string(kPassword)};
  ASSERT_EQ(
      handleRequest(request("POST", "/api/client_submit", validBody("<b>一中</b>")), collector)
          .Status,
      200);
  ASSERT_EQ(
      handleRequest(request("POST", "/api/client_submit", validBody("二中")), collector).Status,
      200);

  struct Case {
    Request In;
    int Status;
    std::string_view Contains;
  };
  Request telecom = request("GET", "/records", "", kGoodLogin);
  telecom.Query = {{"line", "电信"}, {"school", "一中"}};
  Request bogusLine = request("GET", "/records", "", kGoodLogin);
  // An unknown line and a negative before are ignored rather than refused. The page still counts
  // both records, and the SQL-looking text is matched as nothing more than a value.
  bogusLine.Query = {{"line", "' OR 1=1 --"}, {"before", "-3"}};
  Request numberedPage = request("GET", "/records", "", kGoodLogin);
  // /records lists by id and has no numbered pages, so a page parameter leads to a redirect
  // without it.
  numberedPage.Query = {{"page", "4"}, {"school", "一中"}};
  Request oldLink = request("GET", "/", "", kGoodLogin);
  // An old link to "/" with page and school is moved to /records with its query kept and
  // percent-encoded.
  oldLink.Query = {{"page", "2"}, {"school", "一 中"}};
  Request range = request("GET", "/", "", kGoodLogin);
  // A since later than the day the records were received leaves the overview with a count of 0.
  range.Query = {{"since", "2026-12-17"}};
  const Case cases[] = {
      {request("GET", "/"), 401, "login needed"},
      {request("GET", "/", "", kBadLogin), 401, "login needed"},
      {request("GET", "/export.csv", "", kBadLogin), 401, "login needed"},
      {request("GET", "/record/1", "", "Basic YWRtaW46"), 401, "login needed"},
      {request("POST", "/", "", kGoodLogin), 405, "method not allowed"},
      {request("GET", "/records", "", kBadLogin), 401, "login needed"},
      {request("GET", "/", "", kGoodLogin), 200, "共 <strong>2</strong>"},
      {range, 200, "共 <strong>0</strong>"},
      {oldLink, 301, "moved to /records"},
      {request("GET", "/records", "", kGoodLogin), 200, "<td>&lt;b&gt;一中&lt;/b&gt;</td>"},
      {telecom, 200, "<span>(1)</span>"},
      {bogusLine, 200, "<span>(2)</span>"},
      {numberedPage, 301, "moved to /records"},
      {request("GET", "/record/2", "", kGoodLogin), 200, "<td>二中</td>"},
      {request("GET", "/record/3", "", kGoodLogin), 404, "not found"},
      {request("GET", "/record/x1", "", kGoodLogin), 404, "not found"},
      {request("GET", "/record/", "", kGoodLogin), 404, "not found"},
      {request("GET", "/export.csv", "", kGoodLogin), 200,
       "\r\n2,2026-12-16T10:07:00.123Z,203.0.113.7,二中,"},
  };
  for (const Case& c : cases) {
    const Response got = handleRequest(c.In, collector);
    EXPECT_EQ(got.Status, c.Status) << c.In.Method << " " << c.In.Path;
    EXPECT_NE(got.Body.find(c.Contains), std::string::npos) << c.In.Path << "\n" << got.Body;
    // Every 401 carries the Basic challenge with its realm and a UTF-8 charset, so browsers offer
    // a login.
    if (c.Status == 401) {
      EXPECT_EQ(header(got, "WWW-Authenticate"),
                "Basic realm=\"netcheck-collector\", charset=\"UTF-8\"");
    }
    // Every 200 here forbids caching. Only HTML pages also refuse framing, through both
    // X-Frame-Options and the CSP frame-ancestors directive.
    if (c.Status == 200) {
      EXPECT_EQ(header(got, "Cache-Control"), "no-store");
      // Pages refuse to be framed; the export needs no such word.
      const bool page = got.ContentType.starts_with("text/html");
      EXPECT_EQ(header(got, "X-Frame-Options"), page ? "DENY" : "") << c.In.Path;
      EXPECT_EQ(header(got, "Content-Security-Policy").ends_with("; frame-ancestors 'none'"), page)
          << c.In.Path;
    }
  }
  // The school's UTF-8 bytes and its space are percent-encoded, the space as %20, and page is
  // kept.
  EXPECT_EQ(header(handleRequest(oldLink, collector), "Location"),
            "/records?page=2&school=%E4%B8%80%20%E4%B8%AD");
  // A numbered page of the list before it went by id: its newest page.
  EXPECT_EQ(header(handleRequest(numberedPage, collector), "Location"),
            "/records?school=%E4%B8%80%E4%B8%AD");
  const Response csv = handleRequest(request("GET", "/export.csv", "", kGoodLogin), collector);
  // The export begins with the UTF-8 byte order mark before the header.
  EXPECT_TRUE(csv.Body.starts_with("\xEF\xBB\xBFid,"));
  EXPECT_EQ(csv.ContentType, "text/csv; charset=utf-8");
}

// The export comes in pieces of kExportBatch records; put together, they
// are the CSV of every record in id order, as one piece was.
TEST_P(HandlersTest, ExportInBatchesIsTheWholeCSV) {
  Collector collector{*test_.Store, std::string(kPassword)};
  // 2*kExportBatch+1 records, which is 2001. The first piece (Body) holds the header and 1000
  // rows, More then gives 1000 and then 1, and after that an empty piece: 3 pieces in all.
  for (std::int64_t i = 0; i < 2 * kExportBatch + 1; ++i) {
    ASSERT_EQ(test_.Store->add(sampleRecord("学校 " + std::to_string(i))).Error, "");
  }
  // The expected text comes from csvHeader and csvRow applied to the store's own range, so only
  // the batching is under test, not the row format.
  std::string want = csvHeader();
  const RecordList every = test_.Store->range({0, 3 * kExportBatch});
  ASSERT_EQ(every.Error, "");
  for (const StoredRecord& r : every.Records) want += csvRow(r);

  Response csv = handleRequest(request("GET", "/export.csv", "", kGoodLogin), collector);
  ASSERT_EQ(csv.Status, 200);
  ASSERT_TRUE(csv.More);
  std::string got = csv.Body;
  int pieces = 1;
  // A piece with empty Text ends the stream. An error would come in Error alongside it.
  for (BodyPiece piece = csv.More(); !piece.Text.empty(); piece = csv.More()) {
    ASSERT_EQ(piece.Error, "");
    got += piece.Text;
    ++pieces;
  }
  EXPECT_EQ(pieces, 3);
  EXPECT_EQ(got, want);
}

// The gzip member's text, or "inflate failed".
std::string inflated(const std::string& bytes) {
  z_stream stream{};
  // In zlib, 15+16 window bits means the largest window with a gzip header and trailer expected.
  inflateInit2(&stream, 15 + 16);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  std::string text;
  char buffer[65536];
  int rc = Z_OK;
  // inflate returns Z_OK while there is more to do, and Z_STREAM_END at the member's end. Any
  // other code, such as running out of input early, ends the loop and gives a failure below.
  while (rc == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    rc = inflate(&stream, Z_NO_FLUSH);
    text.append(buffer, sizeof buffer - stream.avail_out);
  }
  inflateEnd(&stream);
  // Success needs both the end of the gzip member and no bytes left after it, so trailing data
  // counts as a failure.
  return rc == Z_STREAM_END && stream.avail_in == 0 ? text : "inflate failed";
}

// The whole body of a response, every piece of it.
std::string wholeBody(Response& response, int* pieces = nullptr) {
  // count starts at 1 for Body. More is unset when the whole answer fits in one piece.
  std::string body = response.Body;
  int count = 1;
  if (response.More) {
    for (BodyPiece piece = response.More(); !piece.Text.empty(); piece = response.More()) {
      EXPECT_EQ(piece.Error, "");
      body += piece.Text;
      ++count;
    }
  }
  if (pieces != nullptr) *pieces = count;
  return body;
}

// The export takes the list's filters (here a school and a finding) and,
// for a client that takes gzip, comes compressed piece by piece: inflated,
// the CSV of the matching records in id order.
TEST_P(HandlersTest, ExportTakesTheListsFiltersAndGzip) {
  Collector collector{*test_.Store, std::string(kPassword)};
  // 1010 records. Schools alternate between two names, and every third record, by i divisible by
  // 3, is kCrossLine.
  for (std::int64_t i = 0; i < kExportBatch + 10; ++i) {
    StoredRecord record = sampleRecord(i % 2 == 0 ? "第一中学" : "第二中学");
    record.Findings.Finding = i % 3 == 0 ? std::string(kCrossLine) : "同网";
    ASSERT_EQ(test_.Store->add(record).Error, "");
  }
  std::string want = csvHeader();
  std::string wantAll = csvHeader();
  for (const StoredRecord& r : test_.Store->range({0, 3 * kExportBatch}).Records) {
    // The filter school=一中 matches "第一中学" but not "第二中学", so the school filter matches part of a
    // name. want keeps only those records that are also kCrossLine.
    if (r.Data.School == "第一中学" && r.Findings.Finding == kCrossLine) want += csvRow(r);
    wantAll += csvRow(r);
  }
  Request exported = request("GET", "/export.csv", "", kGoodLogin);
  exported.Query = {{"school", "一中"}, {"finding", std::string(kCrossLine)}};
  Response plain = handleRequest(exported, collector);
  ASSERT_EQ(plain.Status, 200);
  EXPECT_EQ(header(plain, "Content-Encoding"), "");
  // Vary is sent even uncompressed, because the answer depends on Accept-Encoding.
  EXPECT_EQ(header(plain, "Vary"), "Accept-Encoding");
  EXPECT_EQ(wholeBody(plain), want);

  // From "br, gzip" the export picks gzip.
  exported.AcceptEncoding = "br, gzip";
  Response compressed = handleRequest(exported, collector);
  ASSERT_EQ(compressed.Status, 200);
  EXPECT_EQ(header(compressed, "Content-Encoding"), "gzip");
  EXPECT_EQ(header(compressed, "Vary"), "Accept-Encoding");
  const std::string bytes = wholeBody(compressed);
  EXPECT_EQ(inflated(bytes), want);
  // Rows of near-identical records compress well. The compressed body must be under a quarter of
  // the plain one.
  EXPECT_LT(bytes.size(), want.size() / 4);

  // Every record, in more than one piece, compressed as well.
  exported.Query.clear();
  Response all = handleRequest(exported, collector);
  int pieces = 0;
  EXPECT_EQ(inflated(wholeBody(all, &pieces)), wantAll);
  EXPECT_EQ(pieces, 3);  // two batches and the gzip trailer
}

// Records of 1 MiB: the API's largest page and each piece of the export
// hold no more than kReadBatchBytes of them past the first, and the API's
// next_after_id leads on to the rest. An export by a name two schools'
// names hold gives both schools' records, in id order, in such pieces too.
TEST_P(HandlersTest, LargeRecordsAreReadInBatchesOfBytes) {
  Collector collector{*test_.Store, std::string(kPassword)};
  constexpr int kRecords = 10;
  // Ten records, each with 512 KiB of routes and a body of the same text, so each is about 1 MiB
  // to read. Each uses a different letter and contains no newline.
  for (int i = 0; i < kRecords; ++i) {
    StoredRecord record = sampleRecord(i % 2 == 0 ? "一中" : "二中");
    record.Data.Routes = std::string(512 * 1024, static_cast<char>('a' + i));
    record.Body = record.Data.Routes;
    ASSERT_EQ(test_.Store->add(record).Error, "");
  }
  Request api = request("GET", "/api/records", "", kGoodLogin);
  // The limit asked for is far above what fits in kReadBatchBytes, so the page size is set by
  // bytes instead.
  api.Query = {{"limit", "1000"}};
  int seen = 0;
  for (int pages = 0; pages < kRecords; ++pages) {
    const Response got = handleRequest(api, collector);
    ASSERT_EQ(got.Status, 200);
    const nlohmann::json page = nlohmann::json::parse(got.Body);
    const int count = static_cast<int>(page["records"].size());
    // At most kReadBatchBytes divided by 1 MiB records, plus one: the first record is taken
    // whatever its size.
    EXPECT_LE(count, static_cast<int>(kReadBatchBytes / (1024 * 1024)) + 1);
    seen += count;
    // A null next_after_id marks the last page. The loop is capped at kRecords pages so a broken
    // cursor cannot loop forever.
    if (page["next_after_id"].is_null()) break;
    api.Query["after_id"] = std::to_string(page["next_after_id"].get<std::int64_t>());
  }
  EXPECT_EQ(seen, kRecords);

  Response csv = handleRequest(request("GET", "/export.csv", "", kGoodLogin), collector);
  ASSERT_EQ(csv.Status, 200);
  std::size_t largest = csv.Body.size();
  int rows = 0;
  // A default BodyPiece has empty Text, so an export without More skips the loop.
  for (BodyPiece piece = csv.More ? csv.More() : BodyPiece{}; !piece.Text.empty();
       piece = csv.More()) {
    largest = std::max(largest, piece.Text.size());
    rows += static_cast<int>(std::count(piece.Text.begin(), piece.Text.end(), '\n'));
  }
  // Four records' texts (half their bytes) at most, not all ten.
  EXPECT_LE(largest, 3 * 1024 * 1024);
  rows += static_cast<int>(std::count(csv.Body.begin(), csv.Body.end(), '\n'));
  // Each row and the header end in one newline, and the routes hold none, so 10 records give 11.
  EXPECT_EQ(rows, kRecords + 1);  // and the header

  Request named = request("GET", "/export.csv", "", kGoodLogin);
  // Both schools' names contain 中, so this filtered export must equal the full export. More than
  // two pieces shows that the filtered path is also read in byte-sized batches.
  named.Query = {{"school", "中"}};
  Response byName = handleRequest(named, collector);
  int pieces = 0;
  const std::string namedBody = wholeBody(byName, &pieces);
  EXPECT_GT(pieces, 2);
  Response all = handleRequest(request("GET", "/export.csv", "", kGoodLogin), collector);
  EXPECT_TRUE(namedBody == wholeBody(all));  // not printed: 10 MiB
}

// Only the client's address and unknown paths are answered without the store.
TEST(Handlers, ASubmissionTheStoreCannotTakeIsRefusedForNow) {
  // Only sqlite is used, because the table is renamed through a second connection to the same
  // file.
  TestStore test = openTestStore("sqlite");
  ASSERT_EQ(test.Error, "");
  // Another hand takes the records table away under the running store.
  sqlite3* other = nullptr;
  // The test URL is "sqlite:" followed by the file path, and the prefix is stripped for
  // sqlite3_open.
  ASSERT_EQ(sqlite3_open(test.URL.substr(std::string_view("sqlite:").size()).c_str(), &other),
            SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(other, "ALTER TABLE records RENAME TO away", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(other);
  Collector collector{*test.Store, std::nullopt};
  const Response refused =
      handleRequest(request("POST", "/api/client_submit", validBody("一中")), collector);
  EXPECT_EQ(refused.Status, 503);
  EXPECT_EQ(refused.Body, "record not stored\n");
  EXPECT_EQ(header(refused, "Retry-After"), "5");
  // The store's error text goes to Note for the log line, while the body stays fixed.
  EXPECT_NE(refused.Note, "");
}

TEST(Handlers, WhichPathsNeedTheStore) {
  struct Case {
    std::string_view Path;
    bool Store;
  };
  const Case cases[] = {
      {"/api/ip", false},           {"/nothing", false},   {"/api/ip/", false},
      {"/api/client_submit", true}, {"/", true},           {"/records", true},
      {"/record/12", true},         {"/export.csv", true}, {"/api/records", true},
      {"/api/summary", true},       {"/metrics", true},
  };
  // Only /api/ip and unknown paths, including /api/ip/ with its trailing slash, are answered
  // without the store.
  for (const Case& c : cases) EXPECT_EQ(needsStore(c.Path), c.Store) << c.Path;
}

TEST_P(HandlersTest, WrongPasswordsFromOneAddressWait) {
  LoginThrottle logins;
  // Collector's members in order are Store, AdminPassword, Label, Counters and Logins, so the
  // throttle goes in fifth.
  Collector collector{*test_.Store, std::string(kPassword), {}, nullptr, &logins};
  // A browser's first request carries no credentials: no failure.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(handleRequest(request("GET", "/"), collector).Status, 401);
  // Exactly kFreeLoginFailures wrong passwords still leave the right one answered with 200. That
  // success resets the count.
  for (int i = 0; i < kFreeLoginFailures; ++i) {
    EXPECT_EQ(handleRequest(request("GET", "/", "", kBadLogin), collector).Status, 401) << i;
  }
  EXPECT_EQ(handleRequest(request("GET", "/", "", kGoodLogin), collector).Status, 200);
  // The right password reset the count; past the free failures, the address waits,
  // even with the right password, and others do not.
  for (int i = 0; i <= kFreeLoginFailures; ++i) {
    handleRequest(request("GET", "/", "", kBadLogin), collector);
  }
  for (std::string_view login : {kBadLogin, kGoodLogin}) {
    // The refusal comes before the password is checked, so the right password gets 429 with a
    // one-second wait too.
    const Response refused = handleRequest(request("GET", "/records", "", login), collector);
    EXPECT_EQ(refused.Status, 429);
    EXPECT_EQ(header(refused, "Retry-After"), "1");
    EXPECT_EQ(refused.Body, "too many wrong passwords: try again later\n");
  }
  Request other = request("GET", "/", "", kGoodLogin);
  other.ClientIP = "198.51.100.1";
  EXPECT_EQ(handleRequest(other, collector).Status, 200);
  // Submissions are never held up.
  EXPECT_EQ(
      handleRequest(request("POST", "/api/client_submit", validBody("一中")), collector).Status,
      200);
}

TEST_P(HandlersTest, PasswordChecksOfAllAddressesAreCapped) {
  LoginThrottle logins;
  Collector collector{*test_.Store, std::string(kPassword), {}, nullptr, &logins};
  // Wrong passwords from many addresses, one each: past the cap, every
  // check waits, the right password's too.
  for (int i = 0; i < kPasswordCheckRule.Burst; ++i) {
    Request guess = request("GET", "/", "", kBadLogin);
    guess.ClientIP = "10.0.0.";
    guess.ClientIP += std::to_string(i);
    EXPECT_EQ(handleRequest(guess, collector).Status, 401) << i;
  }
  const Response refused = handleRequest(request("GET", "/", "", kGoodLogin), collector);
  EXPECT_EQ(refused.Status, 429);
  EXPECT_EQ(header(refused, "Retry-After"), "1");
  EXPECT_EQ(refused.Body, "too many password checks: try again later\n");
  // A request without credentials checks nothing.
  EXPECT_EQ(handleRequest(request("GET", "/"), collector).Status, 401);
}

TEST_P(HandlersTest, SubmissionsPastTheAddressLimitOrTheSpaceFloorAreRefused) {
  AddressBuckets submits;
  // The rule is a rate of one per 60 seconds with a burst of 2.
  submits.Rule = {1.0 / 60, 2};  // one a minute, two at once
  Collector collector{*test_.Store, std::string(kPassword), {}, nullptr, nullptr, &submits};
  const auto submitFrom = [&](std::string_view address) {
    Request r = request("POST", "/api/client_submit", validBody("一中"));
    r.ClientIP = std::string(address);
    return handleRequest(r, collector);
  };
  EXPECT_EQ(submitFrom("2001:db8:1:2::1").Status, 200);
  EXPECT_EQ(submitFrom("2001:db8:1:2::2").Status, 200);
  // The first three addresses share one /64, so they share a bucket. The burst of 2 is spent and
  // the third is refused.
  const Response limited = submitFrom("2001:db8:1:2::3");  // the same /64
  EXPECT_EQ(limited.Status, 429);
  EXPECT_EQ(limited.Body, "too many records from this address: try again later\n");
  const long wait = std::stol(header(limited, "Retry-After"));
  // The wait is one token at 1/60 per second, that is 60 seconds, less the short time already
  // passed.
  EXPECT_GE(wait, 59);
  EXPECT_LE(wait, 60);
  // A different /64 has its own full bucket.
  EXPECT_EQ(submitFrom("2001:db8:1:3::1").Status, 200);

  // A floor of the whole file system is never met: submissions get 507,
  // the pages go on.
  SpaceWatch full(".", {0, 100});
  collector.Space = &full;
  const Response refused = submitFrom("192.0.2.1");
  EXPECT_EQ(refused.Status, 507);
  EXPECT_EQ(refused.Body, "record not stored: the collector's disk is nearly full\n");
  const Response overview = handleRequest(request("GET", "/", "", kGoodLogin), collector);
  EXPECT_EQ(overview.Status, 200);
  // When the store is at its floor, the overview still answers 200 and shows the space warning.
  EXPECT_NE(overview.Body.find("id=\"space-warning\""), std::string::npos);
  const Response metrics = handleRequest(request("GET", "/metrics", "", kGoodLogin), collector);
  EXPECT_NE(metrics.Body.find("\nnetcheck_store_full 1\n"), std::string::npos);
  SpaceWatch roomy(".", {0, 0});
  collector.Space = &roomy;
  EXPECT_EQ(submitFrom("192.0.2.1").Status, 200);
  EXPECT_EQ(
      handleRequest(request("GET", "/", "", kGoodLogin), collector).Body.find("space-warning"),
      std::string::npos);
  // Four records are stored: two from the shared /64, one from the other /64 and the one made
  // under the roomy watch. The 429 and 507 submissions stored nothing.
  EXPECT_EQ(test_.Store->countRecords().Count, 4);
}

TEST_P(HandlersTest, RecordsSummaryAndMetricsForMachines) {
  LabellerResult labeller = openLabeller(std::string(kDefaultLocationDatabase), "");
  ASSERT_EQ(labeller.Error, "");
  Metrics metrics;
  Collector collector{*test_.Store, std::string(kPassword),
                      [&](const StoredRecord& r) { return labelRecord(labeller.Labels, r); },
                      &metrics};
  // Schools go 学校0, 1, 2, 0, 1 by i%3, with ids 1 to 5. Even i uses the address that the summary
  // counts as cross-line, and odd i the one counted as same-line.
  for (int i = 0; i < 5; ++i) {
    Request submission =
        request("POST", "/api/client_submit",
                sampleRecord("学校" + std::to_string(i % 3), "221.0.0.130 (联通)").Body);
    submission.ClientIP = i % 2 == 0 ? "202.96.128.86" : "202.106.0.20";
    ASSERT_EQ(handleRequest(submission, collector).Status, 200);
  }
  auto get = [&](std::string path, std::map<std::string, std::string> query = {}) {
    Request r = request("GET", std::move(path), "", kGoodLogin);
    r.Query = std::move(query);
    return handleRequest(r, collector);
  };

  // Pages of records in id order, each with its members and findings.
  Response page = get("/api/records", {{"after_id", "1"}, {"limit", "3"}});
  ASSERT_EQ(page.Status, 200);
  EXPECT_EQ(page.ContentType, "application/json");
  nlohmann::json body = nlohmann::json::parse(page.Body);
  ASSERT_EQ(body["records"].size(), 3u);
  EXPECT_EQ(body["records"][0]["id"], 2);
  EXPECT_EQ(body["records"][0]["school"], "学校1");
  EXPECT_EQ(body["records"][0]["c4_result"], "221.0.0.130 (联通)");
  EXPECT_EQ(body["records"][0]["findings"]["egress_line"], "联通");
  EXPECT_EQ(body["records"][0]["findings"]["finding"], "同网");
  EXPECT_EQ(body["records"][1]["findings"]["finding"], "跨网");
  EXPECT_EQ(body["next_after_id"], 4);
  body = nlohmann::json::parse(get("/api/records", {{"after_id", "4"}}).Body);
  EXPECT_EQ(body["records"].size(), 1u);
  EXPECT_TRUE(body["next_after_id"].is_null());
  // A limit over 1000, a limit of zero or a non-number, and an after_id that is negative or not a
  // plain integer are each answered with 400.
  for (const auto& [name, value] :
       std::vector<std::pair<std::string, std::string>>{{"limit", "1001"},
                                                        {"limit", "0"},
                                                        {"limit", "x"},
                                                        {"after_id", "-1"},
                                                        {"after_id", "1e3"}}) {
    EXPECT_EQ(get("/api/records", {{name, value}}).Status, 400) << name << "=" << value;
  }

  // The overview's figures: three schools by their latest records.
  body = nlohmann::json::parse(get("/api/summary").Body);
  // Schools are counted by their latest record. 学校0's latest is i=3, an odd address, so 同网. 学校1
  // (i=4) and 学校2 (i=2) have even addresses, so they are the two 跨网.
  EXPECT_EQ(body["schools"], 3);
  EXPECT_EQ(body["findings"]["同网"], 1);  // 学校0, last from 联通
  EXPECT_EQ(body["findings"]["跨网"], 2);
  EXPECT_EQ(body["cross"]["电信"]["联通"], 2);
  EXPECT_EQ(body["egress_lines"]["未知"], 0);
  EXPECT_EQ(body["cross_line_schools"][0]["school"], "学校1");
  EXPECT_EQ(nlohmann::json::parse(get("/api/summary", {{"until", "2026-12-15"}}).Body)["schools"],
            0);

  // Only these recordRequest calls count requests here. The five submissions made through respond
  // do not add to the total of 1.
  recordRequest(metrics, "/api/client_submit", 200, 0.002, false);
  // /record/12 is counted under the template /record/{id}. This call's true flag is the only
  // source of the store error total of 1.
  recordRequest(metrics, "/record/12", 500, 0.3, true);
  const Response text = get("/metrics");
  EXPECT_EQ(text.ContentType, "text/plain; version=0.0.4; charset=utf-8");
  for (std::string_view line :
       {"netcheck_records_stored 5\n", "netcheck_schools{finding=\"跨网\"} 2\n",
        "netcheck_http_requests_total{path=\"/api/client_submit\",status=\"200\"} 1\n",
        "netcheck_http_requests_total{path=\"/record/{id}\",status=\"500\"} 1\n",
        "netcheck_store_errors_total 1\n"}) {
    EXPECT_NE(text.Body.find(line), std::string::npos) << line << text.Body;
  }
  // The machine endpoints need the password just as the pages do.
  for (const char* path : {"/api/records", "/api/summary", "/metrics"}) {
    EXPECT_EQ(handleRequest(request("GET", path), collector).Status, 401) << path;
  }
}

// The roster's endpoints: coverage and schools as JSON, and aliases set
// only by a same-site JSON request.
TEST_P(HandlersTest, RosterCoverageSchoolsAndAliases) {
  Collector collector{*test_.Store, std::string(kPassword)};
  auto get = [&](std::string path, std::map<std::string, std::string> query = {}) {
    Request r = request("GET", std::move(path), "", kGoodLogin);
    r.Query = std::move(query);
    return handleRequest(r, collector);
  };
  // Without a roster: zeros and an empty list.
  nlohmann::json body = nlohmann::json::parse(get("/api/coverage").Body);
  EXPECT_EQ(body["expected"], 0);
  EXPECT_EQ(body["districts"], nlohmann::json::array());
  EXPECT_EQ(nlohmann::json::parse(get("/api/schools").Body)["schools"], nlohmann::json::array());

  // Two schools, and the second has an empty code. It is listed with a null code.
  const RosterFile file = parseRosterFile("学校,区县,代码\n江城一中,南岸区,Z1\n江城二中,北岸区,\n");
  ASSERT_EQ(importRoster(*test_.Store, file.Schools).Error, "");
  // The record's school "一中" matches no roster name, so it counts for no school until an alias
  // assigns it.
  StoredRecord record = sampleRecord("一中");
  record.Findings.Finding = std::string(kCrossLine);
  ASSERT_EQ(test_.Store->add(record).Error, "");

  auto post = [&](std::string body, std::string contentType = "application/json",
                  std::string origin = "", std::string fetchSite = "") {
    Request r = request("POST", "/api/aliases", std::move(body), kGoodLogin);
    r.ContentType = std::move(contentType);
    r.Host = "collector.example:8443";
    r.Origin = std::move(origin);
    r.SecFetchSite = std::move(fetchSite);
    return handleRequest(r, collector);
  };
  const std::string assign = R"({"name":"一中","school":"Z1"})";
  struct Case {
    Response Got;
    int Want;
  };
  // Each refusal must leave coverage unchanged. Origin "null" counts as cross-site. Z9 is no
  // roster code, so 404. 江城二中 is already a roster school's name and cannot be made an alias, so
  // 409. Without credentials the answer is 401 before anything else.
  const Case refused[] = {
      {post(assign, "text/plain"), 415},
      {post(assign, ""), 415},
      {post(assign, "application/json", "https://evil.example"), 403},
      {post(assign, "application/json", "null"), 403},
      {post(assign, "application/json", "", "cross-site"), 403},
      {post(R"({"name":"一中"})"), 400},
      {post(R"({"name":1,"school":"Z1"})"), 400},
      {post("not json"), 400},
      {post(R"({"name":"一中","school":"Z9"})"), 404},
      {post(R"({"name":"江城二中","school":"Z1"})"), 409},
      {handleRequest(request("GET", "/api/aliases", "", kGoodLogin), collector), 405},
      {handleRequest(request("POST", "/api/aliases", assign), collector), 401},
  };
  for (const Case& c : refused) EXPECT_EQ(c.Got.Status, c.Want) << c.Got.Body;
  body = nlohmann::json::parse(get("/api/coverage").Body);
  EXPECT_EQ(body["reported"], 0);  // nothing changed

  const Response assigned =
      post(assign, "application/json; charset=utf-8", "https://Collector.example", "same-origin");
  ASSERT_EQ(assigned.Status, 200) << assigned.Body;
  EXPECT_EQ(nlohmann::json::parse(assigned.Body)["school"], 1);
  // junk in place of a school is accepted: the name is assigned to no school.
  EXPECT_EQ(post(R"({"name":"test","junk":true})").Status, 200);

  // The aliased record now counts for 江城一中 in 南岸区, so that district is reported and 北岸区 is not.
  body = nlohmann::json::parse(get("/api/coverage", {{"since", "2026-12-01"}}).Body);
  EXPECT_EQ(body, nlohmann::json::parse(R"({"since":"2026-12-01","until":"","expected":2,
      "reported":1,"unreported":1,"districts":[
      {"district":"北岸区","expected":1,"reported":0,"unreported":1},
      {"district":"南岸区","expected":1,"reported":1,"unreported":0}]})"));
  EXPECT_EQ(nlohmann::json::parse(get("/api/coverage", {{"since", "2026-12-17"}}).Body)["reported"],
            0);
  body = nlohmann::json::parse(get("/api/schools").Body);
  EXPECT_EQ(body, nlohmann::json::parse(R"({"schools":[
      {"id":1,"code":"Z1","name":"江城一中","district":"南岸区","state":"跨网",
       "last_report":"2026-12-16T10:07:00.123Z","machines":1},
      {"id":2,"code":null,"name":"江城二中","district":"北岸区","state":"未上报",
       "last_report":null,"machines":0}]})"));
  const Response metrics = get("/metrics");
  EXPECT_NE(metrics.Body.find("\nnetcheck_roster_schools 2\n"), std::string::npos) << metrics.Body;
  EXPECT_NE(metrics.Body.find("netcheck_roster_schools_reported 1\n"), std::string::npos);
}

// A form post from the collector's own page, as a browser sends it.
Request formPost(std::string path, std::string body, std::string contentType,
                 std::string origin = "https://collector.example") {
  // These are the credentials, Host and Origin of the collector's own page. No Sec-Fetch-Site is
  // sent.
  Request r = request("POST", std::move(path), std::move(body), kGoodLogin);
  r.ContentType = std::move(contentType);
  r.Host = "collector.example";
  r.Origin = std::move(origin);
  return r;
}

std::string multipart(std::string_view token, std::string_view file) {
  // A multipart body with the boundary b0undary: a token field, then the roster as a CSV file
  // part.
  std::string body = "--b0undary\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\n";
  body.append(token).append("\r\n--b0undary\r\nContent-Disposition: form-data; name=\"file\";");
  body.append(" filename=\"roster.csv\"\r\nContent-Type: text/csv\r\n\r\n");
  return body.append(file).append("\r\n--b0undary--\r\n");
}

bool has(const Response& response, std::string_view text) {
  return response.Body.find(text) != std::string::npos;
}

TEST_P(HandlersTest, CampaignPagesShowTheRosterInTheZoneAndTheirFormsNeedTheToken) {
  // Times on these pages are shown in this zone: a receipt at 10:07Z appears as 18:07, eight hours
  // later.
  ASSERT_EQ(useTimeZone("Asia/Shanghai"), "");
  Collector collector{*test_.Store, std::string(kPassword)};
  collector.FormKey = "k3y";
  // Advice resolvers for the 联通 line. They are expected on the school page and in the schools CSV
  // for the cross-line record.
  collector.Advice = {{"联通", {"221.5.88.88"}}};
  // The token the forms must carry, derived from the form key and the admin password.
  const std::string token = formToken("k3y", kPassword);
  auto get = [&](std::string path, std::map<std::string, std::string> query = {}) {
    Request r = request("GET", std::move(path), "", kGoodLogin);
    r.Query = std::move(query);
    return handleRequest(r, collector);
  };
  const RosterFile file =
      parseRosterFile("学校,区县,代码\n江城一中,南岸区,Z1\n江城二中,北岸区,Z2\n");
  ASSERT_EQ(importRoster(*test_.Store, file.Schools).Error, "");
  // This name differs from the roster's 江城一中 by a space, yet the record counts for that school:
  // the list shows it as 跨网 with one machine.
  StoredRecord cross = sampleRecord("江城 一中");
  cross.Findings = {"联通", 4837, "", "2026-12-01", "电信", std::string(kCrossLine), false};
  ASSERT_EQ(test_.Store->add(cross).Error, "");
  // The school "test" matches no roster name, so it appears on the unmatched page.
  ASSERT_EQ(test_.Store->add(sampleRecord("test")).Error, "");

  const Response schools = get("/schools");
  ASSERT_EQ(schools.Status, 200);
  EXPECT_TRUE(has(schools, "<p id=\"time-zone\">时间（Asia/Shanghai）</p>")) << schools.Body;
  EXPECT_TRUE(has(schools, "<a href=\"/school/1\">江城一中</a></td><td>南岸区</td>" +
                               findingCell(kCrossLine) + "<td>2026-12-16 18:07</td>"))
      << schools.Body;
  const Response unreported = get("/schools", {{"state", "未上报"}});
  EXPECT_TRUE(has(unreported, "江城二中") && !has(unreported, "江城一中")) << unreported.Body;
  const Response csv = get("/schools.csv", {{"district", "南岸区"}});
  EXPECT_EQ(csv.ContentType, "text/csv; charset=utf-8");
  EXPECT_TRUE(has(csv, "\r\n1,Z1,江城一中,南岸区,跨网,2026-12-16T10:07:00.123Z,1,")) << csv.Body;
  EXPECT_TRUE(has(csv, "221.5.88.88") && !has(csv, "江城二中")) << csv.Body;

  const Response school = get("/school/1");
  ASSERT_EQ(school.Status, 200);
  EXPECT_TRUE(has(school, "<p id=\"advice\">") && has(school, "221.5.88.88")) << school.Body;
  EXPECT_TRUE(has(school, "<td>2026-12-16 18:07</td><td>江城 一中</td>")) << school.Body;
  EXPECT_EQ(get("/school/3").Status, 404);
  EXPECT_EQ(get("/school/x").Status, 404);

  const Response overview = get("/");
  EXPECT_TRUE(has(overview,
                  "应报 <strong>2</strong> / 已报 <strong>1</strong> / 未报 "
                  "<strong>1</strong>"))
      << overview.Body;
  // 跨网 before 未上报.
  EXPECT_LT(overview.Body.find("data-id=\"1\""), overview.Body.find("data-id=\"2\""));
  const Response unmatched = get("/unmatched");
  EXPECT_TRUE(has(unmatched, "<td>test</td>") && has(unmatched, token)) << unmatched.Body;

  // Refused before anything changes: another site's page, a missing or
  // wrong token, a GET of a post-only path.
  const std::string form = "application/x-www-form-urlencoded";
  // The action sets school 2's state and note in percent-encoded UTF-8. good supplies only the
  // token prefix that goes before it.
  const std::string action = "school=2&state=%E5%B7%B2%E9%80%9A%E7%9F%A5&note=%E6%89%93%E8%BF%87";
  std::string good = "token=";
  good.append(token).append("&");
  std::string stale = "token=00&";
  stale.append(action);
  struct Case {
    Request In;
    int Want;
  };
  // Every case is refused before anything is written: another site's origin or a "null" origin
  // gives 403, as does a missing or wrong token, an unknown state gives 400, an unknown school
  // gives 404, and a roster post that is not multipart gives 400.
  const Case refused[] = {
      {formPost("/action", good + action, form, "https://evil.example"), 403},
      {formPost("/action", action, form), 403},
      {formPost("/action", stale, form), 403},
      {formPost("/action", good + "school=2&state=done", form), 400},
      {formPost("/action", good + "school=9&state=%E5%B7%B2%E9%80%9A%E7%9F%A5", form), 404},
      {formPost("/unmatched", good + "name=test&junk=1", form, "null"), 403},
      {formPost("/unmatched", "name=test&junk=1", form), 403},
      {formPost("/roster", multipart(token, "学校\n江城三中\n"),
                "multipart/form-data; boundary=b0undary", "https://evil.example"),
       403},
      {formPost("/roster", multipart("00", "学校\n江城三中\n"),
                "multipart/form-data; boundary=b0undary"),
       403},
      {formPost("/roster", "file=x", form), 400},
  };
  for (const Case& c : refused) {
    const Response got = handleRequest(c.In, collector);
    EXPECT_EQ(got.Status, c.Want) << c.In.Path << " " << c.In.Body << ": " << got.Body;
  }
  EXPECT_EQ(get("/action").Status, 405);
  // No action, no new roster school and no junk mark came from the refused posts.
  EXPECT_EQ(test_.Store->actions().Actions.size(), 0u);
  EXPECT_EQ(test_.Store->roster().Schools.size(), 2u);
  EXPECT_TRUE(has(get("/unmatched"), "<td>test</td>"));

  // The same posts with the token.
  Response done = handleRequest(formPost("/action", good + action, form), collector);
  // A successful form post answers 303 with a redirect to the overview.
  EXPECT_EQ(done.Status, 303);
  EXPECT_EQ(header(done, "Location"), "/");
  const Response noted = get("/");
  EXPECT_TRUE(has(noted, "<option selected>已通知</option>") && has(noted, "value=\"打过\""))
      << noted.Body;
  // A note's bytes that are no UTF-8 are repaired, as both databases take it.
  done = handleRequest(
      formPost("/action", good + "school=2&state=%E5%B7%B2%E9%80%9A%E7%9F%A5&note=%E6%89%93%FF",
               form),
      collector);
  EXPECT_EQ(done.Status, 303);
  // After two posts for school 2 the store holds one action, and its note is the second post's.
  ASSERT_EQ(test_.Store->actions().Actions.size(), 1u);
  // The invalid byte is repaired exactly as toValidUTF8 repairs it.
  EXPECT_EQ(test_.Store->actions().Actions[0].Note, toValidUTF8("\xE6\x89\x93\xFF"));
  done = handleRequest(formPost("/unmatched", good + "name=test&junk=1", form), collector);
  EXPECT_EQ(done.Status, 303);
  EXPECT_FALSE(has(get("/unmatched"), "<td>test</td>"));
  const std::string type = "multipart/form-data; boundary=b0undary";
  // A row with an empty school name refuses the whole import, and the error names row 2 of the
  // file.
  const Response bad =
      handleRequest(formPost("/roster", multipart(token, "学校,区县\n,北岸区\n"), type), collector);
  EXPECT_EQ(bad.Status, 400);
  EXPECT_TRUE(has(bad, "第 2 行")) << bad.Body;
  // CRLF line ends are accepted. One new school gives three in the roster.
  const Response imported = handleRequest(
      formPost("/roster", multipart(token, "学校,区县\r\n江城三中,北岸区\r\n"), type), collector);
  EXPECT_EQ(imported.Status, 200);
  EXPECT_TRUE(has(imported, "名单导入：新增 1 所")) << imported.Body;
  EXPECT_EQ(test_.Store->roster().Schools.size(), 3u);
  // This puts the process-wide zone back so tests that run later format times in UTC.
  ASSERT_EQ(useTimeZone("UTC"), "");
}

// Each instantiated test is named after its store kind.
INSTANTIATE_TEST_SUITE_P(Databases, HandlersTest, testing::ValuesIn(storeKinds()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace netcheck::collector
