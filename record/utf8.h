// The well-formed UTF-8 sequences of a text, for the encoders that repair
// what is not: the report record's JSON form here and the collection
// server's pages. A pure function over bytes; it never fails.
#pragma once

#include <cstddef>
#include <string_view>

namespace netcheck {

// Length of the well-formed UTF-8 sequence that starts text[at], or 0 when
// the byte there does not start one: overlong forms, surrogates, code points
// above U+10FFFF, stray continuation bytes and cut sequences all give 0.
// `at` is below text.size().
std::size_t validUTF8SequenceLength(std::string_view text, std::size_t at);

}  // namespace netcheck
