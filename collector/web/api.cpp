#include "collector/web/api.h"

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

#include "util/text.h"

namespace netcheck::collector {
namespace {

using nlohmann::json;

// The JSON text with each character that drives the display as a \u
// escape: nlohmann writes the C0 controls so, but DEL, the C1 controls and
// the bidirectional ones raw. Outside strings JSON text is ASCII with no
// DEL, so every such character is inside a string.
std::string withVisibleEscapes(std::string text) {
  std::string out;
  std::size_t copied = 0;  // the text before this is in `out`
  std::size_t at = 0;
  // Walks the text by code point and copies into `out` only up to each escaped one. Text with
  // nothing to escape is never copied.
  while (at < text.size()) {
    const std::size_t length = validUTF8SequenceLength(text, at);
    // After dump's replace handler, every byte should belong to a valid sequence. A byte that does
    // not is left in place and stepped over one at a time.
    if (length == 0) {  // not after nlohmann's repair; kept as it is
      ++at;
      continue;
    }
    const char32_t cp = codePointOf(std::string_view(text).substr(at, length));
    if (cp >= 0x7F && drivesTheDisplay(cp)) {
      out.append(text, copied, at - copied);
      out += "\\u";
      // Four hex digits are written, from the nibble at bits 12 to 15 down to the one at bits 0 to
      // 3.
      for (int shift = 12; shift >= 0; shift -= 4) out += hexDigit((cp >> shift) & 0xF);
      copied = at + length;
    }
    at += length;
  }
  // If nothing was escaped, the text comes back as it is.
  if (copied == 0) return text;
  out.append(text, copied);
  return out;
}

std::string dump(const json& value) {
  // An indent of -1 writes no line breaks. ensure_ascii false keeps non-ASCII characters as UTF-8.
  // error_handler_t::replace puts U+FFFD in place of invalid bytes instead of throwing.
  return withVisibleEscapes(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

json findingsJSON(const Findings& f) {
  return {{"egress_line", f.EgressLine},
          {"egress_as", f.EgressAS},
          {"egress_as_name", f.EgressASName},
          {"location_date", f.LocationDate},
          {"dns_line", f.DNSLine},
          {"finding", f.Finding},
          {"public_dns", f.PublicDNS}};
}

json recordJSON(const StoredRecord& record) {
  json out = {
      {"id", record.Id}, {"received_at", record.ReceivedAt}, {"client_ip", record.ClientIP}};
  for (const RecordField& field : kRecordFields) {
    // kRecordFields pairs each JSON key with a pointer to a member of the record's data. Every
    // listed member is therefore written under its key without naming it here.
    out[std::string(field.Key)] = record.Data.*field.Member;
  }
  out["findings"] = findingsJSON(record.Findings);
  return out;
}

json schoolsJSON(const std::vector<SchoolEntry>& schools) {
  json out = json::array();
  for (const SchoolEntry& s : schools) {
    out.push_back({{"school", s.School},
                   {"record_id", s.RecordId},
                   {"received_at", s.ReceivedAt},
                   {"egress_line", s.EgressLine},
                   {"dns_line", s.DNSLine}});
  }
  return out;
}

json byLine(const std::array<std::int64_t, kLineSlots>& counts) {
  json out = json::object();
  for (std::size_t slot = 0; slot < kLineSlots; ++slot) {
    // Every line slot gets a key, so a slot with no schools still appears with 0.
    out[std::string(slotLabel(slot))] = counts[slot];
  }
  return out;
}

}  // namespace

std::string recordsJSON(const RecordList& page, std::int64_t limit) {
  json records = json::array();
  for (const StoredRecord& record : page.Records) records.push_back(recordJSON(record));
  json next = nullptr;
  // A next id is given when the store cut the page, or when the page holds `limit` records or
  // more. With limit 1000, a page of 1000 records gives the last id, and 999 uncut records give
  // null. An empty page always gives null.
  if (!page.Records.empty() &&
      (page.Cut || static_cast<std::int64_t>(page.Records.size()) >= limit)) {
    next = page.Records.back().Id;
  }
  return dump({{"records", std::move(records)}, {"next_after_id", std::move(next)}});
}

namespace {

json coverageCounts(const CoverageCount& count) {
  return {{"expected", count.Expected},
          {"reported", count.Reported},
          {"unreported", count.Unreported()}};
}

// An empty code or last report is written as JSON null rather than "".
json textOrNull(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }

}  // namespace

std::string coverageJSON(const Coverage& coverage, const ListFilter& range) {
  json districts = json::array();
  for (const CoverageCount& district : coverage.Districts) {
    json entry = coverageCounts(district);
    entry["district"] = district.District;
    districts.push_back(std::move(entry));
  }
  json out = coverageCounts(coverage.Total);
  out["since"] = range.Since;
  out["until"] = range.Until;
  out["districts"] = std::move(districts);
  return dump(out);
}

std::string rosterSchoolsJSON(const SchoolStates& states) {
  json schools = json::array();
  for (const SchoolState& s : states.Schools) {
    schools.push_back({{"id", s.School.Id},
                       {"code", textOrNull(s.School.Code)},
                       {"name", s.School.Name},
                       {"district", s.School.District},
                       {"state", s.State},
                       {"last_report", textOrNull(s.LastReport)},
                       {"machines", s.Machines.size()}});
  }
  return dump({{"schools", std::move(schools)}});
}

std::string summaryJSON(const Overview& view, const ListFilter& range) {
  json findings = json::object();
  for (std::size_t i = 0; i < kFindingCount; ++i) {
    // One key per finding name, holding the overview's count at the same index.
    findings[std::string(kFindingNames[i])] = view.ByFinding[i];
  }
  json cross = json::object();
  for (std::size_t egress = 0; egress < kLineSlots; ++egress) {
    // cross[egress][dns] counts the schools with that egress line and that DNS line, both keyed by
    // slot label.
    cross[std::string(slotLabel(egress))] = byLine(view.Cross[egress]);
  }
  return dump({{"since", range.Since},
               {"until", range.Until},
               {"schools", view.Schools},
               {"unlabelled", view.Unlabelled},
               {"findings", std::move(findings)},
               {"public_dns", view.PublicDNS},
               {"egress_lines", byLine(view.ByEgress)},
               {"dns_lines", byLine(view.ByDNS)},
               {"cross", std::move(cross)},
               {"cross_line_schools", schoolsJSON(view.CrossLine)},
               {"public_dns_schools", schoolsJSON(view.PublicDNSSchools)}});
}

}  // namespace netcheck::collector
