#pragma once
// Text helpers for values that come from outside (chain data, requests).
#include <string>
#include <string_view>

namespace util {

// s with every byte that is not part of a well-formed UTF-8 sequence replaced by U+FFFD, as
// JSON encoders write such text. Valid text comes back unchanged.
std::string ValidUTF8(std::string_view s);

}  // namespace util
