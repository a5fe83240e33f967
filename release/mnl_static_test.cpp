/*
 * Tests libmnl's length checks, mnl_cb_run and string validation on hand-built byte buffers. The
 * length cases sit on either side of each header size, and include lengths that would turn
 * negative if read as int. The run cases check when the walk stops, when it continues and which
 * errno each failure leaves.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <vector>

namespace {

// Appends one message of `type` with `payload` zero bytes to `bytes`.
nlmsghdr* append(std::vector<unsigned char>& bytes, uint16_t type, size_t payload,
                 uint32_t sequence = 1, uint32_t portId = 7, uint16_t flags = 0) {
  // The vector grows by the aligned size, so the next message starts aligned, while nlmsg_len
  // keeps the unpadded length. Sequence 1 and port 7 match what the run tests pass in.
  size_t start = bytes.size();
  bytes.resize(start + MNL_ALIGN(MNL_NLMSG_HDRLEN + payload), 0);
  auto* message = reinterpret_cast<nlmsghdr*>(bytes.data() + start);
  message->nlmsg_len = static_cast<uint32_t>(MNL_NLMSG_HDRLEN + payload);
  message->nlmsg_type = type;
  message->nlmsg_flags = flags;
  message->nlmsg_seq = sequence;
  message->nlmsg_pid = portId;
  return message;
}

nlmsghdr* appendError(std::vector<unsigned char>& bytes, int error) {
  // The payload is sized for nlmsgerr, so the error reply passes its length check and its code is
  // read.
  nlmsghdr* message = append(bytes, NLMSG_ERROR, sizeof(nlmsgerr));
  static_cast<nlmsgerr*>(mnl_nlmsg_get_payload(message))->error = error;
  return message;
}

TEST(MnlStatic, MessageLengthsStayInsideTheBuffer) {
  struct Case {
    int bufferLength;
    uint32_t messageLength;
    bool ok;
  };
  // The cases sit around the 16-byte header: 15 cannot hold it, 8 is shorter than it, 36 runs 4
  // bytes past 32, and 0xFFFFFFF0 is -16 as an int, which a signed comparison would accept.
  const Case cases[] = {
      {16, 16, true},          // a header alone
      {64, 40, true},          // a message shorter than the buffer
      {15, 16, false},         // the buffer cannot hold a header
      {32, 8, false},          // a length shorter than the header
      {32, 36, false},         // a length past the buffer
      {32, 0xFFFFFFF0, false}, // a length that is negative as an int
  };
  // The buffer is aligned so the header can be read in place; only nlmsg_len changes between
  // cases.
  alignas(nlmsghdr) unsigned char buffer[64] = {};
  auto* message = reinterpret_cast<nlmsghdr*>(buffer);
  for (const Case& c : cases) {
    message->nlmsg_len = c.messageLength;
    EXPECT_EQ(mnl_nlmsg_ok(message, c.bufferLength), c.ok)
        << c.bufferLength << " " << c.messageLength;
  }
}

TEST(MnlStatic, AttributeLengthsStayInsideTheMessage) {
  struct Case {
    int remaining;
    uint16_t attributeLength;
    bool ok;
  };
  // The same cases for the 4-byte attribute header: 3 bytes left cannot hold it, a length of 3 is
  // shorter than it, 12 runs past 8, and 0xFFFF runs past anything.
  const Case cases[] = {
      {8, 8, true}, {8, 4, true}, {3, 4, false}, {8, 3, false}, {8, 12, false}, {8, 0xFFFF, false},
  };
  alignas(nlattr) unsigned char buffer[16] = {};
  auto* attribute = reinterpret_cast<nlattr*>(buffer);
  for (const Case& c : cases) {
    attribute->nla_len = c.attributeLength;
    EXPECT_EQ(mnl_attr_ok(attribute, c.remaining), c.ok) << c.remaining << " " << c.attributeLength;
  }
}

TEST(MnlStatic, RunStopsAtDoneAndFailsOnErrors) {
  std::vector<unsigned char> done;
  append(done, RTM_NEWLINK, sizeof(ifinfomsg));
  // DONE follows a link message, so the walk passes the first message and stops at the second.
  append(done, NLMSG_DONE, 4);
  EXPECT_EQ(mnl_cb_run(done.data(), done.size(), 1, 7, nullptr, nullptr), MNL_CB_STOP);

  std::vector<unsigned char> more;
  append(more, RTM_NEWLINK, sizeof(ifinfomsg));
  // Without DONE the buffer is used up and the run reports OK, as for a part of a longer dump.
  EXPECT_EQ(mnl_cb_run(more.data(), more.size(), 1, 7, nullptr, nullptr), MNL_CB_OK);

  std::vector<unsigned char> acknowledged;
  // An error of 0 is an acknowledgement, which stops the run rather than failing it.
  appendError(acknowledged, 0);
  EXPECT_EQ(mnl_cb_run(acknowledged.data(), acknowledged.size(), 1, 7, nullptr, nullptr),
            MNL_CB_STOP);

  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
    int wantErrno;
  };
  // Each case's message is appended through back() right after its push_back, so each case holds
  // exactly one message.
  std::vector<Case> failures;
  failures.push_back({"error reply", {}, ENODEV});
  appendError(failures.back().bytes, -ENODEV);
  failures.push_back({"interrupted dump", {}, EINTR});
  append(failures.back().bytes, RTM_NEWLINK, sizeof(ifinfomsg), 1, 7, NLM_F_DUMP_INTR);
  failures.push_back({"other sequence", {}, EPROTO});
  append(failures.back().bytes, RTM_NEWLINK, sizeof(ifinfomsg), 2, 7);
  failures.push_back({"other port", {}, ESRCH});
  append(failures.back().bytes, RTM_NEWLINK, sizeof(ifinfomsg), 1, 8);
  failures.push_back({"short error reply", {}, EBADMSG});
  // A 2-byte payload is shorter than nlmsgerr, so the reply is refused before its error field is
  // read.
  append(failures.back().bytes, NLMSG_ERROR, 2);
  for (Case& c : failures) {
    // errno is cleared first, so the check sees the value mnl_cb_run set and not one left from an
    // earlier case.
    errno = 0;
    EXPECT_EQ(mnl_cb_run(c.bytes.data(), c.bytes.size(), 1, 7, nullptr, nullptr), MNL_CB_ERROR)
        << c.what;
    EXPECT_EQ(errno, c.wantErrno) << c.what;
  }
}

TEST(MnlStatic, NulStringValidation) {
  struct Case {
    std::vector<char> payload;
    int want;
    int wantErrno;
  };
  const Case cases[] = {
      {{'e', 't', 'h', '0', '\0'}, 0, 0},
      {{'e', 't', 'h', '0'}, -1, EINVAL},
      {{}, -1, ERANGE},
  };
  for (const Case& c : cases) {
    // The buffer is zeroed for each case. The missing-NUL case still fails because only the last
    // payload byte is checked.
    alignas(nlattr) unsigned char buffer[32] = {};
    auto* attribute = reinterpret_cast<nlattr*>(buffer);
    attribute->nla_len = static_cast<uint16_t>(MNL_ATTR_HDRLEN + c.payload.size());
    if (!c.payload.empty()) {
      std::memcpy(mnl_attr_get_payload(attribute), c.payload.data(), c.payload.size());
    }
    errno = 0;
    EXPECT_EQ(mnl_attr_validate(attribute, MNL_TYPE_NUL_STRING), c.want) << c.payload.size();
    if (c.want < 0) {
      EXPECT_EQ(errno, c.wantErrno) << c.payload.size();
    }
  }
}

}  // namespace
