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
      {"three-byte",
       "\xe2\x82\xac"
       "5",
       2},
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

// Node URLs are shown without what authenticates them: user info, query, fragment, and the key
// segment of the common provider form .../v<n>/<key>.
TEST(RedactURL, HidesCredentialsQueryAndTheVersionedKeySegment) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:8545", "ws://127.0.0.1:8545"},
      {"wss://node.example/path", "wss://node.example/path"},
      {"wss://user:pass@host/path?apikey=x", "wss://***@host/path?***"},
      {"wss://user@host:443", "wss://***@host:443"},
      {"ws://host:8545/?apikey=secret&chain=1", "ws://host:8545/?***"},
      {"wss://host/ws#token", "wss://host/ws#***"},
      {"wss://mainnet.infura.io/ws/v3/0123456789abcdef", "wss://mainnet.infura.io/ws/v3/***"},
      {"https://mainnet.infura.io/v3/0123456789abcdef", "https://mainnet.infura.io/v3/***"},
      {"wss://eth-mainnet.g.alchemy.com/v2/KEY/extra?x=1",
       "wss://eth-mainnet.g.alchemy.com/v2/***/extra?***"},
      {"wss://u:p@host/v3/", "wss://***@host/v3/"},  // nothing after the version segment
      {"wss://host/api/vault/key", "wss://host/api/vault/key"},  // not recognised: see the docs
      {"wss://host/p@th", "wss://host/p@th"},                    // an @ in the path is no user info
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(util::RedactURL(c.url), c.shown);
  }
}

TEST(RedactURL, InATextQuotingTheURLOrItsParts) {
  const std::string url = "wss://alice:s3cret@node.example/v3/abcdef123456?apikey=topsecret";
  struct Case {
    std::string text, shown;
  };
  const Case cases[] = {
      {"parse \"" + url + "\": invalid port",
       "parse \"wss://***@node.example/v3/***?***\": invalid port"},
      {"Duplicate entry '" + url + "' for key 'URL'",
       "Duplicate entry 'wss://***@node.example/v3/***?***' for key 'URL'"},
      {"user alice:s3cret refused", "user *** refused"},
      {"bad key abcdef123456", "bad key ***"},
      {"apikey=topsecret rejected", "*** rejected"},
      {"nothing of it here", "nothing of it here"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::RedactURLIn(c.text, url), c.shown) << c.text;
  // A URL with nothing to hide leaves the text alone.
  EXPECT_EQ(util::RedactURLIn("dial ws://a:1 failed", "ws://a:1"), "dial ws://a:1 failed");
}

}  // namespace

namespace {

// Only ASCII letters fold: bytes of UTF-8 sequences and other signs compare as they are.
TEST(EqualIgnoringCase, FoldsASCIILettersOnly) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"0xAbC1", "0xaBc1", true},
      {"Content-Length", "content-length", true},
      {"abc", "abcd", false},
      {"abcd", "abc", false},
      {"[", "{", false},  // 0x5B and 0x7B differ by the case bit but are no letters
      {"\xc3\x89", "\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::EqualIgnoringCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
  EXPECT_EQ(util::ToLowerASCII("WSS://Node-1.EXAMPLE/\xc3\x89"), "wss://node-1.example/\xc3\x89");
}

TEST(HexDigitValue, EveryByte) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    int want = -1;
    if (c >= '0' && c <= '9') want = b - '0';
    if (c >= 'a' && c <= 'f') want = b - 'a' + 10;
    if (c >= 'A' && c <= 'F') want = b - 'A' + 10;
    EXPECT_EQ(util::HexDigitValue(c), want) << b;
  }
}

}  // namespace
