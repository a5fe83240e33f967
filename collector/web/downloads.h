// The download page's pure parts: which names of the downloads folder are
// served, a build's machine from its ELF header, the validators and byte
// ranges of a served file, and the page that lists the builds with the
// steps a school's IT person copies. Pure functions; none fails: a text
// they cannot read gives the answer that serves nothing extra (no machine,
// the whole file, no match).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace netcheck::collector {

// True for a name /download/NAME serves: letters, digits and "._+-", not
// starting with '.' or '-' (so never "..", a hidden file, a slash, a NUL,
// or a word a shell or a command's options would read otherwise).
bool isDownloadName(std::string_view name);

// The machine an ELF file's header names ("x86_64", "arm64", ...), from
// its first bytes (at least 20); empty when they are not an ELF header.
std::string elfMachine(std::string_view head);

// A part of a file that a Range header asks for.
enum class RangeKind {
  kWhole,          // no Range, or one this server ignores: the whole file, 200
  kPart,           // bytes First..Last (both included), 206
  kUnsatisfiable,  // nothing of the file: 416
};
struct ByteRange {
  RangeKind Kind = RangeKind::kWhole;
  std::uint64_t First = 0;
  std::uint64_t Last = 0;
};

// The part of a file of `size` bytes that a Range header asks for: one
// range of "bytes=a-b", "bytes=a-" or "bytes=-n", cut to the file's end.
// A header of another unit, of several ranges or of bad syntax is ignored
// (the whole file), as HTTP allows.
ByteRange parseRange(std::string_view header, std::uint64_t size);

// "bytes FIRST-LAST/SIZE" for a part, "bytes */SIZE" for a 416.
std::string contentRange(const ByteRange& range, std::uint64_t size);

// A file version's entity tag, quoted: its size and modification time.
std::string entityTag(std::uint64_t size, std::int64_t modifiedNs);

// True when an If-None-Match header names the tag (or is "*"); weak tags
// compare by their opaque part, as the header wants.
bool noneMatchHits(std::string_view ifNoneMatch, std::string_view tag);

// True when a Range may be served under this If-Range header: absent, or
// the file's tag or its Last-Modified text exactly.
bool rangeStillValid(std::string_view ifRange, std::string_view tag, std::string_view lastModified);

// Seconds since 1970 as HTTP writes a date: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(std::int64_t seconds);

// One file of the downloads folder as the page lists it.
struct DownloadFile {
  std::string Name;
  std::string Machine;  // empty: not an ELF executable (no steps shown)
  std::uint64_t Size = 0;
  std::int64_t Modified = 0;  // seconds since 1970: the build's date
  std::string SHA256;         // lower-case hexadecimal
};

// What the download page shows.
struct DownloadListing {
  std::string Folder;               // the folder as configured; empty: no --downloads
  bool Missing = false;             // the folder cannot be read
  std::vector<DownloadFile> Files;  // in name order
  std::string BaseURL;              // "https://host": where the commands download from
};

// The download page: the table of the files and, for each build, the
// commands to download, check, make executable and run it; a sentence
// saying what to put in the folder when it has no file.
std::string renderDownloadPage(const DownloadListing& listing);

}  // namespace netcheck::collector
