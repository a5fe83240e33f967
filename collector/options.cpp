#include "collector/options.h"

#include <optional>

#include "util/address.h"
#include "util/text.h"

namespace netcheck::collector {
namespace {

constexpr std::string_view kUsage =
    "usage: netcheck-collector [--listen HOST:PORT] [--db sqlite:PATH|postgresql://...]\n"
    "                          [--tls-cert FILE --tls-key FILE] [--trust-proxy]\n"
    "                          [--admin-password-file FILE]\n"
    "                          [--location-db FILE] [--override FILE] [--relabel]\n"
    "                          [--import-roster FILE] [--backup FILE] [--keep DAYS]\n"
    "  --listen               address to listen on (default 127.0.0.1:8080)\n"
    "  --db                   record store (default sqlite:netcheck-records.db)\n"
    "  --tls-cert, --tls-key  serve HTTPS with this certificate chain and key\n"
    "  --trust-proxy          take the client address from X-Real-IP or\n"
    "                         X-Forwarded-For when the peer is on loopback\n"
    "  --admin-password-file  password of the records page and export (user admin);\n"
    "                         without it, the credential admin-password when run\n"
    "                         by systemd with one\n"
    "  --location-db          the IP location database for egress lines\n"
    "                         (default /var/lib/location/database.db)\n"
    "  --override             \"PREFIX LINE\" lines that win over the location database\n"
    "  --relabel              recompute every stored record's findings, say how many\n"
    "                         changed, and exit\n"
    "  --import-roster        import the region's schools from a CSV file (columns\n"
    "                         学校, 区县, 别名, 代码), say how many changed, and exit\n"
    "  --backup               copy the SQLite store to FILE while the collector runs,\n"
    "                         and exit (PostgreSQL: use pg_dump)\n"
    "  --keep                 delete the records older than DAYS days, but each\n"
    "                         school's and each machine's latest (default: keep all)\n";

// The name of the systemd credential that holds the admin password.
constexpr std::string_view kPasswordCredential = "admin-password";

// The reasons a command line is refused with.
constexpr std::string_view kUnknownOption = "unknown option: ";            // followed by the option
constexpr std::string_view kNeedsValue = " needs a value";                 // after the option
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
constexpr std::string_view kBadKeep = "--keep needs a number of days from 1 to 36500, not ";
constexpr int kLongestKeep = 36500;

}  // namespace

std::string_view usage() { return kUsage; }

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
  if (name == "--db") return &options.Database;
  if (name == "--tls-cert") return &options.TLSCert;
  if (name == "--tls-key") return &options.TLSKey;
  if (name == "--admin-password-file") return &options.AdminPasswordFile;
  if (name == "--location-db") return &options.LocationDatabase;
  if (name == "--override") return &options.OverrideFile;
  if (name == "--import-roster") return &options.RosterFile;
  if (name == "--backup") return &options.BackupFile;
  return nullptr;
}

// Where an option that takes no value goes; null for the others.
bool* flagOption(CollectorOptions& options, std::string_view name) {
  if (name == "--trust-proxy") return &options.TrustProxy;
  if (name == "--relabel") return &options.Relabel;
  return nullptr;
}

void setListen(CollectorOptions& options, std::string_view value) {
  ListenAddress listen = parseListen(value);
  if (listen.Error.empty()) {
    options.Host = listen.Host;
    options.Port = listen.Port;
  }
  options.Error = listen.Error;
}

void setKeep(CollectorOptions& options, std::string_view value) {
  const std::optional<int> days = parseWholeNumber<int>(value, 1, kLongestKeep);
  if (days) {
    options.KeepDays = *days;
  } else {
    options.Error = std::string(kBadKeep);
    options.Error.append(value);
  }
}

}  // namespace

CollectorOptions parseOptions(const std::vector<std::string_view>& args) {
  CollectorOptions options;
  for (std::size_t i = 0; i < args.size() && options.Error.empty(); ++i) {
    std::string_view name = args[i];
    std::optional<std::string_view> inlineValue;
    if (const std::size_t eq = name.find('=');
        name.starts_with("--") && eq != std::string_view::npos) {
      inlineValue = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "--help" || name == "-h") {
      options.Help = true;
      continue;
    }
    if (bool* flag = flagOption(options, name)) {
      if (inlineValue) options.Error = std::string(name) + std::string(kFlagWithValue);
      *flag = true;
      continue;
    }
    std::string* target = textOption(options, name);
    if (target == nullptr && name != "--listen" && name != "--keep") {
      options.Error = std::string(kUnknownOption) + std::string(name);
      break;
    }
    if (!inlineValue && i + 1 >= args.size()) {
      options.Error = std::string(name) + std::string(kNeedsValue);
      break;
    }
    const std::string_view value = inlineValue ? *inlineValue : args[++i];
    if (target != nullptr) {
      *target = std::string(value);
    } else if (name == "--keep") {
      setKeep(options, value);
    } else {
      setListen(options, value);
    }
  }
  if (options.Error.empty() && options.TLSCert.empty() != options.TLSKey.empty()) {
    options.Error = kCertWithoutKey;
  }
  if (options.Error.empty() && options.Database.empty()) options.Error = kNoDatabase;
  if (options.Error.empty() && options.Relabel && !options.RosterFile.empty())
    options.Error = kImportAndRelabel;
  if (options.Error.empty() && !options.BackupFile.empty() &&
      (options.Relabel || !options.RosterFile.empty()))
    options.Error = kBackupAlone;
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
  if (!options.AdminPasswordFile.empty()) return {options.AdminPasswordFile, false};
  if (credentialsDirectory.empty()) return {};
  std::string path(credentialsDirectory);
  if (path.back() != '/') path += '/';
  return {path + std::string(kPasswordCredential), true};
}
#pragma GCC diagnostic pop

}  // namespace netcheck::collector
