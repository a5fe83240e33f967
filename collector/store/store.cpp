#include "collector/store/store.h"

#include <optional>

namespace netcheck::collector {
namespace {

constexpr std::string_view kSQLitePrefix = "sqlite:";
constexpr std::string_view kUnknownScheme =
    "unknown database URL (use sqlite:PATH or postgresql://...)";

}  // namespace

OpenedStore openStore(std::string_view url) {
  if (url.starts_with(kSQLitePrefix)) {
    const std::string path(url.substr(kSQLitePrefix.size()));
    if (path.empty()) return {nullptr, std::string(kUnknownScheme)};
    return openSQLiteStore(path);
  }
  if (url.starts_with("postgresql://") || url.starts_with("postgres://")) {
    return openPostgresStore(std::string(url));
  }
  return {nullptr, std::string(kUnknownScheme)};
}

std::string memberColumns() {
  std::string columns;
  for (const RecordField& field : kRecordFields) {
    if (!columns.empty()) columns += ", ";
    columns += field.key;
  }
  return columns;
}

std::string findingColumns() {
  return "egress_line, egress_as, egress_as_name, location_date, dns_line, finding, public_dns";
}

namespace {

// Appends one condition of a filter, with "?" in `condition` standing for
// the next parameter.
void addCondition(RecordFilter& filter, char placeholder, std::string_view condition,
                  std::optional<std::string> parameter = std::nullopt) {
  filter.Where += filter.Where.empty() ? " WHERE " : " AND ";
  for (char c : condition) {
    if (c == '?' && parameter) {
      filter.Parameters.push_back(*parameter);
      filter.Where += placeholder;
      filter.Where += std::to_string(filter.Parameters.size());
    } else {
      filter.Where += c;
    }
  }
}

}  // namespace

RecordFilter recordFilter(const RecordQuery& query, char placeholder, std::string_view contains) {
  RecordFilter filter;
  const std::string substring = std::string(contains);
  if (!query.School.empty())
    addCondition(filter, placeholder, substring + "(school, ?) > 0", query.School);
  if (!query.Line.empty()) {
    addCondition(filter, placeholder, substring + "(c4_result, ?) > 0", lineMarker(query.Line));
  }
  if (query.EgressLine) addCondition(filter, placeholder, "egress_line = ?", *query.EgressLine);
  if (query.DNSLine) addCondition(filter, placeholder, "dns_line = ?", *query.DNSLine);
  if (!query.Finding.empty()) addCondition(filter, placeholder, "finding = ?", query.Finding);
  if (query.PublicDNS) addCondition(filter, placeholder, "public_dns = 1");
  if (query.Latest) addCondition(filter, placeholder, "id IN (SELECT record_id FROM schools)");
  if (!query.Since.empty()) addCondition(filter, placeholder, "received_at >= ?", query.Since);
  if (!query.Before.empty()) addCondition(filter, placeholder, "received_at < ?", query.Before);
  return filter;
}

RecordFilter schoolFilter(const SchoolQuery& query, char placeholder, std::string_view condition) {
  RecordFilter filter;
  if (!query.Since.empty()) addCondition(filter, placeholder, "received_at >= ?", query.Since);
  if (!query.Before.empty()) addCondition(filter, placeholder, "received_at < ?", query.Before);
  if (!condition.empty()) addCondition(filter, placeholder, condition);
  return filter;
}

std::string lineMarker(std::string_view line) {
  if (line.empty()) return "";
  std::string marker = "(";
  marker += line;
  marker += ')';
  return marker;
}

}  // namespace netcheck::collector
