#pragma once
// Payout callbacks: with callback.payout_path set, the outcome of every withdrawal and transfer
// (mined ok, failed, replaced, cancelled) is posted to the application server once, signed like a
// deposit's callback (the body's "key", and the Standard Webhooks headers when webhook secrets
// are set). The callback is stored in the transaction that settles the ledger row, and delivered
// from its own table with the deposits' schedule: tried again after a failure until the
// redelivery horizon, and sent again when an administrator asks.
#include "db/db.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace service {

// Withdrawals and transfers; a deployment's transactions are the operator's, not an
// application's, and are not called back.
bool IsPayoutKind(std::string_view kind);

// The body's members but "key", a compact JSON object of strings in ascending byte order of
// their names: amount, block, cointype, contract, from_address, gas_fee, idempotency_key, kind,
// ledger_id, nonce, status, to_address, tx_hash. block and gas_fee are empty when the row was not
// mined (replaced, cancelled), idempotency_key when the request carried none.
std::string PayoutMembers(const db::OutgoingTransaction& row, std::string_view status,
                          std::string_view gasFee, std::optional<int64_t> blockNumber);

// Every member but "key", form-encoded, in name order, joined by "&", then "&key=" and the
// callback key: the rule of the deposit's seven members.
std::string PayoutSigningText(const std::string& members, std::string_view callbackKey);

// The members with "key" (the MD5 of the signing text) in its place among them.
std::string PayoutBody(const std::string& members, std::string_view callbackKey);

// "payout_" and the ledger row's id: the same for every attempt and every redelivery.
std::string PayoutWebhookId(uint64_t outgoingId);

// rows with the payout callback of the outcome added, when on and the row is a withdrawal or a
// transfer.
db::OutcomeRows WithPayoutCallback(db::OutcomeRows rows, bool on,
                                   const db::OutgoingTransaction& row, std::string_view status,
                                   std::string_view gasFee, std::optional<int64_t> blockNumber);

// Wakes the payout delivery when an outcome was stored, so it need not wait for its next look.
class PayoutWaker {
 public:
  void Wake();
  // Waits until woken or for d, whichever comes first.
  void Wait(std::chrono::milliseconds d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;  // guarded by mu_
};

}  // namespace service
