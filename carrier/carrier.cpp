#include "carrier/carrier.h"

// libloc's headers do not declare C linkage themselves.
extern "C" {
#include <libloc/as.h>
#include <libloc/database.h>
#include <libloc/libloc.h>
#include <libloc/network.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "util/text.h"
#include "util/unique_fd.h"

namespace netcheck {
namespace {

// The mainland's country code; Hong Kong, Macao and Taiwan have their own.
constexpr std::string_view kMainland = "CN";

// The carriers' national and provincial ASes, where the name alone would not
// tell (or would tell wrongly: 铁通 is China Mobile's now).
struct AsRange {
  uint32_t First, Last;
  netcheck::Line Line;
};
constexpr AsRange kAsTable[] = {
    {4134, 4134, Line::kTelecom},      // Chinanet backbone
    {4809, 4809, Line::kTelecom},      // CN2
    {4812, 4812, Line::kTelecom},      // China Telecom (Group)
    {4847, 4847, Line::kTelecom},      // China Networks Inter-Exchange
    {23724, 23724, Line::kTelecom},    // IDC
    {4808, 4808, Line::kUnicom},       // Beijing
    {4837, 4837, Line::kUnicom},       // China169 backbone
    {9929, 9929, Line::kUnicom},       // industrial internet backbone
    {17621, 17623, Line::kUnicom},     // Shanghai, Guangzhou, Shenzhen
    {17816, 17816, Line::kUnicom},     // Guangdong
    {9394, 9394, Line::kMobile},       // 铁通, part of China Mobile
    {9808, 9808, Line::kMobile},       // China Mobile backbone
    {24400, 24400, Line::kMobile},     // Shanghai
    {24444, 24445, Line::kMobile},     // Shandong, Henan
    {24547, 24547, Line::kMobile},     // Hebei
    {56040, 56048, Line::kMobile},     // provincial networks
    {4538, 4538, Line::kEducation},    // CERNET
    {23910, 23910, Line::kEducation},  // CERNET2
};

// Words of AS names, in lower case, for the provincial ASes the table
// lacks. The first rule that matches decides: 铁通 and 移动 come before the
// other carriers because their names hold "telecommunications" too.
struct NameRule {
  std::string_view Word;
  netcheck::Line Line;
};
constexpr NameRule kNameRules[] = {
    {"tietong", Line::kMobile},        {"railcom", Line::kMobile},
    {"china mobile", Line::kMobile},   {"cmnet", Line::kMobile},
    {"unicom", Line::kUnicom},         {"china169", Line::kUnicom},
    {"china netcom", Line::kUnicom},  // not "netcom" alone: Baidu's AS is a "Netcom" too
    {"cncgroup", Line::kUnicom},       {"chinanet", Line::kTelecom},
    {"china telecom", Line::kTelecom}, {"chinatelecom", Line::kTelecom},
    {"net of ct", Line::kTelecom},     {"china telecommunications", Line::kTelecom},
    {"cernet", Line::kEducation},      {"education and research network", Line::kEducation},
};

// The texts the override file accepts for no line.
constexpr std::string_view kNoLineWords[] = {"未知", "none"};

std::optional<Line> overrideLine(std::string_view word) {
  if (auto line = lineFromLabel(word)) return line;
  for (std::string_view none : kNoLineWords) {
    if (word == none) return Line::kNone;
  }
  return std::nullopt;
}

// The error of one override line, empty when it is good (or blank).
std::string parseOverrideLine(std::string_view line, std::vector<Override>& out) {
  std::vector<std::string_view> words = splitFields(line);
  if (words.empty()) return "";
  if (words.size() != 2) return "want \"PREFIX LINE\"";
  auto prefix = parsePrefix(words[0]);
  if (!prefix) return "not a network prefix: " + std::string(words[0]);
  auto carrierLine = overrideLine(words[1]);
  if (!carrierLine) {
    return "not a line (移动, 电信, 联通, 教育网 or 未知): " + std::string(words[1]);
  }
  out.push_back({*prefix, *carrierLine});
  return "";
}

}  // namespace

OverridesResult parseOverrides(std::string_view text) {
  // Editors on Windows save UTF-8 with a byte order mark in front.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    text.remove_prefix(kByteOrderMark.size());
  }
  OverridesResult result;
  std::string error;
  size_t number = 0;
  forEachLine(text, "#", [&](std::string_view line) {
    ++number;
    if (error.empty()) {
      error = parseOverrideLine(line, result.Overrides);
      if (!error.empty()) error = "line " + std::to_string(number) + ": " + error;
    }
  });
  if (!error.empty()) return {{}, error};
  return result;
}

Line lineOfAs(uint32_t asNumber, std::string_view asName, std::string_view country) {
  if (country != kMainland) return Line::kNone;
  for (const AsRange& range : kAsTable) {
    if (asNumber >= range.First && asNumber <= range.Last) return range.Line;
  }
  std::string name = lowerASCIIText(asName);
  for (const NameRule& rule : kNameRules) {
    if (name.find(rule.Word) != std::string::npos) return rule.Line;
  }
  return Line::kNone;
}

void LocationDeleter::operator()(loc_database* db) const { loc_database_unref(db); }
void LocationDeleter::operator()(loc_ctx* ctx) const { loc_unref(ctx); }

OpenDatabaseResult openLocationDatabase(const std::string& path) {
  OpenDatabaseResult result;
  loc_ctx* ctx = nullptr;
  if (loc_new(&ctx) != 0) return {{}, "cannot start libloc"};
  result.Db.Context.reset(ctx);
  // The caller reports what failed in its own words.
  loc_set_log_fn(ctx, [](loc_ctx*, int, const char*, int, const char*, const char*, va_list) {});
  // A FIFO would block the open and the reads for good, a device or a
  // folder is no database: refused before the open, and again on what the
  // open gave, in case the path changed in between. The path may be a
  // symbolic link, as the package ships the database.
  const std::string cannotOpen = "cannot open the location database " + path;
  const std::string notRegular = "not a regular file: " + path;
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return {{}, cannotOpen};
  if (!S_ISREG(info.st_mode)) return {{}, notRegular};
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return {{}, cannotOpen};
  if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return {{}, notRegular};
  FILE* file = fdopen(fd.get(), "re");
  if (file == nullptr) return {{}, cannotOpen};
  fd.release();  // the stream owns it now
  loc_database* db = nullptr;
  int status = loc_database_new(ctx, &db, file);
  std::fclose(file);
  if (status != 0 || db == nullptr) return {{}, "not a location database: " + path};
  result.Db.Database.reset(db);
  result.Db.CreatedAt = loc_database_created_at(db);
  return result;
}

std::string databaseDate(const LocationDatabase& db) {
  std::tm utc{};
  gmtime_r(&db.CreatedAt, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d", &utc);
  return text;
}

namespace {

std::string asName(const LocationDatabase& db, uint32_t asNumber) {
  loc_as* as = nullptr;
  if (asNumber == 0 || loc_database_get_as(db.Database.get(), &as, asNumber) != 0 ||
      as == nullptr) {
    return "";
  }
  const char* name = loc_as_get_name(as);
  std::string out = name ? name : "";
  loc_as_unref(as);
  return out;
}

struct NetworkFacts {
  Prefix Network;
  uint32_t AsNumber = 0;
  std::string Country;
};

// libloc writes an IPv4 network in dotted form ("1.2.3.0/24").
std::optional<NetworkFacts> factsOf(loc_network* network) {
  const char* text = loc_network_str(network);
  auto prefix = text ? parsePrefix(text) : std::nullopt;
  if (!prefix) return std::nullopt;
  const char* country = loc_network_get_country_code(network);
  return NetworkFacts{*prefix, loc_network_get_asn(network), country ? country : ""};
}

in6_addr toIn6(const AddressNumber& number) {
  in6_addr out{};
  Uint128 value = number.Value;
  if (number.Family == AF_INET)
    value |= Uint128{0xffff} << 32;  // ::ffff:a.b.c.d, as libloc keeps IPv4
  for (int i = 0; i < 16; ++i) out.s6_addr[15 - i] = static_cast<unsigned char>(value >> (8 * i));
  return out;
}

CarrierPlace placeInDatabase(const LocationDatabase& db, const AddressNumber& number) {
  in6_addr address = toIn6(number);
  loc_network* network = nullptr;
  if (loc_database_lookup(db.Database.get(), &address, &network) != 0 || network == nullptr) {
    return {};
  }
  auto facts = factsOf(network);
  loc_network_unref(network);
  if (!facts) return {};
  std::string name = asName(db, facts->AsNumber);
  return {lineOfAs(facts->AsNumber, name, facts->Country), facts->AsNumber, name,
          formatPrefix(facts->Network)};
}

}  // namespace

CarrierPlace placeAddress(const LocationDatabase& db, const std::vector<Override>& overrides,
                          std::string_view address) {
  auto parsed = parseIPAddress(address);
  if (!parsed) return {};
  AddressNumber number = addressNumber(*parsed);
  const Override* best = nullptr;
  for (const Override& entry : overrides) {
    if (contains(entry.Network, number) &&
        (best == nullptr || entry.Network.Length > best->Network.Length)) {
      best = &entry;
    }
  }
  CarrierPlace place = placeInDatabase(db, number);
  if (best != nullptr) {
    // The deployer's word for the line and the network; the AS stays as the database has it.
    place.CarrierLine = best->CarrierLine;
    place.Network = formatPrefix(best->Network);
  }
  return place;
}

namespace {

// Disjoint address ranges of one family, each on one line: first address to
// last address, line and whether the database puts it in the mainland.
struct Span {
  Uint128 Last;
  Line CarrierLine;
  bool Mainland;
};
using LineMap = std::map<Uint128, Span>;

// Gives every address from `first` to `last` the span's line, whatever it had.
void paint(LineMap& map, Uint128 first, Span span) {
  Uint128 last = span.Last;
  auto it = map.lower_bound(first);
  if (it != map.begin()) {
    auto before = std::prev(it);
    if (before->second.Last >= first) {
      Span cut = before->second;
      before->second.Last = first - 1;
      if (cut.Last > last) map[last + 1] = cut;
    }
  }
  it = map.lower_bound(first);
  while (it != map.end() && it->first <= last) {
    if (it->second.Last > last) {
      Span rest = it->second;
      map.erase(it);
      map[last + 1] = rest;
      break;
    }
    it = map.erase(it);
  }
  map[first] = span;
}

bool isMainland(const DatabaseNetwork& network) { return network.Mainland; }
bool isMainland(const Override&) { return false; }

// Paints the prefixes shortest first, so that a longer one wins where they overlap.
template <typename Entry>
void paintShortestFirst(LineMap (&maps)[2], std::vector<Entry> entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.Network.Length < b.Network.Length;
  });
  for (const Entry& entry : entries) {
    LineMap& map = maps[entry.Network.Family == AF_INET ? 0 : 1];
    paint(map, entry.Network.First,
          {lastAddress(entry.Network), entry.CarrierLine, isMainland(entry)});
  }
}

size_t lineIndex(Line line) {
  for (size_t i = 0; i < std::size(kLines); ++i) {
    if (kLines[i].Line == line) return i;
  }
  return std::size(kLines);
}

constexpr std::string_view kCannotRead = "cannot read the networks of the location database";

// The database's networks in its own order (each network before the ones
// inside it), as facts, until `take` says stop or they end.
template <typename Take>
std::string walkNetworks(const LocationDatabase& db, Take take) {
  loc_database_enumerator* raw = nullptr;
  if (loc_database_enumerator_new(&raw, db.Database.get(), LOC_DB_ENUMERATE_NETWORKS, 0) != 0) {
    return std::string(kCannotRead);
  }
  std::unique_ptr<loc_database_enumerator, decltype(&loc_database_enumerator_unref)> enumerator(
      raw, &loc_database_enumerator_unref);
  while (true) {
    loc_network* network = nullptr;
    if (loc_database_enumerator_next_network(enumerator.get(), &network) != 0) {
      return std::string(kCannotRead);
    }
    if (network == nullptr) return "";
    auto facts = factsOf(network);
    loc_network_unref(network);
    if (facts) take(*facts);
  }
}

}  // namespace

DatabaseNetworksResult readMainlandNetworks(const LocationDatabase& db) {
  DatabaseNetworksResult result;
  std::map<uint32_t, Line> lineOfNumber;
  // The networks that hold the current one, outermost first, and whether a
  // mainland one is among them.
  struct Holder {
    Prefix Network;
    bool MainlandWithin;
  };
  std::vector<Holder> holders;
  result.Error = walkNetworks(db, [&](const NetworkFacts& facts) {
    const Prefix& network = facts.Network;
    while (!holders.empty() && (holders.back().Network.Family != network.Family ||
                                network.First > lastAddress(holders.back().Network))) {
      holders.pop_back();
    }
    bool mainland = facts.Country == kMainland;
    bool insideMainland = !holders.empty() && holders.back().MainlandWithin;
    holders.push_back({network, mainland || insideMainland});
    if (!mainland && !insideMainland) return;
    auto known = lineOfNumber.find(facts.AsNumber);
    if (known == lineOfNumber.end()) {
      Line line = lineOfAs(facts.AsNumber, asName(db, facts.AsNumber), facts.Country);
      known = lineOfNumber.emplace(facts.AsNumber, line).first;
    }
    result.Networks.push_back({network, mainland ? known->second : Line::kNone, mainland});
  });
  if (!result.Error.empty()) result.Networks.clear();
  return result;
}

NetworksByLine networksByLine(const std::vector<DatabaseNetwork>& networks,
                              const std::vector<Override>& overrides) {
  LineMap maps[2];  // IPv4, IPv6
  paintShortestFirst(maps, networks);
  NetworksByLine out;
  for (const auto& [first, span] : maps[0]) {
    if (!span.Mainland) continue;
    uint64_t size = static_cast<uint64_t>(span.Last - first) + 1;
    out.MainlandV4Addresses += size;
    if (span.CarrierLine == Line::kNone) out.NoLineV4Addresses += size;
  }
  paintShortestFirst(maps, overrides);
  for (const LineInfo& info : kLines) out.Lines.push_back({info.Line, {}});
  const int families[2] = {AF_INET, AF_INET6};
  for (int f = 0; f < 2; ++f) {
    const LineMap& map = maps[f];
    for (auto it = map.begin(); it != map.end();) {
      Uint128 first = it->first;
      Span span = it->second;
      // Ranges that touch and share the line become one.
      for (++it; it != map.end() && it->second.CarrierLine == span.CarrierLine &&
                 it->first == span.Last + 1;
           ++it) {
        span.Last = it->second.Last;
      }
      size_t index = lineIndex(span.CarrierLine);
      if (index == out.Lines.size()) continue;
      std::vector<Prefix> run = prefixesOfRange(families[f], first, span.Last);
      out.Lines[index].Networks.insert(out.Lines[index].Networks.end(), run.begin(), run.end());
    }
  }
  return out;
}

}  // namespace netcheck
