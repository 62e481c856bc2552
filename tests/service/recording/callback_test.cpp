// The signed callback: the signing text, the body, and the exchange with the application server.
#include "service/callback.hpp"
#include "service/payout.hpp"
#include "support/cofferProcess.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "callbackVectors.hpp"
#include "support/md5.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>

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

// base64 of HMAC-SHA256, computed with OpenSSL rather than the service's Crypto++.
std::string IndependentHmacBase64(const std::string& key, const std::string& text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &n);
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), mac, static_cast<int>(n));
  out.resize(static_cast<size_t>(written));
  return out;
}

std::string Base64Decoded(const std::string& b64) {
  std::string out(b64.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()),
                                static_cast<int>(b64.size()));
  out.resize(static_cast<size_t>(n) - (b64.ends_with("==") ? 2 : b64.ends_with('=') ? 1 : 0));
  return out;
}

TEST(WebhookSignature, OneV1SignaturePerKeyOverIdTimestampAndBody) {
  // The example the Standard Webhooks documents give: 24 bytes of key.
  const std::string example = Base64Decoded("MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw");
  ASSERT_EQ(example.size(), 24u);
  EXPECT_EQ(service::WebhookSignature("msg_p5jXN8AQM9LWM0D4loKWxJek", 1614265330,
                                      R"({"test": 2432232314})", {example}),
            "v1,g0hM9SsE+OTPJTGt/tmIKtSyZlE3uFJELVlNIOLJ1OE=");

  // Two keys (new first), a body beyond ASCII, a key of 64 bytes: no line breaks in the base64.
  const std::string longKey(64, '\x9c');
  const std::string body = service::CallbackBody(Row("Zoë & Jürgen 王 🙂"), "k");
  const std::string id = "deposit_0x" + std::string(64, 'a');
  const std::string text = id + ".1767225600." + body;
  EXPECT_EQ(
      service::WebhookSignature(id, 1767225600, body, {longKey, example}),
      "v1," + IndependentHmacBase64(longKey, text) + " v1," + IndependentHmacBase64(example, text));

  const auto headers = service::WebhookHeaders(id, 1767225600, body, {example});
  EXPECT_EQ(headers, (std::vector<service::HeaderField>{
                         {"webhook-id", id},
                         {"webhook-timestamp", "1767225600"},
                         {"webhook-signature", "v1," + IndependentHmacBase64(example, text)}}));
  EXPECT_TRUE(service::WebhookHeaders(id, 1767225600, body, {}).empty());
}

// The id names the deposit, not the attempt: its order id, which no redelivery changes and
// which has no ".".
TEST(WebhookSignature, DepositIdIsItsOrderId) {
  auto first = Row("u");
  auto later = Row("u");
  later.OrderId = db::DerivedOrderId(later.Txhash, 7);
  EXPECT_EQ(service::DepositWebhookId(first), "deposit_0x" + std::string(64, 'a'));
  EXPECT_EQ(service::DepositWebhookId(later), "deposit_0x" + std::string(64, 'a') + "-7");
  for (const auto& row : {first, later})
    EXPECT_THAT(service::DepositWebhookId(row), Not(HasSubstr(".")));
}

TEST(CallbackExchange, WebhookHeadersAreSentBesideTodaysOnes) {
  testsupport::CallbackReceiver receiver;
  const std::string body = service::CallbackBody(Row("u"), "k");
  const auto webhook =
      service::WebhookHeaders("deposit_x", 1767225600, body, {"0123456789abcdef0123456789abcdef"});
  ASSERT_FALSE(service::PostCallback(receiver.Url(), body, 5s, nullptr));
  ASSERT_FALSE(service::PostCallback(receiver.Url(), body, 5s, nullptr, webhook));
  auto all = receiver.Got();
  ASSERT_EQ(all.size(), 2u);
  auto names = [](const testsupport::CallbackReceiver::Callback& cb) {
    std::set<std::string> out;
    for (auto [k, v] : cb.headers) {
      for (auto& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      out.insert(k);
    }
    return out;
  };
  const std::set<std::string> today = {"host", "accept", "content-type", "content-length"};
  EXPECT_EQ(names(all[0]), today);
  auto withWebhook = today;
  withWebhook.insert({"webhook-id", "webhook-timestamp", "webhook-signature"});
  EXPECT_EQ(names(all[1]), withWebhook);
  for (const auto& [name, value] : webhook) EXPECT_EQ(all[1].Header(name), value) << name;
  EXPECT_EQ(all[0].body, body);
  EXPECT_EQ(all[1].body, body);
}

db::OutgoingTransaction Withdrawal() {
  return db::OutgoingTransaction{.Id = 42,
                                 .Kind = "withdraw_native",
                                 .Service = "shop",
                                 .ContractAddress = "0x5FbDB2315678afecb367f032d93F642f64180aa3",
                                 .FromAddress = "0x3969F1B644A8648f7f1bE49F7e8fE8c1a313f1e1",
                                 .ToAddress = "0x35EbE8856279d8cE4dF056d9d9E4889A044e776F",
                                 .TokenType = "ETH",
                                 .Amount = "1200",
                                 .Nonce = 7,
                                 .Txhash = "0x" + std::string(64, 'b'),
                                 .IdempotencyKey = "order 17/a&b"};
}

// Fourteen strings sorted by name; "key" signs the other thirteen by the deposit's rule, checked
// here with an independent MD5; block and gas fee are empty when the transaction was not mined.
TEST(PayoutCallback, BodyIsSortedStringsSignedOverEveryOtherMember) {
  const std::string members = service::PayoutMembers(Withdrawal(), "ok", "21000000", 123);
  const std::string body = service::PayoutBody(members, "the-shared-callback-key");
  auto o = boost::json::parse(body).as_object();
  std::vector<std::string> names;
  std::string text;
  for (const auto& [k, v] : o) {
    names.emplace_back(k);
    ASSERT_TRUE(v.is_string()) << k;
    if (k == "key") continue;
    text += (text.empty() ? "" : "&") + std::string(k) + "=" +
            service::FormEncode(std::string(v.as_string()));
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"amount", "block", "cointype", "contract", "from_address",
                                      "gas_fee", "idempotency_key", "key", "kind", "ledger_id",
                                      "nonce", "status", "to_address", "tx_hash"}));
  EXPECT_EQ(o.at("key").as_string(), IndependentMD5(text + "&key=the-shared-callback-key"));
  EXPECT_THAT(text, HasSubstr("idempotency_key=order+17%2Fa%26b&"));
  EXPECT_EQ(service::PayoutSigningText(members, "the-shared-callback-key"),
            text + "&key=the-shared-callback-key");
  EXPECT_EQ(o.at("block").as_string(), "123");
  EXPECT_EQ(o.at("ledger_id").as_string(), "42");
  EXPECT_EQ(o.at("nonce").as_string(), "7");

  const auto replaced =
      boost::json::parse(service::PayoutMembers(Withdrawal(), "replaced", "", std::nullopt))
          .as_object();
  EXPECT_EQ(replaced.at("block").as_string(), "");
  EXPECT_EQ(replaced.at("gas_fee").as_string(), "");
  EXPECT_EQ(service::PayoutWebhookId(42), "payout_42");
}

// Only withdrawals and transfers, and only with payout callbacks on.
TEST(PayoutCallback, StoredWithTheOutcomeOfPaymentsOnly) {
  struct Case {
    std::string kind;
    bool on, stored;
  };
  const Case cases[] = {{"withdraw_native", true, true}, {"withdraw_erc20", true, true},
                        {"transfer_native", true, true}, {"transfer_erc20", true, true},
                        {"deploy", true, false},         {"withdraw_native", false, false}};
  for (const auto& c : cases) {
    auto row = Withdrawal();
    row.Kind = c.kind;
    const auto rows = service::WithPayoutCallback({}, c.on, row, "failed", "5", 9);
    ASSERT_EQ(rows.payout.has_value(), c.stored) << c.kind << " " << c.on;
    if (rows.payout) {
      EXPECT_EQ(rows.payout->OutgoingId, 42u);
      EXPECT_EQ(rows.payout->Members, service::PayoutMembers(row, "failed", "5", 9));
    }
  }
}

// The example docs/callbacks.md shows is what the service signs.
TEST(PayoutCallback, DocumentedExampleIsWhatTheServiceSigns) {
  auto row = Withdrawal();
  row.IdempotencyKey = "withdrawal-2026-0117";
  const std::string members = service::PayoutMembers(row, "ok", "63000000000000", 1841);
  const std::string key = "an-ordinary-callback-key-0123";
  const std::string doc =
      testsupport::ReadWhole(std::string(COFFER_SOURCE_DIR) + "/docs/callbacks.md");
  EXPECT_THAT(doc, HasSubstr("```json\n" + service::PayoutBody(members, key) + "\n```"));
  EXPECT_THAT(doc, HasSubstr("    " + service::PayoutSigningText(members, key) + "\n"));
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

// Checked apart from the service's code: OpenSSL's HMAC over "<id>.<timestamp>.<body>" under the
// secret's decoded bytes, one of the "v1," signatures, and five minutes either way.
TEST(CallbackVectors, EachWebhookVectorSaysWhetherItsHeadersSignTheBody) {
  for (const auto& v : callbackvectors::AllWebhook()) {
    SCOPED_TRACE(v.name);
    auto header = [&](const char* name) {
      auto it = v.headers.find(name);
      return it == v.headers.end() ? std::string() : it->second;
    };
    const std::string id = header("webhook-id"), stamp = header("webhook-timestamp"),
                      signatures = header("webhook-signature");
    bool valid = false;
    if (!id.empty() && !stamp.empty() && !signatures.empty() &&
        std::llabs(v.now - std::stoll(stamp)) <= 300) {
      const std::string signedText = fmt::format("{}.{}.{}", id, stamp, v.body);
      const std::string want =
          "v1," + IndependentHmacBase64(Base64Decoded(v.secret.substr(6)), signedText);
      std::istringstream in(signatures);
      for (std::string one; in >> one;) valid = valid || one == want;
    }
    EXPECT_EQ(valid, v.valid);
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
