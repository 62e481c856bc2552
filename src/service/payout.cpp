/*
 * Turns the outcome of a withdrawal or transfer into a signed JSON callback and posts it until it
 * is accepted or the redelivery horizon is passed. WithPayoutCallback attaches the unsigned
 * members to the rows about to be stored; payoutLoop later reads due callbacks back and
 * deliverPayout adds the key, posts the body and marks the result. The key is computed at each
 * delivery, so the stored members never hold it. PayoutWaker links the two sides: its flag cuts
 * the loop's pause short.
 */
#include "service/payout.hpp"

#include "service/callback.hpp"
#include "service/delivery.hpp"
#include "service/service.hpp"

// Must stand before md5.h is included: the CryptoPP::Weak namespace used below exists only with
// it.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/hex.h>
#include <cryptopp/md5.h>

#include <boost/json.hpp>

#include <algorithm>
#include <ctime>

namespace service {

namespace {

using namespace std::chrono_literals;

std::string MD5Hex(std::string_view text) {
  CryptoPP::Weak::MD5 md5;
  std::string out;
  // The true argument pumps the whole text through within the constructor, so out is complete once
  // this statement ends. Each filter owns the one it is given, hence the bare new. The final false
  // selects lowercase hex.
  CryptoPP::StringSource hashing(
      reinterpret_cast<const CryptoPP::byte*>(text.data()), text.size(), true,
      new CryptoPP::HashFilter(md5,
                               new CryptoPP::HexEncoder(new CryptoPP::StringSink(out), false)));
  return out;
}

// boost::json keeps an object's members in the order they were put in.
boost::json::object Sorted(const boost::json::object& o) {
  std::vector<std::string> names;
  for (const auto& [k, v] : o) names.emplace_back(k);
  std::sort(names.begin(), names.end());
  boost::json::object out;
  out.reserve(names.size());
  for (const auto& n : names) out[n] = o.at(n);
  return out;
}

}  // namespace

bool IsPayoutKind(std::string_view kind) {
  return kind == kKindWithdrawNative || kind == kKindWithdrawERC20 || kind == kKindTransferNative ||
         kind == kKindTransferERC20;
}

std::string PayoutMembers(const db::OutgoingTransaction& row, std::string_view status,
                          std::string_view gasFee, std::optional<int64_t> blockNumber) {
  boost::json::object o;
  o["amount"] = row.Amount;
  o["block"] = blockNumber ? std::to_string(*blockNumber) : std::string();
  o["cointype"] = row.TokenType;
  o["contract"] = row.ContractAddress;
  o["from_address"] = row.FromAddress;
  o["gas_fee"] = gasFee;
  o["idempotency_key"] = row.IdempotencyKey;
  o["kind"] = row.Kind;
  o["ledger_id"] = std::to_string(row.Id);
  o["nonce"] = std::to_string(row.Nonce);
  o["status"] = status;
  o["to_address"] = row.ToAddress;
  o["tx_hash"] = row.Txhash;
  return boost::json::serialize(Sorted(o));
}

// Example: amount "5", an empty block and callback key K give "amount=5&block=&key=K". Empty
// values keep their name and equals sign, and the callback key is appended without form encoding.
std::string PayoutSigningText(const std::string& members, std::string_view callbackKey) {
  const auto o = Sorted(boost::json::parse(members).as_object());
  std::string text;
  for (const auto& [name, value] : o) {
    if (name == "key") continue;
    if (!text.empty()) text.push_back('&');
    text += FormEncode(name);
    text.push_back('=');
    // A value that is not a string would be signed as empty, which is why PayoutMembers turns the
    // numbers into strings.
    text += FormEncode(value.is_string() ? std::string_view(value.as_string()) : "");
  }
  text += "&key=";
  text += callbackKey;
  return text;
}

std::string PayoutBody(const std::string& members, std::string_view callbackKey) {
  auto o = boost::json::parse(members).as_object();
  o["key"] = MD5Hex(PayoutSigningText(members, callbackKey));
  return boost::json::serialize(Sorted(o));
}

std::string PayoutWebhookId(uint64_t outgoingId) {
  return "payout_" + std::to_string(outgoingId);
}

db::OutcomeRows WithPayoutCallback(db::OutcomeRows rows, bool on,
                                   const db::OutgoingTransaction& row, std::string_view status,
                                   std::string_view gasFee, std::optional<int64_t> blockNumber) {
  // Any other kind, or callbacks switched off, leaves rows as they came in.
  if (on && IsPayoutKind(row.Kind))
    rows.payout = db::PayoutCallback{.OutgoingId = row.Id,
                                     .Members = PayoutMembers(row, status, gasFee, blockNumber)};
  return rows;
}

void PayoutWaker::Wake() {
  {
    std::lock_guard g(mu_);
    // The flag stays set until a Wait takes it, so a Wake that comes while the loop is busy
    // delivering is not lost. Several such wakes end just one Wait.
    woken_ = true;
  }
  cv_.notify_all();
}

void PayoutWaker::Wait(std::chrono::milliseconds d) {
  std::unique_lock g(mu_);
  cv_.wait_for(g, d, [&] { return woken_; });
  woken_ = false;
}

// One thread sends the payout callbacks one after another: they are few (one per payment), and
// each attempt is bounded by callback.clienttimeout.
void Service::payoutLoop() {
  constexpr size_t kBatch = 16;
  while (!ctx_.Done()) {
    auto due = db->DuePayoutCallbacks(std::chrono::system_clock::now(), kBatch);
    if (!due) logger->Println("ERROR: payout callbacks cannot be read:", due.error());
    for (const auto& p : due ? *due : std::vector<db::PayoutCallback>{}) {
      if (ctx_.Done()) return;
      deliverPayout(p);
    }
    // A full batch of 16 may have left more due, so the table is read again at once. A failed read
    // pauses too, which keeps an unreachable database from being queried in a tight loop.
    if (!due || due->size() < kBatch) payoutWaker_.Wait(1s);
  }
}

void Service::deliverPayout(const db::PayoutCallback& p) {
  // The same string is signed by the headers and posted, so the signature matches the bytes sent.
  const std::string body = PayoutBody(p.Members, settings_.callbackKey);
  const auto headers =
      WebhookHeaders(PayoutWebhookId(p.OutgoingId), static_cast<int64_t>(std::time(nullptr)), body,
                     settings_.webhookKeys);
  long status = 0;
  util::Error err =
      PostCallback(settings_.payoutURL, body, settings_.callbackTimeout, &status, headers);
  // An answer that does not count as delivered becomes an error here and takes the same retry path
  // as a failed request.
  if (!err && !CountsAsDelivered(status, settings_.callbackRequireSuccessStatus))
    err = util::Errorf("the application server answered {}", status);
  if (!err) {
    if (auto e = db->MarkPayoutCallback(p.Id, true, std::nullopt, ""))
      logger->Println("ERROR: payout callback delivered but not marked so:", p.OutgoingId, e);
    return;
  }
  // p.Attempts counts the earlier failures: the first failure finds 0 and takes the pause for
  // attempt 1.
  const int64_t attempts = p.Attempts + 1;
  const auto next = std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(
                        RedeliveryPause(settings_.callbackPauses, attempts));
  // The time of the next attempt is tested, not the present. With a horizon of 24 hours and a
  // callback stored at 10:00, a failure at 09:50 the next day with a pause of 15 minutes gives up,
  // as 10:05 is too late.
  const bool givenUp =
      next > p.StoredAt + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                              settings_.callbackHorizon);
  if (givenUp)
    logger->Println(
        fmt::format("ERROR: payout callback of ledger row {} given up after {} "
                    "attempts, an administrator's redelivery sends it: {}",
                    p.OutgoingId, attempts, err.Text()));
  else
    logger->Println(fmt::format("ERROR: payout callback of ledger row {} not delivered: {}",
                                p.OutgoingId, err.Text()));
  // No next time means that no further attempt is scheduled; the error text is stored either way.
  if (auto e = db->MarkPayoutCallback(p.Id, false, givenUp ? std::nullopt : std::optional(next),
                                      err.Text()))
    logger->Println("ERROR: payout callback attempt not marked:", p.OutgoingId, e);
}

}  // namespace service
