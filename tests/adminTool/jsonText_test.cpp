// The answer printing of coffer-admin and its proof.
#include "adminTool/jsonText.hpp"
#include "adminTool/client.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(PrettyJSON, KeepsValuesAsWrittenAndRefusesBrokenText) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      // An amount beyond 64 bits survives unrounded.
      {R"({"Value":123456789012345678901234567890})",
       "{\n  \"Value\": 123456789012345678901234567890\n}\n"},
      {R"({"a":{"b":[1,"x\u00e9",true,null]},"c":{},"d":[]})",
       "{\n  \"a\": {\n    \"b\": [\n      1,\n      \"x\\u00e9\",\n      true,\n      null\n"
       "    ]\n  },\n  \"c\": {},\n  \"d\": []\n}\n"},
      {"  \"plain\"  ", "\"plain\"\n"},
      {"Recharge is processing now", std::nullopt},
      {"", std::nullopt},
      {R"({"a":1,})", std::nullopt},
      {R"({"a":1} x)", std::nullopt},
      {R"({"a":01})", std::nullopt},
      {R"({"a":"\q"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(adminTool::PrettyJSON(c.in), c.want);
  }
}

// The path is split at dots and followed from object to object. A string comes back without quotes
// and with its escapes resolved, a number with its digits as written, an array indented but
// without a final newline.
TEST(JSONField, PicksMembersByPath) {
  // Value is 2^128 - 1, which neither a 64-bit integer nor a double could carry through unchanged.
  const std::string answer =
      R"({"ServiceName":"demo","Value":340282366920938463463374607431768211455,)"
      R"("Tx":{"Txhash":"0xab","Fee":21000,"Log":["a"]},"Quote":"say \"hi\""})";
  struct Case {
    const char* path;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"ServiceName", "demo"},
      {"Value", "340282366920938463463374607431768211455"},
      {"Tx.Txhash", "0xab"},
      {"Tx.Fee", "21000"},
      {"Tx.Log", "[\n  \"a\"\n]"},
      {"Quote", "say \"hi\""},
      {"Missing", std::nullopt},
      {"Tx.Missing", std::nullopt},
      {"ServiceName.Deeper", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(adminTool::JSONField(answer, c.path), c.want);
  }
  EXPECT_EQ(adminTool::JSONField("not json", "Value"), std::nullopt);
}

TEST(Proof, IsTheLowerCaseMD5OfKeyThenCallbackKey) {
  // MD5("abc") and MD5("") from RFC 1321.
  EXPECT_EQ(adminTool::Proof("ab", "c"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(adminTool::Proof("", ""), "d41d8cd98f00b204e9800998ecf8427e");
  // The two parts are joined with no separator, so only the joined text counts, not where it was
  // split.
  EXPECT_EQ(adminTool::Proof("", "abc"), adminTool::Proof("abc", ""));
}

}  // namespace
