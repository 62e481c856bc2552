/*
 * Reads a Banking contract through an Ethereum client and turns its deposited logs into
 * DepositEventRes values. Every view method goes through ViewCall, which runs the read, logs it
 * and fills either the answer or its Err. Deposits arrive by three routes: a live subscription,
 * the receipt of one transaction, or a range of blocks. The last two decode raw logs in
 * ParseDeposited, while the subscription delivers events already decoded; all three build their
 * result in FromDeposited. ListenDepositEvent feeds a channel from a thread of its own, which
 * ListenTasks cancels and joins when it is destroyed.
 */
#include "onChainOperator/bankingOperator/bankingOperator.hpp"

#include "contextWithLogger/contextWithLogger.hpp"
#include "serviceLogger/serviceLogger.hpp"
#include "util/thread.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <mutex>
#include <source_location>
#include <string_view>

namespace onChainOperator::bankingOperator {

namespace bk = contractABI::Banking;
namespace ecl = ethClientWithRateLimit;

namespace {

// The function-local static is built on the first call, exactly once even with concurrent callers,
// so code that runs during static initialisation also gets a finished ABI. A parse failure ends
// the process, which is why callers receive a plain reference and have no error to check.
const eth::abi::ABI& ParsedABI() {
  static const eth::abi::ABI abi = [] {
    auto parsed = eth::abi::ABI::Parse(bk::BankingMetaData.ABI);
    if (!parsed) {
      serviceLogger::StdLog().Printf("fatal: Banking ABI does not parse: {}",
                                     parsed.error().Text());
      std::abort();
    }
    return std::move(*parsed);
  }();
  return abi;
}

// Bound to the zero address with a null backend, because it serves only to decode logs already in
// hand; it must not be used to query or subscribe.
const bk::BankingFilterer& EventLogParser() {
  static const bk::BankingFilterer parser = [] {
    auto f = bk::NewBankingFilterer(eth::Address{}, nullptr);
    if (!f) {
      serviceLogger::StdLog().Printf("fatal: Banking log decoder: {}", f.error().Text());
      std::abort();
    }
    return std::move(*f);
  }();
  return parser;
}

// Both are made at start-up, as package state, not on the first deposit.
[[maybe_unused]] const bool kPackageStateReady = [] {
  ParsedABI();
  EventLogParser();
  return true;
}();

bk::CallOpts Opts(const util::Context& ctx) {
  return bk::CallOpts{.Context = ctx};
}

}  // namespace

const eth::abi::ABI& ContractABI() {
  return ParsedABI();
}

const bk::BankingFilterer& ContractEventLogParser() {
  return EventLogParser();
}

// The topic identifies the event in a log filter: DepositEventInBlockNumberInterval puts it in the
// first topic position so that the node returns deposited logs only.
eth::Hash DepositEventSignature() {
  auto ev = ContractABI().EventByName("deposited");
  // The embedded ABI always has the event; a missing one is a broken build.
  if (!ev) {
    serviceLogger::StdLog().Output("fatal: Banking ABI has no deposited event");
    std::abort();
  }
  return (*ev)->topic;
}

util::Result<std::shared_ptr<Operator>> New(std::shared_ptr<onChainOperator::BaseOperator> base) {
  // The checks run in this order because Validate, Config and EthOperator are all called through
  // base. The binding is made before base is moved into the operator, as it still needs the
  // address and client from it.
  if (!base) return util::Fail(ErrEthClientNotSet);
  if (auto err = base->Validate()) return util::Fail(err);
  auto contract =
      bk::NewBanking(base->Config().ContractAddress(), base->EthOperator()->EthClient());
  if (!contract) return util::Fail(util::Join(contract.error(), ErrContractInitializationFailed));
  return std::make_shared<Operator>(std::move(base), std::move(*contract));
}

namespace {

// One read of the contract, the way every view call is made: logged before ("<name> at
// contract: <at>") and after ("<name>: <what keep returns>") under the caller's name; a failed
// read is logged and answered as ErrContractViewFuncFailed joined with its cause. keep stores
// the value read in the answer and returns what the last line shows.
template <class Res, class Read, class Keep>
Res ViewCall(const util::Context& ctx, std::string_view name, const std::string& at, Read read,
             Keep keep, std::source_location caller = std::source_location::current()) {
  auto log = contextWithLogger::GetLogger(ctx);
  log->Debugf({fmt::runtime("{} at contract: {}"), caller}, name, at);
  // Runs synchronously and once, so the read lambdas may capture the caller's ctx and arguments by
  // reference.
  auto value = read();
  Res res;
  if (!value) {
    log->Error({std::string(name) + " error:", caller}, value.error());
    // Only Err is set here; the value fields keep their defaults, so a caller must test Err before
    // using them.
    res.Err = util::Join(ErrContractViewFuncFailed, value.error());
    return res;
  }
  // keep is evaluated as an argument of the log call, and that is where res gets its value.
  // Dropping this line as mere logging would return an empty answer with no error.
  log->Debugf({fmt::runtime("{}: {}"), caller}, name, keep(res, std::move(*value)));
  return res;
}

}  // namespace

BalanceAtNativeRes Operator::BalanceAtNative(const util::Context& ctx) const {
  return ViewCall<BalanceAtNativeRes>(
      ctx, "BalanceAtNative", ContractAddress().Hex(),
      [&] { return contract_.BalanceAtGasToken(Opts(ctx)); },
      [](BalanceAtNativeRes& res, eth::BigInt balance) {
        res.Balance = std::move(balance);
        // The text is made from the stored value, since balance has just been moved from.
        return eth::ToDecimal(*res.Balance);
      });
}

BalanceAtERC20ContractRes Operator::BalanceAtERC20Contract(const util::Context& ctx,
                                                           const std::string& contractName) const {
  return ViewCall<BalanceAtERC20ContractRes>(
      ctx, "BalanceAtERC20Contract", ContractAddress().Hex(),
      [&] { return contract_.BalanceAtERC20Contract(Opts(ctx), contractName); },
      [](BalanceAtERC20ContractRes& res, eth::BigInt balance) {
        res.Balance = std::move(balance);
        return eth::ToDecimal(*res.Balance);
      });
}

DepositCounterRes Operator::DepositCounter(const util::Context& ctx) const {
  return ViewCall<DepositCounterRes>(
      ctx, "DepositCounter", ContractAddress().Hex(),
      [&] { return contract_.DepositIdCounter(Opts(ctx)); },
      [](DepositCounterRes& res, eth::BigInt counter) {
        res.Current = std::move(counter);
        return eth::ToDecimal(*res.Current);
      });
}

DepositRecordRes Operator::DepositRecord(const util::Context& ctx,
                                         const eth::BigInt& depositId) const {
  return ViewCall<DepositRecordRes>(
      ctx, "DepositRecord",
      fmt::format("{}, depositId: {}", ContractAddress().Hex(), eth::ToDecimal(depositId)),
      [&] { return contract_.DepositRecord(Opts(ctx), depositId); },
      [](DepositRecordRes& res, const auto& record) -> const DepositRecordRes& {
        res.From = record.From.Hex();
        res.UID = record.Uid;
        res.ContractAddress = record.ContractAddress.Hex();
        res.Amount = record.Amount;
        // Returns a reference to ViewCall's own res, which outlives the log call; the explicit
        // return type of the lambda prevents a copy of the record.
        return res;
      });
}

DepositEventRes ParseDeposited(const eth::Log& log) {
  DepositEventRes res;
  auto ev = ContractEventLogParser().ParseDeposited(log);
  // A log the node marks removed belongs to a block a reorganisation dropped.
  if (!ev || log.removed) {
    // The decoder's reason is not kept: to callers this is simply not a deposit log.
    res.Err = ErrEventLogNotFound;
    return res;
  }
  return FromDeposited(**ev);
}

// Does not look at Raw.removed. ParseDeposited rejects removed logs beforehand, and
// StreamDepositEvents sets Removed itself afterwards.
DepositEventRes FromDeposited(const bk::BankingDeposited& d) {
  DepositEventRes res;
  res.From = d.From.Hex();
  res.UID = d.Uid;
  res.ContractAddress = d.ContractAddress.Hex();
  res.Amount = d.Amount;
  res.DepositId = d.DepositId;
  res.TxHash = d.Raw.txHash.Hex();
  res.BlockNumber = eth::BigInt(d.Raw.blockNumber);
  // Raw.address is the contract that emitted the log, whereas ContractAddress above is an argument
  // carried by the event.
  res.ToBankingContractAddress = d.Raw.address.Hex();
  res.BlockHash = d.Raw.blockHash.Hex();
  // The unsigned index is narrowed to a signed field: 7 stays 7, while 2^63 or more does not fit
  // and becomes -1 instead of wrapping to an arbitrary negative number.
  res.LogIndex = d.Raw.logIndex <= uint64_t(std::numeric_limits<int64_t>::max())
                     ? static_cast<int64_t>(d.Raw.logIndex)
                     : -1;
  return res;
}

struct Operator::ListenTasks {
  struct Task {
    util::Thread thread;
    util::CancelFunc stop;
  };
  std::mutex mu;
  std::vector<Task> tasks;

  // The thread is already running when it is recorded. On failure nothing is recorded and stop is
  // not called, so the caller has to cancel and clean up.
  util::Error Start(util::CancelFunc stop, std::function<void()> fn) {
    auto t = util::Thread::Start("deposit-listen", std::move(fn));
    if (!t) return t.error();
    std::lock_guard g(mu);
    // Finished threads are joined and dropped at each start, so an operator that listens again and
    // again does not pile up dead entries.
    std::erase_if(tasks, [](Task& task) {
      if (!task.thread.Done()) return false;
      task.thread.Join();
      return true;
    });
    tasks.push_back(Task{std::move(*t), std::move(stop)});
    return {};
  }

  ~ListenTasks() {
    // All are cancelled before any is joined, so the feeds wind down together. A single loop would
    // wait for one feed while the later ones had not yet been told to stop.
    for (auto& t : tasks) t.stop();
    for (auto& t : tasks) t.thread.Join();
  }
};

std::shared_ptr<Operator::ListenTasks> Operator::MakeListenTasks() {
  return std::make_shared<ListenTasks>();
}

util::Result<util::Stream<DepositEventRes>> Operator::StreamDepositEvents(
    const util::Context& ctx) const {
  auto log = contextWithLogger::GetLogger(ctx);
  log->Debugf("ListenDepositEvent at contract: {}", ContractAddress().Hex());
  auto deposited = contract_.StreamDeposited(bk::WatchOpts{.Context = ctx}, {}, {}, {});
  if (!deposited) {
    log->Error("WatchDeposited error:", deposited.error());
    return util::Fail(deposited.error());
  }
  // The callback may run long after this method has returned, so it holds log by value. It yields
  // a value for each event and filters none out, removed ones included.
  return deposited->Map<DepositEventRes>(
      [log](const std::shared_ptr<bk::BankingDeposited>& ev) -> util::Decoded<DepositEventRes> {
        log->Debugf("got event: {}", *ev);
        auto res = FromDeposited(*ev);
        // A reorganisation took the log back: handed on marked, for a deposit stored from it to
        // be checked against the chain.
        res.Removed = ev->Raw.removed;
        return std::optional(std::move(res));
      });
}

util::Result<std::shared_ptr<util::Channel<DepositEventRes>>> Operator::ListenDepositEvent(
    const util::Context& ctx) const {
  auto log = contextWithLogger::GetLogger(ctx);
  auto stream = StreamDepositEvents(ctx);
  if (!stream) return util::Fail(stream.error());
  auto out = std::make_shared<util::Channel<DepositEventRes>>(0);
  // The feeding thread ends with ctx, or earlier when this operator goes.
  auto [feedCtx, stopFeed] = util::WithCancel(ctx);
  // Captures copies and not the operator, so the thread does not depend on the operator's members
  // while it is being stopped.
  auto feed = [ctx = feedCtx, log, stream = *stream, out] {
    for (;;) {
      auto ev = stream.Recv(ctx);
      if (ev) {
        if (ev->Removed) {
          log->Warn("removed log skipped: ", ev->TxHash);
          continue;
        }
        if (out->Send(ctx, std::move(*ev))) {
          log->Warn("ctx.Done()");
          break;
        }
        continue;
      }
      // Tested before the failure below, so that a cancelled listen just closes the channel, while
      // a broken subscription first sends one last element with Err set. A reader can tell the two
      // apart by that element.
      if (ctx.Done()) {
        log->Warn("ctx.Done()");
        break;
      }
      // The subscription's failure, or its end without one: nothing more will come.
      const util::Error err = ev.Failed() ? ev.Err() : bk::ErrSubscriptionEnded;
      log->Error("subscription error:", err);
      DepositEventRes res;
      res.Err = err;
      // Logged above; a send that fails means the reader has left and needs no report.
      (void)out->Send(ctx, std::move(res));
      break;
    }
    log->Debug("ListenDepositEvent exit");
    // The loop is left only by break, so both closes run on each way out, and out is closed after
    // any final error has been offered.
    stream.Close();
    out->Close();
  };
  // If the thread does not start, feed never reaches its own closing steps, so the context and
  // stream are released here. stopFeed is passed as a copy to remain callable.
  if (auto err = listens_->Start(stopFeed, std::move(feed))) {
    stopFeed();
    stream->Close();
    log->Error("ListenDepositEvent error:", err);
    return util::Fail(err);
  }
  return out;
}

util::Result<std::vector<DepositEventRes>> GetDepositEventByTxHash(const util::Context& ctx,
                                                                   ecl::TransactionReader& ec,
                                                                   const eth::Hash& txHash) {
  auto log = contextWithLogger::GetLogger(ctx);
  log->Debugf("GetDepositEventByTxHash: {}", txHash.Hex());
  auto receipt = ec.TransactionReceipt(ctx, txHash);
  if (!receipt) {
    log->Error("TransactionReceipt error:", receipt.error());
    return util::Fail(util::Join(ErrQueryFailed, receipt.error()));
  }
  std::vector<DepositEventRes> found;
  // One transaction may hold several deposits; they are returned in receipt order, and other logs
  // are skipped. Success therefore means at least one deposit, as an empty list becomes
  // ErrEventLogNotFound below.
  for (const auto& l : receipt->logs) {
    DepositEventRes res = ParseDeposited(l);
    if (!res.Err) found.push_back(std::move(res));
  }
  if (found.empty()) {
    log->Warn("DepositEvent not found at txHash: ", txHash.Hex());
    return util::Fail(util::Join(ErrEventLogNotFound));
  }
  log->Debugf("DepositEvent found at txHash: {}", txHash.Hex());
  return found;
}

util::Result<std::vector<DepositEventRes>> Operator::DepositEventInBlockNumberInterval(
    const util::Context& ctx, uint64_t from, uint64_t to, uint64_t width) const {
  auto log = contextWithLogger::GetLogger(ctx);
  log->Debugf("DepositEventInBlockNumberInterval from {} to {} increment {}", from, to, width);
  // A width of 0 counts as 1. With a step of 0, end would be start - 1 and start would never
  // advance.
  const uint64_t step = std::max<uint64_t>(width, 1);
  const eth::Address contract = ContractAddress();
  const eth::Hash topic = DepositEventSignature();
  std::vector<eth::Log> gathered;
  // Both bounds are inclusive, and from > to makes no query. For from 100, to 250 and width 100
  // the windows are 100-199 and then 200-250, where 250 - 200 = 50 is below the step and end is
  // set to `to`.
  for (uint64_t start = from; start <= to;) {
    // Saturating: a window never reaches past `to`, even near the top of the range.
    const uint64_t end = (to - start < step) ? to : start + step - 1;
    log->Debugf("Query from {} to {}", start, end);
    eth::FilterQuery q;
    q.fromBlock = start;
    q.toBlock = end;
    q.addresses = {contract};
    q.topics = {{topic}};
    auto logs = base_->EthOperator()->EthClient()->FilterLogs(ctx, q);
    if (!logs) {
      log->Error("FilterLogs error:", logs.error());
      // One failed window discards what earlier windows gathered, so a caller never takes a
      // partial range for a complete one.
      return util::Fail(logs.error());
    }
    gathered.insert(gathered.end(), logs->begin(), logs->end());
    if (end == to) break;  // also keeps `start` from wrapping at the top of uint64
    start = end + 1;
  }
  log->Debugf("Got {} logs", gathered.size());
  // Logs that do not decode or are marked removed are dropped without an error; the two counts
  // logged here show how many. Unlike GetDepositEventByTxHash, an empty result is a success.
  std::vector<DepositEventRes> valid;
  for (const auto& l : gathered) {
    DepositEventRes res = ParseDeposited(l);
    if (!res.Err) valid.push_back(std::move(res));
  }
  log->Debugf("Got {} valid logs", valid.size());
  return valid;
}

}  // namespace onChainOperator::bankingOperator
