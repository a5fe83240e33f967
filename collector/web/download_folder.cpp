/*
 * Serves the downloads folder behind /download: downloadPage lists its files through listFolder
 * and renderDownloadPage, and downloadFile answers for one file with conditional, range and
 * streamed replies. Both open the folder afresh on each request and reach a file only through
 * openServed, so every later read of that file goes through the one descriptor it returns.
 * DigestCache is the only state kept between requests: listFolder asks it for each file's SHA-256,
 * then calls keepOnly so that names no longer listed are forgotten. A streamed body keeps its file
 * open through a shared_ptr held by the laterPieces closure.
 */
#include "collector/web/download_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>

#include "collector/web/downloads.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace netcheck::collector {
namespace {

constexpr std::string_view kHTML = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";
constexpr std::string_view kNotFound = "not found\n";
constexpr std::string_view kMethodNotAllowed = "method not allowed\n";
constexpr std::string_view kUnsatisfiable = "range not satisfiable\n";
constexpr std::string_view kUnreadable = "file cannot be read\n";
// Log notes of a download cut off.
constexpr std::string_view kReadFailed = "download cut off: the file cannot be read";
constexpr std::string_view kShrank = "download cut off: the file became shorter";
// Where the page's commands download from when the request's Host cannot
// be written into a command.
constexpr std::string_view kUnknownHost = "收集服务器地址";

Response text(int status, std::string_view body) {
  return {status, std::string(kText), std::string(body), {}, {}};
}

// HEAD counts as GET here; downloadFile tells them apart later only to skip reading the first
// piece.
bool isGet(const Request& request) { return request.Method == "GET" || request.Method == "HEAD"; }

// Nanoseconds since the epoch, e.g. tv_sec 10 and tv_nsec 5 give 10000000005, so two writes within
// one second can still differ in both the cache version and the ETag.
std::int64_t modifiedNs(const struct stat& status) {
  return static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
}

// O_DIRECTORY makes the open fail for anything but a directory; callers treat an invalid result as
// a missing folder. It is opened per request, so a folder recreated under the same path is picked
// up.
UniqueFd openFolder(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

struct ServedFile {
  UniqueFd Fd;
  struct stat Status {};
};

// The regular file `name` directly in the folder, opened; nullopt for any
// other name or kind of file. The kind is looked at before the open (so a
// device or FIFO is never opened) and again after it, and the open follows
// no symbolic link and never waits.
std::optional<ServedFile> openServed(int folder, const std::string& name) {
  // The name is checked before any system call, so "..", a slash or a hidden name never reaches
  // the filesystem.
  if (!isDownloadName(name)) return std::nullopt;
  struct stat before {};
  if (::fstatat(folder, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(before.st_mode)) {
    return std::nullopt;
  }
  ServedFile file;
  // O_NOFOLLOW refuses a symbolic link put in place after the fstatat, and O_NONBLOCK keeps a FIFO
  // swapped in meanwhile from blocking the open; the second S_ISREG test below then refuses it.
  file.Fd = UniqueFd(
      ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.Fd.valid() || ::fstat(file.Fd.get(), &file.Status) != 0 ||
      !S_ISREG(file.Status.st_mode)) {
    return std::nullopt;
  }
  return file;
}

// Up to `size` bytes from `offset`; fewer at the file's end, nullopt when
// the read fails.
std::optional<std::string> readAt(int fd, std::uint64_t offset, std::size_t size) {
  std::string bytes(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    // pread leaves the descriptor's file offset alone, so the digest and each streamed piece read
    // at their own offsets.
    const ssize_t n = ::pread(fd, bytes.data() + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // Zero means the end of the file: the loop stops and the string is cut to what was read.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

// Deleter for the unique_ptr, so the digest context is freed on every early return.
struct DigestFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// The SHA-256 of the whole file in hexadecimal; empty when it cannot be read.
std::string computeSHA256(int fd) {
  std::unique_ptr<EVP_MD_CTX, DigestFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return {};
  std::uint64_t offset = 0;
  for (;;) {
    // Hashes kDownloadPiece bytes at a time, so memory stays at 64 KiB whatever the file's size;
    // the empty piece at the end of the file ends the loop.
    const std::optional<std::string> piece = readAt(fd, offset, kDownloadPiece);
    if (!piece) return {};
    if (piece->empty()) break;
    if (EVP_DigestUpdate(context.get(), piece->data(), piece->size()) != 1) return {};
    offset += piece->size();
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return {};
  std::string hex;
  // Two hex digits per byte: SHA-256's 32 bytes give 64 characters.
  for (unsigned i = 0; i < length; ++i) appendHexByte(hex, digest[i]);
  return hex;
}

// The names in the folder that might be served, in name order.
std::vector<std::string> folderNames(int folder) {
  std::vector<std::string> names;
  // fdopendir takes the descriptor it is given and closedir closes it, so a duplicate is handed
  // over and the caller's UniqueFd stays open.
  const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return names;
  DIR* dir = ::fdopendir(copy);
  // When fdopendir fails the duplicate is still ours to close.
  if (dir == nullptr) {
    ::close(copy);
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    // ".", ".." and hidden entries start with a dot, so isDownloadName drops them here.
    if (isDownloadName(entry->d_name)) names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  // readdir gives no defined order; sorting keeps the page's order stable between requests.
  std::sort(names.begin(), names.end());
  return names;
}

// An empty Path gives a listing with no files and Missing false, which the page shows as no folder
// configured; a folder that cannot be opened sets Missing. Entries openServed refuses are skipped.
DownloadListing listFolder(DownloadFolder& folder) {
  DownloadListing listing;
  listing.Folder = folder.Path;
  if (folder.Path.empty()) return listing;
  const UniqueFd dir = openFolder(folder.Path);
  if (!dir.valid()) {
    listing.Missing = true;
    return listing;
  }
  std::vector<std::string> listed;
  for (const std::string& name : folderNames(dir.get())) {
    std::optional<ServedFile> file = openServed(dir.get(), name);
    if (!file) continue;
    DownloadFile entry;
    entry.Name = name;
    // 64 bytes hold the ELF header fields elfMachine reads; a failed read becomes empty text and
    // so no machine.
    entry.Machine = elfMachine(readAt(file->Fd.get(), 0, 64).value_or(""));
    entry.Size = static_cast<std::uint64_t>(file->Status.st_size);
    entry.Modified = file->Status.st_mtim.tv_sec;
    entry.SHA256 = folder.Digests.sha256(name, file->Fd.get(), file->Status);
    // A file whose digest cannot be computed is left out of both the page and `listed`, so
    // keepOnly also drops any digest kept for it.
    if (entry.SHA256.empty()) continue;
    listing.Files.push_back(std::move(entry));
    listed.push_back(name);
  }
  // Run after the loop, so a deleted or refused file's digest does not stay in memory.
  folder.Digests.keepOnly(listed);
  return listing;
}

// A Host header as it may stand in a command: letters, digits and the
// characters of a name, an address and a port.
bool isPlainHost(std::string_view host) {
  // A request without Host falls back to kUnknownHost.
  if (host.empty()) return false;
  for (char c : host) {
    // Spaces, quotes, slashes, ';', '$' and '<' are all refused, so the host pasted into the
    // page's shell commands stays one word.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    if (!plain) return false;
  }
  return true;
}

void addPageHeaders(Response& response) {
  response.Headers.emplace_back("Cache-Control", "no-cache");
  // No scripts, images or other loads, only inline styles, and no framing; X-Frame-Options repeats
  // the frame rule in the older header.
  response.Headers.emplace_back("Content-Security-Policy",
                                "default-src 'none'; style-src 'unsafe-inline'; "
                                "frame-ancestors 'none'");
  response.Headers.emplace_back("X-Frame-Options", "DENY");
  response.Headers.emplace_back("X-Content-Type-Options", "nosniff");
}

// The rest of a part after its first piece, read piece by piece.
std::function<BodyPiece()> laterPieces(std::shared_ptr<UniqueFd> fd, std::uint64_t offset,
                                       std::uint64_t remaining) {
  // The shared_ptr keeps the file open for as long as the closure lives, after downloadFile has
  // returned. Each call gives the next piece of at most 64 KiB; an empty BodyPiece with no note
  // means the part is done.
  return [fd = std::move(fd), offset, remaining]() mutable {
    if (remaining == 0) return BodyPiece{};
    const std::size_t size =
        static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kDownloadPiece));
    std::optional<std::string> piece = readAt(fd->get(), offset, size);
    if (!piece) return BodyPiece{{}, std::string(kReadFailed)};
    // An empty read before `remaining` reaches zero means the file was cut short since its fstat;
    // the stream ends with a note instead of quietly sending fewer bytes than Content-Length.
    if (piece->empty()) return BodyPiece{{}, std::string(kShrank)};
    offset += piece->size();
    remaining -= piece->size();
    return BodyPiece{std::move(*piece), {}};
  };
}

}  // namespace

// A kept digest is reused only when inode, size and nanosecond modification time all match; the
// bytes themselves are not compared.
std::string DigestCache::sha256(const std::string& name, int fd, const struct stat& status) {
  const Entry version{
      status.st_ino, static_cast<std::uint64_t>(status.st_size), modifiedNs(status), {}};
  {
    const std::lock_guard lock(mutex_);
    const auto it = entries_.find(name);
    if (it != entries_.end() && it->second.Inode == version.Inode &&
        it->second.Size == version.Size && it->second.ModifiedNs == version.ModifiedNs) {
      return it->second.Digest;
    }
  }
  // Computed outside the lock: another file's listing need not wait.
  std::string digest = computeSHA256(fd);
  // A failure is not kept, so the next listing tries again.
  if (digest.empty()) return digest;
  const std::lock_guard lock(mutex_);
  // Two threads computing the same version both store it; the later store simply overwrites an
  // equal entry.
  Entry& entry = entries_[name];
  entry = version;
  entry.Digest = digest;
  return digest;
}

void DigestCache::keepOnly(const std::vector<std::string>& names) {
  const std::lock_guard lock(mutex_);
  // Each entry is searched for linearly in `names`.
  std::erase_if(entries_, [&names](const auto& entry) {
    return std::find(names.begin(), names.end(), entry.first) == names.end();
  });
}

Response downloadPage(const Request& request, DownloadFolder& folder) {
  if (!isGet(request)) {
    Response refused = text(405, kMethodNotAllowed);
    refused.Headers.emplace_back("Allow", "GET, HEAD");
    return refused;
  }
  DownloadListing listing = listFolder(folder);
  listing.BaseURL = folder.Scheme;
  listing.BaseURL += "://";
  listing.BaseURL += isPlainHost(request.Host) ? std::string_view(request.Host) : kUnknownHost;
  Response response{200, std::string(kHTML), renderDownloadPage(listing), {}, {}};
  addPageHeaders(response);
  return response;
}

Response downloadFile(const Request& request, DownloadFolder& folder, std::string_view name) {
  if (!isGet(request)) {
    Response refused = text(405, kMethodNotAllowed);
    refused.Headers.emplace_back("Allow", "GET, HEAD");
    return refused;
  }
  // The same 404 answers for no folder, a missing folder and a refused name.
  if (folder.Path.empty()) return text(404, kNotFound);
  const UniqueFd dir = openFolder(folder.Path);
  if (!dir.valid()) return text(404, kNotFound);
  std::optional<ServedFile> file = openServed(dir.get(), std::string(name));
  if (!file) return text(404, kNotFound);

  const auto size = static_cast<std::uint64_t>(file->Status.st_size);
  // The tag comes from size and modification time, not the bytes, so it costs no read.
  const std::string tag = entityTag(size, modifiedNs(file->Status));
  const std::string lastModified = httpDate(file->Status.st_mtim.tv_sec);
  Response response{200, std::string(kBinary), {}, {}, {}};
  response.Headers.emplace_back("ETag", tag);
  response.Headers.emplace_back("Last-Modified", lastModified);
  response.Headers.emplace_back("Accept-Ranges", "bytes");
  response.Headers.emplace_back("Cache-Control", "no-cache");
  response.Headers.emplace_back("X-Content-Type-Options", "nosniff");
  // Checked before Range: a matching tag gets 304 with these headers and no body, even when a
  // range was asked.
  if (noneMatchHits(request.IfNoneMatch, tag)) {
    response.Status = 304;
    return response;
  }
  ByteRange range;
  // When If-Range names another version the Range header is ignored and `range` keeps its default,
  // as it also does for a Range that parseRange rejects.
  if (rangeStillValid(request.IfRange, tag, lastModified)) range = parseRange(request.Range, size);
  if (range.Kind == RangeKind::kUnsatisfiable) {
    Response refused = text(416, kUnsatisfiable);
    refused.Headers.emplace_back("Content-Range", contentRange(range, size));
    return refused;
  }
  if (range.Kind == RangeKind::kPart) {
    response.Status = 206;
    response.Headers.emplace_back("Content-Range", contentRange(range, size));
  } else if (size > 0) {
    // An empty file keeps the default range; the length below is then 0.
    range = {RangeKind::kWhole, 0, size - 1};
  }
  std::string disposition = "attachment; filename=\"";
  // openServed already accepted the name, so it holds only letters, digits and ". _ + -", none of
  // which ends the quoted string.
  disposition.append(name).append("\"");
  response.Headers.emplace_back("Content-Disposition", std::move(disposition));
  // e.g. bytes 70000 to 70009 give 10.
  const std::uint64_t length = size == 0 ? 0 : range.Last - range.First + 1;
  // An empty file gets its headers and no body, and ContentLength is left unset.
  if (length == 0) return response;
  response.ContentLength = length;
  if (request.Method == "GET") {
    // The first piece now; the server asks for the others as it sends.
    const std::size_t first =
        static_cast<std::size_t>(std::min<std::uint64_t>(length, kDownloadPiece));
    std::optional<std::string> piece = readAt(file->Fd.get(), range.First, first);
    // A short first read means the file shrank after its fstat; this is answered with 500 before
    // any of the file goes out.
    if (!piece || piece->size() != first) return text(500, kUnreadable);
    response.Body = std::move(*piece);
    // A part of at most one piece needs no More.
    if (response.Body.size() == length) return response;
  }
  // HEAD too: a streamed answer's header says the whole length.
  response.More = laterPieces(std::make_shared<UniqueFd>(std::move(file->Fd)),
                              range.First + response.Body.size(), length - response.Body.size());
  return response;
}

}  // namespace netcheck::collector
