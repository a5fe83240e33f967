// The free-space floor of the SQLite store's file system: below it the
// collector takes no more submissions (507) while reads go on. The rule and
// its option's text are pure; the reader is statvfs of the database's
// folder, asked at most once a second. (A PostgreSQL store's disk is the
// database server's, out of the collector's sight: it has no floor here.)
// An unreadable file system counts as above the floor and says why.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace netcheck::collector {

// Bytes to keep free, as a size, a share of the file system, or both (then
// the smaller of the two); neither: no floor.
struct SpaceFloor {
  std::uint64_t Bytes = 0;
  double Percent = 0;
};

// 1 GiB, or 5 % of a file system smaller than 20 GiB: a small disk keeps a
// floor it can meet, a large one does not hold back a twentieth of itself.
inline constexpr SpaceFloor kDefaultSpaceFloor{std::uint64_t{1} << 30, 5};

// How often the file system is asked at most.
inline constexpr std::chrono::seconds kSpaceCheckInterval{1};

// A file system's size and the space an unprivileged writer may still use.
struct FreeSpace {
  std::uint64_t Available = 0;
  std::uint64_t Total = 0;
  std::string Error;  // empty when read
};

// "N", "NK", "NM", "NG", "NT" (binary units) or "N%" (0 to 100; fractions
// allowed), "0" or "off" for no floor; std::nullopt for any other text.
std::optional<SpaceFloor> parseSpaceFloor(std::string_view text);

// The bytes the floor keeps free on a file system of `total` bytes.
std::uint64_t floorBytes(const SpaceFloor& floor, std::uint64_t total);

// True when the space is read and under the floor.
bool belowFloor(const FreeSpace& space, const SpaceFloor& floor);

// statvfs of the folder.
FreeSpace readFreeSpace(const std::string& folder);

// The folder of a SQLite database file: its directory, "." for a bare name.
std::string databaseFolder(std::string_view path);

// What the store may still count on of a file system read `space`, having
// taken `pending` bytes since: the space less those, none below 0.
FreeSpace afterWrites(const FreeSpace& space, std::uint64_t pending);

// How many times its body's size a submission may take in the store: the
// body as sent and the record's fields, each in the write-ahead log and in
// the database file (bench/collector_submit_limit.py: 85 records of 1 MiB
// filled 300 MiB).
inline constexpr std::uint64_t kStoredCopies = 4;

// The latest reading of one folder's file system, less what was taken since;
// safe from every thread.
class SpaceWatch {
 public:
  using Clock = std::chrono::steady_clock;
  struct State {
    FreeSpace Space;        // as read, less the submissions of the last second or two
    bool Refusing = false;  // below the floor: submissions are refused
  };
  SpaceWatch(std::string folder, SpaceFloor floor) : folder_(std::move(folder)), floor_(floor) {}
  // The state at `now`, read again when the last reading is a second old.
  State check(Clock::time_point now);
  // The state at `now` for a submission of `bytes`: unless it is refusing,
  // the submission's share counts until the reading after next, so that a
  // second of large submissions cannot run past the floor unseen, nor can
  // the copy of the write-ahead log into the database file that follows
  // (every half second) after a reading.
  State take(Clock::time_point now, std::uint64_t bytes);
  const SpaceFloor& floor() const { return floor_; }

 private:
  State current(Clock::time_point now);  // with lock_ held
  std::string folder_;
  SpaceFloor floor_;
  std::mutex lock_;
  std::optional<Clock::time_point> readAt_;
  FreeSpace read_;
  std::uint64_t pending_ = 0;  // taken since the reading
  std::uint64_t earlier_ = 0;  // taken in the second before it
};

}  // namespace netcheck::collector
