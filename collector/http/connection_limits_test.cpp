#include "collector/http/connection_limits.h"

#include <gtest/gtest.h>

namespace netcheck::collector {
namespace {

TEST(ConnectionLimits, TotalAndPerAddress) {
  ConnectionCounts counts;
  counts.Limit = 8;
  counts.PerAddressLimit = 3;
  struct Step {
    std::string address;
    bool unlimited;
    bool admitted;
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
    EXPECT_EQ(admitConnection(counts, s.address, s.unlimited), s.admitted) << s.address;
  }
  EXPECT_EQ(counts.Open, 8u);
  releaseConnection(counts, "192.0.2.1");
  EXPECT_TRUE(admitConnection(counts, "192.0.2.1", false));
  EXPECT_FALSE(admitConnection(counts, "192.0.2.1", false));
  for (int i = 0; i < 4; ++i) releaseConnection(counts, "127.0.0.1");
  releaseConnection(counts, "127.0.0.1");  // not held: nothing changes
  releaseConnection(counts, "198.51.100.1");
  EXPECT_EQ(counts.Open, 4u);
  EXPECT_EQ(counts.ByAddress.count("127.0.0.1"), 0u);
}

TEST(ConnectionLimits, IdleConnectionsWaitLessWhenBusy) {
  ConnectionCounts counts;
  counts.Limit = 100;
  struct Case {
    std::size_t open;
    std::chrono::milliseconds want;
  };
  for (const Case& c : {Case{0, kIdleTimeout}, Case{75, kIdleTimeout}, Case{76, kBusyIdleTimeout},
                        Case{100, kBusyIdleTimeout}}) {
    counts.Open = c.open;
    EXPECT_EQ(idleTimeout(counts), c.want) << c.open;
  }
}

TEST(ConnectionLimits, LimitFollowsTheDescriptors) {
  struct Case {
    std::size_t descriptors;
    std::size_t want;
  };
  for (const Case& c : {Case{1024, 960}, Case{1'048'576, kMaxConnections}, Case{100, 64}}) {
    EXPECT_EQ(connectionLimit(c.descriptors), c.want) << c.descriptors;
  }
}

}  // namespace
}  // namespace netcheck::collector
