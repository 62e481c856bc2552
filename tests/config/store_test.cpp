/*
 * Pins down how settings are converted, layered and written back. The four converters never report
 * failure but fall back to an empty text or zero, while ParseDuration is strict and returns an
 * empty optional. A Store puts explicit sets above the parsed document and the document above the
 * defaults, finds values by dotted paths without regard to case, and renders the merged result as
 * indented JSON with sorted keys.
 */
#include "config/store.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

using namespace std::chrono_literals;
namespace json = boost::json;
namespace store = config::store;

TEST(Store, Conversions) {
  struct Case {
    const char* json;
    std::string text;
    int64_t integer;
    uint64_t unsignedInt;
    std::chrono::nanoseconds duration;
  };
  // Quoted and bare numbers convert alike, and a bare number read as a duration counts
  // nanoseconds, so 5000000000 is 5s. Fractions are cut, not rounded: 97.9 gives 97. Values that
  // do not fit become 0 instead of wrapping: -5 as unsigned, or 18446744073709551615 (2^64 - 1) as
  // signed or as a duration.
  const Case cases[] = {
      {R"("97")", "97", 97, 97, 97ns},
      {"97", "97", 97, 97, 97ns},
      {R"("?")", "?", 0, 0, 0ns},
      {"97.9", "97.9", 97, 97, 97ns},
      {"97.0", "97", 97, 97, 97ns},
      {"-5", "-5", -5, 0, -5ns},
      {R"("-5")", "-5", -5, 0, -5ns},
      {"5000000000", "5000000000", 5000000000, 5000000000, 5s},
      {R"("5000000000")", "5000000000", 5000000000, 5000000000, 5s},
      {R"("60s")", "60s", 0, 0, 60s},
      {R"("1m30s")", "1m30s", 0, 0, 90s},
      {R"("1.5h")", "1.5h", 0, 0, 90min},
      {R"("250ms")", "250ms", 0, 0, 250ms},
      {R"("bogus")", "bogus", 0, 0, 0ns},
      {"18446744073709551615", "18446744073709551615", 0, 18446744073709551615u, 0ns},
      {"true", "true", 0, 0, 0ns},
      {"null", "", 0, 0, 0ns},
      {"[1]", "", 0, 0, 0ns},
      {"{}", "", 0, 0, 0ns},
  };
  for (const auto& c : cases) {
    json::value v = json::parse(c.json);
    EXPECT_EQ(store::ToText(&v), c.text) << c.json;
    EXPECT_EQ(store::ToInt(&v), c.integer) << c.json;
    EXPECT_EQ(store::ToUint(&v), c.unsignedInt) << c.json;
    EXPECT_EQ(store::ToDuration(&v), c.duration) << c.json;
  }
  // Get returns a null pointer for an absent path, so the converters must accept one.
  EXPECT_EQ(store::ToText(nullptr), "");
  EXPECT_EQ(store::ToDuration(nullptr), 0ns);
}

TEST(Store, ParseDuration) {
  // A unit is required except for a plain 0, and a term needs at least one digit, before or after
  // the point. The bytes C2 B5 are the micro sign in UTF-8. The limit is a signed 64-bit count of
  // nanoseconds: 3000000h is about 1.08e19 ns, above the maximum of about 9.22e18.
  const std::pair<const char*, std::optional<std::chrono::nanoseconds>> cases[] = {
      {"0", 0ns},
      {"60s", 60s},
      {"1m30s", 90s},
      {"-2ms", -2ms},
      {"1h2m3s4ms", 1h + 2min + 3s + 4ms},
      {"1.5s", 1500ms},
      {".5s", 500ms},
      {"3us", 3us},
      {"3\xC2\xB5s", 3us},
      {"7ns", 7ns},
      {"", std::nullopt},
      {"5", std::nullopt},
      {"5x", std::nullopt},
      {"s", std::nullopt},
      {"1.s", 1s},
      {"9223372036854775807ns", std::chrono::nanoseconds(INT64_MAX)},
      {"9223372036854775808ns", std::nullopt},
      {"3000000h", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(store::ParseDuration(in), want) << in;
}

TEST(Store, LayersAndRendering) {
  store::Store st;
  st.SetDefault("server.mode", "?");
  st.SetDefault("checkoutWallet.address", "");
  // A duration default is held as its nanosecond count, here 60s, and is rendered as that plain
  // number.
  st.SetDefault("callback.ClientTimeout", int64_t{60000000000});
  ASSERT_FALSE(st.Parse(R"({"Server":{"MODE":"release","Port":8080},
    "CheckoutWallet":{"Address":"0xabc"},"checkoutwallet":{"PrivateKey":"k"},
    "extra":{"f":1.5,"big":1e21,"tiny":1e-7,"list":[1,"a",{"Z":true}],"empty":{},"none":[],
             "html":"<a&b>"}})"));
  EXPECT_EQ(store::ToText(st.Get("SERVER.mode")), "release");
  // The document spells this section in two ways; both must merge into one, with the address from
  // the first and the private key from the second.
  EXPECT_EQ(store::ToText(st.Get("checkoutWallet.address")), "0xabc");
  EXPECT_EQ(store::ToText(st.Get("checkoutwallet.privatekey")), "k");
  EXPECT_EQ(st.Get("no.such"), nullptr);
  // An explicit empty value still overrides the parsed one, so clearing a setting does not bring
  // the old value back.
  st.Set("checkoutWallet.PrivateKey", "");
  EXPECT_EQ(store::ToText(st.Get("checkoutwallet.privatekey")), "");

  // Keys come out in lower case even inside list elements, defaults that the document did not
  // mention are included, and <, > and & in strings are escaped.
  EXPECT_EQ(st.Render(), R"({
  "callback": {
    "clienttimeout": 60000000000
  },
  "checkoutwallet": {
    "address": "0xabc",
    "privatekey": ""
  },
  "extra": {
    "big": 1e+21,
    "empty": {},
    "f": 1.5,
    "html": "\u003ca\u0026b\u003e",
    "list": [
      1,
      "a",
      {
        "z": true
      }
    ],
    "none": [],
    "tiny": 1e-7
  },
  "server": {
    "mode": "release",
    "port": 8080
  }
})");

  // The top level must be an object: the array and the bare string are valid JSON but are refused
  // all the same.
  for (const char* bad : {"", "{", "[1,2]", "\"text\"", "{\"a\":1,}"}) {
    store::Store s2;
    util::Error err = s2.Parse(bad);
    EXPECT_TRUE(err) << bad;
    EXPECT_TRUE(err.Text().starts_with("While parsing config: ")) << err.Text();
  }
}
