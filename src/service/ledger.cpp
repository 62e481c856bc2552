#include "service/ledger.hpp"

#include "service/answer.hpp"
#include "service/request.hpp"
#include "service/service.hpp"
#include "transactionSender/transactionSender.hpp"
#include "util/clock.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>

namespace service {

namespace {

namespace ecl = ethClientWithRateLimit;

constexpr std::string_view kRevertedStatus = "Failed: transaction failed";

std::string TimeText(sql::Time t) {
  if (t == sql::Time{}) return "";
  return util::LocalTimestamp(t, "%Y-%m-%d %H:%M:%S");
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool IsOpen(std::string_view status) {
  return status == db::kOutgoingPending || status == db::kOutgoingDropped;
}

}  // namespace

std::string PendingText(std::string_view txHash) {
  return fmt::format(
      "pending: transaction {} was sent and has no receipt yet; its outcome is recorded once it "
      "is mined",
      txHash);
}

std::string OutgoingJson(const db::OutgoingTransaction& r) {
  JsonObject o;
  o.Raw("Id", std::to_string(r.Id))
      .Str("Kind", r.Kind)
      .Str("Service", r.Service)
      .Str("ContractAddress", r.ContractAddress)
      .Str("FromAddress", r.FromAddress)
      .Str("ToAddress", r.ToAddress)
      .Str("TokenType", r.TokenType)
      .Str("Amount", r.Amount)
      .Raw("Nonce", std::to_string(r.Nonce))
      .Str("Txhash", r.Txhash)
      .Str("GasPrice", r.GasPrice)
      .Str("Status", r.Status)
      .Str("Error", r.Error)
      .Str("GasFee", r.GasFee)
      .Raw("BlockNumber", r.BlockNumber ? std::to_string(*r.BlockNumber) : "null")
      .Str("IdempotencyKey", r.IdempotencyKey)
      .Str("CreatedAt", TimeText(r.CreatedAt))
      .Str("UpdatedAt", TimeText(r.UpdatedAt));
  return o.Text();
}

// ---- admission ----

bool AdmitOutgoing(const LedgerStores& s, net::Context& c, std::string_view kind,
                   std::string_view from, const std::string& idempotencyKey) {
  auto unreadable = [&](const util::Error& err) {
    s.logger->Println("ERROR: the ledger of outgoing transactions cannot be read", err);
    c.String(503, "ERROR: the ledger of outgoing transactions cannot be read, nothing was sent");
    return false;
  };
  if (!idempotencyKey.empty()) {
    auto known = s.db->OutgoingByKey(idempotencyKey);
    if (!known) return unreadable(known.error());
    if (!*known) return true;  // a new key: a new request
    const db::OutgoingTransaction& row = **known;
    if (row.Kind != kind) {
      c.String(409, "ERROR: this IdempotencyKey belongs to a request of another kind");
      return false;
    }
    // The answer given, unless the row moved on since: a 202 whose transaction the chain has
    // decided, or a final answer for a row that is open after all.
    const bool stillOpen = IsOpen(row.Status);
    const bool current = row.AnswerStatus != 0 && (row.AnswerStatus == kPendingStatus) == stillOpen;
    if (current) {
      c.JSON(static_cast<int>(row.AnswerStatus), row.Answer);
    } else {
      c.JSON(stillOpen ? kPendingStatus : 200, OutgoingJson(row));
    }
    return false;
  }
  auto pending = s.db->PendingOutgoing(kind, from);
  if (!pending) return unreadable(pending.error());
  if (*pending) {
    c.String(409, fmt::format("ERROR: transaction {} (nonce {}) of this kind from this wallet is "
                              "{}; send a new IdempotencyKey to make another request",
                              (*pending)->Txhash, (*pending)->Nonce, (*pending)->Status));
    return false;
  }
  return true;
}

// ---- one transaction's record ----

OutgoingRecord::OutgoingRecord(LedgerStores s, db::OutgoingTransaction row)
    : s_(std::move(s)), state_(std::make_shared<State>()) {
  state_->row = std::move(row);
}

OutgoingRecord::~OutgoingRecord() {
  if (auto row = Row()) s_.inFlight->Mark(row->Txhash, false);
}

util::Context OutgoingRecord::Attach(const util::Context& ctx) {
  // A refused transaction frees its nonce before the wallet's next transaction is signed.
  util::Context refusedCtx = transactionSender::WithSendRefused(
      ctx, [state = state_, s = s_](const transactionSender::Outgoing& o, const util::Error& err) {
        std::lock_guard g(state->mu);
        if (!state->stored || state->row.Txhash != o.Hash.Hex()) return;
        auto refused =
            s.db->SettleOutgoing(state->row.Id, db::kOutgoingRefused, err.Text(), "", std::nullopt);
        if (!refused)
          s.logger->Println("ERROR: outgoing transaction not marked refused:", state->row.Txhash,
                            refused.error());
      });
  return transactionSender::WithBeforeSend(
      refusedCtx, [state = state_, s = s_](const transactionSender::Outgoing& o) {
        std::lock_guard g(state->mu);
        db::OutgoingTransaction row = state->row;
        row.Txhash = o.Hash.Hex();
        row.Nonce = o.Nonce;
        row.GasPrice = eth::ToDecimal(o.GasPrice);
        row.Status = db::kOutgoingPending;
        if (row.FromAddress.empty()) row.FromAddress = o.From.Hex();
        // Marked before it is stored: the reconciliation must never see it unsent and in
        // flight, and take it for dropped.
        s.inFlight->Mark(row.Txhash, true);
        auto id = s.db->CreateOutgoing(row);
        if (!id) {
          s.inFlight->Mark(row.Txhash, false);
          s.logger->Println("ERROR: outgoing transaction not recorded, not sent:", row.Txhash,
                            id.error());
          return id.error();
        }
        row.Id = *id;
        state->row = std::move(row);
        state->stored = true;
        return util::Error();
      });
}

std::optional<db::OutgoingTransaction> OutgoingRecord::Row() const {
  std::lock_guard g(state_->mu);
  if (!state_->stored) return std::nullopt;
  return state_->row;
}

Sent OutgoingRecord::Conclude(const util::Error& err, const std::optional<eth::BigInt>& gasFee,
                              const std::optional<eth::BigInt>& blockNumber) {
  auto row = Row();
  if (!row) return Sent::NotSent;
  struct Done {
    InFlight& inFlight;
    const std::string& hash;
    ~Done() { inFlight.Mark(hash, false); }
  } done{*s_.inFlight, row->Txhash};
  if (gasFee) {
    std::optional<int64_t> block;
    if (blockNumber && *blockNumber >= 0 && *blockNumber <= std::numeric_limits<int64_t>::max())
      block = blockNumber->convert_to<int64_t>();
    const std::string fee = eth::ToDecimal(*gasFee);
    auto settled = s_.db->SettleOutgoing(row->Id, err ? db::kOutgoingFailed : db::kOutgoingOk,
                                         err ? err.Text() : std::string(), fee, block,
                                         OutcomeRowsOf(*row, !err, fee));
    if (!settled) {
      // Nothing of the outcome is stored: the row stays open and the reconciliation settles
      // it with its rows.
      s_.logger->Println("ERROR: outgoing transaction outcome not recorded:", row->Txhash,
                         settled.error());
      std::lock_guard g(state_->mu);
      state_->outcomeLost = true;
      return Sent::NotRecorded;
    }
    return Sent::Recorded;
  }
  if (err.Is(transactionSender::ErrFailedToSendTransaction)) {
    // Refused by the node or stopped before the sending: nothing is on its way.
    auto refused =
        s_.db->SettleOutgoing(row->Id, db::kOutgoingRefused, err.Text(), "", std::nullopt);
    if (!refused)
      s_.logger->Println("ERROR: outgoing transaction not marked refused:", row->Txhash,
                         refused.error());
    return Sent::NotSent;
  }
  // Sent, or maybe sent (no answer to the sending): the chain decides, the row stays pending.
  s_.logger->Println("WARN: outgoing transaction pending:", row->Txhash, row->Kind, err);
  return Sent::Pending;
}

void OutgoingRecord::RememberAnswer(const net::Context& c) {
  auto row = Row();
  if (!row || !c.Written()) return;
  {
    std::lock_guard g(state_->mu);
    if (state_->outcomeLost) return;
  }
  const auto& res = c.GetResponse();
  if (auto err = s_.db->SetOutgoingAnswer(row->Id, res.status, res.body))
    s_.logger->Println("ERROR: answer of outgoing transaction not recorded:", row->Txhash, err);
}

// ---- reconciliation ----

Reconciliation ReconcileOutgoing(const util::Context& ctx, ecl::TransactBackend& node,
                                 const LatestBlock& latestBlock, const db::OutgoingTransaction& row,
                                 uint64_t replacedAfterBlocks) {
  Reconciliation out;
  auto hash = eth::Hash::FromHex(row.Txhash);
  auto from = eth::Address::FromHex(row.FromAddress);
  if (!hash || !from) {
    out.err = util::Errorf("unreadable row: hash {} from {}", row.Txhash, row.FromAddress);
    return out;
  }
  // The receipt; true when the verdict is made (mined, or a node error).
  auto readReceipt = [&] {
    auto receipt = node.TransactionReceipt(ctx, *hash);
    if (!receipt) {
      if (receipt.error().Is(ecl::ErrNotFound)) return false;
      out.err = receipt.error();
      return true;
    }
    out.verdict = Reconciliation::kMined;
    out.succeeded = receipt->status == 1;
    eth::BigInt price;
    if (auto p = eth::BigIntFromDecimal(row.GasPrice)) {
      price = *p;
    } else if (receipt->effectiveGasPrice) {
      price = eth::BigInt(*receipt->effectiveGasPrice);
    }
    out.gasFee = eth::BigInt(receipt->gasUsed) * price;
    out.blockNumber = static_cast<int64_t>(receipt->blockNumber);
    return true;
  };
  if (readReceipt()) return out;
  auto tx = node.TransactionByHash(ctx, *hash);
  if (tx) {
    // Known and not pending without a receipt: a lagging node; look again next time.
    out.verdict = tx->isPending ? Reconciliation::kPending : Reconciliation::kUnknown;
    if (!tx->isPending) out.err = util::Errorf("mined, but its receipt is not available yet");
    return out;
  }
  if (!tx.error().Is(ecl::ErrNotFound)) {
    out.err = tx.error();
    return out;
  }
  auto nonce = node.NonceAt(ctx, *from, std::nullopt);
  if (!nonce) {
    out.err = nonce.error();
    return out;
  }
  out.verdict = Reconciliation::kDropped;
  if (*nonce <= row.Nonce) return out;
  // The nonce is used, but the reads above may be seconds apart or come from different
  // backends: the transaction may have been mined in between. Replaced only once the nonce was
  // used replacedAfterBlocks blocks ago and the receipt, read after that, is still missing.
  auto head = latestBlock(ctx);
  if (!head) {
    out.verdict = Reconciliation::kUnknown;
    out.err = head.error();
    return out;
  }
  if (*head < replacedAfterBlocks) return out;
  auto deepNonce = node.NonceAt(ctx, *from, *head - replacedAfterBlocks);
  if (!deepNonce) {
    out.verdict = Reconciliation::kUnknown;
    out.err = deepNonce.error();
    return out;
  }
  if (*deepNonce <= row.Nonce) return out;
  out.verdict = Reconciliation::kUnknown;
  if (readReceipt()) return out;
  out.verdict = Reconciliation::kReplaced;
  return out;
}

db::OutcomeRows OutcomeRowsOf(const db::OutgoingTransaction& row, bool succeeded,
                              const std::string& gasFee) {
  db::OutcomeRows out;
  const std::string status = succeeded ? "ok" : std::string(kRevertedStatus);
  if (StartsWith(row.Kind, "withdraw")) {
    out.withdrawal = db::Withdrawal{.CallAddress = row.FromAddress,
                                    .ToAddress = row.ToAddress,
                                    .TokenType = row.TokenType,
                                    .Value = row.Amount,
                                    .Txhash = row.Txhash,
                                    .ContractAddress = row.ContractAddress,
                                    .Status = status,
                                    .GasFee = gasFee,
                                    .Successed = succeeded};
  } else if (StartsWith(row.Kind, "transfer")) {
    out.transfer = db::Transfer{.CallAddress = row.FromAddress,
                                .ToAddress = row.ToAddress,
                                .TokenType = row.TokenType,
                                .Value = row.Amount,
                                .Txhash = row.Txhash,
                                .ContractAddress = row.ContractAddress,
                                .Status = status,
                                .GasFee = gasFee};
  }
  if (succeeded && !row.CostMethod.empty())
    out.cost = db::Cost{.Method = row.CostMethod, .Txhash = row.Txhash, .GasFee = gasFee};
  return out;
}

void InFlight::Mark(const std::string& txHash, bool on) {
  std::lock_guard g(mu_);
  if (on) {
    hashes_.insert(txHash);
  } else {
    hashes_.erase(txHash);
  }
}

bool InFlight::Has(const std::string& txHash) const {
  std::lock_guard g(mu_);
  return hashes_.count(txHash) != 0;
}

void Service::reconcileOutgoing() {
  constexpr size_t kMostRows = 1000;
  constexpr auto kNodeBound = std::chrono::seconds(30);
  auto rows = db->OpenOutgoing(kMostRows);
  if (!rows) {
    logger->Println("ERROR: outgoing transactions not reconciled:", rows.error());
    return;
  }
  if (rows->empty()) return;
  auto [eop, found] = getRandomServiceOperator();
  if (!found || !eop->EthClient()) {
    logger->Println("ERROR: outgoing transactions not reconciled: no endpoint");
    return;
  }
  for (const auto& row : *rows) {
    if (ctx_.Done()) return;
    if (inFlight_.Has(row.Txhash)) continue;  // its handler still waits for the receipt
    auto [ctx, cancel] = util::WithTimeout(ctx_, kNodeBound);
    auto client = eop->EthClient();
    const Reconciliation r = ReconcileOutgoing(
        ctx, *client, [&](const util::Context& c) { return client->BlockNumber(c); }, row,
        settings_.ledgerReplacedAfterBlocks);
    cancel();
    switch (r.verdict) {
      case Reconciliation::kUnknown:
        logger->Println("ERROR: outgoing transaction not reconciled:", row.Txhash, r.err);
        break;
      case Reconciliation::kPending:
        if (row.Status != db::kOutgoingPending)
          (void)db->MarkOutgoingOpen(row.Id, db::kOutgoingPending, "");
        break;
      case Reconciliation::kMined: {
        // Rows stored by an earlier version's handler whose settling failed are kept.
        auto stored = db->OutcomeRowsStored(row.Txhash);
        if (!stored) {
          logger->Println("ERROR: outgoing transaction not reconciled:", row.Txhash,
                          stored.error());
          break;
        }
        const std::string fee = eth::ToDecimal(r.gasFee);
        auto settled =
            db->SettleOutgoing(row.Id, r.succeeded ? db::kOutgoingOk : db::kOutgoingFailed,
                               r.succeeded ? "" : "transaction failed", fee, r.blockNumber,
                               *stored ? db::OutcomeRows{} : OutcomeRowsOf(row, r.succeeded, fee));
        if (!settled) {
          logger->Println("ERROR: outgoing transaction not reconciled:", row.Txhash,
                          settled.error());
        } else if (*settled) {
          logger->Println(fmt::format("INFO: outgoing transaction {} ({}) mined in block {}: {}",
                                      row.Txhash, row.Kind, r.blockNumber,
                                      r.succeeded ? db::kOutgoingOk : db::kOutgoingFailed));
        }
        break;
      }
      case Reconciliation::kReplaced: {
        const std::string why = fmt::format("nonce {} was used by another transaction", row.Nonce);
        auto settled = db->SettleOutgoing(row.Id, db::kOutgoingReplaced, why, "", std::nullopt);
        if (settled && *settled)
          logger->Println(fmt::format("WARN: outgoing transaction {} ({}) replaced: {}", row.Txhash,
                                      row.Kind, why));
        break;
      }
      case Reconciliation::kDropped:
        if (row.Status == db::kOutgoingPending) {
          (void)db->MarkOutgoingOpen(row.Id, db::kOutgoingDropped,
                                     "the node does not know the transaction");
          logger->Println(fmt::format(
              "WARN: outgoing transaction {} ({}) dropped: the node does not know it; it is "
              "watched until nonce {} is used",
              row.Txhash, row.Kind, row.Nonce));
        }
        break;
    }
  }
}

void Service::repairOutcomeRows() {
  constexpr size_t kMostRows = 1000;
  auto rows = db->SettledWithoutRows(kMostRows);
  if (!rows) {
    logger->Println("ERROR: settled outgoing transactions not checked for their rows:",
                    rows.error());
    return;
  }
  for (const auto& row : *rows) {
    const bool succeeded = row.Status == db::kOutgoingOk;
    auto stored = db->RepairOutcomeRows(row.Id, OutcomeRowsOf(row, succeeded, row.GasFee));
    if (!stored) {
      logger->Println("ERROR: rows of outgoing transaction not stored:", row.Txhash,
                      stored.error());
    } else if (*stored) {
      logger->Println(
          fmt::format("WARN: outgoing transaction {} ({}) was settled without its "
                      "rows; they are stored now",
                      row.Txhash, row.Kind));
    }
  }
}

void Service::reconcileLoop() {
  const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      settings_.ledgerReconcileInterval);
  // Rows settled without their outcome's rows (by an earlier version) are found once.
  repairOutcomeRows();
  do {
    reconcileOutgoing();
  } while (!ctx_.SleepFor(interval));
}

// ---- the admin route ----

void Service::ADMIN_Outgoing(net::Context& c) {
  auto req = RequestBody::Read(c, {"Status", "Key", "Value"}, {"Limit"});
  if (!req) return;
  if (!sf->SecurityProcess((*req)["Key"], (*req)["Value"])) {
    c.String(404, "");
    return;
  }
  const std::string& which = (*req)["Status"];
  if (!which.empty() && which != "open") {
    c.String(400, "ERROR: Status is \"open\" or empty");
    return;
  }
  const int64_t asked = req->Int("Limit");
  const size_t limit = asked <= 0 ? 100 : static_cast<size_t>(std::min<int64_t>(asked, 1000));
  auto rows = db->ListOutgoing(which == "open", limit);
  if (!rows) {
    c.String(503, "ERROR: the ledger of outgoing transactions cannot be read");
    logger->Println("ERROR: the ledger of outgoing transactions cannot be read", rows.error());
    return;
  }
  std::string list = "[";
  for (size_t i = 0; i < rows->size(); ++i) {
    if (i) list += ",";
    list += OutgoingJson((*rows)[i]);
  }
  list += "]";
  c.JSON(200, JsonObject().Raw("Outgoing", list).Text());
}

}  // namespace service
