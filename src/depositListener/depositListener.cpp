#include "depositListener/depositListener.hpp"

#include "contextWithLogger/contextWithLogger.hpp"
#include "eth/types.hpp"
#include "onChainOperator/onChainOperator.hpp"
#include "util/text.hpp"

#include <limits>

namespace depositListener {

namespace bo = onChainOperator::bankingOperator;

const util::Error ErrAlreadyListening = util::NewError("already listening");
const util::Error ErrOperatorAlreadyExitst = util::NewError("operator already exists");
const util::Error ErrUnknownContractAddress = util::NewError("unknown contract address");
const util::Error ErrListenerNotStarted = util::NewError("listener not started");
const util::Error ErrListenerStopped = util::NewError("listener stopped");

Listener::Listener(const std::vector<std::shared_ptr<Tracker>>& trackers)
    : lock_(std::make_shared<std::shared_mutex>()),
      requests_(std::make_shared<util::Channel<Request>>(0)),
      joinListenErrChan_(std::make_shared<util::Channel<util::Error>>(0)) {
  for (const auto& t : trackers)
    if (t) ops_[t->ContractAddressText()] = t;
}

Listener::~Listener() {
  loop_.Join();
}

util::Result<std::shared_ptr<Listener>> NewWithDepositTrackingOperator(
    const std::vector<std::shared_ptr<Tracker>>& trackers) {
  return std::make_shared<Listener>(trackers);
}

util::Error Listener::AddOperator(std::shared_ptr<Tracker> tracker) {
  if (!tracker) return ErrUnknownContractAddress;
  std::unique_lock g(*lock_);
  auto key = tracker->ContractAddressText();
  if (ops_.contains(key)) return ErrOperatorAlreadyExitst;
  ops_.emplace(std::move(key), std::move(tracker));
  return {};
}

std::shared_ptr<Tracker> Listener::Operator(std::string_view contractAddress) const {
  auto addr = eth::Address::FromHex(contractAddress);
  if (!addr) return nullptr;
  std::shared_lock g(*lock_);
  auto it = ops_.find(addr->Hex());
  return it == ops_.end() ? nullptr : it->second;
}

util::Result<ListenAllRes> Listener::ListenALL(const util::Context& ctx) {
  std::shared_lock g(*lock_);
  {
    std::lock_guard s(stateMu_);
    if (started_) return util::Fail(ErrAlreadyListening);
  }
  auto log = contextWithLogger::GetLogger(ctx);
  log->Info("start listen all contracts");
  for (const auto& [address, tracker] : ops_) {
    if (auto err = tracker->SyncTopDepositId(ctx)) {
      log->Errorf("contract {}, SyncTopDepositId error: {}", address, err);
      return util::Fail(err);
    }
  }
  log->Info("all contract alive, start listen");
  {
    std::lock_guard s(stateMu_);
    if (started_) return util::Fail(ErrAlreadyListening);
    started_ = true;
    allEventChan_ = std::make_shared<util::Channel<dataModel::DepositEvent>>(kMergedEventsCapacity);
    allErrChan_ = std::make_shared<util::Channel<ErrorInContract>>(0);
    std::tie(serving_, servingDone_) = util::WithCancel(util::Context::Background());
    auto loop = util::Thread::Start("listener", [this, ctx] { listenServe(ctx); });
    if (!loop) {
      started_ = false;
      servingDone_();
      return util::Fail(loop.error());
    }
    loop_ = std::move(*loop);
  }
  for (const auto& [address, tracker] : ops_) {
    if (auto err = joinLocked(tracker))
      log->Errorf("contract: {}, JoinListening error:{}", address, err);
  }
  return ListenAllRes{allEventChan_, allErrChan_};
}

util::Error Listener::JoinListening(std::shared_ptr<Tracker> tracker) {
  if (!tracker) return ErrUnknownContractAddress;
  std::shared_lock g(*lock_);
  if (!ops_.contains(tracker->ContractAddressText())) return ErrUnknownContractAddress;
  return joinLocked(tracker);
}

util::Error Listener::joinLocked(const std::shared_ptr<Tracker>& tracker) {
  util::Context serving;
  {
    std::lock_guard s(stateMu_);
    if (!started_) return ErrListenerNotStarted;
    serving = serving_;
  }
  // The serving context ends only after the loop has left, so a join never waits forever.
  if (requests_->Send(serving, Request{false, tracker})) return ErrListenerStopped;
  auto answer = joinListenErrChan_->Recv(serving);
  if (!answer) return ErrListenerStopped;
  return *answer;
}

util::Error Listener::RemoveOperator(std::string_view contractAddress) {
  auto addr = eth::Address::FromHex(contractAddress);
  if (!addr) return ErrUnknownContractAddress;
  std::shared_ptr<Tracker> tracker;
  {
    std::unique_lock g(*lock_);
    auto it = ops_.find(addr->Hex());
    if (it == ops_.end()) return ErrUnknownContractAddress;
    tracker = std::move(it->second);
    ops_.erase(it);
  }
  util::Context serving;
  {
    std::lock_guard s(stateMu_);
    if (!started_) return {};
    serving = serving_;
  }
  // A stopped loop has already cancelled every tracker.
  (void)requests_->Send(serving, Request{true, std::move(tracker)});
  return {};
}

// ---- the road's shutdown, in order ----
// 1. The ListenALL context ends (the service's stop): the serving loop leaves its request loop
//    and cancels every joined tracker's context (a tracker that left was cancelled then).
// 2. Each tracker's roads end at their next wait: a pending hand-over to Events or Errs is
//    dropped (a block-road deposit not acknowledged keeps its window unsynced, so it is found
//    again at the next start); the event road closes its stream, which unsubscribes on the
//    node; the block road closes its new-heads stream. The loop joins every tracker it ever
//    joined (Tracker::Wait), logging "ctx done, stop forward event for contract: ..." for each.
// 3. Only then is Events closed: no road sends after the close, so a consumer that drains
//    Events to its end has seen every deposit handed over. Errs is never closed.
// 4. The serving context ends last, so a JoinListening waiting for an answer returns
//    ErrListenerStopped.
void Listener::listenServe(util::Context ctx) {
  auto log = contextWithLogger::GetLogger(ctx);
  log->Info("start");
  std::map<std::shared_ptr<Tracker>, listeningOp> listening;
  // Every tracker joined so far, with its address, to be waited for at the end.
  std::map<std::shared_ptr<Tracker>, std::string> joined;
  while (true) {
    auto req = requests_->Recv(ctx);
    if (!req) break;
    const auto& t = req->tracker;
    if (!req->leave) {
      if (listening.contains(t)) {
        (void)joinListenErrChan_->Send(serving_, ErrAlreadyListening);
        continue;
      }
      const auto address = t->ContractAddressText();
      log->Infof("new contract join listening: {}", address);
      auto [sub, cancel] = util::WithCancel(ctx);
      // The tracker's roads send straight to the merged queues; its errors carry its address.
      depositTrackingOperator::Sinks sinks{
          allEventChan_, [errs = allErrChan_, address](const util::Context& c, util::Error err) {
            (void)errs->Send(c, ErrorInContract{address, std::move(err)});
          }};
      joined.emplace(t, address);
      if (auto err = t->Listen(sub, sinks)) {
        cancel();
        (void)joinListenErrChan_->Send(serving_, err);
        continue;
      }
      listening.emplace(t, listeningOp{cancel});
      log->Infof("start forward event for contract: {}", address);
      (void)joinListenErrChan_->Send(serving_, util::Error{});
    } else {
      auto it = listening.find(t);
      if (it == listening.end()) continue;
      log->Infof("contract {} leave listening", t->ContractAddressText());
      it->second.subCtxCancelFn();
      listening.erase(it);
    }
  }
  log->Info("ctx done, cancel all listening");
  for (auto& [t, op] : listening) op.subCtxCancelFn();
  for (auto& [t, address] : joined) {
    t->Wait();
    log->Warnf("ctx done, stop forward event for contract: {}", address);
  }
  allEventChan_->Close();
  servingDone_();
}

eth::Hash LenientHash(std::string_view text) {
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    text.remove_prefix(2);
  std::string digits;
  if (text.size() % 2 == 1) digits = "0";
  digits.append(text);
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    const int hi = util::HexDigitValue(digits[i]), lo = util::HexDigitValue(digits[i + 1]);
    if (hi < 0 || lo < 0) break;
    bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  eth::Hash h;
  const size_t n = std::min(bytes.size(), h.bytes.size());
  std::copy(bytes.end() - static_cast<std::ptrdiff_t>(n), bytes.end(),
            h.bytes.end() - static_cast<std::ptrdiff_t>(n));
  return h;
}

util::Result<std::vector<dataModel::DepositEvent>> QueryDepositByTxHash(
    const util::Context& ctx, ethClientWithRateLimit::TransactionReader& reader,
    std::string_view txHash) {
  auto log = contextWithLogger::GetLogger(ctx);
  log->Info("query:", txHash);
  auto found = bo::GetDepositEventByTxHash(ctx, reader, LenientHash(txHash));
  if (!found) {
    log->Error("GetDepositEventByTxHash error:", found.error());
    return util::Fail(found.error());
  }
  std::vector<dataModel::DepositEvent> events;
  for (const auto& res : *found) {
    dataModel::DepositEvent e;
    dataModel::ClassifyCurrency(e, res.ContractAddress);
    e.From = res.From;
    e.UID = res.UID;
    e.To = res.ToBankingContractAddress;
    e.Value = onChainOperator::OptionalDecimal(res.Amount);
    if (res.BlockNumber && *res.BlockNumber <= std::numeric_limits<int64_t>::max())
      e.BlockNumber = static_cast<int64_t>(*res.BlockNumber);
    e.TxHash = res.TxHash;
    e.LogIndex = res.LogIndex;
    e.BlockHash = res.BlockHash;
    events.push_back(std::move(e));
  }
  // The receipt holds every log of the transaction.
  dataModel::NumberPlacesInTx(events);
  for (const auto& e : events) log->Debugf("query result: {}", e);
  return events;
}

}  // namespace depositListener
