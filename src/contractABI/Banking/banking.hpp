#pragma once
// The typed binding of the Banking contract: its read-only calls, the subscription to its
// deposited events and the decoder of deposited logs. It is the only place that turns Banking
// calls and logs into typed values.
#include "contractABI/Banking/metadata.hpp"
#include "contractABI/bind/bind.hpp"
#include "eth/abi/abi.hpp"
#include "eth/records.hpp"
#include "eth/types.hpp"
#include "ethClientWithRateLimit/backends.hpp"
#include "util/channel.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/stream.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace contractABI::Banking {

namespace ecl = ethClientWithRateLimit;

// The shared binding machinery under this binding's names.
using bind::BoundContract;
using bind::CallOpts;
using bind::ErrNoCaller;    // "no backend for contract calls"
using bind::ErrNoFilterer;  // "no backend for log subscriptions"
using bind::WatchOpts;

// "subscription ended": the node's subscription ended without an error and without an
// unsubscribe request; reported so that a reader never mistakes it for its own stop.
extern const util::Error ErrSubscriptionEnded;

// One decoded deposited log.
struct BankingDeposited {
  eth::BigInt DepositId;
  eth::Address From;
  eth::BigInt Amount;
  std::string Uid;
  eth::Address ContractAddress;  // token contract; zero for a native deposit
  eth::Log Raw;                  // the whole log as the node delivered it
};

// The stored record of one deposit, as depositRecord returns it.
struct DepositRecordResult {
  eth::Address From;
  std::string Uid;
  eth::Address ContractAddress;
  eth::BigInt Amount;
};

// Read-only calls.
class BankingCaller : public bind::View {
 public:
  using View::View;

  util::Result<eth::BigInt> BalanceAtERC20Contract(const CallOpts& opts,
                                                   std::string_view contractName) const;
  util::Result<eth::BigInt> BalanceAtGasToken(const CallOpts& opts) const;
  util::Result<eth::BigInt> DepositIdCounter(const CallOpts& opts) const;
  // The stored record, or the call's error alone (a failed call yields no record).
  util::Result<DepositRecordResult> DepositRecord(const CallOpts& opts,
                                                  const eth::BigInt& depositId) const;
};

// Carried beside the other two parts; the system packs and sends its own transactions.
class BankingTransactor : public bind::View {
 public:
  using View::View;
};

// Log decoding and event subscriptions.
class BankingFilterer : public bind::View {
 public:
  using View::View;

  // The contract's deposited logs as a stream, each decoded (ParseDeposited) on the reader's
  // thread as it is read. depositId, from and amount match the indexed arguments (an empty list
  // matches any value). The stream ends with a decoding failure or the subscription's failure;
  // closing it unsubscribes.
  util::Result<util::Stream<std::shared_ptr<BankingDeposited>>> StreamDeposited(
      const WatchOpts& opts, const std::vector<eth::BigInt>& depositId,
      const std::vector<eth::Address>& from, const std::vector<eth::BigInt>& amount) const;

  // The sink form of StreamDeposited: a thread (deposit-pump) hands each record to sink (each
  // hand-over waits for the reader). The returned subscription's Err() receives a decoding
  // failure or the underlying subscription's failure (ErrSubscriptionEnded when it ended
  // quietly) and is then closed; Unsubscribe ends the pump without an error. On every way out
  // the pump closes the stream. sink itself is left open.
  util::Result<std::shared_ptr<ecl::Subscription>> WatchDeposited(
      const WatchOpts& opts, std::shared_ptr<util::Channel<std::shared_ptr<BankingDeposited>>> sink,
      const std::vector<eth::BigInt>& depositId, const std::vector<eth::Address>& from,
      const std::vector<eth::BigInt>& amount) const;

  // Decodes one deposited log: topic 0 must be the deposited topic, the data (when present)
  // must decode as (string, address) and topics 1..3 as (uint256, address, uint256). The
  // emitting address and the removed flag play no part.
  util::Result<std::shared_ptr<BankingDeposited>> ParseDeposited(const eth::Log& log) const;
};

class Banking {
 public:
  BankingCaller Caller;
  BankingTransactor Transactor;
  BankingFilterer Filterer;

  // The caller's operations, reachable on the whole binding.
  util::Result<eth::BigInt> BalanceAtERC20Contract(const CallOpts& opts,
                                                   std::string_view contractName) const {
    return Caller.BalanceAtERC20Contract(opts, contractName);
  }
  util::Result<eth::BigInt> BalanceAtGasToken(const CallOpts& opts) const {
    return Caller.BalanceAtGasToken(opts);
  }
  util::Result<eth::BigInt> DepositIdCounter(const CallOpts& opts) const {
    return Caller.DepositIdCounter(opts);
  }
  util::Result<DepositRecordResult> DepositRecord(const CallOpts& opts,
                                                  const eth::BigInt& depositId) const {
    return Caller.DepositRecord(opts, depositId);
  }
  util::Result<std::shared_ptr<ecl::Subscription>> WatchDeposited(
      const WatchOpts& opts, std::shared_ptr<util::Channel<std::shared_ptr<BankingDeposited>>> sink,
      const std::vector<eth::BigInt>& depositId, const std::vector<eth::Address>& from,
      const std::vector<eth::BigInt>& amount) const {
    return Filterer.WatchDeposited(opts, std::move(sink), depositId, from, amount);
  }
  util::Result<util::Stream<std::shared_ptr<BankingDeposited>>> StreamDeposited(
      const WatchOpts& opts, const std::vector<eth::BigInt>& depositId,
      const std::vector<eth::Address>& from, const std::vector<eth::BigInt>& amount) const {
    return Filterer.StreamDeposited(opts, depositId, from, amount);
  }
  util::Result<std::shared_ptr<BankingDeposited>> ParseDeposited(const eth::Log& log) const {
    return Filterer.ParseDeposited(log);
  }
};

// Parses BankingABI and binds it; the parser's error when the text does not parse.
util::Result<std::shared_ptr<const BoundContract>> bindBanking(
    const eth::Address& address, std::shared_ptr<ecl::ContractCaller> caller,
    std::shared_ptr<ecl::ContractTransactor> transactor,
    std::shared_ptr<ecl::ContractFilterer> filterer);

// backend serves all three capabilities (it may be null: nothing then reaches a node).
util::Result<Banking> NewBanking(const eth::Address& address,
                                 std::shared_ptr<ecl::ContractBackend> backend);
// filterer may be null for a decoder that only parses logs.
util::Result<BankingFilterer> NewBankingFilterer(const eth::Address& address,
                                                 std::shared_ptr<ecl::ContractFilterer> filterer);

}  // namespace contractABI::Banking

// "%+v" form of a decoded log, e.g. {DepositId:0 From:0x.. Amount:5 Uid:u ContractAddress:0x..
// Raw:{Address:0x.. Topics:[0x.. ..] Data:0x.. BlockNumber:9 TxHash:0x.. TxIndex:0
// BlockHash:0x.. Index:1 Removed:false}}.
template <>
struct fmt::formatter<contractABI::Banking::BankingDeposited> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const contractABI::Banking::BankingDeposited& d, fmt::format_context& ctx) const {
    std::string topics;
    for (const auto& t : d.Raw.topics) {
      if (!topics.empty()) topics += ' ';
      topics += t.Hex();
    }
    return fmt::format_to(
        ctx.out(),
        "{{DepositId:{} From:{} Amount:{} Uid:{} ContractAddress:{} Raw:{{Address:{} Topics:[{}] "
        "Data:{} BlockNumber:{} TxHash:{} TxIndex:{} BlockHash:{} Index:{} Removed:{}}}}}",
        eth::ToDecimal(d.DepositId), d.From.Hex(), eth::ToDecimal(d.Amount), d.Uid,
        d.ContractAddress.Hex(), d.Raw.address.Hex(), topics, eth::HexEncode0x(d.Raw.data),
        d.Raw.blockNumber, d.Raw.txHash.Hex(), d.Raw.txIndex, d.Raw.blockHash.Hex(), d.Raw.logIndex,
        d.Raw.removed);
  }
};
