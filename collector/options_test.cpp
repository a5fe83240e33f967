/*
 * Tests parseOptions and passwordSource from argument lists, and parseListen through --listen.
 * Results are compared field by field, and refusals by their whole Error text, so a reworded
 * reason in options.cpp must be changed here too. Table-driven cases print their expected value on
 * failure to show which row broke. Each password case goes through parseOptions first, as main
 * does.
 */
#include "collector/options.h"

#include <gtest/gtest.h>

namespace netcheck::collector {
namespace {

// An empty argument list must give no error and every default; PerSecond times 3600 checks the 600
// per hour rate, and MinFree holds both a 2^30-byte floor and a 5 percent one.
TEST(OptionsTest, DefaultsNeedNoOptions) {
  const CollectorOptions options = parseOptions({});
  EXPECT_EQ(options.Error, "");
  EXPECT_EQ(options.Host, "127.0.0.1");
  EXPECT_EQ(options.Port, 8080);
  EXPECT_EQ(options.Database, "sqlite:netcheck-records.db");
  EXPECT_TRUE(options.TrustedProxies.empty());
  EXPECT_DOUBLE_EQ(options.SubmitRule.PerSecond * 3600, 600);
  EXPECT_EQ(options.SubmitRule.Burst, 300);
  EXPECT_EQ(options.MinFree.Bytes, std::uint64_t{1} << 30);
  EXPECT_EQ(options.MinFree.Percent, 5);
  EXPECT_EQ(options.AdminPasswordFile, "");
  EXPECT_EQ(options.LocationDatabase, "/var/lib/location/database.db");
  EXPECT_FALSE(options.Relabel);
  EXPECT_EQ(options.Downloads, "");
  EXPECT_EQ(options.AdviceFile, "");
  EXPECT_EQ(options.TimeZone, "Asia/Shanghai");
  EXPECT_EQ(options.KeepDays, 0);
}

TEST(OptionsTest, ReadsEveryOption) {
  // Mixes separate and "=" values; "[::1]:8443" loses its brackets in Host, and the bare
  // --trust-proxy, followed by another option, takes loopback's two addresses.
  const CollectorOptions options =
      parseOptions({"--listen", "[::1]:8443", "--db=postgresql://db/netcheck", "--tls-cert",
                    "c.pem", "--tls-key=k.pem", "--trust-proxy", "--admin-password-file", "pw",
                    "--location-db", "loc.db", "--override=lines.txt", "--relabel"});
  EXPECT_EQ(options.Error, "");
  EXPECT_EQ(options.Host, "::1");
  EXPECT_EQ(options.Port, 8443);
  EXPECT_EQ(options.Database, "postgresql://db/netcheck");
  EXPECT_EQ(options.TLSCert, "c.pem");
  EXPECT_EQ(options.TLSKey, "k.pem");
  EXPECT_EQ(options.TrustedProxies, (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_EQ(options.AdminPasswordFile, "pw");
  EXPECT_EQ(options.LocationDatabase, "loc.db");
  EXPECT_EQ(options.OverrideFile, "lines.txt");
  EXPECT_TRUE(options.Relabel);
  EXPECT_EQ(parseOptions({"--import-roster=名单.csv"}).RosterFile, "名单.csv");
  EXPECT_EQ(parseOptions({"--backup", "/var/backups/r.db"}).BackupFile, "/var/backups/r.db");
  EXPECT_EQ(parseOptions({"--downloads", "/srv/dl"}).Downloads, "/srv/dl");
  EXPECT_EQ(parseOptions({"--advice", "/etc/netcheck/advice"}).AdviceFile, "/etc/netcheck/advice");
  EXPECT_EQ(parseOptions({"--time-zone=Asia/Urumqi"}).TimeZone, "Asia/Urumqi");
  EXPECT_EQ(parseOptions({"--keep", "365"}).KeepDays, 365);
  EXPECT_EQ(parseOptions({"--keep=1"}).KeepDays, 1);
}

TEST(OptionsTest, ReadsTheLimits) {
  const CollectorOptions options =
      parseOptions({"--trust-proxy", "10.0.0.5, ::ffff:10.0.0.6,2001:DB8::1", "--submit-rate",
                    "60/minute", "--submit-burst=20", "--min-free", "512M"});
  // The proxy list is trimmed and normalised: spaces around commas go, the IPv4-mapped address
  // becomes plain IPv4, and hex digits are lowercased.
  EXPECT_EQ(options.Error, "");
  EXPECT_EQ(options.TrustedProxies,
            (std::vector<std::string>{"10.0.0.5", "10.0.0.6", "2001:db8::1"}));
  // 60 per minute is stored as 1 per second.
  EXPECT_DOUBLE_EQ(options.SubmitRule.PerSecond, 1);
  EXPECT_EQ(options.SubmitRule.Burst, 20);
  EXPECT_EQ(options.MinFree.Bytes, std::uint64_t{512} << 20);
  // A size alone leaves Percent at 0, replacing both parts of the default floor.
  EXPECT_EQ(options.MinFree.Percent, 0);
  EXPECT_EQ(parseOptions({"--trust-proxy=::1"}).TrustedProxies, std::vector<std::string>{"::1"});
  // "off" is stored as a rate of zero, while "0/hour" is refused in the cases below.
  EXPECT_EQ(parseOptions({"--submit-rate", "off"}).SubmitRule.PerSecond, 0);
  EXPECT_EQ(parseOptions({"--min-free", "2.5%"}).MinFree.Percent, 2.5);
}

// The service appends the deployer's options to its own: the later wins.
TEST(OptionsTest, LaterOptionsWin) {
  // Two --listen and two --db options: each pair's second value must stand, with no error for the
  // repeat.
  const CollectorOptions options =
      parseOptions({"--listen", "127.0.0.1:8080", "--db", "sqlite:/var/lib/r.db", "--db",
                    "postgresql:///netcheck", "--listen", "127.0.0.1:8081"});
  EXPECT_EQ(options.Error, "");
  EXPECT_EQ(options.Database, "postgresql:///netcheck");
  EXPECT_EQ(options.Port, 8081);
}

TEST(OptionsTest, RefusesBadCommandLines) {
  struct Case {
    std::vector<std::string_view> Args;
    std::string_view Want;
  };
  // "--port" is unknown because the port goes in --listen; "::1:8080" fails for lack of brackets;
  // "--tls-cert" alone passes the loop and fails only at the check after it; "--relabel" with
  // "--import-roster" gets that pair's own reason, not the --backup one.
  const Case cases[] = {
      {{"--port", "1"}, "unknown option: --port"},
      {{"--db"}, "--db needs a value"},
      {{"--listen", "8080"}, "--listen needs HOST:PORT, not 8080"},
      {{"--listen", "::1:8080"}, "--listen needs HOST:PORT, not ::1:8080"},
      {{"--listen", "0.0.0.0:65536"}, "--listen needs HOST:PORT, not 0.0.0.0:65536"},
      {{"--listen", "0.0.0.0:"}, "--listen needs HOST:PORT, not 0.0.0.0:"},
      {{"--listen", "[::1]"}, "--listen needs HOST:PORT, not [::1]"},
      {{"--listen", ":8080"}, "--listen needs HOST:PORT, not :8080"},
      {{"--tls-cert", "c.pem"}, "--tls-cert and --tls-key go together"},
      {{"--trust-proxy=yes"}, "--trust-proxy needs addresses, not yes"},
      {{"--trust-proxy", "10.0.0.1,"}, "--trust-proxy needs addresses, not 10.0.0.1,"},
      {{"--submit-rate", "600"}, "--submit-rate needs N/hour, N/minute, N/second or off, not 600"},
      {{"--submit-rate", "0/hour"},
       "--submit-rate needs N/hour, N/minute, N/second or off, not 0/hour"},
      {{"--submit-rate=5/day"}, "--submit-rate needs N/hour, N/minute, N/second or off, not 5/day"},
      {{"--submit-burst", "0"}, "--submit-burst needs a whole number from 1, not 0"},
      {{"--min-free", "1GB"}, "--min-free needs SIZE (K, M, G, T), N% or off, not 1GB"},
      {{"--min-free", "120%"}, "--min-free needs SIZE (K, M, G, T), N% or off, not 120%"},
      {{"--relabel=all"}, "--relabel takes no value"},
      {{"--import-roster"}, "--import-roster needs a value"},
      {{"--relabel", "--import-roster", "r.csv"},
       "--import-roster and --relabel run one at a time"},
      {{"--backup"}, "--backup needs a value"},
      {{"--backup", "b.db", "--relabel"},
       "--backup runs alone, without --import-roster or --relabel"},
      {{"--import-roster", "r.csv", "--backup", "b.db"},
       "--backup runs alone, without --import-roster or --relabel"},
      {{"--db", "postgresql:///netcheck", "--backup", "b.db"},
       "--backup copies a SQLite store; back up PostgreSQL with pg_dump"},
      {{"--keep", "0"}, "--keep needs a number of days from 1 to 36500, not 0"},
      {{"--keep", "36501"}, "--keep needs a number of days from 1 to 36500, not 36501"},
      {{"--keep", "30d"}, "--keep needs a number of days from 1 to 36500, not 30d"},
      {{"--keep"}, "--keep needs a value"},
  };
  // The << c.Want names the failing case in the test output.
  for (const Case& c : cases) EXPECT_EQ(parseOptions(c.Args).Error, c.Want) << c.Want;
}

TEST(OptionsTest, PasswordFromFileOrCredential) {
  struct Case {
    std::vector<std::string_view> Args;
    std::string_view CredentialsDirectory;
    std::string_view WantPath;
    bool WantOptional;
  };
  // An explicit file is never optional; the credential's path is optional and comes out the same
  // with or without a trailing slash on the directory.
  const Case cases[] = {
      {{}, "", "", false},
      {{"--admin-password-file", "pw"}, "", "pw", false},
      // The command line wins over the service manager's credential.
      {{"--admin-password-file", "pw"}, "/run/credentials/c.service", "pw", false},
      {{}, "/run/credentials/c.service", "/run/credentials/c.service/admin-password", true},
      {{}, "/run/credentials/c.service/", "/run/credentials/c.service/admin-password", true},
  };
  for (const Case& c : cases) {
    const PasswordSource source = passwordSource(parseOptions(c.Args), c.CredentialsDirectory);
    EXPECT_EQ(source.Path, c.WantPath) << c.CredentialsDirectory;
    EXPECT_EQ(source.Optional, c.WantOptional) << c.CredentialsDirectory;
  }
}

}  // namespace
}  // namespace netcheck::collector
