#pragma once
// The operator of one deployed Banking contract on one chain endpoint: its read-only queries,
// the three ways of obtaining its deposited events (live subscription, block-range scan,
// lookup of one transaction), and its transactions (deployment, token registration,
// withdrawals; transactions.cpp).
#include "contractABI/Banking/banking.hpp"
#include "eth/abi/abi.hpp"
#include "eth/records.hpp"
#include "eth/types.hpp"
#include "ethClientWithRateLimit/backends.hpp"
#include "ethOperator/ethOperator.hpp"
#include "onChainOperator/onChainOperator.hpp"
#include "transactionSender/transactionSender.hpp"
#include "util/channel.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/stream.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace onChainOperator::bankingOperator {

// Package state, made once at start: the parsed Banking ABI (start-up aborts when the embedded
// text does not parse) and a decoder of deposited logs bound to no address and no backend.
const eth::abi::ABI& ContractABI();
const contractABI::Banking::BankingFilterer& ContractEventLogParser();

// ---- result records: the base's Err first, then the fields; a failed query leaves every
// other field empty. Addresses are EIP-55 texts, hashes "0x" and 64 lower-case hex digits. ----

struct BalanceAtNativeRes : BaseCallRes {
  std::optional<eth::BigInt> Balance;
};

struct BalanceAtERC20ContractRes : BaseCallRes {
  std::optional<eth::BigInt> Balance;
};

struct DepositCounterRes : BaseCallRes {
  std::optional<eth::BigInt> Current;
};

struct DepositRecord {
  std::string From;
  std::string UID;
  std::string ContractAddress;  // the token contract the deposit paid in; zero for native
  std::optional<eth::BigInt> Amount;
};

struct DepositRecordRes : BaseCallRes, DepositRecord {};

struct DepositEventRes : BaseCallRes, DepositRecord {
  std::optional<eth::BigInt> DepositId;
  std::string TxHash;
  std::optional<eth::BigInt> BlockNumber;
  std::string ToBankingContractAddress;  // the contract that emitted the log
  std::string BlockHash;                 // of the block the log is in
  int64_t LogIndex = -1;                 // the log's index in its block; -1 when not known
  // A live log the node takes back: a reorganisation replaced its block (StreamDepositEvents).
  bool Removed = false;
};

// ---- transaction results (transactions.cpp): the base transaction record alone ----
struct SetERC20ContractRes : BaseTransactionRes {};
struct WithdrawNativeRes : BaseTransactionRes {};
struct WithdrawERC20Res : BaseTransactionRes {};

class Operator;

// What DeployBankingOperator gives back: the operator of the new contract (or none), the
// sender's outcome (none when nothing was sent), and the error.
struct DeployBankingOperatorRes {
  std::shared_ptr<bankingOperator::Operator> Operator;
  std::optional<transactionSender::TransactResult> TxResult;
  util::Error Err;
};

class Operator {
 public:
  // The base must be valid; see New.
  Operator(std::shared_ptr<onChainOperator::BaseOperator> base,
           contractABI::Banking::Banking contract)
      : base_(std::move(base)), contract_(std::move(contract)) {}

  const std::shared_ptr<onChainOperator::BaseOperator>& BaseOperator() const { return base_; }
  const contractABI::Banking::Banking& Contract() const { return contract_; }
  // The contract's address from the base's settings (validated at construction).
  eth::Address ContractAddress() const { return base_->Config().ContractAddress(); }

  // ---- queries (latest state) ----
  BalanceAtNativeRes BalanceAtNative(const util::Context& ctx) const;
  BalanceAtERC20ContractRes BalanceAtERC20Contract(const util::Context& ctx,
                                                   const std::string& contractName) const;
  DepositCounterRes DepositCounter(const util::Context& ctx) const;
  DepositRecordRes DepositRecord(const util::Context& ctx, const eth::BigInt& depositId) const;

  // ---- deposited events ----
  // The contract's new deposited logs as a stream: each log is decoded once, on the reader's
  // thread, into its result (a log a reorganisation took back comes marked Removed). The stream
  // ends with the subscription's failure; Close unsubscribes. The error when it cannot be made.
  util::Result<util::Stream<DepositEventRes>> StreamDepositEvents(const util::Context& ctx) const;
  // The queue form of StreamDepositEvents without the removed logs, fed by a thread
  // (deposit-listen): a capacity-0 queue whose reader sees either one error result followed by
  // the close, or the close alone (after ctx ends). The error when the subscription cannot be
  // made.
  util::Result<std::shared_ptr<util::Channel<DepositEventRes>>> ListenDepositEvent(
      const util::Context& ctx) const;
  // Every valid deposited log of this contract in blocks from..to inclusive, queried in
  // windows of `width` blocks [s, s+width-1] with s advancing by width, so each block is
  // queried once (the last window ends at `to`). A width of 0 queries one block per window.
  // The error of the first failing query, and nothing gathered.
  util::Result<std::vector<DepositEventRes>> DepositEventInBlockNumberInterval(
      const util::Context& ctx, uint64_t from, uint64_t to, uint64_t width) const;

  // ---- transactions (transactions.cpp): signed by the base's endpoint operating wallet, sent
  // through the process-wide transaction sender; each blocks until the outcome. ----
  SetERC20ContractRes SetERC20Contract(const util::Context& ctx,
                                       const std::string& erc20ContractName,
                                       const std::string& erc20ContractAddress) const;
  WithdrawNativeRes WithdrawNative(const util::Context& ctx, const std::string& toAddress,
                                   const eth::BigInt& amount) const;
  WithdrawERC20Res WithdrawERC20(const util::Context& ctx, const std::string& contractName,
                                 const std::string& toAddress, const eth::BigInt& amount) const;

 private:
  // The threads that feed ListenDepositEvent's queues; each is stopped and joined when the
  // operator goes, and finished ones are joined as new ones start.
  struct ListenTasks;

  std::shared_ptr<onChainOperator::BaseOperator> base_;
  contractABI::Banking::Banking contract_;
  std::shared_ptr<ListenTasks> listens_ = MakeListenTasks();
  static std::shared_ptr<ListenTasks> MakeListenTasks();
};

// Validates base (its error unchanged), then binds Banking at its address with its endpoint's
// rate-limited client; a binding failure gives join(cause, ErrContractInitializationFailed).
util::Result<std::shared_ptr<Operator>> New(std::shared_ptr<onChainOperator::BaseOperator> base);

// Topic 0 of deposited logs.
eth::Hash DepositEventSignature();

// One chain log as a deposit event; a log that is not a decodable deposited log gives a result
// whose only field is Err = ErrEventLogNotFound.
DepositEventRes ParseDeposited(const eth::Log& log);
// A decoded deposited log as a deposit event (its removed flag is not looked at).
DepositEventRes FromDeposited(const contractABI::Banking::BankingDeposited& d);

// Every deposited log (of any contract) in the transaction's receipt, in receipt order.
// Fails with join(ErrQueryFailed, fetch error) when the receipt cannot be read,
// ErrEventLogNotFound when it holds no deposited log. Callers that credit deposits must check
// ToBankingContractAddress.
util::Result<std::vector<DepositEventRes>> GetDepositEventByTxHash(
    const util::Context& ctx, ethClientWithRateLimit::TransactionReader& ec,
    const eth::Hash& txHash);

// Deploys a new Banking contract from eo's operating wallet through eo's client and returns an
// operator bound to it (transactions.cpp).
DeployBankingOperatorRes DeployBankingOperator(const util::Context& ctx,
                                               std::shared_ptr<ethOperator::Operator> eo);

}  // namespace onChainOperator::bankingOperator

// "%+v" forms, fields with their names, e.g.
// {BaseCallRes:{Err:<nil>} DepositRecord:{From:0x.. UID:u ContractAddress:0x.. Amount:5}}.
template <>
struct fmt::formatter<onChainOperator::bankingOperator::DepositRecord> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const onChainOperator::bankingOperator::DepositRecord& r,
              fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{{From:{} UID:{} ContractAddress:{} Amount:{}}}", r.From,
                          r.UID, r.ContractAddress, onChainOperator::OptionalDecimal(r.Amount));
  }
};
template <>
struct fmt::formatter<onChainOperator::bankingOperator::BalanceAtNativeRes> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const onChainOperator::bankingOperator::BalanceAtNativeRes& r,
              fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{{BaseCallRes:{{Err:{}}} Balance:{}}}", r.Err,
                          onChainOperator::OptionalDecimal(r.Balance));
  }
};
template <>
struct fmt::formatter<onChainOperator::bankingOperator::BalanceAtERC20ContractRes> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const onChainOperator::bankingOperator::BalanceAtERC20ContractRes& r,
              fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{{BaseCallRes:{{Err:{}}} Balance:{}}}", r.Err,
                          onChainOperator::OptionalDecimal(r.Balance));
  }
};
template <>
struct fmt::formatter<onChainOperator::bankingOperator::DepositCounterRes> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const onChainOperator::bankingOperator::DepositCounterRes& r,
              fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{{BaseCallRes:{{Err:{}}} Current:{}}}", r.Err,
                          onChainOperator::OptionalDecimal(r.Current));
  }
};
template <>
struct fmt::formatter<onChainOperator::bankingOperator::DepositRecordRes> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const onChainOperator::bankingOperator::DepositRecordRes& r,
              fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{{BaseCallRes:{{Err:{}}} DepositRecord:{}}}", r.Err,
                          static_cast<const onChainOperator::bankingOperator::DepositRecord&>(r));
  }
};
template <>
struct fmt::formatter<onChainOperator::bankingOperator::DepositEventRes> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const onChainOperator::bankingOperator::DepositEventRes& r,
              fmt::format_context& ctx) const {
    return fmt::format_to(
        ctx.out(),
        "{{BaseCallRes:{{Err:{}}} DepositRecord:{} DepositId:{} TxHash:{} BlockNumber:{} "
        "ToBankingContractAddress:{} LogIndex:{}}}",
        r.Err, static_cast<const onChainOperator::bankingOperator::DepositRecord&>(r),
        onChainOperator::OptionalDecimal(r.DepositId), r.TxHash,
        onChainOperator::OptionalDecimal(r.BlockNumber), r.ToBankingContractAddress, r.LogIndex);
  }
};
// The transaction records print like their base.
template <>
struct fmt::formatter<onChainOperator::bankingOperator::SetERC20ContractRes>
    : fmt::formatter<onChainOperator::BaseTransactionRes> {};
template <>
struct fmt::formatter<onChainOperator::bankingOperator::WithdrawNativeRes>
    : fmt::formatter<onChainOperator::BaseTransactionRes> {};
template <>
struct fmt::formatter<onChainOperator::bankingOperator::WithdrawERC20Res>
    : fmt::formatter<onChainOperator::BaseTransactionRes> {};
