#include "depositListener/depositTrackingOperator/depositTrackingOperator.hpp"

#include "contextWithLogger/contextWithLogger.hpp"
#include "onChainOperator/onChainOperator.hpp"
#include "util/thread.hpp"

#include <algorithm>
#include <tuple>
#include <limits>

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
      errChan_(std::make_shared<util::Channel<util::Error>>(0)) {
  if (auto id = config_.SyncedDepositId()) SetSyncedDepositId(*id);
  if (auto n = config_.SyncedBlockNum()) SetSyncedBlockNumber(*n);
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
void Operator::SetSyncedBlockNumber(const BigInt& target) {
  std::unique_lock g(lock_);
  currentSyncedBlockNum_ = target;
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
  item.Event.LogIndex = r.LogIndex;
  item.DepositId = r.DepositId.value_or(0);
  return item;
}

void Operator::report(const util::Context& ctx, util::Error err) {
  // Waits for the reader or the end of the context.
  (void)errChan_->Send(ctx, std::move(err));
}

util::Result<ListenRes> Operator::Listen(const util::Context& ctx) {
  auto log = contextWithLogger::GetLogger(ctx);
  // The three roads feed one hand-over queue that the merge task drains: the same behaviour
  // as a select over three queues, one item at a time, nothing buffered.
  auto road = std::make_shared<util::Channel<Item>>(0);
  if (config_.EthEventOn()) {
    log->Info("start listen with eth event");
    if (auto err = listenWithEthEvent(ctx, road)) {
      log->Error("listenWithEthEvent error:", err);
      return util::Fail(err);
    }
  }
  if (config_.BlockNumberOn()) {
    log->Info("start sync with block number");
    listenWithBlockNum(ctx, road);
  }
  if (config_.DepositCounterOn()) {
    log->Info("start sync with deposit counter");
    if (auto err = SyncTopDepositId(ctx)) {
      log->Error("SyncTopDepositId error: ", err);
      return util::Fail(err);
    }
    listenWithSyncDepositCounter(ctx, road);
  }
  auto out = std::make_shared<util::Channel<dataModel::DepositEvent>>(0);
  start("tracker-merge", [ctx, road, out] {
    auto log = contextWithLogger::GetLogger(ctx);
    while (true) {
      auto item = road->Recv(ctx);
      if (!item) break;
      if (out->Send(ctx, std::move(item->Event))) break;
    }
    log->Warn("ctx.Done()");
  });
  return ListenRes{out, errChan_};
}

// ---- event road ----

util::Error Operator::listenWithEthEvent(const util::Context& ctx, const Road& road) {
  auto log = contextWithLogger::GetLogger(ctx);
  log->Info("start listen");
  auto results = banking_->ListenDepositEvent(ctx);
  if (!results) {
    log->Error("ListenDepositEvent error:", results.error());
    return results.error();
  }
  start("tracker-events", [this, ctx, road, r = *results] { forwardEthEvents(ctx, road, r); });
  return {};
}

void Operator::forwardEthEvents(util::Context ctx, Road road,
                                std::shared_ptr<util::Channel<bo::DepositEventRes>> results) {
  auto log = contextWithLogger::GetLogger(ctx);
  while (true) {
    auto res = results->Recv(ctx);
    if (!res) break;  // end of the context, or the queue closed without an error result
    log->Info("got event");
    if (res->Err) {
      log->Error("ethDepositEventRes.Err:", res->Err);
      report(ctx, res->Err);
      log->Info("restartListen started");
      results = restartListen(ctx);
      if (!results) {
        log->Error("restartListen failed");
        return;
      }
      continue;
    }
    auto item = fromEventRes(*res);
    log->Debugf("got event: {}", item);
    if (config_.Confirmations() > 0) {
      log->Debug("not confirmed yet, left to the block scan: ", item.Event.TxHash);
      continue;
    }
    if (road->Send(ctx, std::move(item))) break;
  }
  log->Warn("ctx.Done()");
}

std::shared_ptr<util::Channel<bo::DepositEventRes>> Operator::restartListen(
    const util::Context& ctx) {
  auto log = contextWithLogger::GetLogger(ctx);
  while (true) {
    if (ctx.SleepFor(config_.RestartListenRetryInterval())) {
      log->Warn("restartListen: ctx.Done()");
      return nullptr;
    }
    log->Info("restartListen: start listen");
    auto results = banking_->ListenDepositEvent(ctx);
    if (results) {
      log->Info("restartListen: success");
      return *results;
    }
    log->Error("restartListen: ListenDepositEvent error: ", results.error());
    report(ctx, results.error());
  }
}

// ---- block road ----

void Operator::listenWithBlockNum(const util::Context& ctx, const Road& road) {
  start("tracker-blocks", [this, ctx, road] {
    while (!ctx.SleepFor(config_.SyncBlockNumTimeInterval())) blockPass(ctx, road);
    contextWithLogger::GetLogger(ctx)->Warn("ctx.Done()");
  });
}

void Operator::blockPass(const util::Context& ctx, const Road& road) {
  auto log = contextWithLogger::GetLogger(ctx);
  log->Info("start sync");
  const Pass pass(ctx, config_.SyncPassTimeout());
  auto latest = ReadBlockNumber(pass.ctx);
  if (!latest) {
    const auto err = pass.Explain(ctx, latest.error());
    log->Error("EthClient.BlockNumber error:", err);
    report(ctx, err);
    return;
  }
  // Only blocks with enough blocks on top of them count; the synced number follows that head.
  const BigInt top = BigInt(*latest) - config_.Confirmations();
  const BigInt current = SyncedBlockNumber() + 1;
  log->Infof("current block number: {}, top block number: {}", current.str(), top.str());
  if (current > top) {
    log->Info("current block number is greater than top block number, no need to sync");
    return;
  }
  // One window at a time, and the synced number moves over a window only once every deposit in
  // it is stored: a long catch-up keeps what it finished when a later window fails, and a
  // restart never skips a deposit that was found but not yet recorded. The next window is
  // fetched while this one's deposits are being stored, so the node's answer time does not add
  // to the recording time of every window.
  const BigInt width = config_.MaxBlocksPerSync() < 0 ? BigInt(0) : config_.MaxBlocksPerSync();
  struct Window {
    BigInt to;
    util::Result<std::vector<bo::DepositEventRes>> events;
  };
  auto windows = std::make_shared<util::Channel<Window>>(1);
  util::Thread fetcher("tracker-scan", [this, ctx, nodeCtx = pass.ctx, windows, current, top,
                                        width] {
    for (BigInt from = current; from <= top;) {
      const BigInt to = std::min<BigInt>(from + width, top);
      Window w{to, banking_->DepositEventInBlockNumberInterval(nodeCtx, ToUint64(from),
                                                               ToUint64(to), ToUint64(width))};
      const bool failed = !w.events;
      if (windows->Send(ctx, std::move(w)) || failed) break;
      from = to + 1;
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
  while (auto w = windows->Recv(ctx)) {
    if (!w->events) {
      const auto err = pass.Explain(ctx, w->events.error());
      log->Error("DepositEventInBlockNumberInterval error:", err);
      report(ctx, err);
      return;
    }
    log->Infof("got {} events", w->events->size());
    std::vector<std::shared_ptr<dataModel::Acknowledgement>> acks;
    acks.reserve(w->events->size());
    for (const auto& ev : *w->events) {
      auto item = fromEventRes(ev);
      item.Event.Ack = std::make_shared<dataModel::Acknowledgement>();
      acks.push_back(item.Event.Ack);
      log->Debugf("got event: {}", item);
      if (road->Send(ctx, std::move(item))) return;
    }
    for (const auto& ack : acks)
      if (ack->Wait(ctx)) return;
    log->Infof("update synced block number to {}", w->to.str());
    SetSyncedBlockNumber(w->to);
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
    report(ctx, err);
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
      report(ctx, util::Join(ErrSyncDepositIdFailed, err));
      break;
    }
    Item item;
    item.Event = depositRecordToCommonTypeEvent(rec);
    item.DepositId = id;
    log->Debugf("deposit event: {}", item.Event);
    if (road->Send(ctx, std::move(item))) break;  // not handed on: not synced
  }
  const BigInt synced = id - 1;
  log->Infof("update current synced deposit id to: {}", synced.str());
  SetSyncedDepositId(synced);
}

}  // namespace depositListener::depositTrackingOperator
