#pragma once
// Text helpers for values that come from outside (chain data, requests).
#include <span>
#include <string>
#include <string_view>

namespace util {

// The bytes of s as unsigned values, for tests on a byte's value (a plain char may be signed).
inline std::span<const unsigned char> Octets(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// s with every byte that is not part of a well-formed UTF-8 sequence replaced by U+FFFD, as
// JSON encoders write such text. Valid text comes back unchanged.
std::string ValidUTF8(std::string_view s);
// Characters of ValidUTF8(s): what a database column sized in characters counts.
size_t CharacterCount(std::string_view s);

// True when a and b hold the same text with ASCII letters compared regardless of case.
bool EqualIgnoringCase(std::string_view a, std::string_view b);
// s with its ASCII letters in lower case; other bytes stay.
std::string ToLowerASCII(std::string_view s);
// The value of a hexadecimal digit ('0'-'9', 'a'-'f', 'A'-'F'), or -1 for any other character.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace util

namespace util {

// s as it may be written into a log line: every control byte (below 0x20, and 0x7F) written
// as an escape, \n \r \t for those three and \xHH for the others, so text from outside (a
// request path, a header, a node's answer, a user id) can neither start a forged line nor
// steer a terminal. Everything else, backslashes included, is left as it is.
std::string EscapeControl(std::string_view s);
// True when s holds a byte EscapeControl would change.
bool HasControl(std::string_view s);

}  // namespace util

namespace util {

// A node URL as it may be shown (logs, /healthz, /metrics, answers): its user info
// ("user:password@"), its query and its fragment each replaced by "***", and so is the path
// segment after a version segment ("v" and digits: .../v3/<key>, .../ws/v3/<key>,
// .../v2/<key>), where the common providers put the API key. A key anywhere else in the path
// is not recognised.
std::string RedactURL(std::string_view url);
// text (an error that may quote the URL) with the URL written as RedactURL writes it and each
// secret part of it (user info, query, fragment, key segment) replaced by "***" wherever else
// it appears.
std::string RedactURLIn(std::string text, std::string_view url);

}  // namespace util
