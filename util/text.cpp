/*
 * Text helpers over raw bytes taken as UTF-8. validUTF8SequenceLength is the shared validator:
 * toValidUTF8 and escapeForDisplay step through the text by it and replace or escape each byte it
 * rejects. escapeForDisplay also passes each accepted sequence through codePointOf and
 * drivesTheDisplay. Trimming uses its own narrower decoder, whiteSpaceAt, which knows only the
 * lead bytes of white-space characters. The other helpers work on ASCII bytes alone or look up a
 * fixed table of error texts, and none of them keeps state.
 */
#include "util/text.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace netcheck {

char hexDigit(unsigned value, HexCase letters) {
  constexpr char kLower[] = "0123456789abcdef";
  constexpr char kUpper[] = "0123456789ABCDEF";
  // Masking with 0xF keeps any value within 0..15, so hexDigit(0x1A) gives 'a'.
  return (letters == HexCase::kUpper ? kUpper : kLower)[value & 0xF];
}

void appendHexByte(std::string& out, unsigned char byte, HexCase letters) {
  // The high nibble comes first, so 0x9B gives "9b".
  out += hexDigit(byte >> 4, letters);
  out += hexDigit(byte & 0xF, letters);
}

std::string fillIn(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string text;
  for (std::string_view value : values) {
    const std::size_t at = pattern.find("{}");
    // Values after the last "{}" are dropped, and the rest of the pattern is still appended at the
    // return.
    if (at == std::string_view::npos) break;
    text.append(pattern.substr(0, at)).append(value);
    // The search goes on in the pattern after the placeholder, not in the value, so fillIn("{}",
    // {"{}"}) gives "{}" and a value is never filled in again.
    pattern.remove_prefix(at + 2);
  }
  return text.append(pattern);
}

std::string toValidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t length = validUTF8SequenceLength(text, at);
    if (length == 0) {
      // Each rejected byte gets its own replacement. For the cut sequence E5 8C, E5 needs three
      // bytes but only two are left, so it gets one U+FFFD, and the stray 8C gets a second.
      out += "\xEF\xBF\xBD";  // U+FFFD
      ++at;
    } else {
      out.append(text, at, length);
      at += length;
    }
  }
  return out;
}

namespace {

bool isWhiteSpaceCodePoint(uint32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+2000..U+200A are tested as one range, so U+200B (zero width space) is not white space.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Length in bytes of the white-space character that starts at text[pos], or 0.
size_t whiteSpaceAt(std::string_view text, size_t pos) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(pos);
  // ASCII bytes decide on their own. A lone 0x85 or 0xA0 is a continuation byte, and it fails
  // every branch below.
  if (b0 < 0x80) return isWhiteSpaceCodePoint(b0) ? 1 : 0;
  size_t left = text.size() - pos;
  // Only C2 leads a two-byte white-space character. left >= 2 keeps the read of the second byte
  // inside the text.
  if (b0 == 0xC2 && left >= 2) {  // U+0085, U+00A0
    return byte(pos + 1) == 0x85 || byte(pos + 1) == 0xA0 ? 2 : 0;
  }
  // E1, E2 and E3 lead U+1680, U+2000..U+205F and U+3000. The full code point is rebuilt and
  // checked, so U+3001 (E3 80 81) is refused even though it shares two bytes with U+3000 (E3 80
  // 80).
  if ((b0 == 0xE1 || b0 == 0xE2 || b0 == 0xE3) && left >= 3) {
    unsigned char b1 = byte(pos + 1), b2 = byte(pos + 2);
    if ((b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) return 0;
    // For E3 80 80: (0x3 << 12) | (0 << 6) | 0 = 0x3000.
    uint32_t cp = (uint32_t(b0 & 0x0F) << 12) | (uint32_t(b1 & 0x3F) << 6) | (b2 & 0x3F);
    return isWhiteSpaceCodePoint(cp) ? 3 : 0;
  }
  return 0;
}

// Length of the white-space character that ends just before text[end], or 0.
size_t whiteSpaceBefore(std::string_view text, size_t end) {
  // A length counts only when the character decoded forward from end - len is exactly len bytes
  // long. For text ending in E3 80 80, len 1 and len 2 fail because 80 starts nothing, and len 3
  // gives U+3000.
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    if (whiteSpaceAt(text, end - len) == len) return len;
  }
  return 0;
}

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

void appendEscapes(std::string& out, std::string_view bytes) {
  for (char c : bytes) {
    out += "\\x";
    appendHexByte(out, static_cast<unsigned char>(c));
  }
}

struct ErrorText {
  int Error;
  std::string_view Text;
};

// The C library's descriptions, in lower case, of the error numbers that the
// program's system calls can meet.
constexpr ErrorText kErrorTexts[] = {
    {EPERM, "operation not permitted"},
    {ENOENT, "no such file or directory"},
    {ESRCH, "no such process"},
    {EINTR, "interrupted system call"},
    {EIO, "input/output error"},
    {ENXIO, "no such device or address"},
    {E2BIG, "argument list too long"},
    {ENOEXEC, "exec format error"},
    {EBADF, "bad file descriptor"},
    {ECHILD, "no child processes"},
    {EAGAIN, "resource temporarily unavailable"},
    {ENOMEM, "cannot allocate memory"},
    {EACCES, "permission denied"},
    {EFAULT, "bad address"},
    {EBUSY, "device or resource busy"},
    {EEXIST, "file exists"},
    {EXDEV, "invalid cross-device link"},
    {ENODEV, "no such device"},
    {ENOTDIR, "not a directory"},
    {EISDIR, "is a directory"},
    {EINVAL, "invalid argument"},
    {ENFILE, "too many open files in system"},
    {EMFILE, "too many open files"},
    {ETXTBSY, "text file busy"},
    {EFBIG, "file too large"},
    {ENOSPC, "no space left on device"},
    {ESPIPE, "illegal seek"},
    {EROFS, "read-only file system"},
    {EMLINK, "too many links"},
    {EPIPE, "broken pipe"},
    {EDEADLK, "resource deadlock avoided"},
    {ENAMETOOLONG, "file name too long"},
    {ENOLCK, "no locks available"},
    {ENOSYS, "function not implemented"},
    {ENOTEMPTY, "directory not empty"},
    {ELOOP, "too many levels of symbolic links"},
    {ENONET, "machine is not on the network"},
    {EPROTO, "protocol error"},
    {EOVERFLOW, "value too large for defined data type"},
    {ENOTSOCK, "socket operation on non-socket"},
    {EDESTADDRREQ, "destination address required"},
    {EMSGSIZE, "message too long"},
    {EPROTOTYPE, "protocol wrong type for socket"},
    {ENOPROTOOPT, "protocol not available"},
    {EPROTONOSUPPORT, "protocol not supported"},
    {ESOCKTNOSUPPORT, "socket type not supported"},
    {EOPNOTSUPP, "operation not supported"},
    {EPFNOSUPPORT, "protocol family not supported"},
    {EAFNOSUPPORT, "address family not supported by protocol"},
    {EADDRINUSE, "address already in use"},
    {EADDRNOTAVAIL, "cannot assign requested address"},
    {ENETDOWN, "network is down"},
    {ENETUNREACH, "network is unreachable"},
    {ENETRESET, "network dropped connection on reset"},
    {ECONNABORTED, "software caused connection abort"},
    {ECONNRESET, "connection reset by peer"},
    {ENOBUFS, "no buffer space available"},
    {EISCONN, "transport endpoint is already connected"},
    {ENOTCONN, "transport endpoint is not connected"},
    {ESHUTDOWN, "cannot send after transport endpoint shutdown"},
    {ETIMEDOUT, "connection timed out"},
    {ECONNREFUSED, "connection refused"},
    {EHOSTDOWN, "host is down"},
    {EHOSTUNREACH, "no route to host"},
    {EALREADY, "operation already in progress"},
    {EINPROGRESS, "operation now in progress"},
    {ESTALE, "stale file handle"},
    {EDQUOT, "disk quota exceeded"},
};

}  // namespace

std::string_view trimWhiteSpace(std::string_view text) {
  size_t begin = 0;
  // When the text is all white space, begin reaches size here, the trailing loop does nothing and
  // the view comes back empty.
  while (begin < text.size()) {
    size_t n = whiteSpaceAt(text, begin);
    if (n == 0) break;
    begin += n;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t n = whiteSpaceBefore(text, end);
    // end - n < begin stops a trailing character from reaching back into bytes already trimmed at
    // the front, which keeps begin <= end for substr.
    if (n == 0 || end - n < begin) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

std::string_view cutAtCharacter(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  // Back from the first byte left out to the start of its character, at most
  // three continuation bytes away.
  size_t end = limit;
  // text[limit] exists because size > limit. If that byte is a lead or ASCII byte, nothing is cut
  // ("a中b" with limit 4 keeps "a中"). limit - end < 3 caps the walk: five 0x80 bytes with limit 4
  // step back from 4 to 1 and give one byte.
  while (end > 0 && limit - end < 3 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;
  }
  return text.substr(0, end);
}

std::size_t validUTF8SequenceLength(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // Allowed range of the second byte; it is narrower than 80..BF after the
  // leads whose full range would include overlong forms (E0, F0), surrogates
  // (ED) or code points past U+10FFFF (F4).
  unsigned char secondLow = 0x80;
  unsigned char secondHigh = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) secondLow = 0xA0;
    if (lead == 0xED) secondHigh = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) secondLow = 0x90;
    if (lead == 0xF4) secondHigh = 0x8F;
  } else {
    return 0;  // 80..C1 and F5..FF never start a sequence
  }
  // A sequence cut short by the end of the text gives 0 before any missing byte is read.
  if (text.size() - at < length) return 0;
  const auto second = static_cast<unsigned char>(text[at + 1]);
  // ED A0 80 (a surrogate) fails here because A0 > 9F, and E0 80 80 (overlong) fails because 80 <
  // A0.
  if (second < secondLow || second > secondHigh) return 0;
  // From the third byte on, any value in 80..BF is allowed, because the second-byte range has
  // already ruled out every ill-formed sequence.
  for (std::size_t i = 2; i < length; ++i) {
    if (!isContinuation(static_cast<unsigned char>(text[at + i]))) return 0;
  }
  return length;
}

char32_t codePointOf(std::string_view sequence) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(sequence[i]); };
  // The lead byte keeps 7 - length payload bits: for three bytes the mask is 0x7F >> 3 = 0x0F. For
  // E2 80 AE this gives 0x2, then 0x80, then (0x80 << 6) | 0x2E = 0x202E.
  char32_t cp = sequence.size() == 1 ? byte(0) : byte(0) & (0x7F >> sequence.size());
  for (size_t i = 1; i < sequence.size(); ++i) cp = (cp << 6) | (byte(i) & 0x3F);
  return cp;
}

bool drivesTheDisplay(char32_t cp) {
  // Tab is the only C0 control left alone, and 0x7F..0x9F covers DEL and the C1 controls.
  return (cp < 0x20 && cp != '\t') || (cp >= 0x7F && cp <= 0x9F) ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

std::string escapeForDisplay(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    size_t length = validUTF8SequenceLength(text, at);
    if (length == 0) {
      // A rejected byte is escaped alone and the walk moves one byte. C0 9B therefore gives \xc0
      // and then \x9b, since 9B starts no sequence.
      appendEscapes(out, text.substr(at, 1));
      ++at;
      continue;
    }
    std::string_view sequence = text.substr(at, length);
    // The test is on code points, not raw bytes, so characters whose later bytes lie in 80..9F
    // stay as they are. An escaped character has every byte escaped, so U+202E becomes
    // \xe2\x80\xae.
    if (drivesTheDisplay(codePointOf(sequence))) {
      appendEscapes(out, sequence);
    } else {
      out += sequence;
    }
    at += length;
  }
  return out;
}

std::string_view withoutFinalDot(std::string_view name) {
  // Only one dot is removed: "a.." becomes "a.".
  if (name.ends_with('.')) name.remove_suffix(1);
  return name;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    // The separator goes only between items, so one item gives that item alone.
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

// Only A..Z change. Every byte of a multibyte UTF-8 sequence is 0x80 or above and stays as it is.
char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalIgnoringASCIICase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

std::string lowerASCIIText(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

// Line feed is not in the set, so splitFields keeps one inside a field.
bool isASCIISpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isASCIISpace(line[i])) i++;
    size_t start = i;
    while (i < line.size() && !isASCIISpace(line[i])) i++;
    // i > start drops the empty field that trailing white space would otherwise produce. Runs of
    // spaces never produce empty fields.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool startsWithIgnoringASCIICase(std::string_view text, std::string_view prefix) {
  // A text shorter than the prefix is false without any comparison.
  return text.size() >= prefix.size() &&
         equalIgnoringASCIICase(text.substr(0, prefix.size()), prefix);
}

std::string systemErrorText(int error) {
  // This is a linear search of the table. Numbers it lacks, including 0 and negatives, give "error
  // N".
  for (const ErrorText& entry : kErrorTexts) {
    if (entry.Error == error) return std::string(entry.Text);
  }
  return "error " + std::to_string(error);
}

}  // namespace netcheck
