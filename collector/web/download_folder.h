// The downloads folder on disk, behind /download: the listing of its files
// with their checksums, and each file served whole or by range, streamed.
// Only a regular file directly in the folder is ever served: a name that
// isDownloadName refuses, a symbolic link (even one that stays inside) and
// anything but a regular file get 404. Never throws; a folder that cannot
// be read lists no file.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "collector/http/message.h"

namespace netcheck::collector {

// The bytes of a file each piece of a download reads.
inline constexpr std::size_t kDownloadPiece = 64 * 1024;

// The SHA-256 of each file version seen, so that a listing computes it once
// per version (name, inode, size, modification time), not once per request.
// Safe to use from several threads.
class DigestCache {
 public:
  // The digest of the open file `fd` of this status, in lower-case
  // hexadecimal: the one kept for this version, else computed and kept;
  // empty when the file cannot be read.
  std::string sha256(const std::string& name, int fd, const struct stat& status);
  // Forgets the files whose names are not among these.
  void keepOnly(const std::vector<std::string>& names);

 private:
  struct Entry {
    ino_t Inode = 0;
    std::uint64_t Size = 0;
    std::int64_t ModifiedNs = 0;
    std::string Digest;
  };
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

struct DownloadFolder {
  std::string Path;             // empty: no --downloads, nothing served
  std::string Scheme = "http";  // of the addresses the page's commands download from
  DigestCache Digests = {};
};

// GET /download: the page of the folder's files and the steps to run them.
Response downloadPage(const Request& request, DownloadFolder& folder);

// GET /download/NAME: the file as application/octet-stream with its ETag
// and Last-Modified; 304 for an If-None-Match that names it, 206 for one
// byte range, 416 for a range past its end; 404 for a name not served.
Response downloadFile(const Request& request, DownloadFolder& folder, std::string_view name);

}  // namespace netcheck::collector
