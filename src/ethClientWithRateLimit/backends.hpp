#pragma once
// The narrow views through which other packages use a rate-limited Client: the transaction
// sender's backend, the contract bindings' backend and the transaction reader. Client
// implements all three; a test elsewhere can implement one with a small fake to inject faults.
// Arguments and results are those of ChainClient (chainClient.hpp).
#include "ethClientWithRateLimit/chainClient.hpp"

namespace ethClientWithRateLimit {

// "no new-head subscription": the backend cannot subscribe to new heads.
extern const util::Error ErrNoHeadSubscription;

// What the transaction sender needs: gas, price, nonces, chain id, send, new heads and poll.
class TransactBackend {
 public:
  virtual ~TransactBackend() = default;
  virtual nodeCall::BalanceAt BalanceAt = 0;
  virtual nodeCall::ChainID ChainID = 0;
  virtual nodeCall::CodeAt CodeAt = 0;
  virtual nodeCall::EstimateGas EstimateGas = 0;
  // The latest block's header (its number, its base fee) when number is absent.
  virtual nodeCall::HeaderByNumber HeaderByNumber = 0;
  virtual nodeCall::NonceAt NonceAt = 0;
  // eth_getTransactionCount at "pending": the mined count and the node's pool of the account.
  virtual nodeCall::PendingNonceAt PendingNonceAt = 0;
  virtual nodeCall::SendTransaction SendTransaction = 0;
  virtual nodeCall::SendDynamicFeeTransaction SendDynamicFeeTransaction = 0;
  virtual nodeCall::StorageAt StorageAt = 0;
  virtual nodeCall::SuggestGasPrice SuggestGasPrice = 0;
  // eth_maxPriorityFeePerGas: the tip a fee-market transaction is asked to pay.
  virtual nodeCall::SuggestGasTipCap SuggestGasTipCap = 0;
  // ErrNotFound when the node does not know the hash.
  virtual nodeCall::TransactionByHash TransactionByHash = 0;
  // ErrNotFound while the transaction is pending or unknown.
  virtual nodeCall::TransactionReceipt TransactionReceipt = 0;
  // eth_subscribe "newHeads" as a stream read on the caller's thread (Client passes it to its
  // chain client). A backend without subscriptions answers ErrNoHeadSubscription, and the sender
  // polls instead.
  virtual util::Result<util::Stream<eth::Header>> StreamNewHeads(const util::Context& ctx);
};

// Read-only contract calls.
class ContractCaller {
 public:
  virtual ~ContractCaller() = default;
  virtual nodeCall::CodeAt CodeAt = 0;
  virtual nodeCall::CallContract CallContract = 0;
};

// What a binding needs to build and send a transaction itself.
class ContractTransactor {
 public:
  virtual ~ContractTransactor() = default;
  virtual nodeCall::HeaderByNumber HeaderByNumber = 0;
  virtual nodeCall::PendingCodeAt PendingCodeAt = 0;
  virtual nodeCall::PendingNonceAt PendingNonceAt = 0;
  virtual nodeCall::SuggestGasPrice SuggestGasPrice = 0;
  virtual nodeCall::SuggestGasTipCap SuggestGasTipCap = 0;
  virtual nodeCall::EstimateGas EstimateGas = 0;
  virtual nodeCall::SendTransaction SendTransaction = 0;
};

// Log queries and log subscriptions.
class ContractFilterer {
 public:
  virtual ~ContractFilterer() = default;
  virtual nodeCall::FilterLogs FilterLogs = 0;
  // See Subscription (chainClient.hpp): the sink is closed when the subscription ends.
  virtual nodeCall::SubscribeFilterLogs SubscribeFilterLogs = 0;
  // The same subscription as a stream read on the caller's thread (see ChainClient).
  virtual nodeCall::StreamFilterLogs StreamFilterLogs = 0;
};

// The contract bindings' backend: calls, transactions, log filters and subscriptions.
class ContractBackend : public virtual ContractCaller,
                        public virtual ContractTransactor,
                        public virtual ContractFilterer {};

// Looks transactions and receipts up by hash.
class TransactionReader {
 public:
  virtual ~TransactionReader() = default;
  virtual nodeCall::TransactionByHash TransactionByHash = 0;
  virtual nodeCall::TransactionReceipt TransactionReceipt = 0;
};

}  // namespace ethClientWithRateLimit
