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

#include "carrier/prefix.h"
#include "record/line.h"

struct loc_ctx;
struct loc_database;

namespace netcheck {

// One line of the override file: "PREFIX LINE", LINE a line's label or
// "未知" (the prefix is on no line, whatever the database says).
struct Override {
  Prefix Network;
  Line CarrierLine = Line::kNone;
};

struct OverridesResult {
  std::vector<Override> Overrides;
  std::string Error;  // "line N: why" for the first bad line
};

// Reads the override file's text: one "PREFIX LINE" a line, white space
// around and between them, '#' starts a comment, blank lines are skipped,
// a UTF-8 byte order mark at the start of the text is skipped too. Any
// other line is an error naming its number.
OverridesResult parseOverrides(std::string_view text);

// The line of a network from what the database says of it: mainland China
// (country "CN") only, by the AS table, else by rules on the AS name.
Line lineOfAs(uint32_t asNumber, std::string_view asName, std::string_view country);

// An open location database. Move-only; closes itself. libloc counts the
// references of its objects without atomics: one thread at a time may use
// a database (callers on several threads hold a lock around their calls).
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
  std::string Error;
};
OpenDatabaseResult openLocationDatabase(const std::string& path);

// The database's date, "YYYY-MM-DD" (UTC).
std::string databaseDate(const LocationDatabase& db);

// Where one address sits.
struct CarrierPlace {
  Line CarrierLine = Line::kNone;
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

// A network as the database has it, with its line.
struct DatabaseNetwork {
  Prefix Network;
  Line CarrierLine = Line::kNone;
  bool Mainland = false;  // in mainland China
};

struct DatabaseNetworksResult {
  std::vector<DatabaseNetwork> Networks;
  std::string Error;
};

// The database's networks in mainland China, and the networks elsewhere that
// lie inside one of those (which take their addresses out of it).
DatabaseNetworksResult readMainlandNetworks(const LocationDatabase& db);

// The networks of one line, the fewest prefixes: IPv4 ones first, each
// family in address order.
struct LineNetworks {
  Line CarrierLine = Line::kNone;
  std::vector<Prefix> Networks;
};

struct NetworksByLine {
  std::vector<LineNetworks> Lines;  // each line of kLines, in its order
  // The database's mainland IPv4 space, and how much of it is on no line
  // (before the overrides).
  uint64_t MainlandV4Addresses = 0;
  uint64_t NoLineV4Addresses = 0;
};

// Each line's networks: every address takes the line of the most specific
// database network that holds it, then of the longest override prefix that
// holds it, as placeAddress decides.
NetworksByLine networksByLine(const std::vector<DatabaseNetwork>& networks,
                              const std::vector<Override>& overrides);

}  // namespace netcheck
