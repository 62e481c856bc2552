#pragma once
// The deposit tracker of one Banking contract: finds every deposit made into it by up to three
// independent roads (live event subscription, periodic block-range scans, polling of the
// deposit counter) and hands each on as a DepositEvent. The roads overlap and nothing is
// de-duplicated here: the consumer recognises a deposit by its transaction hash.
#include "depositListener/dataModel/dataModel.hpp"
#include "depositListener/depositTrackingOperator/scanWindow.hpp"
#include "monitoring/monitoring.hpp"
#include "onChainOperator/bankingOperator/bankingOperator.hpp"
#include "util/channel.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/stream.hpp"
#include "util/thread.hpp"

#include <boost/multiprecision/cpp_int.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace depositListener::depositTrackingOperator {

using BigInt = boost::multiprecision::cpp_int;
using Duration = std::chrono::steady_clock::duration;

// "sync deposit id failed"
extern const util::Error ErrSyncDepositIdFailed;
// "sync pass timed out" (joined with the node call that was cut off): a pass of the block or
// counter road ran past its own bound; the next pass starts over from what was synced.
extern const util::Error ErrSyncPassTimedOut;

// A stored deposit marked to be checked against the chain: its block may have been replaced.
struct StoredDeposit {
  int64_t Id = 0;  // the store's name for the row
  std::string TxHash;
  uint64_t BlockNumber = 0;
  std::string BlockHash;
  // How many stored deposits of the same transaction and contract have a lower log index: the
  // deposit's place among the transaction's deposit logs of the contract.
  size_t Place = 0;
  // What it was stored and called back with (decimal amount, user id as stored); a transaction
  // mined again that pays otherwise at that place no longer holds this deposit. Empty: not
  // compared.
  std::string Value;
  std::string UserAccount;
};

// A deposit a scanned block range holds: its transaction and its place among the contract's
// deposit logs in it (-1: not known, the transaction counts as a whole).
struct PresentDeposit {
  std::string TxHash;
  int64_t Place = -1;
};

// Where the tracker keeps which stored deposits of its contract (EIP-55 text) are to be checked
// against the chain, so a check survives a restart. Every call may fail; the tracker tries again
// later.
class StoredDeposits {
 public:
  virtual ~StoredDeposits() = default;
  // Marks the deposits stored from blocks from..to inclusive that are not among present (a
  // transaction mined again may pay fewer deposits: a stored place it lacks is absent). Rows
  // marked already or dropped stay as they are. How many were marked.
  virtual util::Result<uint64_t> MarkAbsent(const std::string& contract, uint64_t from, uint64_t to,
                                            const std::vector<PresentDeposit>& present) = 0;
  // Marks the stored deposits of one transaction; how many were marked.
  virtual util::Result<uint64_t> MarkTransaction(const std::string& contract,
                                                 const std::string& txHash) = 0;
  // Up to limit marked deposits with an Id above afterId, lowest Id first.
  virtual util::Result<std::vector<StoredDeposit>> Marked(const std::string& contract,
                                                          int64_t afterId, size_t limit) = 0;
  // The chain holds the deposit where it was stored: the mark goes.
  virtual util::Error Keep(int64_t id) = 0;
  // The transaction was mined again in another block: the row follows it (and its log index,
  // when known) and the mark goes.
  virtual util::Error Move(int64_t id, uint64_t blockNumber, const std::string& blockHash,
                           std::optional<int64_t> logIndex) = 0;
  // No block holds the transaction any more: the row is marked dropped by a reorganisation.
  virtual util::Error Drop(int64_t id) = 0;
};

// Tracker settings. The With operations store a value and return the same record so calls
// chain; getters return copies.
class Config {
 public:
  // Every road off, intervals 10 s (counter), 60 s (longest pause between subscription
  // attempts), 10 s (blocks), 100 blocks per scan window, no starting points, 5 minutes for the
  // node calls of one pass, reorganisations looked for 128 blocks deep, no check of stored
  // deposits.
  static Config DefaultConfig() { return Config(); }

  Config& WithEthEvent();
  Config& WithBlockNumber();
  Config& WithDepositCounter();
  Config& WithSyncedBlockNumber(const BigInt& from);
  Config& WithSyncedDepositId(const BigInt& from);
  // Blocks per log query of the block road (below 1 counts as 1): the widest its scan window
  // gets (see ScanWindow).
  Config& WithMaxBlocksPerSync(const BigInt& n);
  Config& WithSyncDepositCounterTimeInterval(Duration d);
  Config& WithRestartListenRetryInterval(Duration d);
  // The longest time between two passes of the block road. Passes also follow the node's new
  // heads when it offers them (the first one runs at once).
  Config& WithSyncBlockNumTimeInterval(Duration d);
  // Blocks that must be on top of a deposit's block before it is handed on. With n > 0 the
  // block road scans only up to the head minus n, and the event road hands nothing on: a live
  // log is not yet confirmed, and the block road finds it once it is.
  Config& WithConfirmations(uint64_t n);
  // Bound on the node calls of one pass of the block or counter road, together (handing
  // deposits on to the consumer is not counted).
  Config& WithSyncPassTimeout(Duration d);
  // Least time between two progress lines of a block-road pass that spans several windows
  // (a catch-up after downtime can take minutes; 5 s by default).
  Config& WithScanProgressInterval(Duration d);
  // The hash of the synced block as it was scanned; empty (the default) when unknown, and then
  // the first comparison with the chain is skipped.
  Config& WithSyncedBlockHash(std::string hash);
  // Blocks the block road goes back when the chain no longer has the block it synced last (a
  // reorganisation under the scanned range); 128 by default.
  Config& WithReorgDepth(uint64_t n);
  // Where stored deposits whose block may have been replaced are marked and checked against the
  // chain, to report those a reorganisation dropped (none: not checked). Marked are the stored
  // deposits of each window the block road scans that the window lacks, and those of a live log
  // the node takes back.
  Config& WithStoredDeposits(std::shared_ptr<StoredDeposits> stored);
  // The counters reorganisations and the deposits they dropped are added to (none: not counted).
  Config& WithCounters(std::shared_ptr<monitoring::Counters> counters);

  bool DepositCounterOn() const { return withDepositCounter_; }
  bool EthEventOn() const { return withEthEvent_; }
  bool BlockNumberOn() const { return withBlockNumber_; }
  std::optional<BigInt> SyncedDepositId() const { return syncedDepositId_; }
  std::optional<BigInt> SyncedBlockNum() const { return syncedBlockNum_; }
  BigInt MaxBlocksPerSync() const { return maxBlocksPerSync_; }
  Duration SyncDepositCounterTimeInterval() const { return syncDepositCounterTimeInterval_; }
  Duration RestartListenRetryInterval() const { return restartListenRetryInterval_; }
  Duration SyncBlockNumTimeInterval() const { return syncBlockNumTimeInterval_; }
  uint64_t Confirmations() const { return confirmations_; }
  Duration SyncPassTimeout() const { return syncPassTimeout_; }
  Duration ScanProgressInterval() const { return scanProgressInterval_; }
  const std::string& SyncedBlockHash() const { return syncedBlockHash_; }
  uint64_t ReorgDepth() const { return reorgDepth_; }
  const std::shared_ptr<depositTrackingOperator::StoredDeposits>& Stored() const {
    return storedDeposits_;
  }
  const std::shared_ptr<monitoring::Counters>& Counters() const { return counters_; }

  // A deep copy (the integers are values, never shared).
  Config Clone() const { return *this; }

 private:
  bool withDepositCounter_ = false;
  std::optional<BigInt> syncedDepositId_;
  Duration syncDepositCounterTimeInterval_ = std::chrono::seconds(10);
  bool withEthEvent_ = false;
  Duration restartListenRetryInterval_ = std::chrono::seconds(60);
  bool withBlockNumber_ = false;
  std::optional<BigInt> syncedBlockNum_;
  BigInt maxBlocksPerSync_ = 100;
  Duration syncBlockNumTimeInterval_ = std::chrono::seconds(10);
  uint64_t confirmations_ = 0;
  Duration syncPassTimeout_ = std::chrono::minutes(5);
  Duration scanProgressInterval_ = std::chrono::seconds(5);
  std::string syncedBlockHash_;
  uint64_t reorgDepth_ = 128;
  std::shared_ptr<depositTrackingOperator::StoredDeposits> storedDeposits_;
  std::shared_ptr<monitoring::Counters> counters_;
};

inline Config DefaultConfig() {
  return Config::DefaultConfig();
}
// Clone of an absent record: the default one.
inline Config CloneConfig(const Config* config) {
  return config ? config->Clone() : DefaultConfig();
}
// What the service builds every tracker with: event and block roads on, the block road starting
// after syncedBlockNumber.
Config CommonConfig(const BigInt& syncedBlockNumber);

// What Listen hands back: the output queue (never closed) and the error queue. Both are
// capacity-0 hand-overs; the caller must read both until it ends the context.
struct ListenRes {
  std::shared_ptr<util::Channel<dataModel::DepositEvent>> Events;
  std::shared_ptr<util::Channel<util::Error>> Errs;
};

// Where the roads hand what they find, given by the caller of Listen: every road sends its
// deposits straight to Events (no merge step in between), and each error to Report, which
// waits like a hand-over and gives up when the context it is given ends.
struct Sinks {
  std::shared_ptr<util::Channel<dataModel::DepositEvent>> Events;
  std::function<void(const util::Context&, util::Error)> Report;
};

class Operator {
 public:
  Operator(std::shared_ptr<onChainOperator::bankingOperator::Operator> bankingOp,
           const Config& config);
  // Waits for every task started by Listen: end their contexts first.
  virtual ~Operator();
  Operator(const Operator&) = delete;
  Operator& operator=(const Operator&) = delete;

  const std::shared_ptr<onChainOperator::bankingOperator::Operator>& Banking() const {
    return banking_;
  }
  // The Banking contract's address as EIP-55 text.
  std::string ContractAddressText() const;
  Config GetConfig() const { return config_.Clone(); }

  // Starts the roads the configuration switches on (block, event, counter, in that order), one
  // thread each, all sending to sinks, and with stored deposits configured the thread that
  // checks the marked ones (tracker-check); every task ends when ctx ends. A subscription that
  // cannot be made does not hold the other roads back: it is made again on the event road's thread,
  // with pauses growing from 1 s to the restart interval, and each failure is logged and
  // reported (Subscribed() tells when it runs). Fails only when the first counter refresh fails;
  // roads started before the failure keep running until ctx ends, so the caller ends it.
  util::Error Listen(const util::Context& ctx, const Sinks& sinks);
  // As above, into two queues of the tracker's own.
  util::Result<ListenRes> Listen(const util::Context& ctx);

  // True while the live subscription runs: false before it is made, while it is made again
  // after a failure, once ctx ended, and always when the event road is off.
  bool Subscribed() const { return subscribed_; }

  // Copies of the numbers, under the read lock.
  BigInt SyncedBlockNumber() const;
  BigInt SyncedDepositId() const;
  BigInt TopDepositId() const;
  // The synced number with the hash of that block as it was scanned (empty: unknown), read
  // together so the pair always belongs together.
  struct SyncedBlockPoint {
    BigInt Number;
    std::string Hash;
  };
  SyncedBlockPoint SyncedBlock() const;
  // A number set without its hash leaves the hash unknown.
  void SetSyncedBlockNumber(const BigInt& target);
  void SetSyncedBlock(const BigInt& target, std::string hash);
  void SetSyncedDepositId(const BigInt& from);

  // topDepositId = the contract's deposit counter - 1; join(ErrSyncDepositIdFailed, cause).
  util::Error SyncTopDepositId(const util::Context& ctx);

  // One deposit record of this contract as a DepositEvent (BlockNumber 0, TxHash empty).
  dataModel::DepositEvent depositRecordToCommonTypeEvent(
      const onChainOperator::bankingOperator::DepositRecord& input) const;

  // Blocks until every task started by Listen so far has ended.
  void Wait();

 protected:
  // The two contract reads of the counter road (overridable to inject faults in tests).
  virtual onChainOperator::bankingOperator::DepositCounterRes ReadDepositCounter(
      const util::Context& ctx) const;
  virtual onChainOperator::bankingOperator::DepositRecordRes ReadDepositRecord(
      const util::Context& ctx, const BigInt& depositId) const;
  // The latest block number, as the block road reads it.
  virtual util::Result<uint64_t> ReadBlockNumber(const util::Context& ctx) const;
  // The live subscription to the contract's deposits, as the event road makes it.
  virtual util::Result<util::Stream<onChainOperator::bankingOperator::DepositEventRes>> Subscribe(
      const util::Context& ctx) const;
  // The node's new heads, which trigger the block road's passes.
  virtual util::Result<util::Stream<eth::Header>> SubscribeNewHeads(const util::Context& ctx) const;
  // The deposits of blocks from..to inclusive, in one log query, as the block road reads them.
  virtual util::Result<std::vector<onChainOperator::bankingOperator::DepositEventRes>>
  ReadDepositEvents(const util::Context& ctx, uint64_t from, uint64_t to) const;
  // The hash of the chain's block at number; an error matching
  // ethClientWithRateLimit::ErrNotFound when the node does not have that block.
  virtual util::Result<std::string> ReadBlockHash(const util::Context& ctx, uint64_t number) const;
  // The contract's deposit counter as of block number (how many deposits it had recorded by
  // the end of that block); 0 before the contract existed. Fails when the node lacks the block.
  virtual util::Result<BigInt> ReadDepositCounterAt(const util::Context& ctx,
                                                    uint64_t number) const;
  // The receipt of a transaction; an error matching ethClientWithRateLimit::ErrNotFound when no
  // block holds it.
  virtual util::Result<eth::Receipt> ReadReceipt(const util::Context& ctx,
                                                 const std::string& txHash) const;

 private:
  using Item = dataModel::DepositEventWithDepositId;
  using Road = Sinks;
  using EventStream = util::Stream<onChainOperator::bankingOperator::DepositEventRes>;
  // One window of the block road: its last block, its deposits or the query's error, and the
  // last block's hash as it was before and after the query (empty: not confirmed).
  struct Window {
    BigInt to;
    util::Result<std::vector<onChainOperator::bankingOperator::DepositEventRes>> events;
    std::string hash;
  };
  // The contract's deposit counter as the windows of one pass read it: as of the block under
  // the next window (none: to be read), and whether it could not be read deep below the head.
  struct Counted {
    std::optional<BigInt> below;
    bool deepUnreadable = false;
  };
  // Blocks below the pass's top from which on (counted from the block under a window) a window
  // whose counter cannot be read is taken on its hashes alone.
  static constexpr uint64_t kCountedDepth = 64;

  struct Heads;

  util::Error listenWithEthEvent(const util::Context& ctx, const Road& road);
  void listenWithBlockNum(const util::Context& ctx, const Road& road);
  void listenWithSyncDepositCounter(const util::Context& ctx, const Road& road);
  void forwardEthEvents(const util::Context& ctx, const Road& road,
                        std::optional<EventStream> events);
  std::optional<EventStream> restartListen(const util::Context& ctx, const Road& road);
  void blockPass(const util::Context& ctx, const Road& road);
  // Waits for the block road's next pass: a new head, or the interval since the last pass.
  void awaitNextPass(const util::Context& ctx, Heads& heads);
  Window queryWindow(const util::Context& ctx, const util::Context& nodeCtx, const BigInt& from,
                     const SyncedBlockPoint& top, const std::string& below, Counted& counted);
  std::optional<BigInt> counterAt(const util::Context& ctx, const util::Context& nodeCtx,
                                  const BigInt& number, bool quiet) const;
  // The reorganisation guard of the block road, run at the start of every pass (see the .cpp).
  void checkReorganisation(const util::Context& ctx, const util::Context& nodeCtx);
  // Marks the stored deposits of a scanned window that it lacks; on failure the window does not
  // count as synced.
  util::Error markAbsentDeposits(const util::Context& ctx, const BigInt& from, const BigInt& to,
                                 const std::vector<PresentDeposit>& present);
  void markRemovedLog(const util::Context& ctx,
                      const onChainOperator::bankingOperator::DepositEventRes& r);
  // The checker of marked deposits (see the .cpp): its loop, and one row.
  void checkStoredDeposits(const util::Context& ctx);
  void checkStoredDeposit(const util::Context& ctx, const StoredDeposit& row);
  std::string pinBlockHash(const util::Context& ctx, const util::Context& nodeCtx,
                           const BigInt& number) const;
  void counterPass(const util::Context& ctx, const Road& road);
  Item fromEventRes(const onChainOperator::bankingOperator::DepositEventRes& r) const;
  void start(std::string name, std::function<void()> fn);

  std::shared_ptr<onChainOperator::bankingOperator::Operator> banking_;
  Config config_;
  mutable std::shared_mutex lock_;
  BigInt currentSyncedDepositId_ = -1;
  BigInt topDepositId_ = 0;
  BigInt currentSyncedBlockNum_ = -1;
  std::atomic<bool> subscribed_{false};
  // Used by one pass's fetcher at a time; kept across passes, so a node's cap is learnt once.
  ScanWindow scanWindow_;
  // Used by one pass's fetcher at a time: the counter could not be read deep below the head, and
  // that was logged (until it is read again).
  bool uncountedTold_ = false;
  std::string currentSyncedBlockHash_;
  // Wakes the checker of marked deposits when new ones were marked.
  std::shared_ptr<util::Channel<bool>> checkWake_;
  std::shared_ptr<util::Channel<util::Error>> errChan_;

  std::mutex tasksMu_;
  std::vector<util::Thread> tasks_;
};

// A new tracker holding a clone of config; never fails.
std::shared_ptr<Operator> New(std::shared_ptr<onChainOperator::bankingOperator::Operator> bankingOp,
                              const Config& config);

}  // namespace depositListener::depositTrackingOperator
