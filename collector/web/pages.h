// What the admin sees: the records list, one record's detail page and the
// CSV export, and the frame every page shares. Pure formatters of stored
// records; every value is escaped on the way out (what would drive a
// terminal or reorder the text as "\x1b"-style escapes, HTML entities, RFC
// 4180 quoting, a leading ' against spreadsheet formulas) and shown as UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "collector/store/store.h"
#include "collector/web/list_filter.h"

namespace netcheck::collector {

// The carrier-line labels the filters offer, in display order: the lines,
// then "未知".
std::vector<std::string_view> lineLabels();

inline constexpr std::int64_t kPageSize = 50;

struct RecordsPage {
  RecordList List;    // this page's records, newest first
  ListFilter Filter;  // what the address asked for
  PagePosition Position = {};
  int KeepDays = 0;  // --keep: records older are deleted; 0: every record kept
};

std::string renderRecordsPage(const RecordsPage& page);
std::string renderRecordPage(const StoredRecord& record);

// The start of every page: its head with the collector's stylesheet, the
// header with the navigation (概览 /, 学校 /schools, 记录 /records, 未匹配
// /unmatched, 下载 /download; `section`, one of those paths, is marked as the
// current one) and the page's <h1>; and its end.
std::string pageStart(std::string_view title, std::string_view section = {});
std::string_view pageEnd();

// A finding's table cell: its word in a <td> of class "finding" and one
// class per finding that colours it (同网 same, 跨网 cross, 线路未知 unknown,
// 拨测失败 failed, 公共DNS public, 未上报 unreported). An empty finding (a
// record not labelled yet) shows as 尚未标注 (class unlabelled); any other
// text as itself, escaped, uncoloured.
std::string findingCell(std::string_view finding);

// A table inside the box that scrolls it sideways when it is wider than the
// screen, so that the page itself never does.
std::string tableBox(std::string_view table);

// The CSV export's first bytes: the UTF-8 byte-order mark and the header row.
std::string csvHeader();
// The records list's table: each record's time (a link to its page),
// school, finding, egress line, DNS line and public address.
std::string recordsTable(const RecordList& list);

// One record as one CSV row, ending in CRLF.
std::string csvRow(const StoredRecord& record);

}  // namespace netcheck::collector
