/*
 * Turns contract calls and event logs into typed values. The caller methods run a call through the
 * shared bound contract and unpack its outputs. For events, StreamDeposited builds the topic
 * filter and attaches ParseDeposited as the decoder; WatchDeposited puts a DepositedSubscription
 * on top, whose thread moves records from the stream to the caller's channel. The New... functions
 * bind the ABI and give the same contract to each part they return.
 */
#include "contractABI/Banking/banking.hpp"

#include <algorithm>
#include <mutex>
#include <thread>

#include <tuple>
#include "util/thread.hpp"

namespace contractABI::Banking {

namespace abi = eth::abi;

const util::Error ErrSubscriptionEnded = util::NewError("subscription ended");

namespace {

constexpr std::string_view kDepositedEvent = "deposited";

eth::Hash WordOf(const eth::BigInt& v) {
  // Values outside uint256 cannot match any topic; they are reduced like the EVM would store
  // them only if in range, otherwise the zero word is as good as any non-matching one.
  auto u = eth::ToU256(v);
  eth::Hash h;
  if (u) h.bytes = eth::ToBytes32(*u);
  return h;
}

// An indexed address is padded on the left to 32 bytes, so its 20 bytes go to positions 12 to 31;
// ParseDeposited reads them back from the same offset.
eth::Hash WordOf(const eth::Address& a) {
  eth::Hash h;
  std::copy(a.bytes.begin(), a.bytes.end(), h.bytes.begin() + 12);
  return h;
}

// Hands the records of a deposited stream to the caller's sink.
class DepositedSubscription final : public ecl::Subscription {
 public:
  DepositedSubscription(util::Stream<std::shared_ptr<BankingDeposited>> stream,
                        std::shared_ptr<util::Channel<std::shared_ptr<BankingDeposited>>> sink)
      : stream_(std::move(stream)),
        sink_(std::move(sink)),
        err_(std::make_shared<util::Channel<util::Error>>(1)) {
    // Not derived from the caller's context: only stop_ cancels it, so Done() tells Pump that
    // Unsubscribe was called and nothing else.
    std::tie(stopCtx_, stop_) = util::WithCancel(util::Context::Background());
  }

  // Starts the pump; an error when the system cannot start it (the stream is then closed).
  util::Error Start() {
    // The thread works on a bare this pointer, which holds because the destructor joins it before
    // the members go away.
    auto p = util::Thread::Start("deposit-pump", [this] { Pump(); });
    if (!p) {
      stream_.Close();
      return p.error();
    }
    std::lock_guard g(joinMu_);
    pump_ = std::move(*p);
    return {};
  }

  ~DepositedSubscription() override { Unsubscribe(); }

  std::shared_ptr<util::Channel<util::Error>> Err() const override { return err_; }

  // stop_ must come before the close: the pump, woken by the closed stream, then finds stopCtx_
  // done and reports nothing. In the other order it could report ErrSubscriptionEnded for a stop
  // that was asked for. The destructor runs all this again, so each step must bear repeating.
  void Unsubscribe() override {
    stop_();
    stream_.Close();  // wakes a pump waiting for the next record
    std::lock_guard g(joinMu_);
    pump_.Join();
    err_->Close();
  }

 private:
  // Moves one record at a time. Recv and Send both take stopCtx_, so a stop frees the thread from
  // either wait; failure then stays empty.
  void Pump() {
    util::Error failure;
    for (;;) {
      auto ev = stream_.Recv(stopCtx_);
      if (!ev) {
        // Unsubscribed, or the stream's own end: a quiet end is reported as such.
        if (!stopCtx_.Done()) failure = ev.Failed() ? ev.Err() : ErrSubscriptionEnded;
        break;
      }
      if (auto e = sink_->Send(stopCtx_, std::move(*ev))) {
        // A closed sink is the reader's fault, not a stop request: report it.
        if (e == util::ErrChannelClosed) failure = e;
        break;
      }
    }
    // Matters most after a failed Send, when the stream is still open and its subscription would
    // go on.
    stream_.Close();
    // Capacity 1 and this the only sender: it never waits, and it fails only on a channel the
    // reader has already closed, which then has nobody left to tell.
    if (failure) (void)err_->Send(util::Context::Background(), failure);
    // Closed after the failure is queued, so that a reader gets the error first and the end after
    // it.
    err_->Close();
  }

  util::Stream<std::shared_ptr<BankingDeposited>> stream_;
  std::shared_ptr<util::Channel<std::shared_ptr<BankingDeposited>>> sink_;
  std::shared_ptr<util::Channel<util::Error>> err_;
  util::Context stopCtx_;
  util::CancelFunc stop_;
  std::mutex joinMu_;
  util::Thread pump_;
};

}  // namespace

util::Result<eth::BigInt> BankingCaller::BalanceAtERC20Contract(
    const CallOpts& opts, std::string_view contractName) const {
  const abi::Value args[] = {abi::Value(std::string(contractName))};
  return bind::OneUint(contract_->Call(opts, "balanceAtERC20_Contract", args));
}

util::Result<eth::BigInt> BankingCaller::BalanceAtGasToken(const CallOpts& opts) const {
  return bind::OneUint(contract_->Call(opts, "balanceAtGasToken", {}));
}

util::Result<eth::BigInt> BankingCaller::DepositIdCounter(const CallOpts& opts) const {
  return bind::OneUint(contract_->Call(opts, "depositIdCounter", {}));
}

util::Result<DepositRecordResult> BankingCaller::DepositRecord(const CallOpts& opts,
                                                               const eth::BigInt& depositId) const {
  // An id that does not fit uint256 fails here, before any call goes out.
  auto id = eth::ToU256(depositId);
  if (!id) return util::Fail(id.error());
  const abi::Value args[] = {abi::Value(*id)};
  auto out = contract_->Call(opts, "depositRecord", args);
  if (!out) return util::Fail(out.error());
  // Checked before the outputs are taken by position: from, uid, token, amount.
  if (out->size() != 4) return util::Fail(abi::ErrArgumentCount);
  auto from = abi::AsAddress((*out)[0]);
  auto uid = abi::AsString((*out)[1]);
  auto token = abi::AsAddress((*out)[2]);
  auto amount = abi::AsU256((*out)[3]);
  if (!from || !uid || !token || !amount) return util::Fail(abi::ErrTypeMismatch);
  return DepositRecordResult{
      .From = *from, .Uid = *uid, .ContractAddress = *token, .Amount = eth::BigInt(*amount)};
}

util::Result<util::Stream<std::shared_ptr<BankingDeposited>>> BankingFilterer::StreamDeposited(
    const WatchOpts& opts, const std::vector<eth::BigInt>& depositId,
    const std::vector<eth::Address>& from, const std::vector<eth::BigInt>& amount) const {
  // One list per indexed argument, so topics[0] holds the ids and not the log's own topic 0. Under
  // Ethereum's filter rules the values in a list are alternatives and all three lists must match:
  // two ids and one sender select that sender's logs with either id.
  std::vector<std::vector<eth::Hash>> topics(3);
  for (const auto& v : depositId) topics[0].push_back(WordOf(v));
  for (const auto& v : from) topics[1].push_back(WordOf(v));
  for (const auto& v : amount) topics[2].push_back(WordOf(v));
  auto logs = contract_->StreamLogs(opts, kDepositedEvent, std::move(topics));
  if (!logs) return util::Fail(logs.error());
  // The lambda holds a copy of the filterer and not this, so the stream may outlive the object
  // that made it. Each log gives a record or an error; none is skipped.
  return logs->Map<std::shared_ptr<BankingDeposited>>(
      [filterer = *this](const eth::Log& log) -> util::Decoded<std::shared_ptr<BankingDeposited>> {
        auto ev = filterer.ParseDeposited(log);
        if (!ev) return util::Fail(ev.error());
        return std::optional(std::move(*ev));
      });
}

util::Result<std::shared_ptr<ecl::Subscription>> BankingFilterer::WatchDeposited(
    const WatchOpts& opts, std::shared_ptr<util::Channel<std::shared_ptr<BankingDeposited>>> sink,
    const std::vector<eth::BigInt>& depositId, const std::vector<eth::Address>& from,
    const std::vector<eth::BigInt>& amount) const {
  auto stream = StreamDeposited(opts, depositId, from, amount);
  if (!stream) return util::Fail(stream.error());
  // The caller must keep the returned pointer: dropping the last reference runs the destructor,
  // which unsubscribes and waits for the pump.
  auto deposited = std::make_shared<DepositedSubscription>(std::move(*stream), std::move(sink));
  if (auto err = deposited->Start()) return util::Fail(err);
  return std::shared_ptr<ecl::Subscription>(std::move(deposited));
}

util::Result<std::shared_ptr<BankingDeposited>> BankingFilterer::ParseDeposited(
    const eth::Log& log) const {
  auto ev = contract_->ABI().EventByName(kDepositedEvent);
  if (!ev) return util::Fail(ev.error());
  const abi::Event& event = **ev;
  if (log.topics.empty()) return util::Fail(abi::ErrNoTopics);
  // Logs of other events are refused here, before their data is decoded under the wrong types.
  if (log.topics.front() != event.topic) return util::Fail(abi::ErrEventMismatch);
  auto out = std::make_shared<BankingDeposited>();
  // Without data, Uid and ContractAddress keep their initial values and decoding goes on with the
  // topics.
  if (!log.data.empty()) {
    auto data = event.DecodeData(log.data);
    if (!data) return util::Fail(data.error());
    if (data->size() != 2) return util::Fail(abi::ErrArgumentCount);
    auto uid = abi::AsString((*data)[0]);
    auto token = abi::AsAddress((*data)[1]);
    if (!uid) return util::Fail(uid.error());
    if (!token) return util::Fail(token.error());
    out->Uid = std::move(*uid);
    out->ContractAddress = *token;
  }
  // Indexed arguments are whole words: (uint256, address, uint256); an address is the low 20
  // bytes of its word.
  if (log.topics.size() != 4) return util::Fail(abi::ErrTopicCount);
  auto id = eth::U256FromBigEndian(log.topics[1].bytes);
  auto amount = eth::U256FromBigEndian(log.topics[3].bytes);
  if (!id) return util::Fail(id.error());
  if (!amount) return util::Fail(amount.error());
  // Skips the 12 padding bytes without checking that they are zero.
  std::copy(log.topics[2].bytes.begin() + 12, log.topics[2].bytes.end(), out->From.bytes.begin());
  out->DepositId = eth::BigInt(*id);
  out->Amount = eth::BigInt(*amount);
  out->Raw = log;
  return out;
}

util::Result<std::shared_ptr<const BoundContract>> bindBanking(
    const eth::Address& address, std::shared_ptr<ecl::ContractCaller> caller,
    std::shared_ptr<ecl::ContractTransactor> transactor,
    std::shared_ptr<ecl::ContractFilterer> filterer) {
  return bind::Bind(BankingABI, address, std::move(caller), std::move(transactor),
                    std::move(filterer));
}

util::Result<Banking> NewBanking(const eth::Address& address,
                                 std::shared_ptr<ecl::ContractBackend> backend) {
  auto contract = bindBanking(address, backend, backend, backend);
  if (!contract) return util::Fail(contract.error());
  return Banking{.Caller = BankingCaller(*contract),
                 .Transactor = BankingTransactor(*contract),
                 .Filterer = BankingFilterer(*contract)};
}

util::Result<BankingFilterer> NewBankingFilterer(const eth::Address& address,
                                                 std::shared_ptr<ecl::ContractFilterer> filterer) {
  // Only log access gets a backend, as a BankingFilterer makes no calls and sends no transactions.
  auto contract = bindBanking(address, nullptr, nullptr, std::move(filterer));
  if (!contract) return util::Fail(contract.error());
  return BankingFilterer(*contract);
}

}  // namespace contractABI::Banking
