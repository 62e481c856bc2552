#pragma once
// The narrow views through which other packages use a rate-limited Client: the transaction
// sender's backend, the contract bindings' backend and the transaction reader. Client
// implements all three; a test elsewhere can implement one with a small fake to inject faults.
// Arguments and results are those of ChainClient (chainClient.hpp).
#include "ethOperator/ethClientWithRateLimit/chainClient.hpp"

namespace ethOperator::ethClientWithRateLimit {

// "no new-head subscription": the backend cannot subscribe to new heads.
extern const util::Error ErrNoHeadSubscription;

// What the transaction sender needs: gas, price, nonce, chain id, send, new heads and poll.
class TransactBackend {
 public:
  virtual ~TransactBackend() = default;
  virtual util::Result<eth::BigInt> BalanceAt(const util::Context& ctx, const eth::Address& account,
                                              std::optional<uint64_t> number) = 0;
  virtual util::Result<eth::BigInt> ChainID(const util::Context& ctx) = 0;
  virtual util::Result<eth::Bytes> CodeAt(const util::Context& ctx, const eth::Address& account,
                                          std::optional<uint64_t> number) = 0;
  virtual util::Result<uint64_t> EstimateGas(const util::Context& ctx, const eth::CallMsg& msg) = 0;
  virtual util::Result<uint64_t> NonceAt(const util::Context& ctx, const eth::Address& account,
                                         std::optional<uint64_t> number) = 0;
  virtual util::Error SendTransaction(const util::Context& ctx, const eth::SignedLegacyTx& tx) = 0;
  virtual util::Result<eth::Bytes> StorageAt(const util::Context& ctx, const eth::Address& account,
                                             const eth::Hash& key,
                                             std::optional<uint64_t> number) = 0;
  virtual util::Result<eth::BigInt> SuggestGasPrice(const util::Context& ctx) = 0;
  // ErrNotFound when the node does not know the hash.
  virtual util::Result<TransactionByHashRes> TransactionByHash(const util::Context& ctx,
                                                               const eth::Hash& hash) = 0;
  // ErrNotFound while the transaction is pending or unknown.
  virtual util::Result<eth::Receipt> TransactionReceipt(const util::Context& ctx,
                                                        const eth::Hash& txHash) = 0;
  // eth_subscribe "newHeads" as a stream read on the caller's thread (Client passes it to its
  // chain client). A backend without subscriptions answers ErrNoHeadSubscription, and the sender
  // polls instead.
  virtual util::Result<util::Stream<eth::Header>> StreamNewHeads(const util::Context& ctx);
};

// Read-only contract calls.
class ContractCaller {
 public:
  virtual ~ContractCaller() = default;
  virtual util::Result<eth::Bytes> CodeAt(const util::Context& ctx, const eth::Address& account,
                                          std::optional<uint64_t> number) = 0;
  virtual util::Result<eth::Bytes> CallContract(const util::Context& ctx, const eth::CallMsg& msg,
                                                std::optional<uint64_t> number) = 0;
};

// What a binding needs to build and send a transaction itself.
class ContractTransactor {
 public:
  virtual ~ContractTransactor() = default;
  virtual util::Result<eth::Header> HeaderByNumber(const util::Context& ctx,
                                                   std::optional<uint64_t> number) = 0;
  virtual util::Result<eth::Bytes> PendingCodeAt(const util::Context& ctx,
                                                 const eth::Address& account) = 0;
  virtual util::Result<uint64_t> PendingNonceAt(const util::Context& ctx,
                                                const eth::Address& account) = 0;
  virtual util::Result<eth::BigInt> SuggestGasPrice(const util::Context& ctx) = 0;
  virtual util::Result<eth::BigInt> SuggestGasTipCap(const util::Context& ctx) = 0;
  virtual util::Result<uint64_t> EstimateGas(const util::Context& ctx, const eth::CallMsg& msg) = 0;
  virtual util::Error SendTransaction(const util::Context& ctx, const eth::SignedLegacyTx& tx) = 0;
};

// Log queries and log subscriptions.
class ContractFilterer {
 public:
  virtual ~ContractFilterer() = default;
  virtual util::Result<std::vector<eth::Log>> FilterLogs(const util::Context& ctx,
                                                         const eth::FilterQuery& q) = 0;
  // See Subscription (chainClient.hpp): the sink is closed when the subscription ends.
  virtual util::Result<std::shared_ptr<Subscription>> SubscribeFilterLogs(
      const util::Context& ctx, const eth::FilterQuery& q,
      std::shared_ptr<util::Channel<eth::Log>> sink) = 0;
  // The same subscription as a stream read on the caller's thread (see ChainClient).
  virtual util::Result<util::Stream<eth::Log>> StreamFilterLogs(const util::Context& ctx,
                                                                const eth::FilterQuery& q) = 0;
};

// The contract bindings' backend: calls, transactions, log filters and subscriptions.
class ContractBackend : public virtual ContractCaller,
                        public virtual ContractTransactor,
                        public virtual ContractFilterer {};

// Looks transactions and receipts up by hash.
class TransactionReader {
 public:
  virtual ~TransactionReader() = default;
  virtual util::Result<TransactionByHashRes> TransactionByHash(const util::Context& ctx,
                                                               const eth::Hash& hash) = 0;
  virtual util::Result<eth::Receipt> TransactionReceipt(const util::Context& ctx,
                                                        const eth::Hash& txHash) = 0;
};

}  // namespace ethOperator::ethClientWithRateLimit
