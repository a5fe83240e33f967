/*
 * Turns the collector's command-line arguments into a CollectorOptions without throwing: the first
 * problem found stops the scan and leaves a one-line reason in Error. parseOptions walks the
 * arguments, splits "--name=value", and routes each name through three lookups: flagOption for
 * valueless flags, textOption for values stored as given, and setParsedOption for values that are
 * checked and converted; --listen falls through to setListen and parseListen. Cross-option rules
 * run after the loop and only while no error is set. passwordSource separately picks the admin
 * password's file from the options and the service manager's credentials directory.
 */
#include "collector/options.h"

#include <optional>

#include "collector/http/access.h"
#include "util/address.h"
#include "util/text.h"

namespace netcheck::collector {
namespace {

// Printed by --help and after a refused command line; the defaults it names are written out here
// by hand, not taken from CollectorOptions or the parsers, so they must be kept in step with them.
constexpr std::string_view kUsage =
    "usage: netcheck-collector [--listen HOST:PORT] [--db sqlite:PATH|postgresql://...]\n"
    "                          [--tls-cert FILE --tls-key FILE]\n"
    "                          [--trust-proxy [ADDRESS,...]] [--admin-password-file FILE]\n"
    "                          [--submit-rate N/hour] [--submit-burst N] [--min-free SIZE]\n"
    "                          [--location-db FILE] [--override FILE] [--relabel]\n"
    "                          [--import-roster FILE] [--backup FILE] [--keep DAYS]\n"
    "                          [--downloads DIR]\n"
    "                          [--advice FILE] [--time-zone ZONE]\n"
    "  --listen               address to listen on (default 127.0.0.1:8080)\n"
    "  --db                   record store (default sqlite:netcheck-records.db)\n"
    "  --tls-cert, --tls-key  serve HTTPS with this certificate chain and key\n"
    "  --trust-proxy          take the client address from X-Real-IP or\n"
    "                         X-Forwarded-For when the peer is one of these proxies\n"
    "                         (default 127.0.0.1,::1)\n"
    "  --admin-password-file  password of the records page and export (user admin);\n"
    "                         without it, the credential admin-password when run\n"
    "                         by systemd with one\n"
    "  --submit-rate          submissions per client address (an IPv6 /64), as\n"
    "                         N/hour, N/minute, N/second or off (default 600/hour)\n"
    "  --submit-burst         submissions an address may send at once (default 300)\n"
    "  --min-free             free space the SQLite store's file system keeps: SIZE\n"
    "                         (K, M, G, T), N% or off (default 1G, or 5% when smaller)\n"
    "  --location-db          the IP location database for egress lines\n"
    "                         (default /var/lib/location/database.db)\n"
    "  --override             \"PREFIX LINE\" lines that win over the location database\n"
    "  --relabel              recompute every stored record's findings, say how many\n"
    "                         changed, and exit\n"
    "  --import-roster        import the region's schools from a CSV file (columns\n"
    "                         学校, 区县, 别名, 代码), say how many changed, and exit\n"
    "  --backup               copy the SQLite store to FILE while the collector runs,\n"
    "                         and exit (PostgreSQL: use pg_dump)\n"
    "  --downloads            folder of the tool's builds that /download lists and\n"
    "                         serves, with their checksums (no login)\n"
    "  --advice               \"LINE ADDRESS...\" lines: the resolvers the advice to\n"
    "                         schools names for each carrier line\n"
    "  --time-zone            the pages' time zone (default Asia/Shanghai); the API\n"
    "                         and CSV stay in UTC\n"
    "  --keep                 delete the records older than DAYS days, but each\n"
    "                         school's and each machine's latest (default: keep all)\n";

// The name of the systemd credential that holds the admin password.
constexpr std::string_view kPasswordCredential = "admin-password";

// The reasons a command line is refused with.
constexpr std::string_view kUnknownOption = "unknown option: ";            // followed by the option
constexpr std::string_view kNeedsValue = " needs a value";                 // after the option
// Each reason ending in "not " has the offending value appended after it, so the message quotes
// exactly what was given.
constexpr std::string_view kBadListen = "--listen needs HOST:PORT, not ";  // followed by the value
constexpr std::string_view kCertWithoutKey = "--tls-cert and --tls-key go together";
constexpr std::string_view kNoDatabase = "--db needs a value";
constexpr std::string_view kFlagWithValue = " takes no value";  // after the flag
constexpr std::string_view kImportAndRelabel = "--import-roster and --relabel run one at a time";
constexpr std::string_view kBackupAlone =
    "--backup runs alone, without --import-roster or --relabel";
constexpr std::string_view kBackupNeedsSQLite =
    "--backup copies a SQLite store; back up PostgreSQL with pg_dump";
constexpr std::string_view kSQLitePrefix = "sqlite:";
constexpr std::string_view kBadProxies = "--trust-proxy needs addresses, not ";
constexpr std::string_view kBadRate = "--submit-rate needs N/hour, N/minute, N/second or off, not ";
constexpr std::string_view kBadBurst = "--submit-burst needs a whole number from 1, not ";
constexpr std::string_view kBadMinFree = "--min-free needs SIZE (K, M, G, T), N% or off, not ";
constexpr std::string_view kBadKeep = "--keep needs a number of days from 1 to 36500, not ";
constexpr int kLongestKeep = 36500;

}  // namespace

std::string_view usage() { return kUsage; }

// Error is filled first and cleared only on success, so every early return already carries the
// reason with the text unchanged.
ListenAddress parseListen(std::string_view text) {
  ListenAddress listen;
  listen.Error = std::string(kBadListen) + std::string(text);
  // An IPv6 address needs its brackets: without them it carries no port.
  const std::optional<HostPortText> split = splitHostPort(text);
  if (!split || split->Host.empty() || split->Port == 0) return listen;
  listen.Host = std::string(split->Host);
  listen.Port = split->Port;
  listen.Error.clear();
  return listen;
}

namespace {

// Where the value of an option that takes a text goes; null for the others.
std::string* textOption(CollectorOptions& options, std::string_view name) {
  // These values are copied unchecked; a later occurrence overwrites an earlier one, so the last
  // of two "--db" options wins.
  if (name == "--db") return &options.Database;
  if (name == "--tls-cert") return &options.TLSCert;
  if (name == "--tls-key") return &options.TLSKey;
  if (name == "--admin-password-file") return &options.AdminPasswordFile;
  if (name == "--location-db") return &options.LocationDatabase;
  if (name == "--override") return &options.OverrideFile;
  if (name == "--import-roster") return &options.RosterFile;
  if (name == "--backup") return &options.BackupFile;
  if (name == "--downloads") return &options.Downloads;
  if (name == "--advice") return &options.AdviceFile;
  if (name == "--time-zone") return &options.TimeZone;
  return nullptr;
}

// Where an option that takes no value goes; null for the others.
bool* flagOption(CollectorOptions& options, std::string_view name) {
  // --relabel is the only flag; parseOptions refuses it with an "=" value.
  if (name == "--relabel") return &options.Relabel;
  return nullptr;
}

// Options whose value is parsed here: true when the name is one of them
// (a bad value sets Error).
bool setParsedOption(CollectorOptions& options, std::string_view name, std::string_view value) {
  // bad holds only the reason's prefix; the value is appended at the end, so "--keep 30d" gives
  // "...from 1 to 36500, not 30d".
  std::string bad;
  if (name == "--trust-proxy") {
    const auto proxies = parseProxyList(value);
    // On failure the field keeps its earlier value, but the Error set below ends parseOptions'
    // loop.
    if (proxies) options.TrustedProxies = *proxies;
    if (!proxies) bad = kBadProxies;
  } else if (name == "--submit-rate") {
    const auto rate = parseRate(value);
    if (rate) options.SubmitRule.PerSecond = *rate;
    if (!rate) bad = kBadRate;
  } else if (name == "--submit-burst") {
    // Burst runs from 1 to 1,000,000,000; 0 is refused rather than meaning no burst.
    const auto burst = parseWholeNumber<int>(value, 1, 1'000'000'000);
    if (burst) options.SubmitRule.Burst = *burst;
    if (!burst) bad = kBadBurst;
  } else if (name == "--min-free") {
    const auto floor = parseSpaceFloor(value);
    if (floor) options.MinFree = *floor;
    if (!floor) bad = kBadMinFree;
  } else if (name == "--keep") {
    // 0 days would mean keep all, which is already the default without --keep, so only 1 to
    // kLongestKeep are accepted.
    const auto days = parseWholeNumber<int>(value, 1, kLongestKeep);
    if (days) options.KeepDays = *days;
    if (!days) bad = kBadKeep;
  } else {
    // Not a parsed option: parseOptions then treats the name as --listen.
    return false;
  }
  // bad.append returns bad itself with the value added, and that is copied into Error.
  if (!bad.empty()) options.Error = bad.append(value);
  return true;
}

// Must name the same options as setParsedOption: parseOptions uses it to accept a name before
// consuming its value, and a name setParsedOption then rejects would be handled as --listen.
bool isParsedOption(std::string_view name) {
  return name == "--trust-proxy" || name == "--submit-rate" || name == "--submit-burst" ||
         name == "--min-free" || name == "--keep";
}

// Error is assigned even on success, when it is empty, so Host and Port change only together and
// only for a valid address.
void setListen(CollectorOptions& options, std::string_view value) {
  ListenAddress listen = parseListen(value);
  if (listen.Error.empty()) {
    options.Host = listen.Host;
    options.Port = listen.Port;
  }
  options.Error = listen.Error;
}

}  // namespace

CollectorOptions parseOptions(const std::vector<std::string_view>& args) {
  CollectorOptions options;
  // The loop stops at the first error, so the reason reported is always the earliest one and later
  // arguments are not read.
  for (std::size_t i = 0; i < args.size() && options.Error.empty(); ++i) {
    std::string_view name = args[i];
    std::optional<std::string_view> inlineValue;
    // Only names starting with "--" are split, at the first '=': "--db=sqlite:a=b" gives the value
    // "sqlite:a=b".
    if (const std::size_t eq = name.find('=');
        name.starts_with("--") && eq != std::string_view::npos) {
      inlineValue = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // Help does not stop the loop, so a later bad option still sets Error; main checks Help first.
    if (name == "--help" || name == "-h") {
      options.Help = true;
      continue;
    }
    // --trust-proxy alone trusts loopback; the collector takes no
    // arguments but options, so a next one not an option is its value.
    if (name == "--trust-proxy" && !inlineValue &&
        (i + 1 >= args.size() || args[i + 1].starts_with("-"))) {
      // With no next argument, or a next one starting with "-", the bare option takes the default
      // list instead of swallowing that next option.
      setParsedOption(options, name, kDefaultTrustedProxies);
      continue;
    }
    if (bool* flag = flagOption(options, name)) {
      // The flag is set even when refused; the error ends the loop anyway.
      if (inlineValue) options.Error = std::string(name) + std::string(kFlagWithValue);
      *flag = true;
      continue;
    }
    std::string* target = textOption(options, name);
    // --listen and the parsed options have no text target, so a null target alone does not make a
    // name unknown.
    if (target == nullptr && name != "--listen" && !isParsedOption(name)) {
      options.Error = std::string(kUnknownOption) + std::string(name);
      break;
    }
    // A separate value is taken even when it starts with "-": "--db --relabel" sets Database to
    // "--relabel".
    if (!inlineValue && i + 1 >= args.size()) {
      options.Error = std::string(name) + std::string(kNeedsValue);
      break;
    }
    // ++i consumes the value so the next round does not read it as an option name.
    const std::string_view value = inlineValue ? *inlineValue : args[++i];
    if (target != nullptr) {
      *target = std::string(value);
    } else if (!setParsedOption(options, name, value)) {
      // setParsedOption returned false and the name passed the check above, so it can only be
      // --listen here.
      setListen(options, value);
    }
  }
  // Checked after the loop because the certificate and the key may come in either order.
  if (options.Error.empty() && options.TLSCert.empty() != options.TLSKey.empty()) {
    options.Error = kCertWithoutKey;
  }
  // Database has a default, so it is empty only after an explicit empty value such as "--db=".
  if (options.Error.empty() && options.Database.empty()) options.Error = kNoDatabase;
  if (options.Error.empty() && options.Relabel && !options.RosterFile.empty())
    options.Error = kImportAndRelabel;
  // --backup, --import-roster and --relabel each do one job and exit; the pair without --backup is
  // checked first and gets its own reason.
  if (options.Error.empty() && !options.BackupFile.empty() &&
      (options.Relabel || !options.RosterFile.empty()))
    options.Error = kBackupAlone;
  // main strips this prefix from Database to find the file to copy.
  if (options.Error.empty() && !options.BackupFile.empty() &&
      !options.Database.starts_with(kSQLitePrefix))
    options.Error = kBackupNeedsSQLite;
  return options;
}

// GCC 12 in Release builds (-O3) takes the appends to the path, once
// inlined, for an overlapping copy and fails the build with -Wrestrict: its
// known false positive on std::string's inlined appends (GCC bug 105651).
// The warning names the function's end, so the pragma spans the function.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
PasswordSource passwordSource(const CollectorOptions& options,
                              std::string_view credentialsDirectory) {
  // An explicit file wins over the credential and is never optional: a missing file is an error.
  if (!options.AdminPasswordFile.empty()) return {options.AdminPasswordFile, false};
  // Neither source: an empty Path, which loadPassword in main takes as no password.
  if (credentialsDirectory.empty()) return {};
  std::string path(credentialsDirectory);
  // credentialsDirectory is non-empty here, so back() is defined; the slash is added only when
  // missing, so both forms give the same path.
  if (path.back() != '/') path += '/';
  // Optional: a credentials directory without this credential means no password rather than a
  // failure.
  return {path + std::string(kPasswordCredential), true};
}
#pragma GCC diagnostic pop

}  // namespace netcheck::collector
