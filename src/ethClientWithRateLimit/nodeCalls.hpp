/*
 * Turns one table of node calls into code by handing each row to a macro the includer supplies, so
 * the outputs built from it cannot drift apart in membership or order. An includer defines a macro
 * of five parameters, passes its name to COFFER_NODE_CALLS and undefines it afterwards; Client's
 * header makes method declarations this way, and kNodeCalls below makes a constant array of names
 * and limits. The parentheses around parameters and arguments keep their inner commas within one
 * macro argument. Types in a row need declaring only where an expansion uses them, and the array
 * uses none.
 */
#pragma once
// The node calls, listed once. Each line is X(Name, Result, (parameters), (arguments), Limit):
// ChainClient declares every call from it (its body in chainClient.cpp, the backend, is the
// only other place a call is written), and Client declares and forwards every call from it.
// Limit is the call's place in the request budget: Throttled calls take a token before the node
// is contacted, Unthrottled ones pass straight through. A call enters one of the narrow views
// (backends.hpp) by naming it there.
//
// The argument lists name the parameters as the parameter lists do; a parameter that is moved
// in is moved on.

#define COFFER_NODE_CALLS(X)                                                                       \
  /* ---- blocks and chain state ---- */                                                           \
  X(ChainID, util::Result<eth::BigInt>, (const util::Context& ctx), (ctx), Throttled)              \
  X(BlockNumber, util::Result<uint64_t>, (const util::Context& ctx), (ctx), Throttled)             \
  X(BlockByNumber, util::Result<eth::Block>,                                                       \
    (const util::Context& ctx, std::optional<uint64_t> number), (ctx, number), Throttled)          \
  X(BlockByHash, util::Result<eth::Block>, (const util::Context& ctx, const eth::Hash& hash),      \
    (ctx, hash), Throttled)                                                                        \
  X(HeaderByNumber, util::Result<eth::Header>,                                                     \
    (const util::Context& ctx, std::optional<uint64_t> number), (ctx, number), Throttled)          \
  X(HeaderByHash, util::Result<eth::Header>, (const util::Context& ctx, const eth::Hash& hash),    \
    (ctx, hash), Unthrottled)                                                                      \
  X(BalanceAt, util::Result<eth::BigInt>,                                                          \
    (const util::Context& ctx, const eth::Address& account, std::optional<uint64_t> number),       \
    (ctx, account, number), Throttled)                                                             \
  X(StorageAt, util::Result<eth::Bytes>,                                                           \
    (const util::Context& ctx, const eth::Address& account, const eth::Hash& key,                  \
     std::optional<uint64_t> number),                                                              \
    (ctx, account, key, number), Throttled)                                                        \
  X(CodeAt, util::Result<eth::Bytes>,                                                              \
    (const util::Context& ctx, const eth::Address& account, std::optional<uint64_t> number),       \
    (ctx, account, number), Throttled)                                                             \
  X(NonceAt, util::Result<uint64_t>,                                                               \
    (const util::Context& ctx, const eth::Address& account, std::optional<uint64_t> number),       \
    (ctx, account, number), Throttled)                                                             \
  X(PendingBalanceAt, util::Result<eth::BigInt>,                                                   \
    (const util::Context& ctx, const eth::Address& account), (ctx, account), Unthrottled)          \
  X(PendingStorageAt, util::Result<eth::Bytes>,                                                    \
    (const util::Context& ctx, const eth::Address& account, const eth::Hash& key),                 \
    (ctx, account, key), Unthrottled)                                                              \
  X(PendingCodeAt, util::Result<eth::Bytes>,                                                       \
    (const util::Context& ctx, const eth::Address& account), (ctx, account), Throttled)            \
  X(PendingNonceAt, util::Result<uint64_t>,                                                        \
    (const util::Context& ctx, const eth::Address& account), (ctx, account), Throttled)            \
  X(PendingTransactionCount, util::Result<uint64_t>, (const util::Context& ctx), (ctx),            \
    Unthrottled)                                                                                   \
  /* ---- calls, gas and fees ---- */                                                              \
  X(CallContract, util::Result<eth::Bytes>,                                                        \
    (const util::Context& ctx, const eth::CallMsg& msg, std::optional<uint64_t> number),           \
    (ctx, msg, number), Throttled)                                                                 \
  X(PendingCallContract, util::Result<eth::Bytes>,                                                 \
    (const util::Context& ctx, const eth::CallMsg& msg), (ctx, msg), Throttled)                    \
  X(CallContractAtHash, util::Result<eth::Bytes>,                                                  \
    (const util::Context& ctx, const eth::CallMsg& msg, const eth::Hash& blockHash),               \
    (ctx, msg, blockHash), Unthrottled)                                                            \
  X(EstimateGas, util::Result<uint64_t>, (const util::Context& ctx, const eth::CallMsg& msg),      \
    (ctx, msg), Throttled)                                                                         \
  X(SuggestGasPrice, util::Result<eth::BigInt>, (const util::Context& ctx), (ctx), Throttled)      \
  X(SuggestGasTipCap, util::Result<eth::BigInt>, (const util::Context& ctx), (ctx), Throttled)     \
  X(FeeHistory, util::Result<FeeHistoryRes>,                                                       \
    (const util::Context& ctx, uint64_t blockCount, std::optional<uint64_t> lastBlock,             \
     const std::vector<double>& rewardPercentiles),                                                \
    (ctx, blockCount, lastBlock, rewardPercentiles), Throttled)                                    \
  /* ---- transactions ---- */                                                                     \
  X(SendTransaction, util::Error, (const util::Context& ctx, const eth::SignedLegacyTx& tx),       \
    (ctx, tx), Throttled)                                                                          \
  X(SendDynamicFeeTransaction, util::Error,                                                        \
    (const util::Context& ctx, const eth::SignedDynamicFeeTx& tx), (ctx, tx), Throttled)           \
  X(TransactionByHash, util::Result<TransactionByHashRes>,                                         \
    (const util::Context& ctx, const eth::Hash& hash), (ctx, hash), Throttled)                     \
  X(TransactionReceipt, util::Result<eth::Receipt>,                                                \
    (const util::Context& ctx, const eth::Hash& txHash), (ctx, txHash), Throttled)                 \
  X(TransactionCount, util::Result<uint64_t>,                                                      \
    (const util::Context& ctx, const eth::Hash& blockHash), (ctx, blockHash), Unthrottled)         \
  X(TransactionInBlock, util::Result<eth::Transaction>,                                            \
    (const util::Context& ctx, const eth::Hash& blockHash, uint64_t index),                        \
    (ctx, blockHash, index), Unthrottled)                                                          \
  X(TransactionSender, util::Result<eth::Address>,                                                 \
    (const util::Context& ctx, const eth::Transaction& tx, const eth::Hash& blockHash,             \
     uint64_t index),                                                                              \
    (ctx, tx, blockHash, index), Unthrottled)                                                      \
  /* ---- logs; a subscription never competes for tokens ---- */                                   \
  X(FilterLogs, util::Result<std::vector<eth::Log>>,                                               \
    (const util::Context& ctx, const eth::FilterQuery& q), (ctx, q), Throttled)                    \
  X(SubscribeFilterLogs, util::Result<std::shared_ptr<Subscription>>,                              \
    (const util::Context& ctx, const eth::FilterQuery& q,                                          \
     std::shared_ptr<util::Channel<eth::Log>> sink),                                               \
    (ctx, q, std::move(sink)), Unthrottled)                                                        \
  X(SubscribeNewHead, util::Result<std::shared_ptr<Subscription>>,                                 \
    (const util::Context& ctx, std::shared_ptr<util::Channel<eth::Header>> sink),                  \
    (ctx, std::move(sink)), Unthrottled)                                                           \
  X(StreamFilterLogs, util::Result<util::Stream<eth::Log>>,                                        \
    (const util::Context& ctx, const eth::FilterQuery& q), (ctx, q), Unthrottled)                  \
  X(StreamNewHeads, util::Result<util::Stream<eth::Header>>, (const util::Context& ctx), (ctx),    \
    Unthrottled)                                                                                   \
  /* ---- node ---- */                                                                             \
  X(NetworkID, util::Result<eth::BigInt>, (const util::Context& ctx), (ctx), Unthrottled)          \
  X(PeerCount, util::Result<uint64_t>, (const util::Context& ctx), (ctx), Unthrottled)             \
  X(SyncProgress, util::Result<std::optional<SyncProgressRes>>, (const util::Context& ctx), (ctx), \
    Unthrottled)

#include <string_view>

namespace ethClientWithRateLimit {

// A node call's place in the request budget.
enum class NodeCallLimit { Throttled, Unthrottled };

// One row of the table reduced to what can be read as data at compile time or run time. It is an
// aggregate filled by position from the row's first and last entries: the ChainID row becomes
// {"ChainID", NodeCallLimit::Throttled} and stands first in kNodeCalls, while HeaderByHash becomes
// {"HeaderByHash", NodeCallLimit::Unthrottled}. The fields must therefore keep this order, or the
// initializer in COFFER_NODE_CALL_INFO has to change with them. Both members must stay usable in
// constant expressions, because the array is constexpr.
struct NodeCallInfo {
  // The method name exactly as the row spells it, made by the preprocessor's # operator, so
  // renaming a row changes this text too. It is the C++ name and not the JSON-RPC one: "ChainID"
  // here, where the node is asked for eth_chainId. The view points at a string literal, which
  // lives as long as the program, so copies of it may be kept freely. The rows' names are all
  // different, but the array does not enforce that; two overloads listed under one name would give
  // two entries with equal text.
  std::string_view name;
  // The row's last entry, written there as a bare word and qualified with NodeCallLimit:: on
  // expansion, so a misspelled limit stops the build at the array. It cannot be inferred from a
  // similar name: HeaderByNumber is Throttled but HeaderByHash is not, and PendingNonceAt is
  // Throttled but PendingBalanceAt is not. Look it up per call instead. A NodeCallInfo made with
  // empty braces reads as Throttled, the enumerator with value zero, so reordering the enum would
  // change that default.
  NodeCallLimit limit;
};

// Every call of the table with its limit, in the table's order.
inline constexpr NodeCallInfo kNodeCalls[] = {
#define COFFER_NODE_CALL_INFO(name, result, params, args, limit) {#name, NodeCallLimit::limit},
    COFFER_NODE_CALLS(COFFER_NODE_CALL_INFO)
#undef COFFER_NODE_CALL_INFO
};

}  // namespace ethClientWithRateLimit
