#include "probe-dns/knot_files.h"

#include <cmath>
#include <cstdio>

#include "util/text.h"

namespace netcheck::probedns {
namespace {

constexpr std::string_view kConfName = "knot.conf";
constexpr std::string_view kProbeZoneName = "probe.zone";
constexpr std::string_view kWhoamiZoneName = "whoami.zone";
constexpr std::string_view kGeoipName = "geoip.conf";

// The geoip module's id in Knot's configuration.
constexpr std::string_view kModuleId = "netcheck-probe";

// SOA timers of both zones: refresh, retry, expire.
constexpr std::string_view kSoaTimers = "3600 600 1209600";

// Why the module must see the resolver's own address, for the file headers.
constexpr std::string_view kEcsNote =
    "The geoip module answers by the address the resolver queries from. Keep\n"
    "EDNS Client Subnet off (Knot's server option edns-client-subnet, off by\n"
    "default): with it on, a public resolver that forwards its client's subnet\n"
    "would get the answer of the school's egress line instead of the line the\n"
    "resolver itself sits on, which is what the probe finds out.\n";

uint64_t addressesOf(const Prefix& prefix) { return uint64_t{1} << (32 - prefix.Length); }

// Each line of `text` behind the comment mark.
std::string commented(std::string_view text, std::string_view mark) {
  std::string out;
  forEachLine(text, "", [&](std::string_view line) {
    out += std::string(mark) + (line.empty() ? "" : " ") + std::string(line) + "\n";
  });
  return out;
}

std::string header(const Settings& settings, const std::string& summary) {
  return "Made by netcheck-probe-dns for " + settings.Domain + "; do not edit: run it again.\n\n" +
         summary + "\n" + std::string(kEcsNote);
}

std::string soaRecord(const Settings& settings, const DatabaseFacts& database, uint32_t minimum) {
  return "@ SOA " + settings.NameServers.front() + ". hostmaster." + settings.Domain + ". " +
         std::to_string(static_cast<uint32_t>(database.CreatedAt)) + " " + std::string(kSoaTimers) +
         " " + std::to_string(minimum) + "\n";
}

std::string nsRecords(const Settings& settings, std::string_view owner) {
  std::string out;
  for (const std::string& ns : settings.NameServers) {
    out += std::string(owner) + " NS " + ns + ".\n";
  }
  return out;
}

std::string probeZone(const Settings& settings, const DatabaseFacts& database,
                      const std::string& head) {
  std::string ttl = std::to_string(settings.Ttl);
  return commented(head, ";") + "\n$ORIGIN " + settings.Domain + ".\n$TTL " + ttl + "\n" +
         soaRecord(settings, database, settings.Ttl) + nsRecords(settings, "@") +
         "; The answer for a resolver on no line; the geoip module answers the others.\n"
         "@ A " +
         settings.DefaultAnswer + "\n; whoami." + settings.Domain +
         " answers each resolver with its own address.\n" + nsRecords(settings, "whoami");
}

// The whoami zone's answers are not worth caching: TTL 1.
std::string whoamiZone(const Settings& settings, const DatabaseFacts& database,
                       const std::string& head) {
  return commented(head, ";") + "\n$ORIGIN whoami." + settings.Domain + ".\n$TTL 1\n" +
         soaRecord(settings, database, 1) + nsRecords(settings, "@");
}

std::string geoipList(const Settings& settings, const std::vector<LineNetworks>& lines,
                      const std::string& head) {
  std::string out = commented(head, "#") + "\n" + settings.Domain + ":\n";
  for (const LineNetworks& entry : lines) {
    std::string answer;
    for (const LineInfo& info : kLines) {
      if (info.Line == entry.CarrierLine) answer = info.Answer;
    }
    if (answer.empty()) continue;  // no line: the zone's own answer
    out += "  # " + std::string(lineLabel(entry.CarrierLine)) + "\n";
    for (const Prefix& prefix : entry.Networks) {
      out += "  - net: " + formatPrefix(prefix) + "\n    A: " + answer + "\n";
    }
  }
  return out;
}

std::string zoneSection(const std::string& domain, const std::string& file,
                        const std::string& module) {
  return "  - domain: " + domain + ".\n    file: " + file + "\n    module: " + module +
         "\n"
         "    # Knot only reads these files; it never writes them back.\n"
         "    zonefile-sync: -1\n"
         "    zonefile-load: whole\n"
         "    journal-content: none\n";
}

std::string knotConf(const Settings& settings, const std::string& outDir, const std::string& head) {
  std::string id(kModuleId);
  return commented(head +
                       "\nInclude it from Knot's own configuration (/etc/knot/knot.conf):\n"
                       "  include: " +
                       outDir + "/" + std::string(kConfName) + "\n",
                   "#") +
         "\nmod-geoip:\n  - id: " + id + "\n    config-file: " + outDir + "/" +
         std::string(kGeoipName) + "\n    ttl: " + std::to_string(settings.Ttl) +
         "\n    mode: subnet\n\nzone:\n" +
         zoneSection(settings.Domain, outDir + "/" + std::string(kProbeZoneName),
                     "mod-geoip/" + id) +
         zoneSection("whoami." + settings.Domain, outDir + "/" + std::string(kWhoamiZoneName),
                     "mod-whoami");
}

}  // namespace

Coverage coverageOf(const NetworksByLine& networks) {
  Coverage coverage;
  for (const LineNetworks& entry : networks.Lines) {
    LineCoverage line{entry.CarrierLine};
    for (const Prefix& prefix : entry.Networks) {
      if (prefix.Family == AF_INET) {
        ++line.V4Prefixes;
        line.V4Addresses += addressesOf(prefix);
      } else {
        ++line.V6Prefixes;
        line.V6Slash32s += std::ldexp(1.0, 32 - prefix.Length);
      }
    }
    coverage.Lines.push_back(line);
  }
  coverage.MainlandV4Addresses = networks.MainlandV4Addresses;
  coverage.NoLineV4Addresses = networks.NoLineV4Addresses;
  return coverage;
}

std::string coverageText(const Coverage& coverage, const std::string& databaseDate) {
  std::string out = "IP location database of " + databaseDate + "\n";
  char text[256];
  for (const LineCoverage& line : coverage.Lines) {
    std::snprintf(
        text, sizeof text, "%s: IPv4 %zu prefixes, %llu addresses; IPv6 %zu prefixes, %.1f /32s\n",
        std::string(lineLabel(line.CarrierLine)).c_str(), line.V4Prefixes,
        static_cast<unsigned long long>(line.V4Addresses), line.V6Prefixes, line.V6Slash32s);
    out += text;
  }
  double share = coverage.MainlandV4Addresses == 0
                     ? 0
                     : 100.0 * static_cast<double>(coverage.NoLineV4Addresses) /
                           static_cast<double>(coverage.MainlandV4Addresses);
  std::snprintf(text, sizeof text,
                "mainland IPv4 space on no line: %.1f%% (%llu of %llu addresses)\n", share,
                static_cast<unsigned long long>(coverage.NoLineV4Addresses),
                static_cast<unsigned long long>(coverage.MainlandV4Addresses));
  return out + text;
}

std::vector<KnotFile> knotFiles(const Settings& settings, const std::string& outDir,
                                const std::vector<LineNetworks>& lines, const Coverage& coverage,
                                const DatabaseFacts& database) {
  std::string head = header(settings, coverageText(coverage, database.Date));
  return {
      {std::string(kConfName), knotConf(settings, outDir, head)},
      {std::string(kProbeZoneName), probeZone(settings, database, head)},
      {std::string(kWhoamiZoneName), whoamiZone(settings, database, head)},
      {std::string(kGeoipName), geoipList(settings, lines, head)},
  };
}

}  // namespace netcheck::probedns
