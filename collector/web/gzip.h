// A body compressed for a client that asks for it: whether an
// Accept-Encoding header takes gzip, and a gzip stream made piece by piece,
// so that a streamed answer stays streamed. zlib's deflate; a failure of
// zlib (memory) gives an error text and no more bytes.
#pragma once

#include <zlib.h>

#include <string>
#include <string_view>

namespace netcheck::collector {

// True when the header lists gzip (or "*" and not gzip) with a weight above
// zero: "gzip, deflate", "br;q=1, gzip;q=0.5"; false for "gzip;q=0",
// "identity" or none.
bool acceptsGzip(std::string_view acceptEncoding);

struct GzipPiece {
  std::string Bytes;
  std::string Error;
};

// One gzip member, fed piece by piece. Each piece's bytes end on a flush
// point, so that what the client has received so far decompresses whole.
class GzipStream {
 public:
  GzipStream();
  ~GzipStream();
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  // The compressed bytes of the next piece of the body: empty only for an
  // empty piece.
  GzipPiece add(std::string_view piece);
  // The last bytes and the gzip trailer.
  GzipPiece finish();

 private:
  z_stream stream_{};
  bool ready_ = false;

  GzipPiece deflateAll(std::string_view input, int flush);
};

}  // namespace netcheck::collector
