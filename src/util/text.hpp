#pragma once
// Text helpers for values that come from outside (chain data, requests).
#include <string>
#include <string_view>

namespace util {

// s with every byte that is not part of a well-formed UTF-8 sequence replaced by U+FFFD, as
// JSON encoders write such text. Valid text comes back unchanged.
std::string ValidUTF8(std::string_view s);
// Characters of ValidUTF8(s): what a database column sized in characters counts.
size_t CharacterCount(std::string_view s);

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
