#pragma once
// The system's persistent state, eleven tables (schema.hpp names them): serving contracts, chain
// endpoints, deposits and the deposits kept aside that their table refused, transfers,
// withdrawals, gas costs, outgoing transactions and each hash they were sent under, payout
// callbacks, and the lease of the active instance. DBManager is the only gateway to the
// database; the rest of the system exchanges plain records with it and never writes SQL.
#include "sql/sql.hpp"
#include "util/error.hpp"

#include <boost/multiprecision/cpp_int.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace sql {
struct Table;
}

namespace db {

using BigInt = boost::multiprecision::cpp_int;

// Connection settings (the db.* settings) and the main wallet address in force, which is
// recorded as the creator of every contract row.
struct Settings {
  std::string network;  // "tcp" or "unix"
  std::string path;     // host:port for tcp, socket path for unix
  std::string account;
  std::string password;
  std::string schema;
  std::string mainWallet;
};

// Characters the contracts table holds of a service's name and description.
inline constexpr size_t kServiceNameChars = 64;
inline constexpr size_t kDescriptionChars = 1024;

struct Contract {
  std::string Address;
  std::string ServiceName;
  std::string Description;
  std::string Status;
  std::optional<BigInt> SyncedBlockNumber;
  // Hash of block SyncedBlockNumber as it was scanned; empty when unknown (rows saved before the
  // hash was kept, or progress that ended inside a pass).
  std::string SyncedBlockHash;
};

struct EthEndpoint {
  std::string URL;
  std::string Status;
  bool Alive = false;
  bool Occupied = false;
};

// One deposit: one deposited log, identified by its contract, its transaction hash and its place
// among that contract's deposit logs in the transaction, which stay when the transaction is mined
// again elsewhere (its block and log index do not).
struct Deposition {
  std::string FromAddress;
  std::string UserAccount;
  std::string TokenType;
  std::string Value;
  std::string Txhash;
  std::string ContractAddress;
  // The block the deposit was found in; absent/empty when the road that found it did not say.
  std::optional<int64_t> BlockNumber;
  std::string BlockHash;
  std::optional<int64_t> LogIndex;  // none: not known (rows stored before it was kept)
  // 0 for the contract's first deposit log in the transaction, 1 for the next, ...; none: not
  // known (the road that found it did not say, or a row stored before it was kept).
  std::optional<int64_t> PlaceInTx;
  // The callback's order_id, chosen when the row is stored and never again: the bare hash for
  // the first deposit of a transaction stored, "<Txhash>-<LogIndex>" for any further one.
  // Empty in a deposit not stored yet.
  std::string OrderId;
};

// "<txhash>-<logIndex>": the order id of a deposit whose transaction's hash names another one.
std::string DerivedOrderId(std::string_view txhash, int64_t logIndex);
// The row's OrderId, or its hash while it has none.
std::string_view OrderIdOf(const Deposition& d);

// ChainCheck of a deposit row: NULL when there is nothing to check.
constexpr int kChainCheckPending = 1;  // its block may have been replaced: to check
constexpr int kChainCheckDropped = 2;  // a reorganisation dropped its transaction from the chain

// A deposit a scanned block range holds: its transaction's hash as the node gives it, and its
// place among the contract's deposits in the transaction (none: the transaction as a whole).
struct DepositInRange {
  std::string Txhash;
  std::optional<int64_t> PlaceInTx;
};

// A stored deposit marked to check against the chain.
struct DepositToCheck {
  int64_t Id = 0;
  std::string Txhash;
  int64_t BlockNumber = 0;
  std::string BlockHash;
  std::optional<int64_t> LogIndex;
  // How many stored deposits of the same transaction and contract have a lower log index.
  int64_t Place = 0;
  // What it was stored (and called back) with: the chain must still pay that.
  std::string Value;
  std::string UserAccount;
};

// A deposit as stored: found stored already (Created false) or stored now.
struct RecordedDeposit {
  Deposition Row;
  bool Created = false;
};

// A deposit whose callback has not been delivered yet, with its delivery state.
struct PendingCallback {
  Deposition Row;
  int64_t Attempts = 0;
  sql::Time CreatedAt;
};

struct UndeliveredCallbacks {
  int64_t Pending = 0;  // to be tried again
  int64_t GivenUp = 0;  // past the redelivery horizon; only a recharge sends them
};

// What the ledger knows of one wallet's nonces.
struct WalletNonces {
  std::set<uint64_t> open;  // held by open rows
  uint64_t next = 0;        // the first past every nonce a settled row saw used
};

// The open outgoing transactions (pending or dropped: sent, outcome not decided yet).
struct OpenOutgoingSummary {
  int64_t Count = 0;
  int64_t AtCap = 0;                         // of them, those whose fees reached the cap
  std::optional<sql::Time> OldestCreatedAt;  // none when none is open
};

// A deposit the depositions table refused for a reason of its data (a column that cannot hold
// its values, a duplicate key, ...), kept aside in a table that takes any bytes until the
// depositions table takes it.
struct RefusedDeposit {
  uint64_t Id = 0;
  std::string Txhash;                // identity: the transaction (the first 128 bytes kept)
  std::optional<int64_t> LogIndex;   // the log within its block, when known
  std::optional<int64_t> PlaceInTx;  // identity within the transaction, when known
  std::string ContractAddress;       // identity: the contract paid (as in Event), when known
  std::string Event;                 // the whole deposit event, serialised, byte for byte
  std::string Reason;                // the last refusal, ASCII, at most 255 characters
  int64_t Attempts = 0;              // tries that failed, the first refusal included
  sql::Time CreatedAt;
};

// A payment row that keeps no outcome (see PaymentRow::Successed).
struct OutcomeNotKept {};

// One payment the system sent: a row of the transfers or of the withdrawals table, which share
// their columns. A withdrawal row also keeps whether the chain carried it out.
template <bool KeepsOutcome>
struct PaymentRow {
  std::string CallAddress;
  std::string ToAddress;
  std::string TokenType;
  std::string Value;
  std::string Txhash;
  std::string ContractAddress;
  std::string Status;
  std::string GasFee;
  // Only a withdrawal has it: setting it on a transfer does not compile.
  [[no_unique_address]] std::conditional_t<KeepsOutcome, bool, OutcomeNotKept> Successed{};
};

using Transfer = PaymentRow<false>;
using Withdrawal = PaymentRow<true>;

struct Cost {
  std::string Method;
  std::string Txhash;
  std::string GasFee;
};

// One transaction the system signed and sent (or was about to send), stored before it is sent
// and given its outcome once known: the ledger that keeps a payment from being made twice.
struct OutgoingTransaction {
  uint64_t Id = 0;
  std::string Kind;             // withdraw_native, withdraw_erc20, transfer_native, ...
  std::string Service;          // the service name of a withdrawal or a deployment
  std::string ContractAddress;  // the Banking contract, or the token of an ERC-20 transfer
  std::string FromAddress;      // the signing wallet
  std::string ToAddress;        // who is paid: the checkout wallet, a payee; empty for a deployment
  std::string TokenType;
  std::string Amount;      // decimal, in the token's smallest unit
  std::string CostMethod;  // the costs row's Method once mined
  uint64_t Nonce = 0;
  std::string Txhash;
  std::string GasPrice;  // decimal wei
  std::string Status;    // see the kOutgoing* texts
  std::string Error;     // why it is not "ok", when known
  std::string GasFee;    // decimal wei, once mined
  std::optional<int64_t> BlockNumber;
  std::string IdempotencyKey;  // empty: none
  int64_t AnswerStatus = 0;    // the HTTP status of the answer given, 0 when none was
  std::string Answer;          // its body
  sql::Time CreatedAt;
  sql::Time UpdatedAt;
  // What was signed, so that it can be sent again with the same nonce: the transaction's own
  // recipient (a contract for a withdrawal; empty for a creation), value (decimal wei), data
  // ("0x" hex) and gas limit. Empty / 0 in rows stored before they were kept: such a row is
  // never sent again.
  std::string TxTo;
  std::string TxValue;
  std::string TxData;
  uint64_t GasLimit = 0;
  // The priority fee of a fee-market transaction (GasPrice is then its fee cap); empty: legacy.
  std::string MaxPriorityFee;
  // The node's latest block when the row's newest transaction was sent, once known.
  std::optional<int64_t> SentBlock;
  // Its fees reached chain.max_gas_price and it still has no receipt: the operator decides.
  bool AtCap = false;
  // The endpoint's URL (as in the endpoints table) its transaction was sent through; empty when
  // unknown (rows stored before it was kept). Never shown: it may carry the node's credentials.
  std::string Endpoint;
};

// One transaction signed for a ledger row: the first one, and every replacement with the same
// nonce (raised fees, or a cancellation: nothing but the fees to the wallet itself). Whichever
// is mined settles the row.
inline constexpr std::string_view kHashPayment = "payment";
inline constexpr std::string_view kHashCancel = "cancel";
struct OutgoingHash {
  std::string Txhash;
  std::string GasPrice;        // decimal wei: the price, or the fee cap
  std::string MaxPriorityFee;  // empty: legacy
  std::string Purpose;         // kHashPayment, kHashCancel
};

// ---- the admin queries: pages of rows, newest first ----
// A page starts after the row with id Before (0: at the newest row) and holds at most Limit
// rows; the last row's id starts the next page, so rows stored meanwhile never shift a page.
// Empty texts and absent times filter nothing; texts are compared as the table's collation
// compares them (letter case aside). Since and Until bound the time a row was stored
// (Since <= stored < Until).
struct Page {
  uint64_t Before = 0;
  size_t Limit = 100;
};

// Which deposits by the state of their callback.
enum class DeliveryState {
  Any,
  Undelivered,  // pending or given up
  Pending,      // to be tried again
  GivenUp,      // past the redelivery horizon: sent again only when asked
  Delivered,
};

// Which deposits by what the check against the chain found (see kChainCheck*).
enum class ChainState {
  Any,
  Checking,  // marked to check: a reorganisation may have replaced its block
  Dropped,   // dropped by a reorganisation
};

struct DepositQuery {
  std::string Txhash;
  std::string UserAccount;
  std::string ContractAddress;
  std::optional<sql::Time> Since;
  std::optional<sql::Time> Until;
  DeliveryState Delivery = DeliveryState::Any;
  ChainState Chain = ChainState::Any;
  Page page;
};

// A stored deposit with the state of its callback.
struct DepositDelivery {
  uint64_t Id = 0;
  Deposition Row;  // its block included
  sql::Time StoredAt;
  bool Delivered = false;
  int64_t Attempts = 0;
  std::optional<sql::Time> NextAttempt;  // none: delivered, or given up
  std::string LastError;                 // of the last failed attempt while undelivered
  std::optional<sql::Time> DeliveredAt;  // the last delivery; none before it was kept
  std::optional<int64_t> ChainCheck;     // kChainCheck*; none: nothing to check
  bool GivenUp() const { return !Delivered && !NextAttempt; }
};

// The payments and costs: Kind and Status filter the ledger (Kind as a prefix: "withdraw" takes
// withdraw_native and withdraw_erc20; Status "open" takes pending and dropped), Kind the costs
// (a prefix of Method: "Deploy" takes a deployment's three transactions); Service the ledger
// (the service of a withdrawal or a deployment); ContractAddress the ledger, the withdrawals and
// the transfers; Txhash every table.
struct PaymentQuery {
  std::string Kind;
  std::string Status;
  std::string Service;
  std::string Txhash;
  std::string ContractAddress;
  std::optional<sql::Time> Since;
  std::optional<sql::Time> Until;
  Page page;
};

// A row of the transfers or the withdrawals table as stored; Successed only for a withdrawal.
struct StoredPayment {
  uint64_t Id = 0;
  sql::Time StoredAt;
  Transfer Row;
  std::optional<bool> Successed;
};

struct StoredCost {
  uint64_t Id = 0;
  sql::Time StoredAt;
  Cost Row;
};

// Statuses of an outgoing transaction. Open ones (pending, dropped) are reconciled with the
// chain and hold requests of their kind back; a dropped one is watched until its nonce is
// passed, as it may still be mined. A refused one never left: its nonce is free.
inline constexpr std::string_view kOutgoingPending = "pending";      // sent, no receipt yet
inline constexpr std::string_view kOutgoingOk = "ok";                // mined and succeeded
inline constexpr std::string_view kOutgoingFailed = "failed";        // mined and reverted
inline constexpr std::string_view kOutgoingReplaced = "replaced";    // its nonce went to another
inline constexpr std::string_view kOutgoingDropped = "dropped";      // the node does not know it
inline constexpr std::string_view kOutgoingRefused = "refused";      // not sent: the node said no
inline constexpr std::string_view kOutgoingCancelled = "cancelled";  // its cancellation was mined

// The callback of a withdrawal's or a transfer's outcome (callback.payout_path), stored with the
// outcome and delivered like a deposit's: one row per ledger row, whoever settles it.
struct PayoutCallback {
  uint64_t Id = 0;
  uint64_t OutgoingId = 0;  // the ledger row
  std::string Members;      // the body's members but "key", a compact JSON object
  bool Delivered = false;
  int64_t Attempts = 0;
  std::optional<sql::Time> NextAttempt;  // none: delivered, or given up
  std::string LastError;                 // of the last failed attempt while undelivered
  std::optional<sql::Time> DeliveredAt;
  sql::Time StoredAt;
  bool GivenUp() const { return !Delivered && !NextAttempt; }
};

// The rows an outcome leads to, stored in the transaction that settles its ledger row.
struct OutcomeRows {
  std::optional<Withdrawal> withdrawal;
  std::optional<Transfer> transfer;
  std::optional<Cost> cost;
  std::optional<PayoutCallback> payout;  // OutgoingId and Members; due at once
};

extern const util::Error ErrCantCreateContract;         // "can not create contract"
extern const util::Error ErrCantCreateDeposition;       // "can not create deposit record"
extern const util::Error ErrCantCreateEndpoint;         // "can not create endpoint"
extern const util::Error ErrCantCreateWithdrawal;       // "can not create withdraw"
extern const util::Error ErrCantDumpEndpoint;           // "can not dump endpoint"
extern const util::Error ErrCantDumpServingContract;    // "can not dump serving contract"
extern const util::Error ErrCantUpdateEndpoint;         // "can not update endpoint"
extern const util::Error ErrCantUpdateServingContract;  // "can not update serving contract"
extern const util::Error ErrNoServingContract;          // "the contract not find in db"
// Cause of a stored block number that is not a decimal integer.
extern const util::Error ErrSyncedBlockNumberNotBigint;  // "SyncedBlockNumber not a bigint"
extern const util::Error ErrCantReadCallbacks;           // "can not read callback state"
extern const util::Error ErrCantUpdateCallback;          // "can not update callback state"
extern const util::Error ErrCantKeepRefusedDeposit;      // "can not keep refused deposit"
extern const util::Error ErrCantReadRefusedDeposits;     // "can not read refused deposits"
extern const util::Error ErrCantRecordOutgoing;          // "can not record outgoing transaction"
extern const util::Error ErrCantReadOutgoing;            // "can not read outgoing transactions"
extern const util::Error ErrCantUseLease;                // "can not read or write the lease"
// Cause of a fenced write refused because another instance has taken the lease since.
extern const util::Error ErrFenced;  // "the lease is held under a newer term: ..."
// Cause (Is) of a failure the same values would meet again: see sql::ErrRefusedData.
inline const util::Error& ErrRefusedData =
    sql::ErrRefusedData;  // "sql: the database refused the data"
// Cause (Is) of a failure of a statement larger than the server takes: see sql::ErrTooLarge. It
// is ErrRefusedData too.
inline const util::Error& ErrTooLarge =
    sql::ErrTooLarge;  // "sql: the statement is larger than the server takes"
// Cause of a lookup that found no row.
inline const util::Error& ErrRecordNotFound = sql::ErrRecordNotFound;  // "record not found"

// The lease of the instances that share the database: which one may write, under which term.
// Version moves at every renewal, so a standby sees a live holder's row change.
struct LeaseRecord {
  std::string Holder;  // empty: nobody holds it (never taken, or given up)
  int64_t Term = 0;
  int64_t Version = 0;
};

class DBManager {
 public:
  explicit DBManager(std::shared_ptr<sql::Pool> pool, std::string mainWallet);
  ~DBManager();
  DBManager(const DBManager&) = delete;
  DBManager& operator=(const DBManager&) = delete;

  util::Error CreateContract(const Contract& contract);
  util::Result<Contract> GetContract(std::string_view serviceName);
  util::Result<std::vector<Contract>> DumpServingContract();
  // Saves the progress and the hash of its block together (an empty hash is stored as NULL:
  // unknown), so a stored hash always belongs to the stored number.
  util::Error UpdateServingContractBlockNum(std::string_view address,
                                            const std::optional<BigInt>& num,
                                            std::string_view hash = {});

  util::Error CreateCostRecord(const Cost& c);

  // Stores the deposit without looking for it first (its OrderId chosen as RecordDeposit does).
  util::Error CreateDepositRecord(const Deposition& deposition);
  // true when a deposit with this hash is stored (rows marked deleted count); an error only
  // when the lookup itself failed.
  util::Result<bool> CheckDepositRecord(std::string_view txhash);
  // The stored row of the deposit, rows marked deleted included, or none. A deposit is stored
  // when a row has its hash and log index, or (a row stored before log indexes were kept) its
  // hash, contract, user account and value and no log index; without a log index, when a row
  // has its hash; without a hash, when any row exists.
  util::Result<std::optional<Deposition>> FindDepositRecord(const Deposition& deposition);
  // Stores the deposit unless it is stored already; either way the row as stored.
  util::Result<RecordedDeposit> RecordDeposit(const Deposition& deposition);
  // RecordDeposit without the row.
  util::Error CheckCreateDepositRecord(const Deposition& deposition);
  // RecordDeposit of each deposit in turn, in one transaction: one look-up of their stored rows,
  // one insert of the new ones (in a few statements of fixed sizes, each within the server's
  // max_allowed_packet), one commit. The answer has one entry per deposit, in order. All or
  // nothing: on failure nothing is stored, and a failure that is ErrRefusedData may come from
  // one deposit alone (recording them one by one tells which), such as one too large for any
  // statement (ErrTooLarge).
  util::Result<std::vector<RecordedDeposit>> RecordDeposits(
      const std::vector<Deposition>& deposits);

  // ---- the chain check of stored deposits whose block a reorganisation may have replaced ----
  // Marks to check the deposits of a contract stored from blocks from..to (inclusive) that are
  // not among present: a row with a place is present when its transaction holds a deposit at
  // that place, a row without one when its transaction is there at all. Rows marked already or
  // found dropped keep their state. Returns how many were marked.
  util::Result<uint64_t> MarkDepositsAbsent(std::string_view contractAddress, int64_t from,
                                            int64_t to, const std::vector<DepositInRange>& present);
  // Marks to check the stored deposits of one transaction of a contract.
  util::Result<uint64_t> MarkTransactionToCheck(std::string_view contractAddress,
                                                std::string_view txhash);
  // Deposits of a contract marked to check with an id above afterId, lowest id first.
  util::Result<std::vector<DepositToCheck>> DepositsToCheck(std::string_view contractAddress,
                                                            int64_t afterId, size_t limit);
  // The check of a marked row is over: the chain holds it (dropped false) or it was dropped by a
  // reorganisation. A row no longer marked is left as it is.
  util::Error FinishDepositCheck(int64_t id, bool dropped);
  // A marked row's transaction was mined again in another block: the row follows it (its log
  // index too, when given) and its check is over.
  util::Error MoveCheckedDeposit(int64_t id, int64_t blockNumber, std::string_view blockHash,
                                 std::optional<int64_t> logIndex);

  // ---- callback delivery state of the deposits (a stored deposit's callback is due at once) ----
  // Undelivered deposits whose next attempt is due at `now`, the longest waiting first.
  util::Result<std::vector<PendingCallback>> DueCallbacks(sql::Time now, size_t limit);
  // Deliveries are kept by the deposit's order id.
  util::Error MarkCallbackDelivered(std::string_view orderId);
  util::Error MarkCallbacksDelivered(const std::vector<std::string>& orderIds);
  // One more failed attempt: tried again at nextAttempt, or never again automatically (none).
  util::Error MarkCallbackFailed(std::string_view orderId, std::optional<sql::Time> nextAttempt,
                                 std::string_view error);
  util::Result<UndeliveredCallbacks> CountUndeliveredCallbacks();

  // ---- deposits the depositions table refused, kept aside until it takes them ----
  // Keeps the deposit, due to be tried again at nextAttempt. One with the same identity still
  // waiting gets the new reason instead of a second row (a deposit an empty hash identifies
  // is always kept anew). The reason is made ASCII and cut to its column here.
  // True when it got a row of its own. An event larger than the server takes in one statement
  // cannot be kept: that failure is ErrTooLarge.
  util::Result<bool> KeepRefusedDeposit(const RefusedDeposit& d, sql::Time nextAttempt);
  // Waiting deposits whose next try is due at `until`, after id afterId, in id order.
  util::Result<std::vector<RefusedDeposit>> RefusedDepositsDue(sql::Time until, uint64_t afterId,
                                                               size_t limit);
  // One more failed try: due again at nextAttempt.
  util::Error MarkRefusedDepositTried(uint64_t id, sql::Time nextAttempt, std::string_view reason);
  // Stored in depositions at last: no longer waiting (the row stays, for the record).
  util::Error MarkRefusedDepositResolved(uint64_t id);
  util::Result<int64_t> CountRefusedDeposits();

  util::Error CreateEthEndpoint(const EthEndpoint& ethEndpoint);
  // Alive endpoints with their previous status; each is marked "Initialization" on the way.
  util::Result<std::vector<EthEndpoint>> DumpEthEndpoint();
  util::Error UpdateEthEndpoint(const EthEndpoint& endpoint);

  util::Error CreateTransferRecord(const Transfer& transfer);
  util::Error CreateWithdrawRecord(const Withdrawal& withdrawal);

  // ---- the ledger of outgoing transactions ----
  // Stores the row (Status as given, normally pending); its id. A taken idempotency key is a
  // refused value (ErrRefusedData).
  util::Result<uint64_t> CreateOutgoing(const OutgoingTransaction& t);
  // Gives an open row (pending or dropped) its final outcome, once, and stores the outcome's
  // rows not stored yet in the same transaction (fenced like CreateOutgoing): true when this
  // call moved it, false when it was not open any more (someone else settled it; nothing is
  // stored).
  // mined, when given, is the transaction of the row that was mined: it becomes the row's.
  util::Result<bool> SettleOutgoing(uint64_t id, std::string_view status, std::string_view error,
                                    std::string_view gasFee, std::optional<int64_t> blockNumber,
                                    const OutcomeRows& rows = {},
                                    const std::optional<OutgoingHash>& mined = std::nullopt);
  // SettleOutgoing of a refused row whose transaction was mined after all (a refusal answer may
  // come from a proxy whose other backend took it); its kept answer is dropped.
  util::Result<bool> SettleRefusedOutgoing(uint64_t id, std::string_view status,
                                           std::string_view error, std::string_view gasFee,
                                           int64_t blockNumber, const OutcomeRows& rows);
  // Refused rows stored at or after since, oldest first.
  util::Result<std::vector<OutgoingTransaction>> RefusedOutgoingSince(
      std::chrono::system_clock::time_point since, size_t limit);
  // Every transaction signed for the row that was not refused, the first one first.
  util::Result<std::vector<OutgoingHash>> OutgoingHashes(uint64_t id);
  // Keeps another transaction of an open row before it is sent (fenced like CreateOutgoing):
  // ErrRecordNotFound when the row is no longer open, and nothing may be sent.
  util::Error AddOutgoingHash(uint64_t id, const OutgoingHash& h);
  // The row's newest transaction went out when the node's latest block was sentBlock: the row
  // is pending again.
  util::Error MarkOutgoingSent(uint64_t id, const OutgoingHash& h, int64_t sentBlock);
  // The node refused the transaction: it is never looked for.
  util::Error MarkOutgoingHashRefused(std::string_view txhash);
  // The block from which the row's wait for a receipt is counted (onlyIfUnset: unless it has
  // one already).
  util::Error SetOutgoingSentBlock(uint64_t id, int64_t sentBlock, bool onlyIfUnset);
  util::Error SetOutgoingAtCap(uint64_t id, bool atCap);
  // Stores the outcome's rows a settled row lacks (a row settled before settling and storing
  // were one transaction, or whose rows were stored apart and not all): true when any was
  // stored here, false when they all existed.
  util::Result<bool> RepairOutcomeRows(uint64_t id, const OutcomeRows& rows);
  // Settled rows (ok, failed) that lack a row of their outcome (the withdrawal or the transfer,
  // the cost of one that succeeded), oldest first.
  util::Result<std::vector<OutgoingTransaction>> SettledWithoutRows(size_t limit);
  // Called inside the settling transaction, after the row is settled and before its rows are
  // stored; an error ends the transaction there, as a crash would. Tests only.
  void SetSettleHook(std::function<util::Error()> hook) { settleHook_ = std::move(hook); }
  // Moves an open row between pending and dropped.
  util::Error MarkOutgoingOpen(uint64_t id, std::string_view status, std::string_view error);
  // The answer given for the row's request, replayed for its idempotency key.
  util::Error SetOutgoingAnswer(uint64_t id, int64_t status, std::string_view body);
  util::Result<std::optional<OutgoingTransaction>> OutgoingByKey(std::string_view key);
  util::Result<std::optional<OutgoingTransaction>> OutgoingById(uint64_t id);
  // A pending row of this kind signed by this wallet, the oldest, or none.
  util::Result<std::optional<OutgoingTransaction>> PendingOutgoing(std::string_view kind,
                                                                   std::string_view from);
  // The nonces the open rows (pending, dropped) signed by this wallet hold, and the first one
  // past every nonce its settled rows saw used (mined, cancelled or replaced).
  util::Result<WalletNonces> OpenNonces(std::string_view from);
  // Open rows (pending, dropped), oldest first.
  util::Result<std::vector<OutgoingTransaction>> OpenOutgoing(size_t limit);
  // True when a transfer, withdrawal or cost row names the transaction: its outcome's rows are
  // stored already.
  util::Result<bool> OutcomeRowsStored(std::string_view txhash);

  // ---- payout callbacks (payout_callbacks) ----
  // Undelivered ones due by now, the earliest first.
  util::Result<std::vector<PayoutCallback>> DuePayoutCallbacks(sql::Time now, size_t limit);
  // One attempt's end: delivered, or failed with the time of the next attempt (none: given up).
  util::Error MarkPayoutCallback(uint64_t id, bool delivered, std::optional<sql::Time> nextAttempt,
                                 std::string_view error);
  // Newest first, after the row with id page.Before; Delivery filters by state.
  util::Result<std::vector<PayoutCallback>> ListPayoutCallbacks(DeliveryState delivery,
                                                                const Page& page);
  // Makes the callback of one ledger row due now, delivered or not; false when it has none.
  util::Result<bool> RedeliverPayoutCallback(uint64_t outgoingId, sql::Time now);
  // Makes up to `limit` given-up payout callbacks due now, the oldest first; how many.
  util::Result<int64_t> RedeliverGivenUpPayouts(sql::Time now, size_t limit);
  util::Result<UndeliveredCallbacks> CountUndeliveredPayoutCallbacks();
  // A unique index on Txhash of the transfers, withdrawals and costs, made for each table that
  // holds no two rows of one hash (such rows are kept; the table then goes without the index,
  // and a warning is logged). Run at start.
  util::Error MakeOutcomeKeys();
  // The newest rows first; only open ones when openOnly.
  util::Result<std::vector<OutgoingTransaction>> ListOutgoing(bool openOnly, size_t limit);
  // How many rows are open and when the oldest of them was stored.
  util::Result<OpenOutgoingSummary> SummariseOpenOutgoing();

  // ---- the admin queries (see Page) ----
  util::Result<std::vector<DepositDelivery>> ListDeposits(const DepositQuery& q);
  util::Result<std::vector<OutgoingTransaction>> FindOutgoing(const PaymentQuery& q);
  util::Result<std::vector<StoredPayment>> ListWithdrawals(const PaymentQuery& q);
  util::Result<std::vector<StoredPayment>> ListTransfers(const PaymentQuery& q);
  util::Result<std::vector<StoredCost>> ListCosts(const PaymentQuery& q);
  // Makes the deposit's callback due now, delivered or not (the delivery workers send it as
  // they send any): false when no deposit has this order id.
  util::Result<bool> RedeliverCallback(std::string_view orderId, sql::Time now);
  // Makes up to `limit` given-up callbacks due now, the oldest first; how many.
  util::Result<int64_t> RedeliverGivenUp(sql::Time now, size_t limit);

  // ---- the lease (see LeaseRecord) ----
  // The lease row, made when missing; read causally on a cluster.
  util::Result<LeaseRecord> ReadLease();
  // Takes the lease under seen's term + 1 unless the row moved since it was seen: true when
  // taken, false when another instance moved it first.
  util::Result<bool> TakeLease(const LeaseRecord& seen, std::string_view holder);
  // One more renewal of the lease held under term: false when it is no longer held so.
  util::Result<bool> RenewLease(int64_t term, std::string_view holder);
  // Leaves the lease without a holder, so a standby takes it at once (an orderly stop).
  util::Error ReleaseLease(int64_t term, std::string_view holder);
  // None while the row names holder under term, ErrFenced otherwise: the last look of a
  // sender at the lease. It moves the row's write count in a transaction of its own, so on a
  // cluster it meets a concurrent take-over as a fenced write does (one of the two is undone).
  util::Error ConfirmLease(int64_t term, std::string_view holder);
  // From now on every write of the active instance (contracts and their progress, deposits and
  // their checks and callbacks, refused deposits, the ledger and its outcome rows, endpoints)
  // is made only while the lease is held under term, in the same transaction (ErrFenced
  // otherwise). 0: unfenced (a single instance).
  void Fence(int64_t term);

  // Closes the connection pool; later operations fail with the pool's closed error. Idempotent.
  void Close();

 private:
  util::Error InsertDeposition(const Deposition& d);
  util::Result<bool> OrderIdTaken(std::string_view orderId);
  util::Result<Deposition> InsertNewDeposition(const Deposition& d);
  util::Result<std::optional<Deposition>> FindDeposition(const Deposition& d);
  util::Result<RecordedDeposit> RecordDeposition(const Deposition& d);
  // Inserts a transfer or withdrawal row into its table (TransfersTable, WithdrawalsTable).
  template <bool KeepsOutcome>
  util::Error InsertPayment(const sql::Table& table, const PaymentRow<KeepsOutcome>& row);
  // SettleOutgoing with the settling statement given.
  util::Result<bool> settleOutgoing(std::string_view settle, uint64_t id, std::string_view status,
                                    std::string_view error, std::string_view gasFee,
                                    std::optional<int64_t> blockNumber, const OutcomeRows& rows,
                                    const std::optional<OutgoingHash>& mined);
  // Stores those of rows whose table holds no row of their transaction yet; stored counts them.
  util::Error StoreOutcomeRowsIn(sql::Tx& tx, const OutcomeRows& rows, int* stored = nullptr);
  util::Result<std::vector<RecordedDeposit>> RecordDepositionsIn(sql::Tx& tx,
                                                                 const std::vector<Deposition>& ds);

  // The fence of Fence(): ErrFenced unless the lease is held under the fenced term.
  util::Error CheckFence(sql::Tx& tx) const;
  // One statement behind the fence: in its own transaction with the fence once Fence() is set,
  // alone before; *affected (when given) gets its count of changed rows.
  util::Error writeChecked(std::string_view stmt, std::span<const sql::Value> args,
                           uint64_t* affected);

  std::shared_mutex lock;
  std::shared_ptr<sql::Pool> db;
  std::string mainWallet;
  std::atomic<int64_t> fenceTerm_{0};
  std::function<util::Error()> settleHook_;
  std::atomic<bool> causalReads_{true};  // false once the server has no wsrep_sync_wait
};

// Connects and brings the eleven tables up to date. A failed table update is also written to the
// standard log.
util::Result<std::shared_ptr<DBManager>> New(const Settings& settings);
// The same with the loaded settings (db.* and the main wallet in force).
util::Result<std::shared_ptr<DBManager>> New();
// Connects and brings only the leases table up to date: the store of a standby's lease, which
// must not change the tables the active instance works with (an older active one may be
// running). The other tables are brought up to date by New once the lease is taken.
util::Result<std::shared_ptr<DBManager>> NewLeaseStore(const Settings& settings);
util::Result<std::shared_ptr<DBManager>> NewLeaseStore();

}  // namespace db
