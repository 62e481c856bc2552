#pragma once
// The typed chain client: every node operation the system uses, with typed arguments and
// results, over one JSON-RPC connection (eth::rpc::Client). It adds no retry, wrapping or
// throttling: node and transport errors come back unchanged. Every method is virtual so that
// a test can replace single operations with a fake (pass a null connection to the protected
// constructor). A block number argument is optional: absent means the latest block.
#include "eth/records.hpp"
#include "eth/transaction.hpp"
#include "eth/types.hpp"
#include "util/channel.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/stream.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace eth::rpc {
class Client;
}

namespace ethOperator::ethClientWithRateLimit {

// "not found": the node answered null (unknown transaction, receipt not yet available,
// unknown block).
extern const util::Error ErrNotFound;
// "no chain connection": an operation was called on a chain client built without one.
extern const util::Error ErrNoConnection;
// "wrong inclusion block/index": TransactionSender found another transaction at that place.
extern const util::Error ErrWrongInclusion;

// A transaction as eth_getTransactionByHash reports it, with the pending flag.
struct TransactionByHashRes {
  eth::Transaction tx;
  bool isPending = false;
};

// eth_feeHistory.
struct FeeHistoryRes {
  uint64_t oldestBlock = 0;
  std::vector<std::vector<eth::BigInt>> reward;  // per block, one per requested percentile
  std::vector<eth::BigInt> baseFee;              // one more than the blocks (the next block's)
  std::vector<double> gasUsedRatio;
};

// eth_syncing while the node is syncing.
struct SyncProgressRes {
  uint64_t startingBlock = 0;
  uint64_t currentBlock = 0;
  uint64_t highestBlock = 0;
};

// A live node subscription that feeds a caller's sink queue: a thread (chain-sub) moving a
// Stream (StreamFilterLogs, StreamNewHeads) into the sink, for callers that select over queues.
// New readers take the stream itself.
//
// Items arrive in the node's order; each hand-over waits for room in the sink. When the
// subscription ends, for whatever reason, the sink is closed (after the last delivered item),
// so a reader blocked on the sink wakes up and then looks at Err(). Give every subscription its
// own sink.
class Subscription {
 public:
  virtual ~Subscription() = default;
  // Capacity 1. Receives the error that ended the subscription when it failed (connection
  // lost, node answer not understood, reader too slow); closed once the subscription has
  // ended, so after Unsubscribe it is closed without an item.
  virtual std::shared_ptr<util::Channel<util::Error>> Err() const = 0;
  // Stops delivery, closes the sink and Err(), and asks the node to drop the subscription.
  // Idempotent; also done by the destructor.
  virtual void Unsubscribe() = 0;
};

class ChainClient {
 public:
  explicit ChainClient(std::shared_ptr<eth::rpc::Client> rpc);
  virtual ~ChainClient();
  ChainClient(const ChainClient&) = delete;
  ChainClient& operator=(const ChainClient&) = delete;

  // The connection this client talks through (may be null for a fake).
  const std::shared_ptr<eth::rpc::Client>& RPC() const { return rpc_; }

  // ---- blocks and chain state ----
  virtual util::Result<eth::BigInt> ChainID(const util::Context& ctx);   // eth_chainId
  virtual util::Result<uint64_t> BlockNumber(const util::Context& ctx);  // eth_blockNumber
  virtual util::Result<eth::Block> BlockByNumber(const util::Context& ctx,
                                                 std::optional<uint64_t> number);
  virtual util::Result<eth::Block> BlockByHash(const util::Context& ctx, const eth::Hash& hash);
  virtual util::Result<eth::Header> HeaderByNumber(const util::Context& ctx,
                                                   std::optional<uint64_t> number);
  virtual util::Result<eth::Header> HeaderByHash(const util::Context& ctx, const eth::Hash& hash);
  virtual util::Result<eth::BigInt> BalanceAt(const util::Context& ctx, const eth::Address& account,
                                              std::optional<uint64_t> number);
  virtual util::Result<eth::Bytes> StorageAt(const util::Context& ctx, const eth::Address& account,
                                             const eth::Hash& key, std::optional<uint64_t> number);
  virtual util::Result<eth::Bytes> CodeAt(const util::Context& ctx, const eth::Address& account,
                                          std::optional<uint64_t> number);
  virtual util::Result<uint64_t> NonceAt(const util::Context& ctx, const eth::Address& account,
                                         std::optional<uint64_t> number);
  virtual util::Result<eth::BigInt> PendingBalanceAt(const util::Context& ctx,
                                                     const eth::Address& account);
  virtual util::Result<eth::Bytes> PendingStorageAt(const util::Context& ctx,
                                                    const eth::Address& account,
                                                    const eth::Hash& key);
  virtual util::Result<eth::Bytes> PendingCodeAt(const util::Context& ctx,
                                                 const eth::Address& account);
  virtual util::Result<uint64_t> PendingNonceAt(const util::Context& ctx,
                                                const eth::Address& account);
  virtual util::Result<uint64_t> PendingTransactionCount(const util::Context& ctx);

  // ---- calls, gas and fees ----
  virtual util::Result<eth::Bytes> CallContract(const util::Context& ctx, const eth::CallMsg& msg,
                                                std::optional<uint64_t> number);  // eth_call
  virtual util::Result<eth::Bytes> PendingCallContract(const util::Context& ctx,
                                                       const eth::CallMsg& msg);
  virtual util::Result<eth::Bytes> CallContractAtHash(const util::Context& ctx,
                                                      const eth::CallMsg& msg,
                                                      const eth::Hash& blockHash);
  virtual util::Result<uint64_t> EstimateGas(const util::Context& ctx, const eth::CallMsg& msg);
  virtual util::Result<eth::BigInt> SuggestGasPrice(const util::Context& ctx);  // eth_gasPrice
  virtual util::Result<eth::BigInt> SuggestGasTipCap(
      const util::Context& ctx);  // eth_maxPriorityFeePerGas
  virtual util::Result<FeeHistoryRes> FeeHistory(const util::Context& ctx, uint64_t blockCount,
                                                 std::optional<uint64_t> lastBlock,
                                                 const std::vector<double>& rewardPercentiles);

  // ---- transactions ----
  // eth_sendRawTransaction of tx.Encode().
  virtual util::Error SendTransaction(const util::Context& ctx, const eth::SignedLegacyTx& tx);
  // ErrNotFound when the node does not know the hash.
  virtual util::Result<TransactionByHashRes> TransactionByHash(const util::Context& ctx,
                                                               const eth::Hash& hash);
  // ErrNotFound while the transaction is pending or unknown.
  virtual util::Result<eth::Receipt> TransactionReceipt(const util::Context& ctx,
                                                        const eth::Hash& txHash);
  virtual util::Result<uint64_t> TransactionCount(const util::Context& ctx,
                                                  const eth::Hash& blockHash);
  virtual util::Result<eth::Transaction> TransactionInBlock(const util::Context& ctx,
                                                            const eth::Hash& blockHash,
                                                            uint64_t index);
  // The sender of tx, which sits at index of block blockHash: tx.from when the transaction
  // record already carries it, else read from the node (eth_getTransactionByBlockHashAndIndex,
  // checked to be the same transaction).
  virtual util::Result<eth::Address> TransactionSender(const util::Context& ctx,
                                                       const eth::Transaction& tx,
                                                       const eth::Hash& blockHash, uint64_t index);

  // ---- logs ----
  virtual util::Result<std::vector<eth::Log>> FilterLogs(const util::Context& ctx,
                                                         const eth::FilterQuery& q);  // eth_getLogs
  // eth_subscribe "logs" with q's addresses and topics (new logs only).
  virtual util::Result<std::shared_ptr<Subscription>> SubscribeFilterLogs(
      const util::Context& ctx, const eth::FilterQuery& q,
      std::shared_ptr<util::Channel<eth::Log>> sink);
  // eth_subscribe "newHeads".
  virtual util::Result<std::shared_ptr<Subscription>> SubscribeNewHead(
      const util::Context& ctx, std::shared_ptr<util::Channel<eth::Header>> sink);
  // The same two subscriptions as streams: each notification is decoded on the reader's thread
  // as it is read from the connection's queue. The stream ends with the subscription's error
  // (connection lost, overflow, an answer not understood); Close unsubscribes.
  virtual util::Result<util::Stream<eth::Log>> StreamFilterLogs(const util::Context& ctx,
                                                                const eth::FilterQuery& q);
  virtual util::Result<util::Stream<eth::Header>> StreamNewHeads(const util::Context& ctx);

  // ---- node ----
  virtual util::Result<eth::BigInt> NetworkID(const util::Context& ctx);  // net_version
  virtual util::Result<uint64_t> PeerCount(const util::Context& ctx);     // net_peerCount
  // eth_syncing: absent when the node is not syncing.
  virtual util::Result<std::optional<SyncProgressRes>> SyncProgress(const util::Context& ctx);

  // Closes the connection; later calls fail.
  virtual void Close();

 private:
  std::shared_ptr<eth::rpc::Client> rpc_;
};

}  // namespace ethOperator::ethClientWithRateLimit
