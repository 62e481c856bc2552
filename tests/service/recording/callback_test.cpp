// The signed callback: the signing text, the body, and the exchange with the application server.
#include "service/callback.hpp"
#include "support/cofferProcess.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "callbackVectors.hpp"
#include "support/md5.hpp"

#include <boost/json.hpp>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

using testsupport::IndependentMD5;

db::Deposition Row(std::string user) {
  return db::Deposition{.FromAddress = "0x70997970C51812dc3A010C7d01b50e0d17dc79C8",
                        .UserAccount = std::move(user),
                        .TokenType = "USDT",
                        .Value = "1000",
                        .Txhash = "0x" + std::string(64, 'a'),
                        .ContractAddress = "0x5FbDB2315678afecb367f032d93F642f64180aa3"};
}

TEST(CallbackSignature, SigningTextIsTheSortedFormEncodedMembersAndTheKey) {
  EXPECT_EQ(service::CallbackSigningText(Row("a b&c"), "K&y=1"),
            "amount=1000&cointype=USDT&contract=0x5FbDB2315678afecb367f032d93F642f64180aa3"
            "&from_address=0x70997970C51812dc3A010C7d01b50e0d17dc79C8&order_id=0x" +
                std::string(64, 'a') + "&status=1&user_account=a+b%26c&key=K&y=1");
  const struct {
    std::string in, out;
  } encodings[] = {
      {"AZaz09-_.~", "AZaz09-_.~"},       {" ", "+"},
      {"+/=%?#", "%2B%2F%3D%25%3F%23"},   {"\xc3\xa9", "%C3%A9"},  // é as its UTF-8 bytes
      {std::string("\0\n", 2), "%00%0A"},
  };
  for (const auto& e : encodings) EXPECT_EQ(service::FormEncode(e.in), e.out) << e.in;
}

TEST(CallbackSignature, BodyIsCompactSortedStringsSignedWithoutTheKey) {
  const std::string key = "the-shared-callback-key";
  const auto row = Row("a b&c");
  const std::string body = service::CallbackBody(row, key);
  EXPECT_THAT(body, Not(HasSubstr(key)));
  EXPECT_THAT(body, Not(HasSubstr(": ")));
  EXPECT_THAT(body, Not(HasSubstr(", ")));
  EXPECT_THAT(body, HasSubstr("\"user_account\":\"a b&c\""));
  auto o = boost::json::parse(body).as_object();
  std::vector<std::string> names;
  for (const auto& [k, v] : o) {
    names.emplace_back(k);
    EXPECT_TRUE(v.is_string()) << k;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"amount", "cointype", "contract", "from_address",
                                             "key", "order_id", "status", "user_account"}));
  EXPECT_EQ(o.at("status").as_string(), "1");
  EXPECT_EQ(o.at("order_id").as_string(), row.Txhash);
  EXPECT_EQ(o.at("key").as_string(), IndependentMD5(service::CallbackSigningText(row, key)));
}

TEST(CallbackExchange, AnyCompletedExchangeSucceedsWithItsStatus) {
  testsupport::CallbackReceiver receiver;
  const std::string body = service::CallbackBody(Row("u"), "k");
  for (int status : {200, 302, 404, 500}) {
    receiver.SetStatus(status);
    long got = 0;
    EXPECT_FALSE(service::PostCallback(receiver.Url(), body, 5s, &got)) << status;
    EXPECT_EQ(got, status);
  }
  auto all = receiver.Got();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all.back().body, body);
  EXPECT_EQ(all.back().contentType, "application/json");
}

TEST(CallbackExchange, ServerErrorsTimeOutsAndThrottlesAreNotDeliveries) {
  struct Case {
    long status;
    bool delivered;          // by default
    bool deliveredStrictly;  // with a success status required
  };
  const Case cases[] = {{200, true, true},   {204, true, true},   {302, true, false},
                        {400, true, false},  {404, true, false},  {408, false, false},
                        {429, false, false}, {500, false, false}, {502, false, false},
                        {503, false, false}, {504, false, false}, {599, false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(service::CountsAsDelivered(c.status, false), c.delivered) << c.status;
    EXPECT_EQ(service::CountsAsDelivered(c.status, true), c.deliveredStrictly) << c.status;
  }
}

TEST(CallbackExchange, FailuresAreErrorsThatNeverRepeatCredentials) {
  testsupport::CallbackReceiver slow;
  slow.SetDelay(1500ms);
  const uint16_t closed = testsupport::FreeListenPort();
  const struct {
    const char* name;
    std::string url;
    std::chrono::nanoseconds timeout;
    const char* want;
  } cases[] = {
      {"no URL", "", 5s, "URL"},
      {"nobody listening", "http://127.0.0.1:" + std::to_string(closed) + "/cb", 5s, "onnect"},
      {"credentials in the URL",
       "http://admin:s3cret-pass@127.0.0.1:" + std::to_string(closed) + "/cb", 5s, "onnect"},
      {"time limit", slow.Url(), 300ms, "timed out"},
      {"not HTTP", "ftp://127.0.0.1/cb", 5s, "rotocol"},
  };
  for (const auto& c : cases) {
    const auto t0 = std::chrono::steady_clock::now();
    auto err = service::PostCallback(c.url, "{}", c.timeout);
    ASSERT_TRUE(err) << c.name;
    EXPECT_THAT(err.Text(), HasSubstr(c.want)) << c.name;
    EXPECT_THAT(err.Text(), Not(HasSubstr("s3cret"))) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s) << c.name;
  }
}

TEST(CallbackVectors, EachSaysWhetherTheBodyCarriesItsSignature) {
  for (const auto& v : callbackvectors::All()) {
    SCOPED_TRACE(v.name);
    const auto row = callbackvectors::DepositOf(v.body);
    boost::system::error_code ec;
    const auto parsed = boost::json::parse(v.body, ec);
    const auto* carried =
        !ec && parsed.is_object() ? parsed.as_object().if_contains("key") : nullptr;
    const bool signedRight =
        row && carried && carried->is_string() &&
        carried->as_string() == IndependentMD5(service::CallbackSigningText(*row, v.key));
    EXPECT_EQ(signedRight, v.valid);
    // A valid body is exactly what the service sends for the deposit it names.
    if (v.valid && row) {
      EXPECT_EQ(service::CallbackBody(*row, v.key), v.body);
    }
  }
}

TEST(CallbackVectors, FileIsWhatTheServiceSigns) {
  const std::string path = std::string(COFFER_SOURCE_DIR) + "/docs/callbacks/vectors.json";
  const std::string made = callbackvectors::File();
  if (std::getenv("COFFER_WRITE_CALLBACK_VECTORS")) std::ofstream(path, std::ios::binary) << made;
  EXPECT_EQ(testsupport::ReadWhole(path), made)
      << "docs/callbacks/vectors.json is out of date: regenerate it with "
         "COFFER_WRITE_CALLBACK_VECTORS=1 service_callback_test --gtest_filter=CallbackVectors.*";
}

}  // namespace
