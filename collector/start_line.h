// The collector's start line: what a deployer reads in the journal to see
// which store it opened, which carrier database it labels with, where it
// listens and whether the admin pages are on. Pure; never names a password.
#pragma once

#include <string>
#include <string_view>

namespace netcheck::collector {

struct StartFacts {
  std::string_view Database;  // the --db value
  std::string_view LocationDatabaseDate;
  std::string_view Host;
  int Port = 0;
  bool TLS = false;
  bool Admin = false;  // an admin password was given
};

// The store as the start line names it: "sqlite:PATH" as given, a
// PostgreSQL URL without the password of its user part and without any
// password= parameter.
std::string storeText(std::string_view database);

// "listening on http://127.0.0.1:8080 (store sqlite:records.db, location
// database of 2026-12-01, admin pages on)".
std::string startLine(const StartFacts& facts);

}  // namespace netcheck::collector
