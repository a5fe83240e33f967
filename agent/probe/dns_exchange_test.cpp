/*
 * Runs exchange over a local socket pair while a thread plays the nameserver, sending prepared
 * byte pieces with pauses, then ending its side. The connection's SocketText is fixed so the
 * expected error texts are exact.
 */
#include "agent/probe/dns_exchange.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace netcheck {
namespace {

using namespace std::chrono_literals;

constexpr uint16_t kID = 0x1234;
constexpr std::string_view kName = "probe.test";

// A reply to `query`: the query itself with QR set (no answers) and the
// given ID.
std::vector<uint8_t> replyTo(std::vector<uint8_t> query, uint16_t id = kID) {
  // A query and its reply share the header layout, so rewriting bytes 0 and 1 sets the big-endian
  // ID, and a different id yields a reply isReplyTo rejects.
  query[0] = static_cast<uint8_t>(id >> 8);
  query[1] = static_cast<uint8_t>(id);
  query[2] |= 0x80;  // QR
  return query;
}

// Mirrors the two-byte length exchangeTCP writes and reads: a 300-byte message gets 0x01, 0x2C
// ahead of it.
std::vector<uint8_t> framed(const std::vector<uint8_t>& message) {
  std::vector<uint8_t> out(message.size() + 2);
  out[0] = static_cast<uint8_t>(message.size() >> 8);  // length, high byte
  out[1] = static_cast<uint8_t>(message.size());       // length, low byte
  std::copy(message.begin(), message.end(), out.begin() + 2);
  return out;
}

// One end of a socket pair as the exchange's connection; the test plays the
// nameserver on the other end.
struct Pair {
  netcheck::Connection Connection;
  UniqueFd Peer;
};

Pair socketPair(Transport transport) {
  int ends[2];
  int type =
      (transport == Transport::kTCP ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC;
  EXPECT_EQ(socketpair(AF_UNIX, type, 0, ends), 0);
  Pair pair;
  pair.Connection.Socket = UniqueFd(ends[0]);
  pair.Connection.Transport = transport;
  // With this text set, ioError names the socket by it instead of asking the socket for its ends.
  pair.Connection.SocketText =
      std::string(transport == Transport::kTCP ? "tcp" : "udp") + " 10.0.0.2:41234->10.0.0.1:53";
  pair.Peer = UniqueFd(ends[1]);
  return pair;
}

// The nameserver's side: once the query is there, sends the pieces with a
// pause between them (so that each comes in a read of its own), then closes.
std::thread serve(int peer, std::vector<std::vector<uint8_t>> pieces) {
  return std::thread([peer, pieces = std::move(pieces)] {
    pollfd entry{peer, POLLIN, 0};
    // Waits up to five seconds for the query and reads it, so the pieces only follow once the
    // exchange has written.
    poll(&entry, 1, 5000);
    uint8_t query[512];
    (void)recv(peer, query, sizeof query, 0);
    for (const std::vector<uint8_t>& piece : pieces) {
      std::this_thread::sleep_for(20ms);
      (void)send(peer, piece.data(), piece.size(), MSG_NOSIGNAL);
    }
    // Ending the write side is what makes the exchange's recv return 0, so no pieces gives EOF and
    // a partial message gives unexpected EOF.
    shutdown(peer, SHUT_WR);
  });
}

ExchangeResult run(Pair& pair, const std::vector<uint8_t>& query,
                   std::vector<std::vector<uint8_t>> pieces) {
  std::thread server = serve(pair.Peer.get(), std::move(pieces));
  ExchangeResult result = exchange(pair.Connection, query, kID, kName, kTypeA, Clock::now() + 5s);
  server.join();
  return result;
}

TEST(ExchangeTCP, ReplySplitAcrossReadsIsJoined) {
  std::vector<uint8_t> query = buildQuery(kID, kName, kTypeA);
  std::vector<uint8_t> bytes = framed(replyTo(query));
  size_t half = bytes.size() / 2;
  Pair pair = socketPair(Transport::kTCP);
  // The first piece is only the length's high byte, so reading the two-byte prefix takes two
  // reads.
  ExchangeResult result =
      run(pair, query,
          {{bytes[0]},
           {bytes.begin() + 1, bytes.begin() + static_cast<std::ptrdiff_t>(half)},
           {bytes.begin() + static_cast<std::ptrdiff_t>(half), bytes.end()}});
  ASSERT_TRUE(result.Reply) << result.Error;
  EXPECT_EQ(result.Reply->Id, kID);
  EXPECT_EQ(result.Error, "");
}

TEST(ExchangeTCP, ReplyThatDoesNotAnswerTheQueryOrEndsEarlyFails) {
  std::vector<uint8_t> query = buildQuery(kID, kName, kTypeA);
  std::vector<uint8_t> whole = framed(replyTo(query));
  std::vector<uint8_t> otherName = replyTo(buildQuery(kID, "other.test", kTypeA));
  std::vector<uint8_t> otherType = replyTo(buildQuery(kID, kName, kTypeAAAA));
  struct Case {
    std::string_view What;
    std::vector<std::vector<uint8_t>> Pieces;
    std::string_view Want;
  };
  // One length byte then the end is cut short because readExactly counts the byte it already has;
  // seven bytes are the prefix plus five message bytes; the query sent back lacks QR.
  const Case cases[] = {
      {"another ID", {framed(replyTo(query, kID ^ 0x5555))}, kServerMisbehaving},
      {"another name", {framed(otherName)}, kServerMisbehaving},
      {"another type", {framed(otherType)}, kServerMisbehaving},
      {"not a reply", {framed(query)}, kServerMisbehaving},
      {"closed before the reply", {}, kEndOfStream},
      {"closed inside the length", {{whole[0]}}, kUnexpectedEndOfStream},
      {"closed inside the message", {{whole.begin(), whole.begin() + 7}}, kUnexpectedEndOfStream},
  };
  for (const Case& c : cases) {
    Pair pair = socketPair(Transport::kTCP);
    ExchangeResult result = run(pair, query, c.Pieces);
    EXPECT_FALSE(result.Reply) << c.What;
    EXPECT_EQ(result.Error, c.Want) << c.What;
  }
}

TEST(ExchangeUDP, DatagramsThatAreNotTheReplyArePassedOver) {
  std::vector<uint8_t> query = buildQuery(kID, kName, kTypeA);
  Pair pair = socketPair(Transport::kUDP);
  // The wrong ID, the one-byte datagram that does not decode and the reply for another name are
  // each passed over before the fourth datagram ends the wait.
  ExchangeResult result = run(pair, query,
                              {replyTo(query, kID ^ 0x5555),
                               {0x12},
                               replyTo(buildQuery(kID, "other.test", kTypeA)),
                               replyTo(query)});
  ASSERT_TRUE(result.Reply) << result.Error;
  EXPECT_EQ(result.Reply->Id, kID);
}

TEST(ExchangeUDP, NoReplyByTheDeadlineIsATimeout) {
  std::vector<uint8_t> query = buildQuery(kID, kName, kTypeA);
  Pair pair = socketPair(Transport::kUDP);
  // No server thread runs, so nothing arrives within 50 ms; the timeout text carries the
  // SocketText set by socketPair.
  ExchangeResult result = exchange(pair.Connection, query, kID, kName, kTypeA, Clock::now() + 50ms);
  EXPECT_FALSE(result.Reply);
  EXPECT_EQ(result.Error, "read udp 10.0.0.2:41234->10.0.0.1:53: i/o timeout");
}

}  // namespace
}  // namespace netcheck
