#include "collector/http/connection_limits.h"

#include <gtest/gtest.h>

namespace netcheck::collector {
namespace {

TEST(ConnectionLimits, TotalAndPerAddress) {
  ConnectionCounts counts;
  counts.Limit = 8;
  counts.PerAddressLimit = 3;
  struct Step {
    std::string Address;
    bool Unlimited;
    bool Admitted;
  };
  const Step steps[] = {
      {"192.0.2.1", false, true},  {"192.0.2.1", false, true},
      {"192.0.2.1", false, true},  {"192.0.2.1", false, false},  // its fourth
      {"192.0.2.2", false, true},  // another address has its own count
      {"127.0.0.1", true, true},   {"127.0.0.1", true, true},
      {"127.0.0.1", true, true},   {"127.0.0.1", true, true},  // a proxy past the per-address limit
      {"192.0.2.3", false, false},                             // the table is full
      {"127.0.0.1", true, false},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(admitConnection(counts, s.Address, s.Unlimited).Admitted, s.Admitted) << s.Address;
  }
  EXPECT_EQ(counts.Open, 8u);
  releaseConnection(counts, "192.0.2.1");
  EXPECT_TRUE(admitConnection(counts, "192.0.2.1", false).Admitted);
  EXPECT_FALSE(admitConnection(counts, "192.0.2.1", false).Admitted);
  for (int i = 0; i < 4; ++i) releaseConnection(counts, "127.0.0.1");
  releaseConnection(counts, "127.0.0.1");  // not held: nothing changes
  releaseConnection(counts, "198.51.100.1");
  EXPECT_EQ(counts.Open, 4u);
  EXPECT_EQ(counts.ByAddress.count("127.0.0.1"), 0u);
}

// With every connection in use, a new client takes the place of the
// longest idle keep-alive connection, never of a busy one; its address's
// own limit still holds, and the closed one's release counts nothing.
TEST(ConnectionLimits, ANewClientClosesTheLongestIdleWhenFull) {
  ConnectionCounts counts;
  counts.Limit = 4;
  counts.PerAddressLimit = 2;
  for (const char* address : {"192.0.2.1", "192.0.2.1", "192.0.2.2", "192.0.2.3"}) {
    ASSERT_TRUE(admitConnection(counts, address, false).Admitted);
  }
  // Full, none idle: refused.
  EXPECT_FALSE(admitConnection(counts, "198.51.100.1", false).Admitted);
  const std::uint64_t first = beginIdle(counts, "192.0.2.2");
  const std::uint64_t second = beginIdle(counts, "192.0.2.1");
  const std::uint64_t third = beginIdle(counts, "192.0.2.3");
  EXPECT_TRUE(endIdle(counts, third));  // busy again: not to be closed

  struct Step {
    std::string Address;
    bool Admitted;
    std::uint64_t Closed;
  };
  const Step steps[] = {
      {"192.0.2.1", false, 0},  // at its own limit: nothing closed for it
      {"198.51.100.1", true, first},
      {"198.51.100.2", true, second},
      {"198.51.100.3", false, 0},  // the rest are busy
  };
  for (const Step& s : steps) {
    const Admission got = admitConnection(counts, s.Address, false);
    EXPECT_EQ(got.Admitted, s.Admitted) << s.Address;
    EXPECT_EQ(got.Closed, s.Closed) << s.Address;
  }
  EXPECT_EQ(counts.Open, 4u);
  EXPECT_EQ(counts.ByAddress.count("192.0.2.2"), 0u);
  EXPECT_EQ(counts.ByAddress["192.0.2.1"], 1u);
  // The closed ones find out when they wake; their releases count nothing.
  EXPECT_FALSE(endIdle(counts, first));
  EXPECT_FALSE(endIdle(counts, second));
  releaseConnection(counts, "192.0.2.2");
  releaseConnection(counts, "192.0.2.1");
  EXPECT_EQ(counts.Open, 4u);
  EXPECT_TRUE(counts.ClosedEarly.empty());
  // The other connection of 192.0.2.1 still counts.
  releaseConnection(counts, "192.0.2.1");
  EXPECT_EQ(counts.Open, 3u);
  EXPECT_EQ(counts.ByAddress.count("192.0.2.1"), 0u);
}

TEST(ConnectionLimits, IdleConnectionsWaitLessWhenBusy) {
  ConnectionCounts counts;
  counts.Limit = 100;
  struct Case {
    std::size_t Open;
    std::chrono::milliseconds Want;
  };
  for (const Case& c : {Case{0, kIdleTimeout}, Case{75, kIdleTimeout}, Case{76, kBusyIdleTimeout},
                        Case{100, kBusyIdleTimeout}}) {
    counts.Open = c.Open;
    EXPECT_EQ(idleTimeout(counts), c.Want) << c.Open;
  }
}

TEST(ConnectionLimits, LimitFollowsTheDescriptors) {
  struct Case {
    std::size_t Descriptors;
    std::size_t Want;
  };
  for (const Case& c : {Case{1024, 960}, Case{1'048'576, kMaxConnections}, Case{100, 64}}) {
    EXPECT_EQ(connectionLimit(c.Descriptors), c.Want) << c.Descriptors;
  }
}

}  // namespace
}  // namespace netcheck::collector
