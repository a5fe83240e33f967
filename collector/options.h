// The collector's command line. Pure: parsing never fails outright; a bad
// command line gives a one-line reason in `Error`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "carrier/carrier.h"
#include "collector/http/rate_limit.h"
#include "collector/store/free_space.h"

namespace netcheck::collector {

struct CollectorOptions {
  std::string Host = "127.0.0.1";
  int Port = 8080;
  std::string Database = "sqlite:netcheck-records.db";
  std::string TLSCert;  // both or neither: HTTPS, else plain HTTP
  std::string TLSKey;
  // Peers whose X-Real-IP / X-Forwarded-For count (--trust-proxy; alone:
  // loopback's); empty: none.
  std::vector<std::string> TrustedProxies;
  BucketRule SubmitRule = kDefaultSubmitRule;  // submissions per address group
  SpaceFloor MinFree = kDefaultSpaceFloor;     // of the SQLite store's file system
  std::string AdminPasswordFile;               // empty: no records page, no export
  std::string LocationDatabase = std::string(kDefaultLocationDatabase);  // for egress lines
  std::string OverrideFile;  // "PREFIX LINE" lines that win over it; empty: none
  bool Relabel = false;      // relabel every stored record, then exit
  std::string RosterFile;    // import this roster file, then exit; empty: none
  std::string BackupFile;    // copy the SQLite store to this file, then exit; empty: none
  std::string Downloads;     // the folder /download serves the tool's builds from; empty: none
  std::string AdviceFile;    // the resolvers per line for the advice; empty: none
  std::string TimeZone = "Asia/Shanghai";  // the pages' times
  int KeepDays = 0;                        // delete records older than this many days; 0: keep all
  bool Help = false;
  std::string Error;
};

// Reads the arguments after the program name. Each option takes its value
// as the next argument or after "=".
CollectorOptions parseOptions(const std::vector<std::string_view>& args);

// The address to listen on, from "HOST:PORT" or "[IPV6]:PORT".
struct ListenAddress {
  std::string Host;
  int Port = 0;
  std::string Error;  // empty when the text is one of the two
};
ListenAddress parseListen(std::string_view text);

// Where the admin password is read from.
struct PasswordSource {
  std::string Path;       // empty: no records page, no export
  bool Optional = false;  // a missing file means no password rather than an error
};

// --admin-password-file when given; else, when the service manager handed
// the program a credentials directory (credentialsDirectory, from
// $CREDENTIALS_DIRECTORY; empty when unset), its admin-password credential,
// taken only when present.
PasswordSource passwordSource(const CollectorOptions& options,
                              std::string_view credentialsDirectory);

// The usage text that --help and a bad command line print.
std::string_view usage();

}  // namespace netcheck::collector
