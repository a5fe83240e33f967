/*
 * Drives handleRequest with built requests against each kind of record store and checks the
 * status, body and headers, and the rows left behind. HandlersTest opens a fresh store for each
 * parameter from storeKinds, and each test builds a Collector around it, with or without a
 * password and a label function. Submissions are checked by counting the stored rows after every
 * request, so a case that must store nothing is caught if it does.
 */
#include "collector/handlers.h"

#include <gtest/gtest.h>

#include "collector/test_store.h"
#include "record/client_data.h"

namespace netcheck::collector {
namespace {

constexpr std::string_view kPassword = "s3cret pass";
// "admin:s3cret pass" and "admin:wrong"
constexpr std::string_view kGoodLogin = "Basic YWRtaW46czNjcmV0IHBhc3M=";
constexpr std::string_view kBadLogin = "Basic YWRtaW46d3Jvbmc=";

// Every request comes from the same client address with the same receive time, so stored rows can
// be checked against fixed values.
Request request(std::string method, std::string path, std::string body = {},
                std::string_view authorization = {}) {
  Request r;
  r.Method = std::move(method);
  r.Path = std::move(path);
  r.Body = std::move(body);
  r.Authorization = std::string(authorization);
  r.ClientIP = "203.0.113.7";
  r.ReceivedAt = "2026-12-16T10:07:00.123Z";
  return r;
}

// The body of sampleRecord, a complete submission, for the given school.
std::string validBody(const std::string& school) { return sampleRecord(school).Body; }

// Value of the first header whose name matches exactly, or empty when there is none.
std::string header(const Response& response, std::string_view name) {
  for (const auto& [key, value] : response.Headers) {
    if (key == name) return value;
  }
  return {};
}

class HandlersTest : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    test_ = openTestStore(GetParam());
    ASSERT_EQ(test_.error, "");
  }

  // Total of an unfiltered listing, which is the number of rows in the store.
  std::int64_t stored() { return test_.Store->list({}).Total; }

  TestStore test_;
};

TEST_P(HandlersTest, SubmissionsAndTheirStoredRows) {
  // No password and no label function, so the admin paths answer 404 even with a good login.
  Collector collector{*test_.Store, std::nullopt};
  // Replaces the closing brace with a padding member; the text around the padding adds ten bytes
  // (eight before, two after), so the x count makes the body exactly kMaxBodySize.
  std::string exactlyMax = validBody("max");
  exactlyMax.pop_back();
  exactlyMax += ",\"pad\":\"" + std::string(kMaxBodySize - exactlyMax.size() - 10, 'x') + "\"}";
  ASSERT_EQ(exactlyMax.size(), kMaxBodySize);
  // Every member is present but empty, and the school holds markup and bytes that are not valid
  // UTF-8; it is still accepted.
  const std::string hostile =
      "{\"school\":\"<script>\xFF\xFE\",\"local_ip\":\"\",\"public_ip\":\"\","
      "\"configured_dns\":\"\",\"interfaces_info\":\"\",\"routes\":\"\","
      "\"outbound_if\":\"\",\"c4_result\":\"\"}";

  struct Case {
    Request in;
    int status;
    std::string_view body;    // the response body, when it is fixed
    std::string_view school;  // the stored row's school, when one is stored
  };
  // Exactly the limit is stored and one byte more gives 413; truncated or deeply nested JSON, an
  // array and a missing member each give 400 with a fixed text; wrong methods give 405; HEAD is
  // answered like GET on /api/ip.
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
  // Rows expected so far; each stored case adds one and the response must carry that number as its
  // id, so ids start at 1 and follow arrival order.
  std::int64_t rows = 0;
  for (const Case& c : cases) {
    const Response got = handleRequest(c.in, collector);
    EXPECT_EQ(got.Status, c.status)
        << c.in.Method << " " << c.in.Path << " " << c.in.Body.substr(0, 40);
    if (!c.body.empty()) {
      EXPECT_EQ(got.Body, c.body) << c.in.Path;
    }
    if (c.status == 405) {
      EXPECT_NE(header(got, "Allow"), "") << c.in.Path;
    }
    // A rejected request must leave the row count unchanged.
    if (c.school.empty()) {
      EXPECT_EQ(stored(), rows) << "stored by " << c.in.Method << " " << c.in.Path;
      continue;
    }
    ++rows;
    EXPECT_EQ(got.Body, "{\"id\":" + std::to_string(rows) + ",\"status\":\"ok\"}");
    const RecordList list = test_.Store->list({});
    ASSERT_EQ(list.Total, rows);
    // The newest row is expected first in an unfiltered listing.
    const StoredRecord& row = list.Records.front();
    EXPECT_EQ(row.Data.School, c.school);
    EXPECT_EQ(row.Body, c.in.Body);  // byte for byte, invalid UTF-8 included
    EXPECT_EQ(row.ClientIP, "203.0.113.7");
    EXPECT_EQ(row.ReceivedAt, "2026-12-16T10:07:00.123Z");
  }
}

TEST_P(HandlersTest, SubmissionGetsItsFindingsAtReceipt) {
  LabellerResult labeller = openLabeller(std::string(kDefaultLocationDatabase), "");
  ASSERT_EQ(labeller.error, "");
  // The label function runs at receipt, so the findings are in the stored row right after the
  // submission.
  Collector collector{*test_.Store, std::nullopt,
                      [&](const StoredRecord& r) { return labelRecord(labeller.Labels, r); }};
  // The configured DNS text names one line while the client address is set to one on another line,
  // which gives kCrossLine.
  Request submission =
      request("POST", "/api/client_submit", sampleRecord("一中", "221.0.0.130 (联通)").Body);
  submission.ClientIP = "202.96.128.86";
  ASSERT_EQ(handleRequest(submission, collector).Status, 200);
  const Findings got = test_.Store->list({}).Records.front().Findings;
  EXPECT_EQ(got.EgressLine, "电信");
  EXPECT_EQ(got.EgressAS, 4134);
  EXPECT_EQ(got.DNSLine, "联通");
  EXPECT_EQ(got.Finding, kCrossLine);
  // The row keeps the date of the database that labelled it.
  EXPECT_EQ(got.LocationDate, labeller.Labels.Date);
}

TEST_P(HandlersTest, AdminPagesNeedThePassword) {
  // With a password set, the listing, single records and the export all need the admin login.
  Collector collector{*test_.Store, std::string(kPassword)};
  ASSERT_EQ(
      handleRequest(request("POST", "/api/client_submit", validBody("<b>一中</b>")), collector)
          .Status,
      200);
  ASSERT_EQ(
      handleRequest(request("POST", "/api/client_submit", validBody("二中")), collector).Status,
      200);

  struct Case {
    Request in;
    int status;
    std::string_view contains;
  };
  // telecom filters by line and school, bogusLine sends a quote-laden line and a negative page,
  // and range asks for records from a day after the fixed receive time, so nothing matches.
  Request telecom = request("GET", "/records", "", kGoodLogin);
  telecom.Query = {{"line", "电信"}, {"school", "一中"}};
  Request bogusLine = request("GET", "/records", "", kGoodLogin);
  bogusLine.Query = {{"line", "' OR 1=1 --"}, {"page", "-3"}};
  Request oldLink = request("GET", "/", "", kGoodLogin);
  oldLink.Query = {{"page", "2"}, {"school", "一 中"}};
  Request range = request("GET", "/", "", kGoodLogin);
  range.Query = {{"since", "2026-12-17"}};
  // The root path without a query shows the listing, while the root with a query redirects to
  // /records; markup in a school name comes back escaped, and an unknown line filter still gives a
  // normal page.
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
      {telecom, 200, "1 / 1 (1)"},
      {bogusLine, 200, "1 / 1 (2)"},
      {request("GET", "/record/2", "", kGoodLogin), 200, "<td>二中</td>"},
      {request("GET", "/record/3", "", kGoodLogin), 404, "not found"},
      {request("GET", "/record/x1", "", kGoodLogin), 404, "not found"},
      {request("GET", "/record/", "", kGoodLogin), 404, "not found"},
      {request("GET", "/export.csv", "", kGoodLogin), 200,
       "\r\n2,2026-12-16T10:07:00.123Z,203.0.113.7,二中,"},
  };
  for (const Case& c : cases) {
    const Response got = handleRequest(c.in, collector);
    EXPECT_EQ(got.Status, c.status) << c.in.Method << " " << c.in.Path;
    EXPECT_NE(got.Body.find(c.contains), std::string::npos) << c.in.Path << "\n" << got.Body;
    // Every 401 must offer Basic login and every 200 must forbid caching.
    if (c.status == 401) {
      EXPECT_EQ(header(got, "WWW-Authenticate"),
                "Basic realm=\"netcheck-collector\", charset=\"UTF-8\"");
    }
    if (c.status == 200) {
      EXPECT_EQ(header(got, "Cache-Control"), "no-store");
    }
  }
  // The redirect keeps the query and percent-encodes the school, space included.
  EXPECT_EQ(header(handleRequest(oldLink, collector), "Location"),
            "/records?page=2&school=%E4%B8%80%20%E4%B8%AD");
  const Response csv = handleRequest(request("GET", "/export.csv", "", kGoodLogin), collector);
  // Three fixed bytes come before the header row of the export.
  EXPECT_TRUE(csv.Body.starts_with("\xEF\xBB\xBFid,"));
  EXPECT_EQ(csv.ContentType, "text/csv; charset=utf-8");
}

// Runs each test once per store kind, named after that kind.
INSTANTIATE_TEST_SUITE_P(Databases, HandlersTest, testing::ValuesIn(storeKinds()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace netcheck::collector
