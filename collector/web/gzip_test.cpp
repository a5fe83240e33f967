#include "collector/web/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace netcheck::collector {
namespace {

TEST(GzipTest, AcceptEncodingTakesGzipOnlyWithAWeight) {
  struct Case {
    std::string_view Input;
    bool Want;
  };
  // clang-format off
  const Case cases[] = {
      {"gzip", true}, {"gzip, deflate, br", true}, {"br;q=1.0, GZIP;q=0.5", true},
      {"x-gzip", true}, {" deflate ,gzip ", true}, {"*", true}, {"gzip;q=0.001", true},
      {"", false}, {"identity", false}, {"deflate, br", false}, {"gzip;q=0", false},
      {"gzip; q=0.000", false}, {"*;q=0", false}, {"gzip;q=0, *", false}, {"gzipx", false},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(acceptsGzip(c.Input), c.Want) << c.Input;
}

// What a client makes of the bytes received so far: the text inflated and
// whether the gzip member ended.
struct Inflated {
  std::string Text;
  bool Ended = false;
  bool Failed = false;
};

Inflated inflateAll(const std::string& bytes) {
  z_stream stream{};
  inflateInit2(&stream, 15 + 16);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  Inflated out;
  char buffer[4096];
  for (;;) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    const int rc = inflate(&stream, Z_NO_FLUSH);
    out.Text.append(buffer, sizeof buffer - stream.avail_out);
    if (rc == Z_STREAM_END) {
      out.Ended = stream.avail_in == 0;
      break;
    }
    if (rc != Z_OK) {
      out.Failed = rc != Z_BUF_ERROR;
      break;
    }
  }
  inflateEnd(&stream);
  return out;
}

// Pieces of every size, empty and large (past zlib's output step)
// included: each piece's bytes inflate to everything so far, and the
// finished member to the whole text.
TEST(GzipTest, PiecesInflateAsTheyComeAndWholeAtTheEnd) {
  std::string large;
  for (std::int64_t i = 0; large.size() < 3 * 1024 * 1024; ++i)
    large += std::to_string(i * 7919) + ",";
  const std::vector<std::string> pieces = {"id,school\r\n", "", "1,一中\r\n", large, "x"};
  GzipStream stream;
  std::string sent;
  std::string text;
  for (const std::string& piece : pieces) {
    const GzipPiece out = stream.add(piece);
    ASSERT_EQ(out.Error, "");
    EXPECT_EQ(out.Bytes.empty(), piece.empty());  // an empty piece ends a streamed body
    sent += out.Bytes;
    text += piece;
    const Inflated soFar = inflateAll(sent);
    EXPECT_FALSE(soFar.Failed);
    EXPECT_FALSE(soFar.Ended);
    EXPECT_EQ(soFar.Text, text);
  }
  const GzipPiece end = stream.finish();
  ASSERT_EQ(end.Error, "");
  sent += end.Bytes;
  const Inflated whole = inflateAll(sent);
  EXPECT_TRUE(whole.Ended);
  EXPECT_EQ(whole.Text, text);
  EXPECT_LT(sent.size(), text.size() / 2);
}

}  // namespace
}  // namespace netcheck::collector
