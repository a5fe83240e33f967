// A collection server's reply text made safe to print on the console: no
// byte of it can move the cursor, erase a line or set a terminal title.
// Pure; never fails.
#pragma once

#include <string>
#include <string_view>

namespace netcheck {

// The text with every byte below 0x20 other than tab and line feed, and
// 0x7f, written as a "\x1b"-style escape (two lower-case hexadecimal digits).
// Every other byte, UTF-8 included, stays as it is.
std::string escapeControlBytes(std::string_view text);

}  // namespace netcheck
