/*
 * Keeps the ledger of the transactions the service sends: a request is admitted against earlier
 * rows, its row is stored just before the transaction goes to a node, and the row is settled with
 * its fee, block and dependent rows once the chain has decided. A handler calls AdmitOutgoing,
 * sends under the context an OutgoingRecord attached its hooks to, then concludes the record and
 * remembers the answer. What a handler leaves open is taken up by the reconcile loop, which looks
 * for receipts, settles, marks dropped or sends again at higher fees. InFlight joins the two
 * sides: while a hash is marked there, its handler still waits and the loop passes the row by.
 */
#include "service/ledger.hpp"

#include "eth/transaction.hpp"
#include "service/answer.hpp"
#include "service/payout.hpp"
#include "service/request.hpp"
#include "service/service.hpp"
#include "transactionSender/transactionSender.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <ctime>

namespace service {

namespace {

namespace ecl = ethClientWithRateLimit;

// Stored as the status of a withdrawal or transfer whose transaction was mined but reverted, where
// a successful one gets "ok".
constexpr std::string_view kRevertedStatus = "Failed: transaction failed";

// A default-constructed time counts as no time and gives an empty text instead of a formatted
// date.
std::string TimeText(sql::Time t) {
  if (t == sql::Time{}) return "";
  return util::LocalTimestamp(t, "%Y-%m-%d %H:%M:%S");
}

// substr cuts its length to what the text has, so a text shorter than the prefix compares unequal
// and does not throw.
bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Open means the chain has not decided yet. A dropped row counts as open because its transaction
// may still be mined, or be sent again with the same nonce.
bool IsOpen(std::string_view status) {
  return status == db::kOutgoingPending || status == db::kOutgoingDropped;
}

// The HTTP status of a settled row's answer: 200 only for a payment the chain carried out; a
// reverted, replaced or refused one gets its route's failure status, as its handler answers.
int SettledStatus(const db::OutgoingTransaction& row) {
  if (row.Status == db::kOutgoingOk) return 200;
  // A reverted ERC20 transfer is answered with 400, for example, and a reverted deployment with
  // 503.
  return row.Kind == kKindWithdrawERC20 || row.Kind == kKindTransferERC20 ? 400 : 503;
}

// The first member of asked the row holds otherwise, or nothing.
std::optional<std::string_view> Differs(const db::OutgoingTransaction& row, const Asked& asked) {
  const struct {
    std::string_view name;
    const std::string& want;
    const std::string& have;
    // Hex addresses may come with or without checksum capitals, so they compare without regard to
    // case. The other members compare as exact text: an amount of "1.0" differs from a stored "1".
    bool anyCase;
  } members[] = {{"ServiceName", asked.service, row.Service, false},
                 {"ContractAddress", asked.contractAddress, row.ContractAddress, true},
                 {"ToAddress", asked.toAddress, row.ToAddress, true},
                 {"TokenType", asked.tokenType, row.TokenType, false},
                 {"Amount", asked.amount, row.Amount, false}};
  for (const auto& m : members) {
    // A member the caller left empty is not compared, so a route names just what it knows: a
    // deployment gives its service name and no address or amount.
    if (m.want.empty()) continue;
    if (m.anyCase ? !util::EqualIgnoringCase(m.want, m.have) : m.want != m.have) return m.name;
  }
  return std::nullopt;
}

}  // namespace

// The text for a request whose transaction is out but undecided; it names the hash so that the
// client can follow it on chain.
std::string PendingText(std::string_view txHash) {
  return fmt::format(
      "pending: transaction {} was sent and has no receipt yet; its outcome is recorded once it "
      "is mined",
      txHash);
}

// Numbers, booleans and the null of a row without a block go in through Raw, unquoted. GasPrice
// and GasFee stay text, so wei amounts above 2^53 lose no digits in a reader that parses numbers
// as doubles. The stored recipient, value and data of the raw transaction are left out.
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
      .Str("UpdatedAt", TimeText(r.UpdatedAt))
      .Str("MaxPriorityFee", r.MaxPriorityFee)
      .Raw("AtCap", r.AtCap ? "true" : "false");
  return o.Text();
}

// ---- admission ----

bool AdmitOutgoing(const LedgerStores& s, net::Context& c, std::string_view kind,
                   std::string_view from, const std::string& idempotencyKey, const Asked& asked) {
  // A ledger that cannot be read might hold a pending payment, so a failed read refuses the
  // request instead of letting it go on. Returning false tells the caller that the answer is
  // written and nothing may be sent.
  auto unreadable = [&](const util::Error& err) {
    s.logger->Println("ERROR: the ledger of outgoing transactions cannot be read", err);
    c.String(503, "ERROR: the ledger of outgoing transactions cannot be read, nothing was sent");
    return false;
  };
  if (!idempotencyKey.empty()) {
    auto known = s.db->OutgoingByKey(idempotencyKey);
    if (!known) return unreadable(known.error());
    // This return also skips the check for pending transactions below: a new key is how a client
    // says it wants another payment beside one that is still open.
    if (!*known) return true;  // a new key: a new request
    const db::OutgoingTransaction& row = **known;
    // Keys are looked up without regard to the kind, so a key used for a deployment cannot be used
    // again for a withdrawal.
    if (row.Kind != kind) {
      c.String(409, "ERROR: this IdempotencyKey belongs to a request of another kind");
      return false;
    }
    // Its answer says nothing of a request for another payment, and must not pass for one.
    if (auto member = Differs(row, asked)) {
      c.String(409, fmt::format("ERROR: this IdempotencyKey belongs to another request (its {} "
                                "differs)",
                                *member));
      return false;
    }
    // The answer given, unless the row moved on since: a 202 whose transaction the chain has
    // decided, or a final answer for a row that is open after all.
    const bool stillOpen = IsOpen(row.Status);
    // The stored answer is repeated when both sides agree: a pending answer on an open row, or a
    // final answer on a settled one. With no stored answer (0), a pending answer on a row now ok,
    // or a final answer on a row still open, the reply is made from the row instead.
    const bool current = row.AnswerStatus != 0 && (row.AnswerStatus == kPendingStatus) == stillOpen;
    if (current) {
      c.JSON(static_cast<int>(row.AnswerStatus), row.Answer);
      return false;
    }
    if (!stillOpen && row.Kind == kKindDeploy && row.Status == db::kOutgoingOk) {
      // A deployment answered before its end (pending, or no answer at all) stores no contract
      // row: its contract is mined but not served unless the operator recorded it since.
      auto signer = eth::Address::FromHex(row.FromAddress);
      // The address of a created contract follows from its sender and nonce, so it can be worked
      // out from the row alone. An unreadable sender gives an empty address.
      const std::string address = signer ? eth::CreateAddress(*signer, row.Nonce).Hex() : "";
      auto served = s.db->GetContract(row.Service);
      if (!served && !served.error().Is(db::ErrRecordNotFound)) return unreadable(served.error());
      // A contract found under the name is not enough: it may come from another deployment that
      // took the name, so its address must match the one worked out above.
      if (!served || !util::EqualIgnoringCase(served->Address, address)) {
        c.String(503, fmt::format("ERROR: the deployment of this IdempotencyKey was answered "
                                  "before its end: contract {} is deployed but not served; deploy "
                                  "again under another name or record it by hand",
                                  address));
        return false;
      }
    }
    // The row itself is the answer here: an open one goes out with the pending status, one that is
    // ok with 200, and a reverted ERC20 withdrawal with 400.
    c.JSON(stillOpen ? kPendingStatus : SettledStatus(row), OutgoingJson(row));
    return false;
  }
  // Reached when the request has no key. It cannot be told from a repeat of an earlier request
  // then, so an open transaction of the same kind from the same wallet refuses it, lest a client's
  // retry pay twice.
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
  // Nothing is in the table yet: the row gains its hash, nonce and fees when the before-send hook
  // runs, and State::stored tells whether that has happened. The hooks hold the state by shared
  // pointer, so it lives as long as any context that carries them.
  state_->row = std::move(row);
}

// Takes the in-flight mark off even when the handler left before Conclude; otherwise the
// reconciliation would pass this row by until the process ends. After Conclude this is a second
// erase of the same hash, which does nothing.
OutgoingRecord::~OutgoingRecord() {
  if (auto row = Row()) s_.inFlight->Mark(row->Txhash, false);
}

// Layers three hooks on ctx: the row is stored before the sending, its transactions are watched
// during the wait, and a refusal settles it. The transaction must be sent under the returned
// context; sent under the plain one it would leave no row, and Conclude would report NotSent.
util::Context OutgoingRecord::Attach(const util::Context& ctx) {
  // A refused transaction frees its nonce before the wallet's next transaction is signed.
  util::Context refusedCtx = transactionSender::WithSendRefused(
      ctx, [state = state_, s = s_](const transactionSender::Outgoing& o, const util::Error& err) {
        std::lock_guard g(state->mu);
        // The refusal has to concern the hash this row names. A refusal of any other transaction
        // sent under the same context leaves the row open.
        if (!state->stored || state->row.Txhash != o.Hash.Hex()) return;
        auto refused =
            s.db->SettleOutgoing(state->row.Id, db::kOutgoingRefused, err.Text(), "", std::nullopt);
        if (!refused)
          s.logger->Println("ERROR: outgoing transaction not marked refused:", state->row.Txhash,
                            refused.error());
      });
  // While the request waits, its row is sent again when due, and every transaction of the row
  // is looked for.
  util::Context watchCtx = transactionSender::WithWatch(
      refusedCtx, [state = state_, s = s_](const util::Context& lookCtx,
                                           const std::shared_ptr<ecl::TransactBackend>& node) {
        std::optional<uint64_t> id;
        {
          // The lock covers just the reading of the id. Held across the node and database calls
          // below, it would block Row and the other hooks for as long as a node takes to answer.
          std::lock_guard g(state->mu);
          if (state->stored) id = state->row.Id;
        }
        std::vector<transactionSender::Watched> out;
        if (!id) return out;
        // Before the hashes are read, so that a transaction sent again right here is already in
        // the list the caller looks for.
        if (s.resendIfDue) s.resendIfDue(lookCtx, node, *id);
        auto hashes = s.db->OutgoingHashes(*id);
        if (!hashes) return out;  // the request's own is looked for
        for (const auto& h : *hashes) {
          auto hash = eth::Hash::FromHex(h.Txhash);
          if (!hash) continue;
          // A stored MaxPriorityFee marks a fee-market transaction, whose price is the most it may
          // pay per gas and not what it will pay. An unreadable price is passed on as 0.
          out.push_back({.hash = *hash,
                         .price = eth::BigIntFromDecimal(h.GasPrice).value_or(0),
                         .feeMarket = !h.MaxPriorityFee.empty(),
                         .cancel = h.Purpose == db::kHashCancel});
        }
        return out;
      });
  return transactionSender::WithBeforeSend(
      watchCtx, [state = state_, s = s_](const transactionSender::Outgoing& o) {
        // Stores the whole transaction, not just its hash: bumpOutgoing later rebuilds it from the
        // row's recipient, value, data, gas limit and nonce. An error returned from here stops the
        // sending, so no transaction goes out without a row.
        std::lock_guard g(state->mu);
        // Worked on as a copy, which reaches the shared state after the database has taken it.
        // When storing fails, the state still says that no row exists.
        db::OutgoingTransaction row = state->row;
        row.Txhash = o.Hash.Hex();
        row.Nonce = o.Nonce;
        row.GasPrice = eth::ToDecimal(o.GasPrice);
        row.Status = db::kOutgoingPending;
        // A contract creation has no recipient and is kept as an empty text; bumpOutgoing reads an
        // empty TxTo the same way.
        row.TxTo = o.To ? o.To->Hex() : std::string();
        row.TxValue = eth::ToDecimal(o.Value);
        row.TxData = eth::HexEncode0x(eth::ByteView(o.Data));
        row.GasLimit = o.Gas;
        // An empty text here says that the transaction pays a plain gas price; resending and fee
        // reckoning choose their branch by it.
        row.MaxPriorityFee = o.Offered.maxPriorityFeePerGas
                                 ? eth::ToDecimal(*o.Offered.maxPriorityFeePerGas)
                                 : std::string();
        if (row.FromAddress.empty()) row.FromAddress = o.From.Hex();
        // Marked before it is stored: the reconciliation must never see it unsent and in
        // flight, and take it for dropped.
        s.inFlight->Mark(row.Txhash, true);
        auto id = s.db->CreateOutgoing(row);
        if (!id) {
          // Must be undone here: with no stored row, neither Conclude nor the destructor knows
          // this hash, and the mark would stay.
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

// The hash in the stored row comes first; the caller's is used when no row was stored.
std::string OutgoingRecord::PendingHash(std::string_view sent) const {
  auto row = Row();
  return row ? row->Txhash : std::string(sent);
}

// Gives a copy, so callers work on it without the lock, and nothing at all until the before-send
// hook has stored the row.
std::optional<db::OutgoingTransaction> OutgoingRecord::Row() const {
  std::lock_guard g(state_->mu);
  if (!state_->stored) return std::nullopt;
  return state_->row;
}

// Sorts the end of a sending into one of four results. A fee means the transaction was mined, and
// err then tells success from a revert or a cancellation; a failed sending settles the row as
// refused; everything else stays pending for the reconciliation. NotRecorded means mined, but with
// an outcome the database did not take.
Sent OutgoingRecord::Conclude(const util::Error& err, const std::optional<eth::BigInt>& gasFee,
                              const std::optional<eth::BigInt>& blockNumber,
                              std::string_view minedHash) {
  auto row = Row();
  // The row is stored before the transaction goes out, so without a row nothing was sent.
  if (!row) return Sent::NotSent;
  // Takes the in-flight mark off on every return below, after the settling was tried; taken off
  // earlier, the reconciliation could work on the same row at the same time. It refers to row's
  // hash, so it must be declared after row and be destroyed before it.
  struct Done {
    InFlight& inFlight;
    const std::string& hash;
    ~Done() { inFlight.Mark(hash, false); }
  } done{*s_.inFlight, row->Txhash};
  if (gasFee) {
    // A block number that is negative or does not fit 64 signed bits is stored as none instead of
    // wrapping to a wrong one.
    std::optional<int64_t> block;
    if (blockNumber && *blockNumber >= 0 && *blockNumber <= std::numeric_limits<int64_t>::max())
      block = blockNumber->convert_to<int64_t>();
    const std::string fee = eth::ToDecimal(*gasFee);
    // The transaction mined may be one sent in the row's place: the row and its rows name it.
    // The stored row names its newest transaction, which may not be the one mined (nor the one
    // this record sent): it is given the mined one's.
    std::optional<db::OutgoingHash> mined;
    if (!minedHash.empty()) {
      if (auto hashes = s_.db->OutgoingHashes(row->Id)) {
        for (const auto& h : *hashes)
          if (h.Txhash == minedHash) mined = h;
      }
      // The mined hash is not among the row's transactions, or they could not be read: its entry
      // is made from the fees this record sent with, and counts as a payment.
      if (!mined)
        mined = db::OutgoingHash{.Txhash = std::string(minedHash),
                                 .GasPrice = row->GasPrice,
                                 .MaxPriorityFee = row->MaxPriorityFee,
                                 .Purpose = std::string(db::kHashPayment)};
    }
    // The withdrawal, transfer and cost rows are made from this copy and so name the mined
    // transaction, while row keeps the hash this record sent for the log and the in-flight mark.
    db::OutgoingTransaction minedRow = *row;
    if (mined) minedRow.Txhash = mined->Txhash;
    // A cancellation comes with an error too, so it has to be tested before err is taken for a
    // revert.
    const bool cancelled = err.Is(transactionSender::ErrTransactionCancelled);
    const std::string_view status = cancelled ? db::kOutgoingCancelled
                                    : err     ? db::kOutgoingFailed
                                              : db::kOutgoingOk;
    // A cancelled payment's callback names the payment, which was never mined.
    auto settled = s_.db->SettleOutgoing(
        row->Id, status, err ? err.Text() : std::string(), fee, block,
        cancelled ? WithPayoutCallback(CancelRowsOf(minedRow, fee), s_.payoutCallbacks, *row,
                                       status, "", std::nullopt)
                  : WithPayoutCallback(OutcomeRowsOf(minedRow, !err, fee), s_.payoutCallbacks,
                                       minedRow, status, fee, block),
        mined);
    if (!settled) {
      // Nothing of the outcome is stored: the row stays open and the reconciliation settles
      // it with its rows.
      s_.logger->Println("ERROR: outgoing transaction outcome not recorded:", row->Txhash,
                         settled.error());
      std::lock_guard g(state_->mu);
      // Read by RememberAnswer, which runs later and must not store a final answer beside a row
      // that is still open.
      state_->outcomeLost = true;
      return Sent::NotRecorded;
    }
    if (*settled && s_.payoutStored) s_.payoutStored();
    return Sent::Recorded;
  }
  if (err.Is(transactionSender::ErrFailedToSendTransaction)) {
    // Refused by the node or stopped before the sending: nothing is on its way.
    auto refused =
        s_.db->SettleOutgoing(row->Id, db::kOutgoingRefused, err.Text(), "", std::nullopt);
    if (!refused) {
      // The row stays open (the lease was taken over, or the database is away): the instance
      // that reconciles it may still send it, so the request must not be told it failed.
      s_.logger->Println("ERROR: outgoing transaction not marked refused, it stays pending:",
                         row->Txhash, refused.error());
      return Sent::Pending;
    }
    return Sent::NotSent;
  }
  // Sent, or maybe sent (no answer to the sending): the chain decides, the row stays pending.
  s_.logger->Println("WARN: outgoing transaction pending:", row->Txhash, row->Kind, err);
  return Sent::Pending;
}

// Keeps the status and body just sent, so that a repeat of the request's key gets the same answer.
// It has to run after the answer is written; with no row or no answer nothing is stored, and
// AdmitOutgoing then answers a repeat from the row.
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

std::optional<size_t> EndpointFor(const std::vector<LiveEndpoint>& live,
                                  std::string_view sentThrough, size_t fallback) {
  // The endpoint that sent the transaction is asked first, as its node is the likeliest to know
  // it. One that is gone from the list or not usable falls through to the search below.
  if (!sentThrough.empty()) {
    for (size_t i = 0; i < live.size(); ++i)
      if (live[i].usable && live[i].url == sentThrough) return i;
  }
  // The first usable one from fallback on, round the list.
  for (size_t k = 0; k < live.size(); ++k) {
    // With three endpoints and fallback 2 the order is 2, 0, 1. An empty list does not enter the
    // loop, so there is no division by zero.
    const size_t i = (fallback + k) % live.size();
    if (live[i].usable) return i;
  }
  // No endpoint is usable: callers have to test for this before they take an index from the
  // result.
  return std::nullopt;
}

// Decides what became of one open row by asking a node, and writes nothing itself. It goes from
// strong evidence to weak: a receipt for any hash of the row, then whether the node knows one of
// them, then whether the wallet's nonce has passed. Node errors end the look with err set, so a
// node that fails is not taken for one that does not know the transaction.
Reconciliation ReconcileOutgoing(const util::Context& ctx, ecl::TransactBackend& node,
                                 const LatestBlock& latestBlock, const db::OutgoingTransaction& row,
                                 uint64_t replacedAfterBlocks,
                                 const std::vector<db::OutgoingHash>& hashes) {
  Reconciliation out;
  std::vector<db::OutgoingHash> all = hashes;
  // A row without entries in the table of hashes is judged by the one hash it carries, as a
  // payment.
  if (all.empty())
    all.push_back({.Txhash = row.Txhash,
                   .GasPrice = row.GasPrice,
                   .MaxPriorityFee = row.MaxPriorityFee,
                   .Purpose = std::string(db::kHashPayment)});
  std::vector<eth::Hash> parsed;
  for (const auto& h : all) {
    auto hash = eth::Hash::FromHex(h.Txhash);
    if (!hash) {
      // One unreadable hash ends the whole look: skipping it could miss the transaction that was
      // mined and call the row replaced.
      out.err = util::Errorf("unreadable row: hash {}", h.Txhash);
      return out;
    }
    parsed.push_back(*hash);
  }
  auto from = eth::Address::FromHex(row.FromAddress);
  if (!from) {
    out.err = util::Errorf("unreadable row: from {}", row.FromAddress);
    return out;
  }
  // The receipts; true when the verdict is made (one mined, or a node error).
  auto readReceipts = [&] {
    // The row's transactions share one nonce, so the chain can hold at most one of them and the
    // first receipt found decides. all and parsed run in step, index by index.
    for (size_t i = 0; i < all.size(); ++i) {
      auto receipt = node.TransactionReceipt(ctx, parsed[i]);
      if (!receipt) {
        if (receipt.error().Is(ecl::ErrNotFound)) continue;
        out.err = receipt.error();
        return true;
      }
      out.verdict = Reconciliation::kMined;
      out.mined = all[i];
      out.succeeded = receipt->status == 1;
      eth::BigInt price;
      auto p = eth::BigIntFromDecimal(all[i].GasPrice);
      // A fee-market row stores its cap, so the price paid comes from the receipt: 21000 gas at a
      // cap of 50 gwei but an effective 30 costs 630000 gwei, not 1050000. A plain row counts its
      // own price, and the receipt's stands in when that cannot be read. With neither, the fee is
      // 0.
      if (receipt->effectiveGasPrice && (!all[i].MaxPriorityFee.empty() || !p)) {
        price = eth::BigInt(*receipt->effectiveGasPrice);
      } else if (p) {
        price = *p;
      }
      out.gasFee = eth::BigInt(receipt->gasUsed) * price;
      out.blockNumber = static_cast<int64_t>(receipt->blockNumber);
      return true;
    }
    return false;
  };
  if (readReceipts()) return out;
  bool minedWithoutReceipt = false;
  for (const auto& hash : parsed) {
    auto tx = node.TransactionByHash(ctx, hash);
    if (tx) {
      // One transaction still waiting in the node is enough to keep the row pending, whatever
      // became of the others.
      if (tx->isPending) {
        out.verdict = Reconciliation::kPending;
        return out;
      }
      // Known and not pending without a receipt: a lagging node; look again next time.
      minedWithoutReceipt = true;
      continue;
    }
    if (!tx.error().Is(ecl::ErrNotFound)) {
      out.err = tx.error();
      return out;
    }
  }
  if (minedWithoutReceipt) {
    out.err = util::Errorf("mined, but its receipt is not available yet");
    return out;
  }
  auto nonce = node.NonceAt(ctx, *from, std::nullopt);
  if (!nonce) {
    out.err = nonce.error();
    return out;
  }
  // Set ahead of the checks below: the row stays dropped wherever they return without proof that
  // another transaction took the nonce.
  out.verdict = Reconciliation::kDropped;
  // The node gives the count of the wallet's mined transactions, which is its next free nonce. For
  // a row with nonce 7, an answer of 7 means it is unused and 8 means it is taken.
  if (*nonce <= row.Nonce) return out;
  out.noncePassed = true;
  // The nonce is used, but the reads above may be seconds apart or come from different
  // backends: the transaction may have been mined in between. Replaced only once the nonce was
  // used replacedAfterBlocks blocks ago and the receipts, read after that, are still missing.
  auto head = latestBlock(ctx);
  if (!head) {
    out.verdict = Reconciliation::kUnknown;
    out.err = head.error();
    return out;
  }
  // A chain shorter than the wait has no block that deep, and the unsigned subtraction below would
  // wrap round.
  if (*head < replacedAfterBlocks) return out;
  // With the head at 1000 and a wait of 12 the nonce is read at block 988. If it was still free
  // there, it was used within the last 12 blocks and the verdict stays dropped with noncePassed
  // set, to be looked at again.
  auto deepNonce = node.NonceAt(ctx, *from, *head - replacedAfterBlocks);
  if (!deepNonce) {
    out.verdict = Reconciliation::kUnknown;
    out.err = deepNonce.error();
    return out;
  }
  if (*deepNonce <= row.Nonce) return out;
  // Changed before the second reading, so that a node error in it leaves the row undecided and not
  // dropped.
  out.verdict = Reconciliation::kUnknown;
  if (readReceipts()) return out;
  out.verdict = Reconciliation::kReplaced;
  return out;
}

// Works out the fees of a transaction that is to take the place of an earlier one with the same
// nonce. Nodes ask for a minimum rise before they accept a replacement, so the raise applies to
// the price and to the priority fee alike.
std::optional<RaisedFees> RaiseFees(const eth::BigInt& price,
                                    const std::optional<eth::BigInt>& priority,
                                    const eth::BigInt& nodeAsks, const eth::BigInt& cap) {
  // 12.5% more, rounded up, and at least one wei more.
  auto raise = [](const eth::BigInt& v) {
    // 100 gives 907 / 8 = 113. 0 gives 7 / 8 = 0, which is no rise, and so becomes 1 below.
    eth::BigInt up = (v * 9 + 7) / 8;
    return up > v ? up : v + 1;
  };
  // No room is left under the cap; the caller decides whether the transaction goes out again
  // unraised.
  if (price >= cap) return std::nullopt;
  RaisedFees out;
  // The larger of the raised price and what the node asks, then cut to the cap: from 100, with the
  // node asking 150 and a cap of 140, the result is 140 with atCap set.
  out.price = std::max(raise(price), nodeAsks);
  if (out.price >= cap) {
    out.price = cap;
    out.atCap = true;
  }
  if (priority) {
    // A transaction whose priority fee exceeds its fee cap is invalid, so the raised priority is
    // held to the price just found.
    out.priority = std::min(raise(*priority), out.price);
  }
  return out;
}

// A mined cancellation moved no money: there is no withdrawal or transfer to store, just the gas
// it cost.
db::OutcomeRows CancelRowsOf(const db::OutgoingTransaction& row, const std::string& gasFee) {
  db::OutcomeRows out;
  out.cost = db::Cost{.Method = "Cancel", .Txhash = row.Txhash, .GasFee = gasFee};
  return out;
}

// Chooses the rows by how the kind begins: "withdraw" gives a withdrawal, "transfer" a transfer,
// and any other kind, such as a deployment, at most a cost. Conclude, the reconciliation and the
// repair share this, so a row gets the same dependents whichever of them settles it.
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
  // A reverted transaction gets no cost row; for a withdrawal or transfer its fee is still kept in
  // the GasFee of the row above.
  if (succeeded && !row.CostMethod.empty())
    out.cost = db::Cost{.Method = row.CostMethod, .Txhash = row.Txhash, .GasFee = gasFee};
  return out;
}

// Handlers and the reconcile loop run on different threads, hence the lock. Marks are not counted:
// one call with on false ends the mark however often it was set, and for a hash that is not marked
// it does nothing.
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

// Sends an open row's transaction once more with its old nonce and higher fees, or a cancellation
// in its place. Both resendIfDue and the operator's routes end here; head is the current block,
// from which the next wait is counted. A result with neither sent nor err means that the fees are
// at the cap and nothing was done.
Service::Bumped Service::bumpOutgoing(const util::Context& ctx,
                                      const std::shared_ptr<ecl::TransactBackend>& node,
                                      const db::OutgoingTransaction& row, uint64_t head,
                                      const Bump& how) {
  Bumped out;
  if (row.GasLimit == 0) {
    out.err = util::Errorf(
        "the row keeps no transaction to send again (stored by an earlier "
        "version)");
    return out;
  }
  // The nonce belongs to the account that sent the row, so no other wallet can sign the
  // replacement.
  std::shared_ptr<const wallet::Wallet> signer;
  for (const auto& w : {std::static_pointer_cast<const wallet::Wallet>(mainWallet),
                        std::static_pointer_cast<const wallet::Wallet>(checkoutWallet)}) {
    auto from = eth::Address::FromHex(row.FromAddress);
    if (w && from && w->Address() == *from) signer = w;
  }
  if (!signer) {
    out.err = util::Errorf("no wallet of this service signs for {}", row.FromAddress);
    return out;
  }
  // An unreadable price counts as 0, which leaves the new price to what the node suggests, within
  // the cap.
  const eth::BigInt price = eth::BigIntFromDecimal(row.GasPrice).value_or(0);
  std::optional<eth::BigInt> priority;
  if (!row.MaxPriorityFee.empty())
    if (auto p = eth::BigIntFromDecimal(row.MaxPriorityFee)) priority = *p;
  const eth::BigInt configuredCap = eth::BigIntFromDecimal(settings_.maxGasPrice)
                                        .value_or(transactionSender::kDefaultMaxGasPrice);
  // The operator's cap holds for this one call and takes the place of the configured one, whether
  // it is higher or lower.
  const eth::BigInt cap = how.cap ? *how.cap : configuredCap;
  // A node that does not suggest a price counts as asking 0, so the raise alone sets the new
  // price.
  auto asks = node->SuggestGasPrice(ctx);
  auto raised = RaiseFees(price, priority, asks ? *asks : eth::BigInt(0), cap);
  // The row's mark (and the alert) follow the configured cap: the operator's cap of one speed-up
  // says nothing of it.
  auto reachedCap = [&] {
    out.atCap = true;
    // A row already marked is not marked again, so the warning appears once and not at every
    // resending.
    if (row.AtCap || how.cap) return;
    (void)db->SetOutgoingAtCap(row.Id, true);
    logger->Println(
        fmt::format("WARN: outgoing transaction {} ({}) has no receipt and its fees reached the "
                    "cap, {} wei per gas: it stays open until it is mined or the operator speeds "
                    "it up or cancels it",
                    row.Txhash, row.Kind, eth::ToDecimal(cap)));
  };
  if (!raised) {
    reachedCap();
    // The node holds one at the cap: nothing more to do. One it lost goes out again as it was.
    if (row.Status != db::kOutgoingDropped || how.cancel) return out;
    // The priority fee is kept, not raised. Where the old price equals the cap, the fees are the
    // same as before and so is the hash, a case the check for copies below relies on.
    raised = RaisedFees{.price = cap, .atCap = true};
    if (priority) raised->priority = std::min(*priority, cap);
  }
  // Once cancelled, every later transaction of the row is a cancellation too.
  bool cancelling = how.cancel;
  const auto sentBefore = db->OutgoingHashes(row.Id);
  if (sentBefore && !sentBefore->empty())
    cancelling = cancelling || sentBefore->back().Purpose == db::kHashCancel;
  // The reused nonce is what makes this a replacement: the chain mines one transaction per nonce,
  // so sending the payment several times cannot pay it several times.
  transactionSender::Replacement r{.nonce = row.Nonce, .gas = row.GasLimit};
  if (cancelling) {
    // Nothing but the fees, to the wallet itself.
    r.to = signer->Address();
    r.value = 0;
    // 21000 is the gas of a plain transfer, which is all that sending 0 to the wallet's own
    // address takes.
    r.gas = 21000;
  } else {
    // With an empty TxTo the recipient stays unset, and the replacement is a contract creation
    // like the first transaction.
    if (!row.TxTo.empty()) {
      auto to = eth::Address::FromHex(row.TxTo);
      if (!to) {
        out.err = to.error();
        return out;
      }
      r.to = *to;
    }
    r.value = eth::BigIntFromDecimal(row.TxValue).value_or(0);
    // Empty stored data means no bytes. Data that cannot be decoded ends the attempt, since
    // anything else sent under this nonce would not be the same payment.
    auto data = eth::HexDecode(row.TxData.empty() ? "0x" : row.TxData);
    if (!data) {
      out.err = data.error();
      return out;
    }
    r.data = std::move(*data);
  }
  // The replacement keeps the fee style of the row: cap and priority fee for a fee-market
  // transaction, a single gas price otherwise.
  if (raised->priority) {
    r.fees.maxFeePerGas = raised->price;
    r.fees.maxPriorityFeePerGas = raised->priority;
  } else {
    r.fees.gasPrice = raised->price;
  }
  // The hash stays blank here because it depends on the signed transaction; the before-send hook
  // learns it.
  const db::OutgoingHash kept{
      .Txhash = "",
      .GasPrice = eth::ToDecimal(raised->price),
      .MaxPriorityFee = raised->priority ? eth::ToDecimal(*raised->priority) : std::string(),
      .Purpose = std::string(cancelling ? db::kHashCancel : db::kHashPayment)};
  std::string recorded;
  // ctx may come from a handler that still waits, and a refusal hook on it could settle the row as
  // refused. A refused replacement must leave the row open, as a transaction sent earlier may yet
  // be mined, so an empty hook takes its place.
  util::Context sendCtx = transactionSender::WithSendRefused(
      ctx, [](const transactionSender::Outgoing&, const util::Error&) {});
  sendCtx = transactionSender::WithBeforeSend(sendCtx, [&](const transactionSender::Outgoing& o) {
    // The new hash is stored before the sending: should the process stop in between, the
    // reconciliation still looks for this transaction. An error from the table stops the sending.
    db::OutgoingHash h = kept;
    h.Txhash = o.Hash.Hex();
    if (auto err = db->AddOutgoingHash(row.Id, h)) return err;
    // A copy of one sent before (a lost one goes out again as it was, with the same hash): the
    // node turning the copy away says nothing of that one, which another node may hold and mine.
    // Unknown (the row's transactions unread): kept as sent.
    const bool copy =
        !sentBefore || std::any_of(sentBefore->begin(), sentBefore->end(),
                                   [&](const db::OutgoingHash& b) { return b.Txhash == h.Txhash; });
    // Holds just a hash that is new to the row, the one that may be marked refused when the node
    // turns it away.
    if (!copy) recorded = h.Txhash;
    return util::Error();
  });
  const auto res = sender_->Replace(sendCtx, node, signer, r);
  if (res.Hash.IsZero()) {
    // Not sent: refused by the node, stopped by the gate, or not recorded. Tried again after
    // as many blocks as any resending.
    if (!recorded.empty()) (void)db->MarkOutgoingHashRefused(recorded);
    (void)db->SetOutgoingSentBlock(row.Id, static_cast<int64_t>(head), false);
    if (raised->atCap) reachedCap();
    out.err = res.Err;
    logger->Println(
        fmt::format("ERROR: outgoing transaction {} ({}) not sent again:", row.Txhash, row.Kind),
        res.Err);
    return out;
  }
  db::OutgoingHash sent = kept;
  sent.Txhash = res.Hash.Hex();
  // A failure here is logged and no more: the transaction is already out, and its hash was stored
  // by the before-send hook.
  if (auto err = db->MarkOutgoingSent(row.Id, sent, static_cast<int64_t>(head)))
    logger->Println("ERROR: outgoing transaction sent again, not marked:", sent.Txhash, err);
  // Measured against the configured cap, whatever cap the operator gave. With 100 configured and
  // 200 given, a new price of 150 marks the row although this call's cap was not reached; with 80
  // given and reached, it does not.
  if (const bool atCap = raised->price >= configuredCap; atCap != row.AtCap)
    (void)db->SetOutgoingAtCap(row.Id, atCap);
  logger->Println(
      fmt::format("WARN: outgoing transaction {} ({}) {} {} with nonce {}, {} wei per gas{}",
                  row.Txhash, row.Kind, cancelling ? "cancelled by" : "sent again as", sent.Txhash,
                  row.Nonce, sent.GasPrice, raised->atCap ? " (the cap)" : ""));
  out.sent = true;
  out.atCap = raised->atCap;
  out.hash = sent.Txhash;
  out.price = sent.GasPrice;
  return out;
}

// Sends the row again once enough blocks have passed since its last sending. A waiting handler's
// watch and the reconcile loop both call it. The row is read anew because the caller's view may be
// older than a settling; any read that fails means no sending this time, and a later call tries
// again.
void Service::resendIfDue(const util::Context& ctx,
                          const std::shared_ptr<ecl::TransactBackend>& node, uint64_t id) {
  auto row = db->OutgoingById(id);
  if (!row || !*row || !IsOpen((*row)->Status)) return;
  auto header = node->HeaderByNumber(ctx, std::nullopt);
  if (!header) return;
  const uint64_t head = header->number;
  if (!(*row)->SentBlock) {
    // Counted from the first time it is seen open.
    (void)db->SetOutgoingSentBlock(id, static_cast<int64_t>(head), true);
    return;
  }
  // A negative stored block counts as 0; cast directly, it would become a huge block number.
  const auto sentAt = static_cast<uint64_t>(std::max<int64_t>(*(*row)->SentBlock, 0));
  // With a wait of 20 blocks and a last sending at block 1000, heads up to 1019 do nothing and
  // 1020 sends again.
  if (head < sentAt + settings_.ledgerResendAfterBlocks) return;
  (void)bumpOutgoing(ctx, node, **row, head, {});
}

// One pass over the open rows: each is judged by ReconcileOutgoing and the verdict is written to
// the table. A row that fails is logged and stays open for a later pass, and the others go on.
void Service::reconcileOutgoing() {
  constexpr size_t kMostRows = 1000;
  constexpr auto kNodeBound = std::chrono::seconds(30);
  auto rows = db->OpenOutgoing(kMostRows);
  if (!rows) {
    logger->Println("ERROR: outgoing transactions not reconciled:", rows.error());
    return;
  }
  if (rows->empty()) return;
  // Each row is asked of the endpoint that sent it when it is live, else of one drawn once
  // for the pass.
  const auto ops = endpointOperators();
  std::vector<std::string> urls;
  std::vector<LiveEndpoint> live;
  urls.reserve(ops.size());
  live.reserve(ops.size());
  for (const auto& op : ops) urls.push_back(op->Config().URL());
  for (size_t i = 0; i < ops.size(); ++i)
    live.push_back({.url = urls[i], .usable = ops[i]->EthClient() != nullptr});
  const size_t drawn = ops.empty() ? 0 : security::RandomIndex(ops.size());
  // Also what makes the index taken for each row below valid: with one usable entry in live,
  // EndpointFor finds an endpoint for any row.
  if (!EndpointFor(live, "", drawn)) {
    logger->Println("ERROR: outgoing transactions not reconciled: no endpoint");
    return;
  }
  for (const auto& row : *rows) {
    // A stop is noticed between rows; those not reached stay open in the table and are found after
    // a restart.
    if (ctx_.Done()) return;
    auto hashes = db->OutgoingHashes(row.Id);
    // Without its hashes it cannot be told whether a handler still waits for this row, so the row
    // is left alone.
    if (!hashes) {
      logger->Println("ERROR: outgoing transaction not reconciled:", row.Txhash, hashes.error());
      continue;
    }
    // Its handler still waits for the receipt, and sends it again when due.
    if (inFlight_.Has(row.Txhash) ||
        std::any_of(hashes->begin(), hashes->end(),
                    [&](const db::OutgoingHash& h) { return inFlight_.Has(h.Txhash); }))
      continue;
    // The bound is for each row and covers the reads as well as a resending, so one slow node
    // cannot use up the time of the rows after it.
    auto [ctx, cancel] = util::WithTimeout(ctx_, kNodeBound);
    // Ends the row's timeout context on every way out of this turn of the loop.
    struct CancelAtEnd {
      util::CancelFunc& f;
      ~CancelAtEnd() { f(); }
    } cancelAtEnd{cancel};
    const auto& eop = ops[*EndpointFor(live, row.Endpoint, drawn)];
    const auto full = eop->EthClient();
    const std::shared_ptr<ecl::TransactBackend> client = full;
    const Reconciliation r = ReconcileOutgoing(
        ctx, *client, [&](const util::Context& c) { return full->BlockNumber(c); }, row,
        settings_.ledgerReplacedAfterBlocks, *hashes);
    switch (r.verdict) {
      case Reconciliation::kUnknown:
        logger->Println("ERROR: outgoing transaction not reconciled:", row.Txhash, r.err);
        break;
      case Reconciliation::kPending:
        // A row marked dropped whose transaction a node knows again goes back to pending before it
        // is considered for resending.
        if (row.Status != db::kOutgoingPending)
          (void)db->MarkOutgoingOpen(row.Id, db::kOutgoingPending, "");
        resendIfDue(ctx, client, row.Id);
        break;
      case Reconciliation::kMined: {
        // The row and its rows name the transaction that was mined, of all sent with its nonce.
        // Rows stored by an earlier version's handler whose settling failed are kept; the
        // settling stores only those that are missing.
        db::OutgoingTransaction minedRow = row;
        minedRow.Txhash = r.mined.Txhash;
        // Given to the settling when the mined transaction is not the one the row names.
        const std::optional<db::OutgoingHash> mined =
            r.mined.Txhash == row.Txhash ? std::nullopt : std::optional(r.mined);
        // Decided by the purpose of the mined transaction, before its success is looked at: a
        // cancellation that was mined must not count as a payment carried out.
        const bool cancelled = r.mined.Purpose == db::kHashCancel;
        const std::string fee = eth::ToDecimal(r.gasFee);
        const std::string_view status = cancelled     ? db::kOutgoingCancelled
                                        : r.succeeded ? db::kOutgoingOk
                                                      : db::kOutgoingFailed;
        const bool payouts = !settings_.payoutURL.empty();
        const db::OutcomeRows outcome =
            cancelled ? WithPayoutCallback(CancelRowsOf(minedRow, fee), payouts, row, status, "",
                                           std::nullopt)
                      : WithPayoutCallback(OutcomeRowsOf(minedRow, r.succeeded, fee), payouts,
                                           minedRow, status, fee, r.blockNumber);
        auto settled = db->SettleOutgoing(row.Id, status,
                                          cancelled     ? "cancelled by the operator"
                                          : r.succeeded ? ""
                                                        : "transaction failed",
                                          fee, r.blockNumber, outcome, mined);
        if (!settled) {
          logger->Println("ERROR: outgoing transaction not reconciled:", row.Txhash,
                          settled.error());
        } else if (*settled) {
          logger->Println(fmt::format("INFO: outgoing transaction {} ({}) mined in block {}: {}",
                                      minedRow.Txhash, row.Kind, r.blockNumber, status));
        }
        break;
      }
      case Reconciliation::kReplaced: {
        // None of the row's own transactions was mined, so there is no fee, block, withdrawal or
        // transfer to store, just the payout callback where one is configured.
        const std::string why = fmt::format("nonce {} was used by another transaction", row.Nonce);
        auto settled =
            db->SettleOutgoing(row.Id, db::kOutgoingReplaced, why, "", std::nullopt,
                               WithPayoutCallback({}, !settings_.payoutURL.empty(), row,
                                                  db::kOutgoingReplaced, "", std::nullopt));
        if (settled && *settled)
          logger->Println(fmt::format("WARN: outgoing transaction {} ({}) replaced: {}", row.Txhash,
                                      row.Kind, why));
        break;
      }
      case Reconciliation::kDropped:
        // The mark and the warning come once, when the row leaves pending; later passes find it
        // dropped already and go straight to the resending.
        if (row.Status == db::kOutgoingPending) {
          (void)db->MarkOutgoingOpen(row.Id, db::kOutgoingDropped,
                                     "the node does not know the transaction");
          logger->Println(fmt::format(
              "WARN: outgoing transaction {} ({}) dropped: the node does not know it; it is "
              "watched until nonce {} is used",
              row.Txhash, row.Kind, row.Nonce));
        }
        // The node lost it: the same payment goes out again with its nonce, lest the
        // wallet's later transactions wait behind the gap.
        if (!r.noncePassed) resendIfDue(ctx, client, row.Id);
        break;
    }
  }
}

// Finds settled rows whose withdrawal, transfer or cost is missing and rebuilds these from the
// row's own hash and fee. No node is asked and no payout callback is made.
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

// Looks for receipts of rows refused within the last hour and settles those that were mined after
// all. The whole pass uses one endpoint drawn at random; no receipt is the expected result and
// leaves the row refused.
void Service::watchRefusedOutgoing() {
  constexpr size_t kMostRows = 100;
  constexpr auto kNodeBound = std::chrono::seconds(30);
  // A refusal answer may come from a proxy one of whose backends took the transaction all the
  // same; such a transaction is mined within minutes or its nonce goes to the next one.
  constexpr auto kWatched = std::chrono::hours(1);
  auto rows = db->RefusedOutgoingSince(std::chrono::system_clock::now() - kWatched, kMostRows);
  if (!rows) {
    logger->Println("ERROR: refused outgoing transactions not looked at:", rows.error());
    return;
  }
  if (rows->empty()) return;
  auto [eop, found] = getRandomServiceOperator();
  if (!found || !eop->EthClient()) return;
  for (const auto& row : *rows) {
    if (ctx_.Done()) return;
    auto hash = eth::Hash::FromHex(row.Txhash);
    // The handler that was refused may not have ended yet; while its hash is marked, the row is
    // left to it.
    if (!hash || inFlight_.Has(row.Txhash)) continue;
    auto [ctx, cancel] = util::WithTimeout(ctx_, kNodeBound);
    auto receipt = eop->EthClient()->TransactionReceipt(ctx, *hash);
    cancel();
    if (!receipt) {
      if (!receipt.error().Is(ecl::ErrNotFound))
        logger->Println("ERROR: refused outgoing transaction not looked at:", row.Txhash,
                        receipt.error());
      continue;
    }
    const bool succeeded = receipt->status == 1;
    eth::BigInt price;
    // An unreadable price leaves the fee at 0 for a plain row; a fee-market row takes the
    // receipt's price below.
    if (auto p = eth::BigIntFromDecimal(row.GasPrice)) price = *p;
    // A fee-market row's GasPrice is its fee cap: the receipt says what a unit of gas cost.
    if (receipt->effectiveGasPrice && !row.MaxPriorityFee.empty())
      price = eth::BigInt(*receipt->effectiveGasPrice);
    const std::string fee = eth::ToDecimal(eth::BigInt(receipt->gasUsed) * price);
    const auto block = static_cast<int64_t>(receipt->blockNumber);
    const std::string_view status = succeeded ? db::kOutgoingOk : db::kOutgoingFailed;
    // The row was already settled as refused and is no longer open, hence a call of its own
    // instead of SettleOutgoing.
    auto settled = db->SettleRefusedOutgoing(
        row.Id, status, succeeded ? "" : "transaction failed", fee, block,
        WithPayoutCallback(OutcomeRowsOf(row, succeeded, fee), !settings_.payoutURL.empty(), row,
                           status, fee, block));
    if (!settled) {
      logger->Println("ERROR: refused outgoing transaction mined, not recorded:", row.Txhash,
                      settled.error());
    } else if (*settled) {
      logger->Println(fmt::format(
          "WARN: outgoing transaction {} ({}) was refused in answer but mined in block {}: {}",
          row.Txhash, row.Kind, block, succeeded ? db::kOutgoingOk : db::kOutgoingFailed));
    }
  }
}

// The first pass runs at once, so rows left open by the last run do not wait an interval. The
// pause is counted from the end of a pass, so passes do not overlap however long one takes.
void Service::reconcileLoop() {
  const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      settings_.ledgerReconcileInterval);
  // Rows settled without their outcome's rows (by an earlier version) are found once.
  repairOutcomeRows();
  do {
    reconcileOutgoing();
    watchRefusedOutgoing();
  } while (!ctx_.SleepFor(interval));
}

// ---- the admin routes ----

void Service::ADMIN_OutgoingSpeedUp(net::Context& c, const RequestBody& req) {
  replaceOutgoing(c, req, false);
}

// The answer says that a cancellation was sent, not that the payment is stopped: if the payment is
// mined first, the row is settled by the payment's outcome.
void Service::ADMIN_OutgoingCancel(net::Context& c, const RequestBody& req) {
  replaceOutgoing(c, req, true);
}

// Shared by speeding up and cancelling. The cap, the row, its status, an endpoint and the head are
// checked first, each with its own answer, so a request that fails one of them sends nothing.
void Service::replaceOutgoing(net::Context& c, const RequestBody& req, bool cancel) {
  std::optional<eth::BigInt> cap;
  if (const std::string& text = req["MaxGasPrice"]; !text.empty()) {
    auto v = eth::BigIntFromDecimal(text);
    // Refuses text that is no number, 0, and a value that does not fit in 256 bits, the width of
    // amounts on chain.
    if (!v || *v < 1 || !eth::ToU256(*v)) {
      c.String(400, "ERROR: MaxGasPrice is a whole number of wei, at least 1");
      return;
    }
    cap = *v;
  }
  const int64_t id = req.Int("Id");
  // An Id of 0 or below is treated as not found without asking the database; cast to unsigned, a
  // negative one would become a huge id.
  auto row = id > 0 ? db->OutgoingById(static_cast<uint64_t>(id))
                    : util::Result<std::optional<db::OutgoingTransaction>>(std::nullopt);
  if (!row) {
    c.String(503, "ERROR: the ledger of outgoing transactions cannot be read");
    logger->Println("ERROR: the ledger of outgoing transactions cannot be read", row.error());
    return;
  }
  if (!*row) {
    c.String(400, "ERROR: no outgoing transaction has this Id");
    return;
  }
  if (!IsOpen((*row)->Status)) {
    c.String(409, fmt::format("ERROR: outgoing transaction {} is {}: only pending and dropped "
                              "ones can be sped up or cancelled",
                              id, (*row)->Status));
    return;
  }
  auto [eop, found] = getRandomServiceOperator();
  if (!found || !eop->EthClient()) {
    c.String(503, "ERROR: no endpoint to send through");
    return;
  }
  std::shared_ptr<ecl::TransactBackend> node = eop->EthClient();
  // Bounds the reading of the head and the sending together, within the life of the client's
  // request.
  auto [ctx, stop] = util::WithTimeout(c.Ctx(), std::chrono::seconds(30));
  struct StopAtEnd {
    util::CancelFunc& f;
    ~StopAtEnd() { f(); }
  } stopAtEnd{stop};
  auto head = eop->EthClient()->BlockNumber(ctx);
  if (!head) {
    c.String(503, "ERROR: the node did not answer: " + head.error().Text());
    return;
  }
  logger->Println(fmt::format("INFO: outgoing transaction {} ({}) {} by the operator",
                              (*row)->Txhash, (*row)->Kind, cancel ? "cancelled" : "sped up"));
  const Bumped bumped = bumpOutgoing(ctx, node, **row, *head, {.cancel = cancel, .cap = cap});
  if (!bumped.sent) {
    // At the cap without an error means nothing was tried, and a higher cap would help. With an
    // error the sending itself failed, which is answered with 503 even at the cap.
    if (bumped.atCap && !bumped.err) {
      c.String(409, "ERROR: its fees are at the cap already; give a MaxGasPrice above it");
    } else {
      c.String(503, "ERROR: not sent: " + bumped.err.Text());
    }
    return;
  }
  // Read again because the sending changed the row. When that fails, the answer is still 200 with
  // the new hash and price, as the transaction is out.
  auto now = db->OutgoingById((*row)->Id);
  if (now && *now) {
    c.JSON(200, OutgoingJson(**now));
  } else {
    c.JSON(200, JsonObject().Str("Txhash", bumped.hash).Str("GasPrice", bumped.price).Text());
  }
}

// ---- the admin route ----

void Service::ADMIN_Outgoing(net::Context& c, const RequestBody& req) {
  const std::string& which = req["Status"];
  // Any other word is refused, so a mistyped filter does not pass for a request for all rows.
  if (!which.empty() && which != "open") {
    c.String(400, "ERROR: Status is \"open\" or empty");
    return;
  }
  const int64_t asked = req.Int("Limit");
  // A limit of 0 or -5 gives 100, 50 gives 50 and 5000 gives 1000. The sign is tested before the
  // cast, which would turn a negative number into a huge one.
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
