#pragma once
// docs/callbacks/vectors.json: bodies (and webhook headers) an integrator's verifier must accept or
// refuse, made here with the service's own signing code so that the file cannot drift from it.
// Regenerate it with
//   COFFER_WRITE_CALLBACK_VECTORS=1 service_callback_test --gtest_filter=CallbackVectors.*
#include "config/config.hpp"
#include "db/db.hpp"
#include "service/callback.hpp"

#include <boost/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace callbackvectors {

inline const std::string kKey = "an-ordinary-callback-key-0123";
inline const std::string kHash =
    "0x8c1f3e2a5b7d9e0f1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f7081";

inline db::Deposition Deposit(std::string token, std::string value, std::string user) {
  return db::Deposition{.FromAddress = "0x3C44CdDdB6a900fa2b585dd299e03d12FA4293BC",
                        .UserAccount = std::move(user),
                        .TokenType = std::move(token),
                        .Value = std::move(value),
                        .Txhash = kHash,
                        .ContractAddress = "0x5FbDB2315678afecb367f032d93F642f64180aa3"};
}

// The deposit whose user id has spaces, "&" and characters beyond ASCII (two, three and four
// bytes of UTF-8).
inline db::Deposition Mixed() {
  return Deposit("USDT", "25000000", "Zoë & Jürgen 王 🙂");
}

// The deposit a body names, as far as it names one: what a verifier signs again.
inline std::optional<db::Deposition> DepositOf(const std::string& body) {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& o = v.as_object();
  for (const char* name :
       {"amount", "cointype", "contract", "from_address", "order_id", "status", "user_account"})
    if (!o.contains(name) || !o.at(name).is_string()) return std::nullopt;
  auto text = [&](const char* name) { return std::string(o.at(name).as_string()); };
  return db::Deposition{.FromAddress = text("from_address"),
                        .UserAccount = text("user_account"),
                        .TokenType = text("cointype"),
                        .Value = text("amount"),
                        .Txhash = text("order_id"),
                        .ContractAddress = text("contract")};
}

inline std::string Edited(const std::string& body,
                          const std::function<void(boost::json::object&)>& f) {
  auto o = boost::json::parse(body).as_object();
  f(o);
  return boost::json::serialize(o);
}

struct Vector {
  std::string name, key, body;
  bool valid;
};

inline std::vector<Vector> All() {
  auto derived = Deposit("WETH", "1", "a~b!c*d'e(f)g+h=i%j/k?l#m\"n\\o\np");
  derived.OrderId = db::DerivedOrderId(kHash, 3);
  const std::string keyWithSymbols = "k€y with spaces & = signs 0123";
  const std::string mixed = service::CallbackBody(Mixed(), kKey);
  return {
      {"native coin, plain user id", kKey,
       service::CallbackBody(Deposit("ETH", "10000000000000000", "alice"), kKey), true},
      {"user id with spaces, \"&\" and UTF-8 beyond ASCII", kKey, mixed, true},
      {"user id with characters form encoders disagree on, a later deposit of the transaction",
       kKey, service::CallbackBody(derived, kKey), true},
      {"callback key with spaces, \"&\", \"=\" and UTF-8 (appended as it is)", keyWithSymbols,
       service::CallbackBody(Deposit("USDT", "1", "bob"), keyWithSymbols), true},
      {"empty user id, a large amount", kKey,
       service::CallbackBody(Deposit("ETH", "123456789012345678901234567890", ""), kKey), true},
      {"amount changed after signing", kKey,
       Edited(mixed, [](auto& o) { o["amount"] = "250000000"; }), false},
      {"user id changed after signing", kKey,
       Edited(mixed, [](auto& o) { o["user_account"] = "Zoe & Jurgen 王 🙂"; }), false},
      {"signed with another key", kKey, service::CallbackBody(Mixed(), kKey + "x"), false},
      {"signature truncated", kKey,
       Edited(mixed, [](auto& o) { o["key"] = std::string(o["key"].as_string()).substr(0, 31); }),
       false},
      {"signature missing", kKey, Edited(mixed, [](auto& o) { o.erase("key"); }), false},
      {"a signed member missing", kKey, Edited(mixed, [](auto& o) { o.erase("user_account"); }),
       false},
      {"not a JSON object", kKey, "amount=25000000&key=0123456789abcdef0123456789abcdef", false},
  };
}

// The header form: two webhook secrets of a rotation (32 and 24 random bytes), one that signs
// nothing, and the time the vectors were signed at (2026-01-01T00:00:00Z).
inline const std::string kWebhookNew = "whsec_qlTe+eC7EcHrv8l6nuY6+elcT98dAysd3MDyFmH3SGU=";
inline const std::string kWebhookOld = "whsec_ptlvoF+yQ6EwgqIRlevRJvxC8vFYz14A";
inline const std::string kWebhookOther = "whsec_4lrDhF+MvhKAGi36WonUxV3EeQDztu3Jqe5ZDzwrkxI=";
inline constexpr int64_t kSignedAt = 1767225600;

struct WebhookVector {
  std::string name, secret, body;
  std::map<std::string, std::string> headers;  // by name, lower case
  int64_t now;                                 // the receiver's clock, seconds since the epoch
  bool valid;
};

inline std::string KeyOf(const std::string& secret) {
  return config::WebhookSecretKey(secret).value_or("");
}

inline std::map<std::string, std::string> Signed(const db::Deposition& row, const std::string& body,
                                                 const std::vector<std::string>& secrets,
                                                 int64_t at = kSignedAt) {
  std::vector<std::string> keys;
  keys.reserve(secrets.size());
  for (const auto& s : secrets) keys.push_back(KeyOf(s));
  std::map<std::string, std::string> out;
  for (auto& [name, value] :
       service::WebhookHeaders(service::DepositWebhookId(row), at, body, keys))
    out[name] = value;
  return out;
}

inline std::vector<WebhookVector> AllWebhook() {
  const auto mixed = Mixed();
  const std::string body = service::CallbackBody(mixed, kKey);
  const auto one = Signed(mixed, body, {kWebhookNew});
  const auto rotation = Signed(mixed, body, {kWebhookNew, kWebhookOld});
  auto derived = Deposit("WETH", "1", "a~b!c*d'e(f)g+h=i%j/k?l#m\"n\\o\np");
  derived.OrderId = db::DerivedOrderId(kHash, 3);
  const std::string derivedBody = service::CallbackBody(derived, kKey);
  auto edited = [](std::map<std::string, std::string> h, const std::string& name,
                   const std::string& value) {
    if (value.empty())
      h.erase(name);
    else
      h[name] = value;
    return h;
  };
  std::string oneByte = body;
  oneByte[oneByte.find("25000000") + 7] = '1';
  const std::string v1 = one.at("webhook-signature");
  const int64_t now = kSignedAt + 10;
  return {
      {"one secret", kWebhookNew, body, one, now, true},
      {"during a rotation, checked with the new secret", kWebhookNew, body, rotation, now, true},
      {"during a rotation, checked with the old secret", kWebhookOld, body, rotation, now, true},
      {"five minutes old", kWebhookNew, body, one, kSignedAt + 300, true},
      {"five minutes ahead of the receiver's clock", kWebhookNew, body, one, kSignedAt - 300, true},
      {"a later deposit of the transaction", kWebhookNew, derivedBody,
       Signed(derived, derivedBody, {kWebhookNew}), now, true},
      {"body changed by one byte", kWebhookNew, oneByte, one, now, false},
      {"another secret", kWebhookOther, body, rotation, now, false},
      {"five minutes and one second old", kWebhookNew, body, one, kSignedAt + 301, false},
      {"five minutes and one second ahead", kWebhookNew, body, one, kSignedAt - 301, false},
      {"timestamp changed after signing", kWebhookNew, body,
       edited(one, "webhook-timestamp", std::to_string(kSignedAt + 1)), now, false},
      {"id changed after signing", kWebhookNew, body,
       edited(one, "webhook-id", "deposit_" + kHash + "-1"), now, false},
      {"signature of an unknown version", kWebhookNew, body,
       edited(one, "webhook-signature", "v2," + v1.substr(3)), now, false},
      {"signature missing", kWebhookNew, body, edited(one, "webhook-signature", ""), now, false},
  };
}

inline std::string Quoted(const std::string& s) {
  return boost::json::serialize(boost::json::value(s));
}

// One member a line, so that a change shows as the lines it changes.
inline std::string File() {
  std::string out =
      "{\n  \"about\": " +
      Quoted(
          "Deposit callbacks and whether they are signed with their key. body: the request "
          "body, byte for byte (the UTF-8 of this string). signing_text: what is hashed, "
          "made from the body's members. expected_signature: its lower-case hex MD5, which "
          "a valid body carries as its \"key\". null: the body does not name all the signed "
          "members. Made by tests/service/recording/callbackVectors.hpp with the service's signing "
          "code.") +
      ",\n  \"vectors\": [";
  bool first = true;
  for (const auto& v : All()) {
    const auto row = DepositOf(v.body);
    const std::string text = row ? service::CallbackSigningText(*row, v.key) : "";
    const std::string signature =
        row ? std::string(boost::json::parse(service::CallbackBody(*row, v.key))
                              .as_object()
                              .at("key")
                              .as_string())
            : "";
    out += first ? "\n" : ",\n";
    first = false;
    out += "    {\n";
    out += "      \"name\": " + Quoted(v.name) + ",\n";
    out += "      \"key\": " + Quoted(v.key) + ",\n";
    out += "      \"body\": " + Quoted(v.body) + ",\n";
    out += "      \"signing_text\": " + (row ? Quoted(text) : "null") + ",\n";
    out += "      \"expected_signature\": " + (row ? Quoted(signature) : "null") + ",\n";
    out += "      \"valid\": " + std::string(v.valid ? "true" : "false") + "\n";
    out += "    }";
  }
  out += "\n  ],\n  \"webhook_about\": " +
         Quoted(
             "The same callbacks in the header form. secret: the integrator's webhook secret. "
             "headers: webhook-id, webhook-timestamp, webhook-signature as posted. signed_text: "
             "\"<webhook-id>.<webhook-timestamp>.<body>\", whose HMAC-SHA256 under the secret's "
             "decoded bytes, in base64 after \"v1,\", is one of the signatures of a valid "
             "callback. now: the receiver's clock in seconds since the epoch, which must be "
             "within 300 seconds of the timestamp.") +
         ",\n  \"webhook_vectors\": [";
  first = true;
  for (const auto& v : AllWebhook()) {
    out += first ? "\n" : ",\n";
    first = false;
    boost::json::object headers;
    for (const auto& [name, value] : v.headers) headers[name] = value;
    const bool named = v.headers.contains("webhook-id") && v.headers.contains("webhook-timestamp");
    out += "    {\n";
    out += "      \"name\": " + Quoted(v.name) + ",\n";
    out += "      \"secret\": " + Quoted(v.secret) + ",\n";
    out += "      \"body\": " + Quoted(v.body) + ",\n";
    out += "      \"headers\": " + boost::json::serialize(headers) + ",\n";
    out += "      \"signed_text\": " +
           (named ? Quoted(v.headers.at("webhook-id") + "." + v.headers.at("webhook-timestamp") +
                           "." + v.body)
                  : "null") +
           ",\n";
    out += "      \"now\": " + std::to_string(v.now) + ",\n";
    out += "      \"valid\": " + std::string(v.valid ? "true" : "false") + "\n";
    out += "    }";
  }
  out += "\n  ]\n}\n";
  return out;
}

}  // namespace callbackvectors
