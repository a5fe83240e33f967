// Which carrier line a network sits on, from the IP location database (its
// AS number, AS name and country) and the deployer's override file. Used by
// the probe domain's generator, to answer each resolver by its line, and by
// the collector, to place a school's egress address. Never throws: a
// database or override file that cannot be read gives an error text.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "carrier/line.h"
#include "carrier/prefix.h"

struct loc_ctx;
struct loc_database;

namespace netcheck {

// One line of the override file: "PREFIX LINE", LINE a line's label or
// "未知" (the prefix is on no line, whatever the database says).
struct Override {
  Prefix Network;
  Line CarrierLine = Line::None;
};

struct OverridesResult {
  std::vector<Override> Overrides;
  std::string error;  // "line N: why" for the first bad line
};

// Reads the override file's text: one "PREFIX LINE" a line, white space
// around and between them, '#' starts a comment, blank lines are skipped.
// Any other line is an error naming its number.
OverridesResult parseOverrides(std::string_view text);

// The line of a network from what the database says of it: mainland China
// (country "CN") only, by the AS table, else by rules on the AS name.
Line lineOfAs(uint32_t asNumber, std::string_view asName, std::string_view country);

// An open location database. Move-only; closes itself.
struct LocationDeleter {
  void operator()(loc_database* db) const;
  void operator()(loc_ctx* ctx) const;
};
struct LocationDatabase {
  std::unique_ptr<loc_ctx, LocationDeleter> Context;
  std::unique_ptr<loc_database, LocationDeleter> Database;
  std::time_t CreatedAt = 0;  // when the database was made (UTC)
};

// The usual place of the database: libloc-database's file, which
// `location update` replaces.
constexpr std::string_view kDefaultLocationDatabase = "/var/lib/location/database.db";

struct OpenDatabaseResult {
  LocationDatabase Db;
  std::string error;
};
OpenDatabaseResult openLocationDatabase(const std::string& path);

// The database's date, "YYYY-MM-DD" (UTC).
std::string databaseDate(const LocationDatabase& db);

// Where one address sits.
struct CarrierPlace {
  Line CarrierLine = Line::None;
  uint32_t AsNumber = 0;  // 0: the database knows no AS for it
  std::string AsName;
  std::string
      Network;  // the database's (or the override's) prefix text; empty when neither has one
};

// The place of an address text: the longest override prefix that holds it
// wins; else the database's most specific network, with lineOfAs. An
// address that is not an address text, or is in no network, is on no line.
CarrierPlace placeAddress(const LocationDatabase& db, const std::vector<Override>& overrides,
                          std::string_view address);

// A network of mainland China as the database has it, with its line.
struct MainlandNetwork {
  Prefix Network;
  Line CarrierLine = Line::None;
};

struct MainlandNetworksResult {
  std::vector<MainlandNetwork> Networks;  // no two overlap
  std::string error;
};

// Every network of the database in mainland China, the database's networks
// flattened so that each address is in the most specific one that holds it.
MainlandNetworksResult readMainlandNetworks(const LocationDatabase& db);

// The networks of one line, the fewest prefixes: IPv4 ones first, each
// family in address order.
struct LineNetworks {
  Line CarrierLine = Line::None;
  std::vector<Prefix> Networks;
};

// Each line of kLines with its networks: the database's, painted over by the
// overrides, the longest override prefix that holds an address deciding it,
// as placeAddress decides.
std::vector<LineNetworks> networksByLine(const std::vector<MainlandNetwork>& networks,
                                         const std::vector<Override>& overrides);

}  // namespace netcheck
