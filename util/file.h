// Whole-file reading for the collectors that parse system files, and reading
// a descriptor to its end. Never throws.
#pragma once

#include <optional>
#include <string>

namespace netcheck {

// The whole contents of the file; std::nullopt when it cannot be opened or read.
std::optional<std::string> readFile(const char* path);

// The whole contents of a regular file, for the system files the program
// reads on its own (the resolver's): std::nullopt when the path names
// anything else (a FIFO, a device, a directory) or cannot be opened or read.
// Opening never waits, not even for a FIFO's writer.
std::optional<std::string> readRegularFile(const char* path);

// What one read of a descriptor gave: bytes, the end of the stream, or the
// errno of a read that failed (EAGAIN when a non-blocking descriptor has
// nothing ready).
struct ReadResult {
  std::string Bytes;
  bool Ended = false;
  int Error = 0;
};

// One read of what `fd` has now; an interrupted read is made again.
ReadResult readAvailable(int fd);

// Everything `fd` gives until its end; std::nullopt when a read fails.
std::optional<std::string> readToEnd(int fd);

}  // namespace netcheck
