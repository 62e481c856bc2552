#pragma once
// The typed chain client: every node operation the system uses, with typed arguments and
// results, over one JSON-RPC connection (eth::rpc::Client). It adds no retry, wrapping or
// throttling: node and transport errors come back unchanged. Every method is virtual so that
// a test can replace single operations with a fake (pass a null connection to the protected
// constructor). A block number argument is optional: absent means the latest block.
#include "eth/records.hpp"
#include "eth/transaction.hpp"
#include "eth/types.hpp"
#include "ethClientWithRateLimit/nodeCalls.hpp"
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

namespace ethClientWithRateLimit {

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

// The type of each node call (nodeCalls.hpp), for the narrow views that declare some of them
// (backends.hpp): `virtual nodeCall::ChainID ChainID = 0;`.
namespace nodeCall {
#define COFFER_NODE_CALL_TYPE(name, result, params, args, limit) using name = result params;
COFFER_NODE_CALLS(COFFER_NODE_CALL_TYPE)
#undef COFFER_NODE_CALL_TYPE
}  // namespace nodeCall

class ChainClient {
 public:
  explicit ChainClient(std::shared_ptr<eth::rpc::Client> rpc);
  virtual ~ChainClient();
  ChainClient(const ChainClient&) = delete;
  ChainClient& operator=(const ChainClient&) = delete;

  // The connection this client talks through (may be null for a fake).
  const std::shared_ptr<eth::rpc::Client>& RPC() const { return rpc_; }

  // Every node call of nodeCalls.hpp, each virtual. What some of them answer:
  // - ChainID eth_chainId, BlockNumber eth_blockNumber, CallContract eth_call, SuggestGasPrice
  //   eth_gasPrice, SuggestGasTipCap eth_maxPriorityFeePerGas, FilterLogs eth_getLogs,
  //   NetworkID net_version, PeerCount net_peerCount.
  // - SendTransaction, SendDynamicFeeTransaction: eth_sendRawTransaction of tx.Encode().
  // - TransactionByHash: ErrNotFound when the node does not know the hash.
  // - TransactionReceipt: ErrNotFound while the transaction is pending or unknown.
  // - TransactionSender: the sender of tx, which sits at index of block blockHash: tx.from when
  //   the transaction record already carries it, else read from the node
  //   (eth_getTransactionByBlockHashAndIndex, checked to be the same transaction).
  // - SubscribeFilterLogs: eth_subscribe "logs" with q's addresses and topics (new logs only);
  //   SubscribeNewHead: eth_subscribe "newHeads".
  // - StreamFilterLogs, StreamNewHeads: the same two subscriptions as streams: each
  //   notification is decoded on the reader's thread as it is read from the connection's
  //   queue. The stream ends with the subscription's error (connection lost, overflow, an
  //   answer not understood); Close unsubscribes.
  // - SyncProgress: eth_syncing: absent when the node is not syncing.
#define COFFER_CHAIN_CLIENT_CALL(name, result, params, args, limit) virtual result name params;
  COFFER_NODE_CALLS(COFFER_CHAIN_CLIENT_CALL)
#undef COFFER_CHAIN_CLIENT_CALL

  // Closes the connection; later calls fail.
  virtual void Close();

 private:
  std::shared_ptr<eth::rpc::Client> rpc_;
};

}  // namespace ethClientWithRateLimit
