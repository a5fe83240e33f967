// What the admin sees: the records page, one record's detail page and the
// CSV export. Pure formatters of stored records; every value is escaped on
// the way out (HTML entities, RFC 4180 quoting) and shown as UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "collector/store.h"

namespace netcheck::collector {

// The carrier-line labels the filter and the counts offer, in display
// order: the lines, then "未知".
std::vector<std::string_view> lineLabels();

inline constexpr std::int64_t kPageSize = 50;

struct LineSchools {
  std::string_view Line;
  std::int64_t Schools = 0;
};

struct RecordsPage {
  RecordList List;                 // this page's records, newest first
  RecordQuery Query;               // the filter and the page's position
  std::vector<LineSchools> Lines;  // schools per carrier line, all records
};

std::string renderRecordsPage(const RecordsPage& page);
std::string renderRecordPage(const StoredRecord& record);

// The CSV export's first bytes: the UTF-8 byte-order mark and the header row.
std::string csvHeader();
// One record as one CSV row, ending in CRLF.
std::string csvRow(const StoredRecord& record);

}  // namespace netcheck::collector
