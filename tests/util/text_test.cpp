#include "util/text.hpp"

#include <gtest/gtest.h>

namespace {

// A column sized in characters holds what CharacterCount counts: each well-formed sequence is
// one character, each stray byte is one too (it is stored as U+FFFD).
TEST(CharacterCount, CountsSequencesNotBytes) {
  struct Case {
    const char* name;
    std::string text;
    size_t chars;
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"ascii", "demo-1", 6},
      {"two-byte", "caf\xc3\xa9", 4},
      {"three-byte", "\xe2\x82\xac" "5", 2},
      {"four-byte", "\xf0\x9f\x92\xb0\xf0\x9f\x92\xb0", 2},
      {"stray continuation byte", "a\x80z", 3},
      {"truncated sequence", "a\xe2\x82", 3},
      {"overlong form", "\xc0\xaf", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(util::CharacterCount(c.text), c.chars);
    EXPECT_EQ(util::CharacterCount(c.text), util::CharacterCount(util::ValidUTF8(c.text)));
  }
}

}  // namespace
