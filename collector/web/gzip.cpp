#include "collector/web/gzip.h"

#include "util/text.h"

namespace netcheck::collector {
namespace {

// zlib's window bits for a gzip wrapper: 15 and 16.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemoryLevel = 8;
// Fast and still several times smaller for the export's text.
constexpr int kLevel = 6;
constexpr std::size_t kOutputStep = 64 * 1024;

constexpr std::string_view kZlibFailed = "zlib: compression failed";

// One element of the header, "gzip;q=0.5", as its name and whether its
// weight is above zero.
std::pair<std::string, bool> coding(std::string_view element) {
  const std::size_t semicolon = element.find(';');
  std::string name = lowerASCIIText(trimWhiteSpace(element.substr(0, semicolon)));
  bool wanted = true;
  std::string_view parameters =
      semicolon == std::string_view::npos ? std::string_view() : element.substr(semicolon + 1);
  while (!parameters.empty()) {
    const std::size_t next = parameters.find(';');
    std::string_view parameter = trimWhiteSpace(parameters.substr(0, next));
    parameters = next == std::string_view::npos ? std::string_view() : parameters.substr(next + 1);
    if (parameter.size() < 2 || (parameter[0] != 'q' && parameter[0] != 'Q') || parameter[1] != '=')
      continue;
    // A weight of zero is "0", "0.", "0.0" up to three zeros.
    std::string_view weight = parameter.substr(2);
    wanted = !(weight.starts_with('0') && weight.find_first_not_of("0.") == std::string_view::npos);
  }
  return {std::move(name), wanted};
}

}  // namespace

bool acceptsGzip(std::string_view acceptEncoding) {
  bool named = false;
  bool gzip = false;
  bool any = false;
  while (!acceptEncoding.empty()) {
    const std::size_t comma = acceptEncoding.find(',');
    const auto [name, wanted] = coding(acceptEncoding.substr(0, comma));
    acceptEncoding =
        comma == std::string_view::npos ? std::string_view() : acceptEncoding.substr(comma + 1);
    if (name == "gzip" || name == "x-gzip") {
      named = true;
      gzip = gzip || wanted;
    } else if (name == "*") {
      any = wanted;
    }
  }
  return named ? gzip : any;
}

GzipStream::GzipStream() {
  ready_ = deflateInit2(&stream_, kLevel, Z_DEFLATED, kGzipWindowBits, kMemoryLevel,
                        Z_DEFAULT_STRATEGY) == Z_OK;
}

GzipStream::~GzipStream() {
  if (ready_) deflateEnd(&stream_);
}

GzipPiece GzipStream::add(std::string_view piece) { return deflateAll(piece, Z_SYNC_FLUSH); }

GzipPiece GzipStream::finish() { return deflateAll({}, Z_FINISH); }

// Feeds the input and takes the output until zlib has all of it (and, for
// Z_FINISH, has written the trailer).
GzipPiece GzipStream::deflateAll(std::string_view input, int flush) {
  GzipPiece out;
  if (!ready_) {
    out.Error = kZlibFailed;
    return out;
  }
  stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream_.avail_in = static_cast<uInt>(input.size());
  for (;;) {
    const std::size_t had = out.Bytes.size();
    out.Bytes.resize(had + kOutputStep);
    stream_.next_out = reinterpret_cast<Bytef*>(out.Bytes.data() + had);
    stream_.avail_out = static_cast<uInt>(kOutputStep);
    const int rc = deflate(&stream_, flush);
    out.Bytes.resize(had + kOutputStep - stream_.avail_out);
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      ready_ = false;
      deflateEnd(&stream_);
      return {{}, std::string(kZlibFailed)};
    }
    // Done when zlib took all the input and left room in the output.
    if (flush != Z_FINISH && stream_.avail_in == 0 && stream_.avail_out != 0) break;
  }
  return out;
}

}  // namespace netcheck::collector
