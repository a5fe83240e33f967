// A text that came from outside the program (a collection server's reply, a
// resolver's error) made safe to print on the console: no byte of it can move
// the cursor, erase a line, set a terminal title or reorder what follows it.
// Pure; never fails.
#pragma once

#include <string>
#include <string_view>

namespace netcheck {

// The text with each byte of these written as a "\x1b"-style escape (two
// lower-case hexadecimal digits): the C0 controls other than tab and line
// feed, DEL, the C1 controls U+0080..U+009F, the bidirectional embeddings,
// overrides and isolates U+202A..U+202E and U+2066..U+2069, and every byte
// that is not part of a well-formed UTF-8 sequence (a lone 0x9B is a control
// sequence introducer to an 8-bit terminal). Everything else stays as it is.
std::string escapeForConsole(std::string_view text);

}  // namespace netcheck
