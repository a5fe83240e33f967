#include "collector/store/free_space.h"

#include <gtest/gtest.h>

namespace netcheck::collector {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

TEST(FreeSpace, ParsesTheFloor) {
  struct Case {
    std::string_view Input;
    std::uint64_t Bytes;
    double Percent;
  };
  // clang-format off
  const Case cases[] = {
      {"1G", kGiB, 0}, {"512M", 512 * kMiB, 0}, {"64K", 64 << 10, 0}, {"2T", 2048 * kGiB, 0},
      {"4096", 4096, 0}, {"5%", 0, 5}, {"0.5%", 0, 0.5}, {"100%", 0, 100}, {"0", 0, 0},
      {"off", 0, 0},
  };
  // clang-format on
  for (const Case& c : cases) {
    const auto floor = parseSpaceFloor(c.Input);
    ASSERT_TRUE(floor) << c.Input;
    EXPECT_EQ(floor->Bytes, c.Bytes) << c.Input;
    EXPECT_EQ(floor->Percent, c.Percent) << c.Input;
  }
  for (std::string_view bad : {"", "G", "1GB", "1g", "-1G", "101%", "%", "-5%", "1.5G", "5 %"}) {
    EXPECT_EQ(parseSpaceFloor(bad), std::nullopt) << bad;
  }
}

// The default keeps 1 GiB free, or 5 % of a file system under 20 GiB.
TEST(FreeSpace, TheFloorIsTheSmallerRule) {
  struct Case {
    SpaceFloor Floor;
    std::uint64_t Total, Available;
    std::uint64_t WantFloor;
    bool WantBelow;
  };
  // clang-format off
  const Case cases[] = {
      {kDefaultSpaceFloor, 2000 * kGiB, kGiB, kGiB, false},         // a large disk: 1 GiB
      {kDefaultSpaceFloor, 2000 * kGiB, kGiB - 1, kGiB, true},
      {kDefaultSpaceFloor, 300 * kMiB, 20 * kMiB, 15 * kMiB, false}, // a small one: 5 %
      {kDefaultSpaceFloor, 300 * kMiB, 14 * kMiB, 15 * kMiB, true},
      {{4 * kMiB, 0}, 8 * kMiB, 3 * kMiB, 4 * kMiB, true},           // a size alone
      {{0, 10}, 100 * kGiB, 11 * kGiB, 10 * kGiB, false},            // a share alone
      {{0, 0}, 8 * kMiB, 0, 0, false},                               // none
  };
  // clang-format on
  for (const Case& c : cases) {
    EXPECT_EQ(floorBytes(c.Floor, c.Total), c.WantFloor) << c.Total << " " << c.Available;
    EXPECT_EQ(belowFloor({c.Available, c.Total, ""}, c.Floor), c.WantBelow)
        << c.Total << " " << c.Available;
  }
  // A file system that cannot be read refuses nothing.
  EXPECT_FALSE(belowFloor({0, 0, "statvfs failed"}, {kGiB, 0}));
  EXPECT_FALSE(belowFloor(readFreeSpace("/no/such/folder"), {kGiB, 0}));
  EXPECT_NE(readFreeSpace("/no/such/folder").Error, "");
}

// Submissions taken since the last reading count against the space: a
// second of large records cannot run past the floor unseen.
TEST(FreeSpace, SubmissionsSinceTheReadingCount) {
  EXPECT_EQ(afterWrites({10 * kMiB, 100 * kMiB, ""}, 4 * kMiB).Available, 6 * kMiB);
  EXPECT_EQ(afterWrites({10 * kMiB, 100 * kMiB, ""}, 11 * kMiB).Available, 0u);
  // The floor: what the file system holding "." has free now, less 6 MiB
  // (others may write there meanwhile: two mebibytes' leeway).
  const FreeSpace now = readFreeSpace(".");
  ASSERT_EQ(now.Error, "");
  ASSERT_GT(now.Available, 8 * kMiB);
  SpaceWatch watch(".", {now.Available - 6 * kMiB, 0});
  const SpaceWatch::Clock::time_point at{std::chrono::hours(1)};
  // Each takes 4 MiB: the body and the fields, in the log and in the file.
  EXPECT_FALSE(watch.take(at, kMiB).Refusing);
  EXPECT_FALSE(watch.take(at, kMiB).Refusing);
  EXPECT_TRUE(watch.take(at, kMiB).Refusing);  // past the floor by the count alone
  EXPECT_TRUE(watch.check(at).Refusing);
}

TEST(FreeSpace, TheDatabaseFolder) {
  EXPECT_EQ(databaseFolder("/var/lib/netcheck-collector/records.db"),
            "/var/lib/netcheck-collector");
  EXPECT_EQ(databaseFolder("records.db"), ".");
  EXPECT_EQ(databaseFolder("/records.db"), "/");
  EXPECT_EQ(databaseFolder("data/records.db"), "data");
}

}  // namespace
}  // namespace netcheck::collector
