#include "agent/probe/dns_message.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace netcheck {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

std::string addressText(const IPAddress& address) { return formatIPAddress(address); }

// A reply header and the question "a.cn" type A class IN; the answer section
// follows at offset 22.
Bytes replyHead(uint8_t answerCount) {
  return {
      0xab, 0xcd,              // ID
      0x81, 0x80,              // QR RD, RA, NOERROR
      0x00, 0x01,              // QDCOUNT
      0x00, answerCount,       // ANCOUNT
      0x00, 0x00,              // NSCOUNT
      0x00, 0x00,              // ARCOUNT
      0x01, 'a',               // question name: "a"
      0x02, 'c',         'n',  //                "cn"
      0x00,                    //                root
      0x00, 0x01,              // QTYPE A
      0x00, 0x01,              // QCLASS IN
  };
}

TEST(BuildQuery, WritesHeaderQuestionAndOpt) {
  const Bytes want = {
      0x12, 0x34,                                  // ID
      0x01, 0x00,                                  // RD, standard query
      0x00, 0x01,                                  // QDCOUNT
      0x00, 0x00,                                  // ANCOUNT
      0x00, 0x00,                                  // NSCOUNT
      0x00, 0x01,                                  // ARCOUNT: OPT
      0x03, 'w',  'w',  'w',                       // "www"
      0x07, 'e',  'x',  'a',  'm', 'p', 'l', 'e',  // "example"
      0x03, 'c',  'o',  'm',                       // "com"
      0x00,                                        // root
      0x00, 0x1c,                                  // QTYPE AAAA
      0x00, 0x01,                                  // QCLASS IN
      0x00,                                        // OPT owner: root
      0x00, 0x29,                                  // TYPE OPT
      0x04, 0xd0,                                  // CLASS: 1232-byte UDP payload
      0x00, 0x00, 0x00, 0x00,                      // TTL: extended RCODE 0, version 0, flags 0
      0x00, 0x00,                                  // RDLENGTH
  };
  EXPECT_EQ(buildQuery(0x1234, "www.example.com", kTypeAAAA), want);
  EXPECT_EQ(buildQuery(0x1234, "www.example.com.", kTypeAAAA), want);
}

TEST(BuildQuery, RefusesNamesThatCannotBeEncoded) {
  const std::string label63(63, 'x');
  const std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'x');
  EXPECT_FALSE(buildQuery(1, label63 + ".cn", kTypeA).empty());
  EXPECT_FALSE(buildQuery(1, longest, kTypeA).empty());  // 255 bytes on the wire
  const std::string bad[] = {"a..cn",          ".cn",         "a.cn..",      "..",
                             label63 + "x.cn", longest + "x", longest + ".x"};
  for (const std::string& name : bad) EXPECT_TRUE(buildQuery(1, name, kTypeA).empty()) << name;
}

TEST(BuildQuery, DecodesBackAsItsOwnQuestion) {
  Bytes query = buildQuery(0x0102, "Probe.Example.CN", kTypeA);
  query[2] |= 0x80;  // as if echoed back as a reply
  auto reply = decodeReply(query);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->QuestionName, "Probe.Example.CN");
  EXPECT_TRUE(isReplyTo(*reply, 0x0102, "probe.example.cn.", kTypeA));
}

// An answer section with a CNAME first, a compressed owner name pointing into
// the CNAME's data, a record of class CH and an AAAA record.
const Bytes kCompressedReply = {
    0xbe, 0xef,                                  // ID
    0x81, 0x80,                                  // QR RD, RA, NOERROR
    0x00, 0x01,                                  // QDCOUNT
    0x00, 0x04,                                  // ANCOUNT
    0x00, 0x00,                                  // NSCOUNT
    0x00, 0x00,                                  // ARCOUNT
    0x03, 'W',  'W',  'W',                       // 12: question name "WWW"
    0x07, 'e',  'x',  'a',  'm', 'p', 'l', 'e',  // 16: "example"
    0x03, 'c',  'o',  'm',                       // 24: "com"
    0x00,                                        //     root
    0x00, 0x01,                                  // QTYPE A
    0x00, 0x01,                                  // QCLASS IN
    0xc0, 0x0c,                                  // 33: answer 1 name: pointer to 12
    0x00, 0x05,                                  //     TYPE CNAME
    0x00, 0x01,                                  //     CLASS IN
    0x00, 0x00, 0x0e, 0x10,                      //     TTL
    0x00, 0x06,                                  //     RDLENGTH
    0x03, 'w',  'e',  'b',                       // 45: "web"
    0xc0, 0x10,                                  //     pointer to 16: web.example.com
    0xc0, 0x2d,                                  // 51: answer 2 name: pointer to 45
    0x00, 0x01,                                  //     TYPE A
    0x00, 0x01,                                  //     CLASS IN
    0x00, 0x00, 0x00, 0x3c,                      //     TTL
    0x00, 0x04,                                  //     RDLENGTH
    112,  0,    0,    139,                       //     112.0.0.139
    0xc0, 0x2d,                                  // 67: answer 3 name
    0x00, 0x01,                                  //     TYPE A
    0x00, 0x03,                                  //     CLASS CH: passed over
    0x00, 0x00, 0x00, 0x3c,                      //     TTL
    0x00, 0x04,                                  //     RDLENGTH
    1,    2,    3,    4,                         //     1.2.3.4
    0xc0, 0x2d,                                  // 83: answer 4 name
    0x00, 0x1c,                                  //     TYPE AAAA
    0x00, 0x01,                                  //     CLASS IN
    0x00, 0x00, 0x00, 0x3c,                      //     TTL
    0x00, 0x10,                                  //     RDLENGTH
    0x20, 0x01, 0x0d, 0xb8, 0,   0,   0,   0,    //     2001:db8::1
    0,    0,    0,    0,    0,   0,   0,   0x01,
};

TEST(DecodeReply, FollowsCompressionAndKeepsAddressesOfClassIN) {
  auto reply = decodeReply(kCompressedReply);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Id, 0xbeef);
  EXPECT_TRUE(reply->QR);
  EXPECT_FALSE(reply->AA);
  EXPECT_FALSE(reply->TC);
  EXPECT_TRUE(reply->RA);
  EXPECT_EQ(reply->Rcode, kRcodeNoError);
  EXPECT_EQ(reply->QuestionName, "WWW.example.com");
  EXPECT_EQ(reply->QuestionType, kTypeA);
  EXPECT_EQ(reply->QuestionClass, kClassIN);
  EXPECT_EQ(reply->AnswerCount, 4);
  ASSERT_EQ(reply->AddressesA.size(), 1u);
  EXPECT_EQ(addressText(reply->AddressesA[0]), "112.0.0.139");
  ASSERT_EQ(reply->AddressesAAAA.size(), 1u);
  EXPECT_EQ(addressText(reply->AddressesAAAA[0]), "2001:db8::1");
}

// A reply cut anywhere in its header or question does not decode; cut in
// the answer section it keeps the records that came whole.
TEST(DecodeReply, CutShortKeepsTheRecordsBeforeTheCut) {
  constexpr size_t kQuestionEnd = 33, kAEnd = 67;
  for (size_t size = 0; size <= kCompressedReply.size(); size++) {
    auto reply = decodeReply(std::span(kCompressedReply).first(size));
    if (size < kQuestionEnd) {
      EXPECT_FALSE(reply) << size;
      continue;
    }
    ASSERT_TRUE(reply) << size;
    EXPECT_EQ(reply->QuestionName, "WWW.example.com") << size;
    EXPECT_EQ(reply->AddressesA.size(), size >= kAEnd ? 1u : 0u) << size;
    EXPECT_EQ(reply->AddressesAAAA.size(), size == kCompressedReply.size() ? 1u : 0u) << size;
    EXPECT_EQ(reply->RecordsCut, size < kCompressedReply.size()) << size;
  }
}

TEST(DecodeReply, ReadsTruncationAndErrorFlags) {
  const Bytes message = concat({
      {0x00, 0x07,   // ID
       0x87, 0x83,   // QR AA TC RD, RA, NXDOMAIN
       0x00, 0x01,   // QDCOUNT
       0x00, 0x00,   // ANCOUNT
       0x00, 0x01,   // NSCOUNT: not decoded
       0x00, 0x00},  // ARCOUNT
      {0x01, 'a',    // question name "a"
       0x00,         //               root
       0x00, 0x1c,   // QTYPE AAAA
       0x00, 0x01},  // QCLASS IN
  });
  auto reply = decodeReply(message);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->AA);
  EXPECT_TRUE(reply->TC);
  EXPECT_EQ(reply->Rcode, kRcodeNXDomain);
  EXPECT_EQ(reply->AnswerCount, 0);
  EXPECT_TRUE(reply->AddressesA.empty());
  EXPECT_TRUE(reply->AddressesAAAA.empty());
}

TEST(DecodeReply, WritesDotsInsideLabelsEscaped) {
  const Bytes message = concat({
      {0x00, 0x01, 0x81, 0x80, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // header
      {0x03, 'a', '.', 'b',                                                      // label "a.b"
       0x02, 'c', '\\',                                                          // label "c\"
       0x00,                                                                     // root
       0x00, 0x01,                                                               // QTYPE A
       0x00, 0x01},                                                              // QCLASS IN
  });
  auto reply = decodeReply(message);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->QuestionName, "a\\.b.c\\\\");
  EXPECT_FALSE(isReplyTo(*reply, 1, "a.b.c\\", kTypeA));
}

TEST(DecodeReply, RejectsMalformedMessages) {
  const Bytes header1 = {0x00, 0x01, 0x81, 0x80, 0x00, 0x01,
                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00};  // QDCOUNT 1, ANCOUNT 0
  const Bytes typeAClassIN = {0x00, 0x01, 0x00, 0x01};
  const Bytes ttl = {0x00, 0x00, 0x00, 0x3c};
  Bytes longName;
  for (int i = 0; i < 4; i++) {
    longName.push_back(63);
    longName.insert(longName.end(), 63, 'x');
  }
  longName.push_back(0);  // 257 bytes on the wire
  // A question name of 193 bytes, then an answer whose name puts a label of
  // `labelSize` bytes in front of it through a pointer.
  auto answerNameThroughPointer = [&](uint8_t labelSize) {
    Bytes message = {0x00, 0x01, 0x81, 0x80, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
    for (int i = 0; i < 3; i++) {
      message.push_back(63);
      message.insert(message.end(), 63, 'x');
    }
    message.push_back(0);
    message.insert(message.end(), typeAClassIN.begin(), typeAClassIN.end());
    message.push_back(labelSize);
    message.insert(message.end(), labelSize, 'y');
    message.insert(message.end(), {0xc0, 0x0c});  // pointer to the question name
    return concat({message, typeAClassIN, ttl, {0x00, 0x04, 1, 2, 3, 4}});
  };
  // Names of 255 bytes on the wire are read, as question and through a
  // pointer as an answer's owner; 256 bytes are not.
  auto longest = decodeReply(answerNameThroughPointer(61));
  ASSERT_TRUE(longest);
  EXPECT_FALSE(longest->RecordsCut);
  ASSERT_EQ(longest->AddressesA.size(), 1u);
  EXPECT_EQ(addressText(longest->AddressesA[0]), "1.2.3.4");
  auto questionOf = [&](uint8_t lastLabel) {
    Bytes name;
    for (int i = 0; i < 3; i++) {
      name.push_back(63);
      name.insert(name.end(), 63, 'x');
    }
    name.push_back(lastLabel);
    name.insert(name.end(), lastLabel, 'z');
    name.push_back(0);
    return concat({header1, name, typeAClassIN});
  };
  auto question255 = decodeReply(questionOf(61));
  ASSERT_TRUE(question255);
  EXPECT_EQ(question255->QuestionName.size(), 253u);
  EXPECT_FALSE(decodeReply(questionOf(62)));

  struct Case {
    std::string_view What;
    Bytes Message;
  };
  const Case cases[] = {
      {"no question", {0x00, 0x01, 0x81, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"two questions",
       concat({{0x00, 0x01, 0x81, 0x80, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
               {0x01, 'a', 0x00},
               typeAClassIN,
               {0x01, 'b', 0x00},
               typeAClassIN})},
      {"pointer to itself", concat({header1, {0xc0, 0x0c}, typeAClassIN})},
      {"labels then pointer back to their start",
       concat({header1, {0x01, 'a', 0xc0, 0x0c}, typeAClassIN})},
      {"pointer forward", concat({header1, {0xc0, 0x0e, 0x00}, typeAClassIN})},
      {"extended label kind", concat({header1, {0x41, 'a', 0x00}, typeAClassIN})},
      {"label past the end", concat({header1, {0x05, 'a', 'b'}})},
      {"name over 255 bytes", concat({header1, longName, typeAClassIN})},
      {"question cut before its class", concat({header1, {0x01, 'a', 0x00, 0x00, 0x01, 0x00}})},
  };
  for (const Case& c : cases) EXPECT_FALSE(decodeReply(c.Message)) << c.What;

  // An owner name too long through a pointer is a record that does not decode.
  auto tooLong = decodeReply(answerNameThroughPointer(62));
  ASSERT_TRUE(tooLong);
  EXPECT_TRUE(tooLong->RecordsCut);
  EXPECT_TRUE(tooLong->AddressesA.empty());
}

TEST(DecodeReply, StopsAtTheFirstRecordThatDoesNotDecode) {
  const Bytes typeAClassIN = {0x00, 0x01, 0x00, 0x01};
  const Bytes ttl = {0x00, 0x00, 0x00, 0x3c};
  auto recordA = [&](std::initializer_list<uint8_t> address) {
    return concat({{0xc0, 0x0c}, typeAClassIN, ttl, {0x00, 0x04}, Bytes(address)});
  };
  const Bytes first = recordA({218, 0, 0, 189});  // read: offset 22 to 38
  const Bytes after = recordA({221, 0, 0, 130});  // never read
  struct Case {
    std::string_view What;
    Bytes Record;  // the second of three answers
  };
  const Case cases[] = {
      {"A with 5 bytes of data",
       concat({{0xc0, 0x0c}, typeAClassIN, ttl, {0x00, 0x05, 1, 2, 3, 4, 5}})},
      {"AAAA with 4 bytes of data",
       concat({{0xc0, 0x0c, 0x00, 0x1c, 0x00, 0x01}, ttl, {0x00, 0x04, 1, 2, 3, 4}})},
      {"owner name pointing to itself",
       concat({{0xc0, 0x26}, typeAClassIN, ttl, {0x00, 0x04, 1, 2, 3, 4}})},
      {"obsolete label kind",
       concat({{0x81, 'a', 0x00}, typeAClassIN, ttl, {0x00, 0x04, 1, 2, 3, 4}})},
  };
  for (const Case& c : cases) {
    auto reply = decodeReply(concat({replyHead(3), first, c.Record, after}));
    ASSERT_TRUE(reply) << c.What;
    EXPECT_TRUE(reply->RecordsCut) << c.What;
    ASSERT_EQ(reply->AddressesA.size(), 1u) << c.What;
    EXPECT_EQ(addressText(reply->AddressesA[0]), "218.0.0.189") << c.What;
  }

  auto fewer = decodeReply(concat({replyHead(2), first}));
  ASSERT_TRUE(fewer);
  EXPECT_TRUE(fewer->RecordsCut);
  EXPECT_EQ(fewer->AddressesA.size(), 1u);

  // The same record shapes are fine in a class other than IN, where A and
  // AAAA mean something else.
  auto chaos = decodeReply(concat({replyHead(3),
                                   first,
                                   {0xc0, 0x0c, 0x00, 0x01, 0x00, 0x03},
                                   ttl,
                                   {0x00, 0x05, 1, 2, 3, 4, 5},
                                   after}));
  ASSERT_TRUE(chaos);
  EXPECT_FALSE(chaos->RecordsCut);
  EXPECT_EQ(chaos->AddressesA.size(), 2u);
}

TEST(IsReplyTo, MatchesIDQuestionAndResponseBit) {
  auto reply = decodeReply(concat({replyHead(0)}));
  ASSERT_TRUE(reply);
  struct Case {
    uint16_t Id;
    std::string_view Name;
    uint16_t Type;
    bool Want;
  };
  const Case cases[] = {
      {0xabcd, "a.cn", kTypeA, true},     {0xabcd, "A.CN.", kTypeA, true},
      {0xabcd, "a.cn", kTypeAAAA, false}, {0xabce, "a.cn", kTypeA, false},
      {0xabcd, "b.cn", kTypeA, false},    {0xabcd, "a.cn.cn", kTypeA, false},
      {0xabcd, "a.c", kTypeA, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isReplyTo(*reply, c.Id, c.Name, c.Type), c.Want)
        << c.Id << " " << c.Name << " " << c.Type;
  }

  DnsReply query = *reply;
  query.QR = false;
  EXPECT_FALSE(isReplyTo(query, 0xabcd, "a.cn", kTypeA));
  DnsReply chaos = *reply;
  chaos.QuestionClass = 3;
  EXPECT_FALSE(isReplyTo(chaos, 0xabcd, "a.cn", kTypeA));
}

}  // namespace
}  // namespace netcheck
