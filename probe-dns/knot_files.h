// Knot DNS's files for the probe domain: a configuration include with the
// zones and the geoip module, the probe zone, the whoami zone and the
// module's list of networks per line. A pure function of the settings and
// the networks: the same input gives the same bytes.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "carrier/carrier.h"
#include "probe-dns/options.h"

namespace netcheck::probedns {

// How much of the address space each line covers.
struct LineCoverage {
  Line CarrierLine = Line::kNone;
  size_t V4Prefixes = 0;
  uint64_t V4Addresses = 0;
  size_t V6Prefixes = 0;
  double V6Slash32s = 0;  // IPv6 space in units of a /32
};

struct Coverage {
  std::vector<LineCoverage> Lines;
  uint64_t MainlandV4Addresses = 0;  // the database's mainland IPv4 space
  uint64_t NoLineV4Addresses = 0;    // of that, on no line (before the overrides)
};

Coverage coverageOf(const NetworksByLine& networks);

// The summary, one line each: the database's date, a line per carrier line,
// the mainland's share on no line. Each line ends with "\n".
std::string coverageText(const Coverage& coverage, const std::string& databaseDate);

struct KnotFile {
  std::string Name;  // a file name inside the output folder
  std::string Text;
};

// The database's facts that the files carry.
struct DatabaseFacts {
  std::string Date;           // "YYYY-MM-DD"
  std::time_t CreatedAt = 0;  // also the zones' SOA serial
};

// The four files: knot.conf, probe.zone, whoami.zone and geoip.conf, which
// name each other by their paths inside `outDir` (an absolute path).
std::vector<KnotFile> knotFiles(const Settings& settings, const std::string& outDir,
                                const std::vector<LineNetworks>& lines, const Coverage& coverage,
                                const DatabaseFacts& database);

}  // namespace netcheck::probedns
