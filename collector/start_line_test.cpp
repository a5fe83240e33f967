/*
 * Checks storeText against sqlite paths, PostgreSQL URLs with and without passwords, and query
 * strings. Also checks startLine's whole text for a plain HTTP case and a TLS IPv6 case.
 */
#include "collector/start_line.h"

#include <gtest/gtest.h>

namespace netcheck::collector {
namespace {

// The cases include a password holding '/' and '@', an empty password, an empty user, an
// upper-case PASSWORD key, a socket-path host parameter, and a key that only begins with
// "password".
TEST(StartLineTest, StoreTextNeverNamesAPassword) {
  struct Case {
    std::string_view Input;
    std::string_view Want;
  };
  // clang-format off
  const Case cases[] = {
      {"sqlite:/var/lib/netcheck-collector/records.db", "sqlite:/var/lib/netcheck-collector/records.db"},
      {"sqlite:records.db", "sqlite:records.db"},
      {"postgresql://db.example.org/netcheck", "postgresql://db.example.org/netcheck"},
      {"postgresql://netcheck@db:5433/netcheck", "postgresql://netcheck@db:5433/netcheck"},
      {"postgresql://netcheck:s3cret@db/netcheck", "postgresql://netcheck@db/netcheck"},
      {"postgres://netcheck:@db/netcheck", "postgres://netcheck@db/netcheck"},
      {"postgresql://:s3cret@db/netcheck", "postgresql://@db/netcheck"},
      {"postgresql://netcheck:p/a@ss@db/netcheck", "postgresql://netcheck@db/netcheck"},
      {"postgresql://db/netcheck?password=s3cret", "postgresql://db/netcheck"},
      {"postgresql://db/netcheck?sslmode=require&password=s3cret&connect_timeout=5", "postgresql://db/netcheck?sslmode=require&connect_timeout=5"},
      {"postgresql://db/netcheck?PASSWORD=s3cret&sslmode=require", "postgresql://db/netcheck?sslmode=require"},
      {"postgresql://u:pw@/netcheck?host=/run/postgresql&password=pw", "postgresql://u@/netcheck?host=/run/postgresql"},
      {"postgresql:///netcheck?passwordfile=/etc/pgpass", "postgresql:///netcheck?passwordfile=/etc/pgpass"},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(storeText(c.Input), c.Want) << c.Input;
}

// The braces fill StartFacts in field order: Database, date label, Host, Port, TLS, Admin.
TEST(StartLineTest, NamesStoreDateAddressAndAdminPages) {
  EXPECT_EQ(startLine({"sqlite:records.db", "2026-12-01", "127.0.0.1", 8080, false, true}),
            "listening on http://127.0.0.1:8080 (store sqlite:records.db, location database of "
            "2026-12-01, admin pages on)");
  // The IPv6 host comes back bracketed, and both the user's password and the password= parameter
  // disappear from the store text.
  EXPECT_EQ(startLine({"postgresql://netcheck:pw@db/netcheck?password=pw", "2026-11-30", "::1",
                       8443, true, false}),
            "listening on https://[::1]:8443 (store postgresql://netcheck@db/netcheck, location "
            "database of 2026-11-30, admin pages off)");
}

}  // namespace
}  // namespace netcheck::collector
