#include "depositListener/depositTrackingOperator/depositTrackingOperator.hpp"

#include "contextWithLogger/contextWithLogger.hpp"
#include "contractABI/Banking/metadata.hpp"
#include "contractABI/bind/bind.hpp"
#include "eth/abi/abi.hpp"
#include "ethClientWithRateLimit/chainClient.hpp"
#include "ethClientWithRateLimit/ethClientWithRateLimit.hpp"
#include "ethClientWithRateLimit/rateLimiter.hpp"
#include "monitoring/monitoring.hpp"
#include "onChainOperator/onChainOperator.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <tuple>

namespace depositListener::depositTrackingOperator {

namespace bo = onChainOperator::bankingOperator;

const util::Error ErrSyncDepositIdFailed = util::NewError("sync deposit id failed");
const util::Error ErrSyncPassTimedOut = util::NewError("sync pass timed out");

Config& Config::WithEthEvent() {
  withEthEvent_ = true;
  return *this;
}
Config& Config::WithBlockNumber() {
  withBlockNumber_ = true;
  return *this;
}
Config& Config::WithDepositCounter() {
  withDepositCounter_ = true;
  return *this;
}
Config& Config::WithSyncedBlockNumber(const BigInt& from) {
  syncedBlockNum_ = from;
  return *this;
}
Config& Config::WithSyncedDepositId(const BigInt& from) {
  syncedDepositId_ = from;
  return *this;
}
Config& Config::WithMaxBlocksPerSync(const BigInt& n) {
  maxBlocksPerSync_ = n;
  return *this;
}
Config& Config::WithSyncDepositCounterTimeInterval(Duration d) {
  syncDepositCounterTimeInterval_ = d;
  return *this;
}
Config& Config::WithRestartListenRetryInterval(Duration d) {
  restartListenRetryInterval_ = d;
  return *this;
}
Config& Config::WithSyncBlockNumTimeInterval(Duration d) {
  syncBlockNumTimeInterval_ = d;
  return *this;
}
Config& Config::WithScanProgressInterval(Duration d) {
  scanProgressInterval_ = d;
  return *this;
}

Config& Config::WithSyncPassTimeout(Duration d) {
  syncPassTimeout_ = d;
  return *this;
}

Config& Config::WithConfirmations(uint64_t n) {
  confirmations_ = n;
  return *this;
}

Config& Config::WithSyncedBlockHash(std::string hash) {
  syncedBlockHash_ = std::move(hash);
  return *this;
}

Config& Config::WithReorgDepth(uint64_t n) {
  reorgDepth_ = n;
  return *this;
}

Config& Config::WithStoredDeposits(std::shared_ptr<StoredDeposits> stored) {
  storedDeposits_ = std::move(stored);
  return *this;
}

Config& Config::WithCounters(std::shared_ptr<monitoring::Counters> counters) {
  counters_ = std::move(counters);
  return *this;
}

Config CommonConfig(const BigInt& syncedBlockNumber) {
  auto c = DefaultConfig();
  c.WithEthEvent().WithBlockNumber().WithSyncedBlockNumber(syncedBlockNumber);
  return c;
}

namespace {

int64_t ToInt64(const std::optional<BigInt>& v) {
  if (!v) return 0;
  if (*v > std::numeric_limits<int64_t>::max() || *v < std::numeric_limits<int64_t>::min())
    return 0;
  return static_cast<int64_t>(*v);
}

// The context of one road pass's node calls: the tracker's, bounded by the pass timeout.
struct Pass {
  util::Context ctx;
  util::CancelFunc cancel;
  Pass(const util::Context& parent, Duration bound) {
    std::tie(ctx, cancel) = util::WithTimeout(parent, bound);
  }
  ~Pass() { cancel(); }
  // A failure caused by the pass's own bound (not by the tracker's end) says so.
  util::Error Explain(const util::Context& parent, util::Error err) const {
    if (err && ctx.Done() && !parent.Done() && ctx.Err() == util::ErrDeadlineExceeded)
      return util::Join(ErrSyncPassTimedOut, err);
    return err;
  }
};

// Block numbers handed to the scan; negative or oversized values are clamped.
uint64_t ToUint64(const BigInt& v) {
  if (v < 0) return 0;
  if (v > std::numeric_limits<uint64_t>::max()) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

}  // namespace

Operator::Operator(std::shared_ptr<bo::Operator> bankingOp, const Config& config)
    : banking_(std::move(bankingOp)),
      config_(config.Clone()),
      scanWindow_(ToUint64(config_.MaxBlocksPerSync())),
      checkWake_(std::make_shared<util::Channel<bool>>(1)),
      errChan_(std::make_shared<util::Channel<util::Error>>(0)) {
  if (auto id = config_.SyncedDepositId()) SetSyncedDepositId(*id);
  if (auto n = config_.SyncedBlockNum()) SetSyncedBlock(*n, config_.SyncedBlockHash());
}

Operator::~Operator() {
  Wait();
}

std::shared_ptr<Operator> New(std::shared_ptr<bo::Operator> bankingOp, const Config& config) {
  return std::make_shared<Operator>(std::move(bankingOp), config);
}

std::string Operator::ContractAddressText() const {
  return banking_->ContractAddress().Hex();
}

void Operator::Wait() {
  std::vector<util::Thread> tasks;
  {
    std::lock_guard g(tasksMu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.Join();
}

void Operator::start(std::string name, std::function<void()> fn) {
  std::lock_guard g(tasksMu_);
  tasks_.emplace_back(std::move(name), std::move(fn));
}

BigInt Operator::SyncedBlockNumber() const {
  std::shared_lock g(lock_);
  return currentSyncedBlockNum_;
}
BigInt Operator::SyncedDepositId() const {
  std::shared_lock g(lock_);
  return currentSyncedDepositId_;
}
BigInt Operator::TopDepositId() const {
  std::shared_lock g(lock_);
  return topDepositId_;
}
Operator::SyncedBlockPoint Operator::SyncedBlock() const {
  std::shared_lock g(lock_);
  return {currentSyncedBlockNum_, currentSyncedBlockHash_};
}
void Operator::SetSyncedBlockNumber(const BigInt& target) {
  SetSyncedBlock(target, {});
}
void Operator::SetSyncedBlock(const BigInt& target, std::string hash) {
  std::unique_lock g(lock_);
  currentSyncedBlockNum_ = target;
  currentSyncedBlockHash_ = std::move(hash);
}
void Operator::SetSyncedDepositId(const BigInt& from) {
  std::unique_lock g(lock_);
  currentSyncedDepositId_ = from;
}

bo::DepositCounterRes Operator::ReadDepositCounter(const util::Context& ctx) const {
  return banking_->DepositCounter(ctx);
}
bo::DepositRecordRes Operator::ReadDepositRecord(const util::Context& ctx,
                                                 const BigInt& depositId) const {
  return banking_->DepositRecord(ctx, depositId);
}
util::Result<uint64_t> Operator::ReadBlockNumber(const util::Context& ctx) const {
  return banking_->BaseOperator()->EthOperator()->EthClient()->BlockNumber(ctx);
}
util::Result<util::Stream<bo::DepositEventRes>> Operator::Subscribe(
    const util::Context& ctx) const {
  return banking_->StreamDepositEvents(ctx);
}
util::Result<util::Stream<eth::Header>> Operator::SubscribeNewHeads(
    const util::Context& ctx) const {
  return banking_->BaseOperator()->EthOperator()->EthClient()->StreamNewHeads(ctx);
}

util::Result<std::vector<bo::DepositEventRes>> Operator::ReadDepositEvents(const util::Context& ctx,
                                                                           uint64_t from,
                                                                           uint64_t to) const {
  return banking_->DepositEventInBlockNumberInterval(ctx, from, to, to - from + 1);
}

util::Result<eth::Receipt> Operator::ReadReceipt(const util::Context& ctx,
                                                 const std::string& txHash) const {
  auto hash = eth::Hash::FromHex(txHash);
  if (!hash) return util::Fail(hash.error());
  return banking_->BaseOperator()->EthOperator()->EthClient()->TransactionReceipt(ctx, *hash);
}

util::Result<BigInt> Operator::ReadDepositCounterAt(const util::Context& ctx,
                                                    uint64_t number) const {
  static const auto abi = eth::abi::ABI::Parse(contractABI::Banking::BankingABI);
  if (!abi) return util::Fail(abi.error());
  eth::CallMsg msg;
  msg.to = banking_->ContractAddress();
  auto data = abi->Pack("depositIdCounter", {});
  if (!data) return util::Fail(data.error());
  msg.data = std::move(*data);
  auto out = banking_->BaseOperator()->EthOperator()->EthClient()->CallContract(ctx, msg, number);
  if (!out) return util::Fail(out.error());
  if (out->empty()) return BigInt(0);  // no code at that block yet: no deposit either
  return contractABI::bind::OneUint(abi->Unpack("depositIdCounter", *out));
}

util::Result<std::string> Operator::ReadBlockHash(const util::Context& ctx, uint64_t number) const {
  auto header = banking_->BaseOperator()->EthOperator()->EthClient()->HeaderByNumber(ctx, number);
  if (!header) return util::Fail(header.error());
  return header->hash.Hex();
}

util::Error Operator::SyncTopDepositId(const util::Context& ctx) {
  contextWithLogger::GetLogger(ctx)->Debug("getting top deposit id");
  auto res = ReadDepositCounter(ctx);
  if (res.Err) return util::Join(ErrSyncDepositIdFailed, res.Err);
  BigInt top = res.Current.value_or(0) - 1;
  std::unique_lock g(lock_);
  topDepositId_ = std::move(top);
  return {};
}

dataModel::DepositEvent Operator::depositRecordToCommonTypeEvent(
    const bo::DepositRecord& input) const {
  dataModel::DepositEvent e;
  dataModel::ClassifyCurrency(e, input.ContractAddress);
  e.From = input.From;
  e.UID = input.UID;
  e.To = ContractAddressText();
  e.Value = onChainOperator::OptionalDecimal(input.Amount);
  return e;
}

Operator::Item Operator::fromEventRes(const bo::DepositEventRes& r) const {
  Item item;
  item.Event = depositRecordToCommonTypeEvent(r);
  item.Event.BlockNumber = ToInt64(r.BlockNumber);
  item.Event.TxHash = r.TxHash;
  item.Event.BlockHash = r.BlockHash;
  item.Event.LogIndex = r.LogIndex;
  item.DepositId = r.DepositId.value_or(0);
  return item;
}

util::Result<ListenRes> Operator::Listen(const util::Context& ctx) {
  auto out = std::make_shared<util::Channel<dataModel::DepositEvent>>(0);
  auto errs = errChan_;
  Sinks sinks{out, [errs](const util::Context& c, util::Error err) {
                (void)errs->Send(c, std::move(err));
              }};
  if (auto err = Listen(ctx, sinks)) return util::Fail(err);
  return ListenRes{out, errChan_};
}

util::Error Operator::Listen(const util::Context& ctx, const Sinks& sinks) {
  auto log = contextWithLogger::GetLogger(ctx);
  // The block road first: it finds every deposit on its own, whatever the subscription does.
  if (config_.BlockNumberOn()) {
    log->Info("start sync with block number");
    listenWithBlockNum(ctx, sinks);
  }
  if (config_.EthEventOn()) {
    log->Info("start listen with eth event");
    if (auto err = listenWithEthEvent(ctx, sinks)) log->Error("listenWithEthEvent error:", err);
  }
  if (config_.Stored() && (config_.BlockNumberOn() || config_.EthEventOn()))
    start("tracker-check", [this, ctx] { checkStoredDeposits(ctx); });
  if (config_.DepositCounterOn()) {
    log->Info("start sync with deposit counter");
    if (auto err = SyncTopDepositId(ctx)) {
      log->Error("SyncTopDepositId error: ", err);
      return err;
    }
    listenWithSyncDepositCounter(ctx, sinks);
  }
  return {};
}

// ---- event road ----

// Makes the subscription and starts the one thread that reads its stream (each log decoded
// once, on that thread, as it is read from the connection's queue) and hands each deposit
// straight to the sink. A subscription that cannot be made, or that ends, is made again on that
// thread while the other roads go on; the first failure is returned for the caller's log.
util::Error Operator::listenWithEthEvent(const util::Context& ctx, const Road& road) {
  auto log = contextWithLogger::GetLogger(ctx);
  log->Info("start listen");
  auto events = Subscribe(ctx);
  if (!events) {
    log->Error("ListenDepositEvent error:", events.error());
    log->Warn("subscription not made, made again in the background");
    start("tracker-events", [this, ctx, road, err = events.error()] {
      road.Report(ctx, err);
      forwardEthEvents(ctx, road, restartListen(ctx, road));
    });
    return events.error();
  }
  subscribed_ = true;
  start("tracker-events",
        [this, ctx, road, first = std::move(*events)] { forwardEthEvents(ctx, road, first); });
  return {};
}

void Operator::forwardEthEvents(const util::Context& ctx, const Road& road,
                                std::optional<EventStream> events) {
  auto log = contextWithLogger::GetLogger(ctx);
  dataModel::PlaceCounter places;
  while (events) {  // none only when the context ended while subscribing
    auto res = events->Recv(ctx);
    if (!res && ctx.Done()) break;
    if (!res) {
      subscribed_ = false;
      events->Close();
      if (res.Ended()) {
        // The subscription ended without saying why: made again like after a failure.
        log->Error("subscription ended without an error");
      } else {
        log->Error("ethDepositEventRes.Err:", res.Err());
        road.Report(ctx, res.Err());
      }
      log->Info("restartListen started");
      // A new subscription may start inside a block: its places are the block road's to find.
      places = dataModel::PlaceCounter();
      events = restartListen(ctx, road);
      if (!events) log->Error("restartListen failed");
      continue;
    }
    if (res->Removed) {
      markRemovedLog(ctx, *res);
      continue;
    }
    log->Info("got event");
    auto item = fromEventRes(*res);
    places.Number(item.Event);
    log->Debugf("got event: {}", item);
    if (config_.Confirmations() > 0) {
      log->Debug("not confirmed yet, left to the block scan: ", item.Event.TxHash);
      continue;
    }
    if (road.Events->Send(ctx, std::move(item.Event))) break;
  }
  if (events) events->Close();
  subscribed_ = false;
  log->Warn("ctx.Done()");
}

// Pauses grow from 1 s (or the restart interval, when shorter) to the restart interval, so a
// short outage costs seconds and a long one does not flood the node.
std::optional<Operator::EventStream> Operator::restartListen(const util::Context& ctx,
                                                             const Road& road) {
  auto log = contextWithLogger::GetLogger(ctx);
  const Duration longest = config_.RestartListenRetryInterval();
  Duration pause = std::min<Duration>(std::chrono::seconds(1), longest);
  while (true) {
    if (ctx.SleepFor(pause)) {
      log->Warn("restartListen: ctx.Done()");
      return std::nullopt;
    }
    pause = std::min<Duration>(pause * 2, longest);
    log->Info("restartListen: start listen");
    auto results = Subscribe(ctx);
    if (results) {
      log->Info("restartListen: success");
      subscribed_ = true;
      return std::move(*results);
    }
    log->Error("restartListen: ListenDepositEvent error: ", results.error());
    road.Report(ctx, results.error());
  }
}

// ---- block road ----

// The new-heads subscription of the block road, read by the road's own thread between passes.
// Without one (the node offers none, or it failed) passes run every interval, and it is made
// again after pauses growing from 1 s to the restart interval.
struct Operator::Heads {
  std::optional<util::Stream<eth::Header>> stream;
  util::Clock::time_point retryAt{};
  Duration pause{};
  ~Heads() {
    if (stream) stream->Close();
  }
};

// The first pass runs at once; later ones on each new head, and at the latest one interval
// after the previous pass. So a deposit with N confirmations is recorded within a block of
// its N-th, not up to an interval later.
void Operator::listenWithBlockNum(const util::Context& ctx, const Road& road) {
  start("tracker-blocks", [this, ctx, road] {
    Heads heads;
    while (!ctx.Done()) {
      blockPass(ctx, road);
      awaitNextPass(ctx, heads);
    }
    contextWithLogger::GetLogger(ctx)->Warn("ctx.Done()");
  });
}

void Operator::awaitNextPass(const util::Context& ctx, Heads& heads) {
  auto log = contextWithLogger::GetLogger(ctx);
  const auto due = util::Clock::now() + config_.SyncBlockNumTimeInterval();
  const Duration longest = config_.RestartListenRetryInterval();
  while (!ctx.Done()) {
    const auto now = util::Clock::now();
    if (now >= due) return;
    if (!heads.stream && now >= heads.retryAt) {
      // The request has until the pass is due: a node slow to answer it must not hold back the
      // scan that stands in for the subscriptions.
      auto [bounded, cancelRequest] = util::WithDeadline(ctx, due);
      auto made = SubscribeNewHeads(bounded);
      cancelRequest();
      if (made) {
        heads.stream = std::move(*made);
        heads.pause = {};
      } else {
        heads.pause = heads.pause == Duration{}
                          ? std::min<Duration>(std::chrono::seconds(1), longest)
                          : std::min<Duration>(heads.pause * 2, longest);
        heads.retryAt = util::Clock::now() + heads.pause;
        log->Warn("new heads subscription not made, passes every interval until it is: ",
                  made.error());
        continue;
      }
    }
    if (!heads.stream) {
      (void)ctx.SleepUntil(std::min(due, heads.retryAt));
      continue;
    }
    auto [wait, cancel] = util::WithDeadline(ctx, due);
    auto head = heads.stream->Recv(wait);
    cancel();
    if (head) {
      // A new block: its deposits may have become confirmed. One pass serves every head queued
      // meanwhile, so a chain faster than the passes never piles heads up in the inbox.
      while (heads.stream->TryRecv()) {
      }
      return;
    }
    if (wait.Done()) continue;  // the interval (or the tracker's end)
    heads.stream->Close();
    heads.stream.reset();
    heads.pause = std::min<Duration>(std::chrono::seconds(1), longest);
    heads.retryAt = util::Clock::now() + heads.pause;
    log->Warn("new heads subscription ended, passes every interval until it is made again: ",
              head.Failed() ? head.Err() : util::Error());
  }
}

void Operator::blockPass(const util::Context& ctx, const Road& road) {
  auto log = contextWithLogger::GetLogger(ctx);
  log->Info("start sync");
  const Pass pass(ctx, config_.SyncPassTimeout());
  auto latest = ReadBlockNumber(pass.ctx);
  if (!latest) {
    const auto err = pass.Explain(ctx, latest.error());
    log->Error("EthClient.BlockNumber error:", err);
    road.Report(ctx, err);
    return;
  }
  // Only blocks with enough blocks on top of them count; the synced number follows that head.
  const BigInt top = BigInt(*latest) - config_.Confirmations();
  // The top block's hash is read before the synced block is compared with the chain, so a
  // reorganisation after that comparison shows at top on the next pass, whichever blocks it
  // replaced. Read after it, that hash would be of the new branch and hide the change below.
  const bool pinnedFirst = SyncedBlockNumber() < top;
  std::string topHash = pinnedFirst ? pinBlockHash(ctx, pass.ctx, top) : std::string();
  checkReorganisation(ctx, pass.ctx);
  // The scan starts above the synced block, whose hash each window's start is held to.
  const SyncedBlockPoint start = SyncedBlock();
  const BigInt current = start.Number + 1;
  log->Infof("current block number: {}, top block number: {}", current.str(), top.str());
  if (current > top) {
    log->Info("current block number is greater than top block number, no need to sync");
    return;
  }
  // The comparison moved the synced block back: the rescan pins its own top.
  if (!pinnedFirst) topHash = pinBlockHash(ctx, pass.ctx, top);
  // The node has not seen the top block (behind a load balancer, the head may come from a
  // backend ahead of the one answering now): its log answers would miss blocks, so nothing moves.
  if (topHash.empty()) return;
  // One window at a time, and the synced number moves over a window only once every deposit in
  // it is stored: a long catch-up keeps what it finished when a later window fails, and a
  // restart never skips a deposit that was found but not yet recorded. The next window is
  // fetched while this one's deposits are being stored, so the node's answer time does not add
  // to the recording time of every window. Each block is queried once; a window the node
  // fails is narrowed and tried again before the pass gives up (queryWindow).
  auto windows = std::make_shared<util::Channel<Window>>(1);
  util::Thread fetcher(
      "tracker-scan", [this, ctx, nodeCtx = pass.ctx, windows, current, top, topHash, start] {
        std::string below = start.Hash;
        Counted counted;
        for (BigInt from = current; from <= top;) {
          Window w = queryWindow(ctx, nodeCtx, from, {top, topHash}, below, counted);
          const bool failed = !w.events || w.hash.empty();
          const BigInt next = w.to + 1;
          below = w.hash;
          if (windows->Send(ctx, std::move(w)) || failed) break;
          from = next;
        }
        windows->Close();
      });
  // Whatever way the pass ends, the fetcher stops at its next hand-over.
  struct CloseOnExit {
    std::shared_ptr<util::Channel<Window>> ch;
    ~CloseOnExit() { ch->Close(); }
  } closeOnExit{windows};
  // A pass over many windows says how far it is, at most once per interval.
  const auto started = std::chrono::steady_clock::now();
  auto lastProgress = started;
  const BigInt total = top - current + 1;
  BigInt windowFrom = current;
  while (auto w = windows->Recv(ctx)) {
    if (!w->events) {
      const auto err = pass.Explain(ctx, w->events.error());
      log->Error("DepositEventInBlockNumberInterval error:", err);
      road.Report(ctx, err);
      return;
    }
    if (w->hash.empty()) {
      // Its deposits may be of a branch the chain left, or miss blocks the node had not seen:
      // none is handed on, and the next pass queries the window again.
      log->Infof("block {} not confirmed after its log query, synced block stays at {}",
                 w->to.str(), SyncedBlockNumber().str());
      return;
    }
    log->Infof("got {} events", w->events->size());
    std::vector<std::shared_ptr<dataModel::Acknowledgement>> acks;
    acks.reserve(w->events->size());
    std::vector<Item> items;
    items.reserve(w->events->size());
    std::vector<dataModel::DepositEvent> events;
    events.reserve(w->events->size());
    for (const auto& ev : *w->events) {
      items.push_back(fromEventRes(ev));
      events.push_back(std::move(items.back().Event));
    }
    // A window holds whole blocks, so every deposit log of a transaction in it.
    dataModel::NumberPlacesInTx(events);
    std::vector<PresentDeposit> present;
    present.reserve(events.size());
    for (const auto& e : events) present.push_back({.TxHash = e.TxHash, .Place = e.PlaceInTx});
    for (size_t i = 0; i < items.size(); ++i) {
      auto& item = items[i];
      item.Event = std::move(events[i]);
      item.Event.Ack = std::make_shared<dataModel::Acknowledgement>();
      acks.push_back(item.Event.Ack);
      log->Debugf("got event: {}", item);
      if (road.Events->Send(ctx, std::move(item.Event))) return;
    }
    for (const auto& ack : acks)
      if (ack->Wait(ctx)) return;
    if (auto err = markAbsentDeposits(ctx, std::exchange(windowFrom, w->to + 1), w->to, present)) {
      log->Error("marking the stored deposits a window lacks failed:", err);
      road.Report(ctx, err);
      return;
    }
    log->Infof("update synced block number to {}", w->to.str());
    SetSyncedBlock(w->to, std::move(w->hash));
    const auto now = std::chrono::steady_clock::now();
    if (w->to < top && now - lastProgress >= config_.ScanProgressInterval()) {
      lastProgress = now;
      const BigInt done = w->to - current + 1;
      const double seconds = std::chrono::duration<double>(now - started).count();
      log->Infof("scan progress: {} of {} blocks done, {} left, {:.1f} blocks/s", done.str(),
                 total.str(), BigInt(top - w->to).str(),
                 seconds > 0 ? done.convert_to<double>() / seconds : 0.0);
    }
  }
}

namespace {

// The request budget had no token in time (the pass's deadline or the budget's wait limit came
// first): the node was not asked, so a narrower window would fare no better.
bool BudgetRefused(const util::Error& err) {
  return err.Is(ethClientWithRateLimit::ErrWaitExceedsDeadline) ||
         err.Is(ethClientWithRateLimit::ErrBudgetSpent);
}

}  // namespace

// The window starting at `from`: as wide as the scan window (never past top). A query the node
// fails is narrowed and tried again at the same start until it succeeds or fails at one block;
// that failure, one the request budget caused, or one after nodeCtx ended (the pass's bound or
// the tracker's end: no narrower window would fare better), is handed back for the pass to
// report. The last block's hash is read before the query and again after it; the window keeps
// it only when both reads agree (empty otherwise: the node lacks the block, or the chain
// changed under the query), so its logs are known to be of that very block's branch.
Operator::Window Operator::queryWindow(const util::Context& ctx, const util::Context& nodeCtx,
                                       const BigInt& from, const SyncedBlockPoint& top,
                                       const std::string& below, Counted& counted) {
  auto log = contextWithLogger::GetLogger(ctx);
  while (true) {
    BigInt to = std::min<BigInt>(from + scanWindow_.Width() - 1, top.Number);
    // A window starting deep below the head may be taken on its hashes alone (below), so it ends
    // where the blocks near the head begin: those come in windows of their own, counted.
    if (top.Number - (from - 1) > kCountedDepth)
      to = std::min<BigInt>(to, top.Number - kCountedDepth);
    std::string before = to == top.Number ? top.Hash : pinBlockHash(ctx, nodeCtx, to);
    if (before.empty()) return Window{to, std::vector<bo::DepositEventRes>{}, {}};
    Window w{to, ReadDepositEvents(nodeCtx, ToUint64(from), ToUint64(to)), {}};
    if (w.events) {
      if (scanWindow_.Succeeded(ToUint64(to - from + 1)))
        log->Infof("scan window widened to {} blocks", scanWindow_.Width());
      if (pinBlockHash(ctx, nodeCtx, to) != before) return w;
      // The window must also sit on the blocks scanned before it: a reorganisation between two
      // windows (or after the synced block was compared) replaces the block under this one, and
      // this window's own hashes, all of the new branch, would not show it.
      const std::string under = below.empty() ? below : pinBlockHash(ctx, nodeCtx, from - 1);
      if (under != below) {
        // An empty hash is a block the node lacks, which pinBlockHash has told already.
        if (!under.empty())
          log->Warnf("block {} changed under the scan, the pass ends there",
                     BigInt(from - 1).str());
        return w;
      }
      // The contract counts its deposits, so the count as of the last block less the one under
      // the window is how many the window holds. Behind a load balancer the hashes may come from
      // a backend that has the blocks and the log query from one behind it, which answers empty
      // for blocks it has not seen: its answer then holds fewer, and is not taken.
      // A node that keeps no old state (a full node keeps that of the last 128 blocks or so)
      // cannot read the counter deep below the head, where no backend is behind: such a window
      // is taken on its hashes alone. Near the head the counter must be read: a node that keeps
      // less state than that holds the scan there (loudly: the lag grows) rather than let a
      // backend behind the others pass deposits over.
      // Deep by the block under the window, the deeper of the two counter reads; a deep window
      // never reaches the blocks near the head.
      const bool deep = top.Number - (from - 1) > kCountedDepth;
      if (!(deep && counted.deepUnreadable)) {
        if (!counted.below) counted.below = counterAt(ctx, nodeCtx, from - 1, deep);
        const auto counter = counted.below ? counterAt(ctx, nodeCtx, to, deep) : std::nullopt;
        if (counter) uncountedTold_ = false;
        if (!counter && !deep) return w;
        if (counter && *counter - *counted.below != w.events->size()) {
          log->Warnf(
              "blocks {} to {}: the log answer holds {} of the {} deposits the contract "
              "counted; the pass ends there",
              from.str(), to.str(), w.events->size(), BigInt(*counter - *counted.below).str());
          return w;
        }
        if (!counter) counted.deepUnreadable = deep;
        if (!counter && !std::exchange(uncountedTold_, true)) {
          log->Infof(
              "the deposit counter cannot be read as of block {} (a node that keeps no old "
              "state): windows more than {} blocks below the head are taken on their hashes",
              to.str(), kCountedDepth);
        }
        counted.below = counter;
      }
      w.hash = std::move(before);
      return w;
    }
    if (nodeCtx.Done() || BudgetRefused(w.events.error()) ||
        !scanWindow_.Narrow(ToUint64(to - from + 1)))
      return w;
    log->Warn(fmt::format("scan window narrowed to {} blocks, blocks {} to {} failed: ",
                          scanWindow_.Width(), from.str(), to.str()),
              w.events.error());
  }
}

// The deposit counter as of block number (0 below block 0); none when it cannot be read, logged
// unless quiet.
std::optional<BigInt> Operator::counterAt(const util::Context& ctx, const util::Context& nodeCtx,
                                          const BigInt& number, bool quiet) const {
  if (number < 0) return BigInt(0);
  auto counter = ReadDepositCounterAt(nodeCtx, ToUint64(number));
  if (counter) return std::move(*counter);
  if (!quiet)
    contextWithLogger::GetLogger(ctx)->Warn("reading the deposit counter as of block ",
                                            number.str(),
                                            " failed, the pass ends there:", counter.error());
  return std::nullopt;
}

// ---- reorganisations under the scanned range ----
//
// The block road remembers the hash of the block it synced last. A reorganisation that replaces
// that block may have moved deposits into blocks already scanned (or dropped ones already
// stored); the scan never looks below its synced number again, so every pass first compares
// the remembered hash with the chain's block at that height and, when they differ, goes back
// reorg_depth blocks and scans again from there. Deposits found again are duplicates the
// consumer recognises; moved ones are found; stored ones a rescanned window lacks are marked as
// in any window (below), and the checker reports those the chain dropped: the application was
// called back for them.

void Operator::checkReorganisation(const util::Context& ctx, const util::Context& nodeCtx) {
  auto log = contextWithLogger::GetLogger(ctx);
  const auto synced = SyncedBlock();
  if (synced.Hash.empty() || synced.Number < 0) return;
  auto chainHash = ReadBlockHash(nodeCtx, ToUint64(synced.Number));
  if (!chainHash) {
    // A node behind the synced block (one of a load-balanced set lagging, or a chain shortened
    // by the reorganisation itself) gives nothing to compare yet: the next pass tries again.
    if (chainHash.error().Is(ethClientWithRateLimit::ErrNotFound)) {
      log->Infof("synced block {} not on the node yet, reorganisation check deferred",
                 synced.Number.str());
    } else {
      log->Error("reading the synced block's hash failed:", chainHash.error());
    }
    return;
  }
  if (*chainHash == synced.Hash) return;
  const BigInt depth = config_.ReorgDepth();
  const BigInt rewound = std::max<BigInt>(synced.Number - depth, -1);
  {
    std::unique_lock g(lock_);
    // Progress moved meanwhile (set from outside): that is the state to judge next pass.
    if (currentSyncedBlockNum_ != synced.Number || currentSyncedBlockHash_ != synced.Hash) return;
    currentSyncedBlockNum_ = rewound;
    currentSyncedBlockHash_.clear();
  }
  if (const auto& counters = config_.Counters()) counters->ReorganisationDetected();
  log->Warnf(
      "reorganisation detected at block {}: scanned hash {}, chain hash {}; rescanning "
      "from block {}",
      synced.Number.str(), synced.Hash, *chainHash, BigInt(rewound + 1).str());
}

// ---- stored deposits whose block may have been replaced ----
//
// With confirmations 0 the event road stores deposits from blocks the block road has not reached
// yet, and a reorganisation may replace such a block before the road gets there; one under the
// synced block is scanned again. Either way a stored deposit the chain may have lost is marked in
// the store: when a window the block road scans lacks its transaction (before the window counts
// as synced), or when the node takes its live log back. So what is left to check survives a
// restart. The checker thread (tracker-check) works through the marks a few rows at a time, each
// row's node reads with their own bound, outside the block road's passes: a slow node or a long
// list never holds back the synced block.

namespace {

// Marked rows read per step of the checker.
constexpr size_t kRowsPerCheckStep = 8;

// The place-th deposit log of contract in a receipt: its log index and what it pays.
struct PaidLog {
  int64_t logIndex = 0;
  bo::DepositEventRes deposit;
};

// None when the receipt has fewer deposit logs of contract.
std::optional<PaidLog> DepositLog(const eth::Receipt& receipt, const eth::Address& contract,
                                  size_t place) {
  for (const auto& l : receipt.logs) {
    if (l.address != contract) continue;
    auto deposit = bo::ParseDeposited(l);
    if (deposit.Err) continue;
    if (place-- > 0) continue;
    if (l.logIndex > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return PaidLog{.logIndex = static_cast<int64_t>(l.logIndex), .deposit = std::move(deposit)};
  }
  return std::nullopt;
}

// Whether the log pays what the row was stored with, compared as the recording stores it.
bool PaysAsStored(const bo::DepositEventRes& deposit, const StoredDeposit& row) {
  if (row.Value.empty()) return true;  // nothing known to compare
  return onChainOperator::OptionalDecimal(deposit.Amount) == row.Value &&
         util::ValidUTF8(deposit.UID) == row.UserAccount;
}

}  // namespace

util::Error Operator::markAbsentDeposits(const util::Context& ctx, const BigInt& from,
                                         const BigInt& to,
                                         const std::vector<PresentDeposit>& present) {
  const auto& stored = config_.Stored();
  if (!stored) return {};
  auto marked = stored->MarkAbsent(ContractAddressText(), ToUint64(from), ToUint64(to), present);
  if (!marked) return marked.error();
  if (*marked > 0) {
    contextWithLogger::GetLogger(ctx)->Warnf(
        "{} stored deposits of blocks {} to {} not found there, checked against the chain", *marked,
        from.str(), to.str());
    (void)checkWake_->TrySend(true);
  }
  return {};
}

void Operator::markRemovedLog(const util::Context& ctx, const bo::DepositEventRes& r) {
  auto log = contextWithLogger::GetLogger(ctx);
  log->Warn("removed log: deposit ", r.TxHash, " taken back from block ", r.BlockHash);
  const auto& stored = config_.Stored();
  if (!stored) return;
  auto marked = stored->MarkTransaction(ContractAddressText(), r.TxHash);
  if (!marked) {
    // The block road's window over that block marks it instead.
    log->Error("marking the deposit of a removed log failed:", marked.error());
    return;
  }
  if (*marked > 0) (void)checkWake_->TrySend(true);
}

void Operator::checkStoredDeposits(const util::Context& ctx) {
  auto log = contextWithLogger::GetLogger(ctx);
  const auto& stored = config_.Stored();
  int64_t after = 0;
  while (!ctx.Done()) {
    auto rows = stored->Marked(ContractAddressText(), after, kRowsPerCheckStep);
    if (!rows) log->Error("reading the stored deposits to check failed:", rows.error());
    for (const auto& row : rows ? *rows : std::vector<StoredDeposit>()) {
      if (ctx.Done()) return;
      checkStoredDeposit(ctx, row);
      after = row.Id;
    }
    if (rows && rows->size() == kRowsPerCheckStep) continue;
    // A round is over (or the store failed): the next starts from the first mark after a new
    // one is made or an interval, so rows left for later are tried again.
    after = 0;
    auto [wait, cancel] = util::WithTimeout(ctx, config_.SyncBlockNumTimeInterval());
    (void)checkWake_->Recv(wait);
    cancel();
  }
}

void Operator::checkStoredDeposit(const util::Context& ctx, const StoredDeposit& row) {
  auto log = contextWithLogger::GetLogger(ctx);
  auto& stored = *config_.Stored();
  const auto& notFound = ethClientWithRateLimit::ErrNotFound;
  const Pass step(ctx, config_.SyncPassTimeout());
  // The receipt first: only it says whether the deposit itself is on the chain. A block with the
  // stored hash proves nothing of the transaction (a backend of a balanced set may still be on
  // the old branch), and a transaction mined again may have reverted or paid less this time.
  auto receipt = ReadReceipt(step.ctx, row.TxHash);
  std::string_view gone = "is no longer on the chain";
  if (receipt) {
    const auto paid = receipt->status == 1
                          ? DepositLog(*receipt, banking_->ContractAddress(), row.Place)
                          : std::nullopt;
    const bool pays = paid && PaysAsStored(paid->deposit, row);
    const std::string hash = receipt->blockHash.Hex();
    if (pays && hash == row.BlockHash) {
      if (auto err = stored.Keep(row.Id)) log->Error("clearing a deposit's check failed:", err);
      return;
    }
    if (pays) {
      if (auto err = stored.Move(row.Id, receipt->blockNumber, hash, paid->logIndex)) {
        log->Error("moving a deposit to the block that holds it now failed:", err);
        return;
      }
      log->Infof("deposit {} moved by the reorganisation from block {} ({}) to block {} ({})",
                 row.TxHash, row.BlockNumber, row.BlockHash, receipt->blockNumber, hash);
      return;
    }
    // Mined again, but without this deposit: the money never arrived (not all of it, or not for
    // that user, when the transaction pays otherwise at its place this time).
    gone = receipt->status != 1 ? "was mined again and reverted"
           : paid               ? "was mined again paying otherwise"
                                : "was mined again without this deposit";
  } else if (!receipt.error().Is(notFound)) {
    log->Error("reading the receipt of a deposit to check failed:",
               step.Explain(ctx, receipt.error()));
    return;
  } else {
    // No receipt: dropped only when this node has a block at that height and it is another one.
    auto chainHash = ReadBlockHash(step.ctx, row.BlockNumber);
    if (!chainHash) {
      // A node behind the deposit's block (lagging, or a chain the reorganisation shortened):
      // the next round tries again.
      if (chainHash.error().Is(notFound))
        log->Infof("block {} of deposit {} not on the node yet, checked later", row.BlockNumber,
                   row.TxHash);
      else
        log->Error("reading the block of a deposit to check failed:",
                   step.Explain(ctx, chainHash.error()));
      return;
    }
    if (*chainHash == row.BlockHash) {
      // The block is there but its receipt is not: answers of backends at different heights.
      log->Infof("deposit {}: block {} is on the node but its receipt is not yet, checked later",
                 row.TxHash, row.BlockNumber);
      return;
    }
  }
  // Kept first: the report follows once the store says dropped, so a failure here reports
  // nothing twice.
  if (auto err = stored.Drop(row.Id)) {
    log->Error("marking a deposit dropped failed:", err);
    return;
  }
  if (const auto& counters = config_.Counters()) counters->DepositDroppedByReorg();
  log->Warnf(
      "deposit dropped by reorganisation: tx {} in block {} ({}) {}; it was stored and "
      "called back",
      row.TxHash, row.BlockNumber, row.BlockHash, gone);
}

// The hash of a window's last block, read before its logs: a reorganisation after this read
// shows as a difference, never as a hash of a branch whose logs were not scanned. Empty when it
// cannot be read; then nothing moves past that block.
std::string Operator::pinBlockHash(const util::Context& ctx, const util::Context& nodeCtx,
                                   const BigInt& number) const {
  auto hash = ReadBlockHash(nodeCtx, ToUint64(number));
  if (hash) return *hash;
  auto log = contextWithLogger::GetLogger(ctx);
  if (hash.error().Is(ethClientWithRateLimit::ErrNotFound))
    log->Infof("block {} not on the node yet, the pass ends there", number.str());
  else
    log->Warn("reading the hash of block ", number.str(), " failed:", hash.error());
  return {};
}

// ---- counter road ----

void Operator::listenWithSyncDepositCounter(const util::Context& ctx, const Road& road) {
  start("tracker-counter", [this, ctx, road] {
    while (!ctx.SleepFor(config_.SyncDepositCounterTimeInterval())) counterPass(ctx, road);
    contextWithLogger::GetLogger(ctx)->Warn("ctx.Done()");
  });
}

void Operator::counterPass(const util::Context& ctx, const Road& road) {
  auto log = contextWithLogger::GetLogger(ctx);
  log->Info("start sync");
  const Pass pass(ctx, config_.SyncPassTimeout());
  if (auto err = pass.Explain(ctx, SyncTopDepositId(pass.ctx))) {
    log->Error("SyncTopDepositId error:", err);
    road.Report(ctx, err);
    return;
  }
  const BigInt current = SyncedDepositId() + 1;
  const BigInt top = TopDepositId();
  log->Infof("current deposit id: {}, top deposit id: {}", current.str(), top.str());
  if (current > top) {
    log->Info("current deposit id is greater than top deposit id, no need to sync");
    return;
  }
  BigInt id = current;
  for (; id <= top; ++id) {
    log->Infof("getting deposit id: {}", id.str());
    auto rec = ReadDepositRecord(pass.ctx, id);
    if (rec.Err) {
      const auto err = pass.Explain(ctx, rec.Err);
      log->Error("view DepositRecord error:", err);
      road.Report(ctx, util::Join(ErrSyncDepositIdFailed, err));
      break;
    }
    Item item;
    item.Event = depositRecordToCommonTypeEvent(rec);
    item.DepositId = id;
    log->Debugf("deposit event: {}", item.Event);
    if (road.Events->Send(ctx, std::move(item.Event))) break;  // not handed on: not synced
  }
  const BigInt synced = id - 1;
  log->Infof("update current synced deposit id to: {}", synced.str());
  SetSyncedDepositId(synced);
}

}  // namespace depositListener::depositTrackingOperator
