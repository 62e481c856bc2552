/*
 * Checks, escapes, compares and redacts text that may hold arbitrary bytes. ValidUTF8 and
 * CharacterCount both step through their input by SequenceLength and move on one byte where it
 * gives 0, so the count agrees with the repaired text. RedactURL and RedactURLIn both take their
 * cut points from Split, whose offsets index the URL passed in.
 */
#include "util/text.hpp"

#include <algorithm>
#include <cstdint>

namespace util {

namespace {

// Length of the well-formed sequence at the start of s (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0 when it is not one.
size_t SequenceLength(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  // Reads the first byte unchecked, so s must not be empty; both callers loop only while text is
  // left.
  const uint8_t c = b(0);
  if (c < 0x80) return 1;
  size_t n;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // The second byte alone decides these limits: E0 A0 80 is U+0800, the lowest value that needs
    // three bytes, while ED A0 80 would be the surrogate U+D800.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    // F0 90 80 80 is U+10000 and F4 8F BF BF is U+10FFFF, the two ends of the four-byte range.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < n; ++i)
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  return n;
}

}  // namespace

std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const size_t n = SequenceLength(s);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Drops one byte, not the length the lead byte promised, so a valid character after a broken
      // sequence survives: E2 82 41 gives two replacements and then "A".
      s.remove_prefix(1);
    } else {
      out.append(s.substr(0, n));
      s.remove_prefix(n);
    }
  }
  return out;
}

size_t CharacterCount(std::string_view s) {
  size_t count = 0;
  while (!s.empty()) {
    s.remove_prefix(std::max<size_t>(SequenceLength(s), 1));
    ++count;
  }
  return count;
}

}  // namespace util

namespace util {

bool HasControl(std::string_view s) {
  for (unsigned char c : Octets(s))
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

std::string EscapeControl(std::string_view s) {
  if (!HasControl(s)) return std::string(s);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 8);
  for (unsigned char c : Octets(s)) {
    if (c >= 0x20 && c != 0x7f) {
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      // High half first, then low: 0x1B is written as \x1b.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

namespace {

constexpr char LowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return LowerASCII(x) == LowerASCII(y); });
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

namespace {

constexpr std::string_view kRedacted = "***";

// The secret parts of a URL, and where they are.
struct URLParts {
  size_t userStart = 0, userEnd = 0;          // user info without its "@"
  size_t keyStart = 0, keyEnd = 0;            // the path segment after a version segment
  size_t tailStart = std::string_view::npos;  // the "?" or "#" that starts query and fragment
};

bool IsVersionSegment(std::string_view seg) {
  // The size test keeps out a lone "v"; "v3" and "V10" pass, "v1beta" does not.
  return seg.size() >= 2 && (seg[0] == 'v' || seg[0] == 'V') &&
         seg.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

URLParts Split(std::string_view url) {
  URLParts p;
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  p.tailStart = url.find_first_of("?#", start);
  // Cutting off the tail first keeps an "@" or "/" inside the query from being taken for user info
  // or path.
  const std::string_view head = url.substr(0, p.tailStart);
  const size_t pathStart = std::min(head.find('/', start), head.size());
  // The last "@" before the path counts, so a password that holds one is covered whole: in
  // "u:p@q@host" the user info is "u:p@q".
  const size_t at = head.substr(0, pathStart).rfind('@');
  if (at != std::string_view::npos && at >= start) {
    p.userStart = start;
    p.userEnd = at;
  }
  std::string_view previous;
  for (size_t pos = pathStart; pos < head.size();) {
    const size_t segStart = pos + 1;
    const size_t segEnd = std::min(head.find('/', segStart), head.size());
    const std::string_view seg = head.substr(segStart, segEnd - segStart);
    if (IsVersionSegment(previous) && !seg.empty()) {
      p.keyStart = segStart;
      p.keyEnd = segEnd;
      break;
    }
    previous = seg;
    pos = segEnd;
  }
  return p;
}

// Parts this short are no secret worth hiding, and replacing them would blot out the text.
constexpr size_t kShortestPart = 3;

void ReplaceAll(std::string& text, std::string_view secret) {
  if (secret.size() < kShortestPart) return;
  for (auto pos = text.find(secret); pos != std::string::npos;
       pos = text.find(secret, pos + kRedacted.size()))
    text.replace(pos, secret.size(), kRedacted);
}

}  // namespace

std::string RedactURL(std::string_view url) {
  const URLParts p = Split(url);
  std::string out;
  out.reserve(url.size());
  const size_t end = std::min(p.tailStart, url.size());
  for (size_t i = 0; i < end;) {
    // An absent part has both offsets 0. Without the size test it would match at i == 0 and the
    // loop would never advance.
    if (p.userEnd > p.userStart && i == p.userStart) {
      out += kRedacted;
      i = p.userEnd;
    } else if (p.keyEnd > p.keyStart && i == p.keyStart) {
      out += kRedacted;
      i = p.keyEnd;
    } else {
      out.push_back(url[i++]);
    }
  }
  if (p.tailStart < url.size()) {
    // Keeps the "?" or "#" and puts one mark for all that follows, so "?a=1#b" becomes "?***".
    out.push_back(url[p.tailStart]);
    out += kRedacted;
  }
  return out;
}

std::string RedactURLIn(std::string text, std::string_view url) {
  if (url.empty()) return text;
  const std::string shown = RedactURL(url);
  if (shown == url) return text;
  // Must run before the parts are replaced, or the full URL would no longer be found; parts under
  // kShortestPart are hidden only here. The search skips past shown because shown can contain url:
  // "?" becomes "?***".
  for (auto pos = text.find(url); pos != std::string::npos;
       pos = text.find(url, pos + shown.size()))
    text.replace(pos, url.size(), shown);
  const URLParts p = Split(url);
  // An absent part yields an empty view, which ReplaceAll ignores through its length test.
  ReplaceAll(text, url.substr(p.userStart, p.userEnd - p.userStart));
  ReplaceAll(text, url.substr(p.keyStart, p.keyEnd - p.keyStart));
  if (p.tailStart < url.size()) ReplaceAll(text, url.substr(p.tailStart + 1));
  return text;
}

}  // namespace util
