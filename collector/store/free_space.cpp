/*
 * Parses the free-space floor option, computes the bytes that floor keeps free on a file system
 * and reads statvfs. SpaceWatch keeps one reading per kSpaceCheckInterval and subtracts the bytes
 * promised to submissions since then. check and take both go through current under lock_. take
 * reserves kStoredCopies times the body only when the state it sees is not refusing.
 */
#include "collector/store/free_space.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "util/text.h"

namespace netcheck::collector {

std::optional<SpaceFloor> parseSpaceFloor(std::string_view text) {
  if (text == "off") return SpaceFloor{};
  if (text.ends_with('%')) {
    text.remove_suffix(1);
    double percent = 0;
    // The whole text must be consumed, so "5 %" fails, and "%" leaves empty text, which fails too.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), percent);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || percent < 0 ||
        percent > 100)
      return std::nullopt;
    return SpaceFloor{0, percent};
  }
  int shift = 0;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K':
        shift = 10;
        break;
      case 'M':
        shift = 20;
        break;
      case 'G':
        shift = 30;
        break;
      case 'T':
        shift = 40;
        break;
      default:
        break;
    }
  }
  if (shift != 0) text.remove_suffix(1);
  // Capping the count at 2^(62-shift) keeps count << shift within 2^62, so "2T" becomes 2 << 40
  // without overflow. "0" gives Bytes 0 with Percent 0, that is, no floor.
  const auto count = parseWholeNumber<std::uint64_t>(text, 0, (std::uint64_t{1} << (62 - shift)));
  if (!count) return std::nullopt;
  return SpaceFloor{*count << shift, 0};
}

std::uint64_t floorBytes(const SpaceFloor& floor, std::uint64_t total) {
  // With Percent 0 the share is 0. Under the default on a 300 MiB disk, the share is 15 MiB
  // against 1 GiB, so the floor is 15 MiB.
  const auto share = static_cast<std::uint64_t>(static_cast<double>(total) * floor.Percent / 100);
  if (floor.Bytes == 0) return share;
  if (floor.Percent == 0) return floor.Bytes;
  return std::min(floor.Bytes, share);
}

bool belowFloor(const FreeSpace& space, const SpaceFloor& floor) {
  // A failed reading never counts as below, so submissions go on.
  return space.Error.empty() && space.Available < floorBytes(floor, space.Total);
}

FreeSpace readFreeSpace(const std::string& folder) {
  struct statvfs status {};
  if (statvfs(folder.c_str(), &status) != 0) {
    std::string error = folder;
    error.append(": ").append(std::strerror(errno));
    return {0, 0, error};
  }
  // statvfs counts blocks in f_frsize; f_bsize is the fallback when that is zero.
  const std::uint64_t unit = status.f_frsize != 0 ? status.f_frsize : status.f_bsize;
  return {static_cast<std::uint64_t>(status.f_bavail) * unit,
          static_cast<std::uint64_t>(status.f_blocks) * unit,
          {}};
}

std::string databaseFolder(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

FreeSpace afterWrites(const FreeSpace& space, std::uint64_t pending) {
  FreeSpace left = space;
  // Saturates at 0 rather than wrapping when more was taken than was free.
  left.Available = space.Available > pending ? space.Available - pending : 0;
  return left;
}

SpaceWatch::State SpaceWatch::current(Clock::time_point now) {
  // Reads again when there is no reading yet, when the interval has passed, or when now is earlier
  // than the last reading.
  if (!readAt_ || now - *readAt_ >= kSpaceCheckInterval || now < *readAt_) {
    read_ = readFreeSpace(folder_);
    // Reservations made before this reading move to earlier_ and the older ones drop, so each take
    // counts until the reading after next.
    earlier_ = pending_;
    pending_ = 0;
    readAt_ = now;
  }
  State state{afterWrites(read_, earlier_ + pending_), false};
  state.Refusing = belowFloor(state.Space, floor_);
  return state;
}

SpaceWatch::State SpaceWatch::check(Clock::time_point now) {
  std::lock_guard lock(lock_);
  return current(now);
}

SpaceWatch::State SpaceWatch::take(Clock::time_point now, std::uint64_t bytes) {
  std::lock_guard lock(lock_);
  const State state = current(now);
  // For example, with the floor 6 MiB under the reading, two takes of 1 MiB reserve 4 MiB each.
  // The third sees 8 MiB gone and is refused, reserving nothing.
  if (!state.Refusing) pending_ += kStoredCopies * bytes;
  return state;
}

}  // namespace netcheck::collector
