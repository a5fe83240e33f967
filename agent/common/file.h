// Whole-file reading for the collectors that parse system files.
#pragma once

#include <optional>
#include <string>

namespace netcheck {

// The whole contents of the file; std::nullopt when it cannot be opened or read.
std::optional<std::string> readFile(const char* path);

}  // namespace netcheck
