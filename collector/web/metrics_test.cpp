/*
 * Checks the metrics code from both ends. It tests metricsPath's mapping of request paths to a
 * small fixed set of labels. It tests the text renderMetrics writes, both for counts made through
 * recordRequest and snapshot and for counts set directly on a MetricsCounts. The leading gauges
 * are compared as exact text and the remaining series are found line by line. The store-space and
 * carrier-database series are checked to appear only when their values mark them as known.
 */
#include "collector/web/metrics.h"

#include <gtest/gtest.h>

namespace netcheck::collector {
namespace {

TEST(MetricsTest, PathsAsLabelsStayFew) {
  struct Case {
    std::string_view Path;
    std::string_view Want;
  };
  // Trailing slashes and near misses are the telling cases. "/record/" still maps to
  // "/record/{id}" with an empty id, while "/api/ip/" and "/downloads" fall to "other".
  const Case cases[] = {
      {"/api/client_submit", "/api/client_submit"},
      {"/", "/"},
      {"/record/123", "/record/{id}"},
      {"/record/", "/record/{id}"},
      {"/wp-login.php", "other"},
      {"/api/ip/", "other"},
      {"/api/coverage", "/api/coverage"},
      {"/download", "/download"},
      {"/download/netcheck-0.1.0-linux-x86_64", "/download/{name}"},
      {"/downloads", "other"},
      {"/school/7", "/school/{id}"},
      {"/schools.csv", "/schools.csv"},
  };
  for (const Case& c : cases) EXPECT_EQ(metricsPath(c.Path), c.Want) << c.Path;
}

TEST(MetricsTest, TextFormatWithCumulativeBuckets) {
  Metrics metrics;
  recordRequest(metrics, "/api/client_submit", 200, 0.001, false);  // on a bound: that bucket
  recordRequest(metrics, "/api/client_submit", 200, 0.003, false);
  recordRequest(metrics, "/x\"y", 404, 7, false);  // past every bound
  recordRequest(metrics, "/", 500, 0.02, true);
  Overview schools;
  schools.ByFinding = {3, 2, 1, 0};
  schools.Unlabelled = 4;
  schools.PublicDNS = 5;
  const std::string text = renderMetrics(snapshot(metrics), 42, schools, {7, 3});
  // Everything before the first requests_total help line is compared whole, which fixes that
  // part's order. It runs records stored, then the schools per finding in kFindingNames order,
  // with the Unlabelled count of 4 under an empty finding label, then public-resolver schools,
  // then the roster pair {7, 3}.
  EXPECT_EQ(text.substr(0, text.find("# HELP netcheck_http_requests_total")),
            "# HELP netcheck_records_stored Records in the store.\n"
            "# TYPE netcheck_records_stored gauge\n"
            "netcheck_records_stored 42\n"
            "# HELP netcheck_schools Schools by the finding of their latest record.\n"
            "# TYPE netcheck_schools gauge\n"
            "netcheck_schools{finding=\"同网\"} 3\n"
            "netcheck_schools{finding=\"跨网\"} 2\n"
            "netcheck_schools{finding=\"线路未知\"} 1\n"
            "netcheck_schools{finding=\"拨测失败\"} 0\n"
            "netcheck_schools{finding=\"\"} 4\n"
            "# HELP netcheck_schools_public_dns Schools whose latest record lists a public "
            "resolver.\n"
            "# TYPE netcheck_schools_public_dns gauge\n"
            "netcheck_schools_public_dns 5\n"
            "# HELP netcheck_roster_schools Schools in the roster.\n"
            "# TYPE netcheck_roster_schools gauge\n"
            "netcheck_roster_schools 7\n"
            "# HELP netcheck_roster_schools_reported Schools in the roster with at least one "
            "record.\n"
            "# TYPE netcheck_roster_schools_reported gauge\n"
            "netcheck_roster_schools_reported 3\n");
  // The buckets are cumulative. 0.001 counts at le="0.001", 0.003 first counts at 0.005, 0.02 at
  // 0.025, and 7 only at +Inf, giving 1, 1, 2, 3, 3, 4. The sum is 0.001 + 0.003 + 7 + 0.02 =
  // 7.024. The "/x\"y" request is counted under path "other".
  for (std::string_view line : {
           "netcheck_http_requests_total{path=\"/\",status=\"500\"} 1\n",
           "netcheck_http_requests_total{path=\"/api/client_submit\",status=\"200\"} 2\n",
           "netcheck_http_requests_total{path=\"other\",status=\"404\"} 1\n",
           "netcheck_store_errors_total 1\n",
           "netcheck_http_request_duration_seconds_bucket{le=\"0.001\"} 1\n",
           "netcheck_http_request_duration_seconds_bucket{le=\"0.0025\"} 1\n",
           "netcheck_http_request_duration_seconds_bucket{le=\"0.005\"} 2\n",
           "netcheck_http_request_duration_seconds_bucket{le=\"0.025\"} 3\n",
           "netcheck_http_request_duration_seconds_bucket{le=\"5\"} 3\n",
           "netcheck_http_request_duration_seconds_bucket{le=\"+Inf\"} 4\n",
           "netcheck_http_request_duration_seconds_sum 7.024\n",
           "netcheck_http_request_duration_seconds_count 4\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

TEST(MetricsTest, StoreSpaceOnlyWhenWatched) {
  MetricsCounts counts;
  // With the default free bytes of -1 the store's space is not watched, and no free-bytes series
  // is written at all.
  EXPECT_EQ(renderMetrics(counts, 0, {}).find("netcheck_store_free_bytes"), std::string::npos);
  counts.StoreFreeBytes = 3 << 20;
  counts.StoreFloorBytes = 4 << 20;
  counts.RefusingForSpace = true;
  const std::string text = renderMetrics(counts, 0, {});
  // The leading newline anchors the first expected line at the start of a line, so the _floor
  // series cannot match it. 3 << 20 is 3145728 and 4 << 20 is 4194304.
  for (std::string_view line :
       {"\nnetcheck_store_free_bytes 3145728\n", "\nnetcheck_store_free_bytes_floor 4194304\n",
        "# TYPE netcheck_store_full gauge\nnetcheck_store_full 1\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

TEST(MetricsTest, CarrierDatabaseTimeOnlyWhenKnown) {
  MetricsCounts counts;
  const std::string kFamily = "netcheck_location_database_timestamp_seconds";
  // A default MetricsCounts has LocationDatabaseTime 0, so the whole family, help and type lines
  // included, is absent.
  EXPECT_EQ(renderMetrics(counts, 0, {}).find(kFamily), std::string::npos);
  counts.LocationDatabaseTime = 1'700'000'000;  // 2023-11-14
  const std::string text = renderMetrics(counts, 0, {});
  EXPECT_NE(text.find("# TYPE " + kFamily + " gauge\n" + kFamily + " 1700000000\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace netcheck::collector
