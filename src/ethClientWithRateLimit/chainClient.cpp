/*
 * Turns typed chain operations into JSON-RPC requests on one shared connection and decodes the
 * answers into typed results or errors. Request methods build a parameter array, pass it through
 * Call (mostly by way of a Query helper) and hand the returned JSON to a decoder, with null
 * becoming ErrNotFound where the node may not know the thing asked for. Subscriptions skip Call:
 * StreamOf wraps a node subscription in a stream that the reader pulls from, and the sink variants
 * run a FeedSubscription thread over that same stream. The request path holds no state besides the
 * connection pointer, while a feed has its own context, error channel and worker, which
 * Unsubscribe shuts down in a fixed order.
 */
#include "ethClientWithRateLimit/chainClient.hpp"

#include "eth/rpc/client.hpp"
#include "util/thread.hpp"

#include <fmt/format.h>
#include <boost/json.hpp>

#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace ethClientWithRateLimit {

const util::Error ErrNotFound = util::NewError("not found");
const util::Error ErrNoConnection = util::NewError("no chain connection");
const util::Error ErrWrongInclusion = util::NewError("wrong inclusion block/index");

namespace json = boost::json;

namespace {

// The one gate for plain requests, so a client built on a null connection answers ErrNoConnection
// here and the request methods need no check of their own. Errors from the connection pass through
// as they are.
util::Result<json::value> Call(const std::shared_ptr<eth::rpc::Client>& rpc,
                               const util::Context& ctx, std::string_view method,
                               json::array params) {
  if (!rpc) return util::Fail(ErrNoConnection);
  return rpc->Call(ctx, method, std::move(params));
}

// Decodes a node answer with fn; null (the node does not know the thing) is ErrNotFound.
template <class F>
auto DecodeOrNotFound(const json::value& v, F&& fn) -> decltype(fn(v)) {
  // Callers test the result of Call first, so a null seen here is a real answer from the node and
  // not a failed request. The test must come before fn, which would otherwise be asked to decode a
  // null.
  if (v.is_null()) return util::Fail(ErrNotFound);
  return fn(v);
}

// Gives ErrBadNodeAnswer both as the leading text and as the wrapped cause, with the detail after
// a colon. Use it when the node replied but the reply has the wrong shape, and keep transport
// errors out of it.
util::Error BadAnswer(std::string_view what) {
  return util::WrapError(fmt::format("{}: {}", eth::ErrBadNodeAnswer.Text(), what),
                         eth::ErrBadNodeAnswer);
}

// Reads a node quantity and widens it to BigInt. It serves whole answers through QueryBig and also
// the single elements of the fee history arrays.
util::Result<eth::BigInt> BigFromJson(const json::value& v) {
  auto q = eth::QuantityFromJson(v);
  if (!q) return util::Fail(q.error());
  return eth::BigInt(*q);
}

json::value HashArg(const eth::Hash& h) {
  return json::value(h.Hex());
}
json::value AddressArg(const eth::Address& a) {
  return json::value(a.HexLower());
}

// Request plus quantity decoding for values that may exceed 64 bits, such as wei amounts. A null
// answer is not mapped to ErrNotFound here; it goes to the decoder like any other value.
// QueryUint64 and QueryData treat null the same way.
util::Result<eth::BigInt> QueryBig(const std::shared_ptr<eth::rpc::Client>& rpc,
                                   const util::Context& ctx, std::string_view method,
                                   json::array params) {
  auto v = Call(rpc, ctx, method, std::move(params));
  if (!v) return util::Fail(v.error());
  return BigFromJson(*v);
}

// For counts, gas amounts and block numbers, which are handled as uint64_t throughout this client.
util::Result<uint64_t> QueryUint64(const std::shared_ptr<eth::rpc::Client>& rpc,
                                   const util::Context& ctx, std::string_view method,
                                   json::array params) {
  auto v = Call(rpc, ctx, method, std::move(params));
  if (!v) return util::Fail(v.error());
  return eth::Uint64FromJson(*v);
}

// For answers that are raw bytes rather than numbers: contract code, storage words and call
// results.
util::Result<eth::Bytes> QueryData(const std::shared_ptr<eth::rpc::Client>& rpc,
                                   const util::Context& ctx, std::string_view method,
                                   json::array params) {
  auto v = Call(rpc, ctx, method, std::move(params));
  if (!v) return util::Fail(v.error());
  return eth::DataFromJson(*v);
}

// One node subscription as a stream: the pump decodes each notification on the reader's thread.
template <class T, class Decode>
util::Result<util::Stream<T>> StreamOf(const std::shared_ptr<eth::rpc::Client>& rpc,
                                       const util::Context& ctx, json::array params,
                                       Decode decode) {
  // Subscribing does not go through Call, so the null connection has to be caught again here.
  if (!rpc) return util::Fail(ErrNoConnection);
  auto sub = rpc->Subscribe(ctx, std::move(params));
  if (!sub) return util::Fail(sub.error());
  // The pump shares ownership of the subscription, which keeps it alive for as long as the stream
  // reads from it. The last function is the stream's closing step; its result is dropped because
  // nobody is left to act on it.
  return util::Stream<T>::Pump(
      std::shared_ptr<eth::rpc::Subscription>(std::move(*sub)),
      [decode](const json::value& v) -> util::Decoded<T> {
        // A notification that fails to decode is reported as an error instead of being skipped.
        // Each decoded one is returned as a filled optional, so the reader sees an item for it.
        auto item = decode(v);
        if (!item) return util::Fail(item.error());
        return std::optional<T>(std::move(*item));
      },
      [](eth::rpc::Subscription& s) { (void)s.Unsubscribe(); });
}

// The sink form of a stream: a thread moves its items into the caller's sink and ends as the
// Subscription contract in the header says.
template <class T>
class FeedSubscription final : public Subscription {
 public:
  // The feed gets its own background context instead of the one passed to the subscribe call, so
  // forwarding does not stop when that call's context ends. Only Unsubscribe cancels it.
  FeedSubscription(util::Stream<T> stream, std::shared_ptr<util::Channel<T>> sink)
      : stream_(std::move(stream)),
        sink_(std::move(sink)),
        err_(std::make_shared<util::Channel<util::Error>>(1)) {
    auto [ctx, cancel] = util::WithCancel(util::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }

  // Starts forwarding; an error when no thread could be started for it.
  util::Error Start() {
    // The thread captures a bare this, so the object must stay at one address and outlive the
    // worker. Feed meets the first condition by creating it in a shared_ptr before calling Start,
    // and the destructor meets the second by joining.
    auto t = util::Thread::Start("chain-sub", [this] { Run(); });
    if (!t) return t.error();
    worker_ = std::move(*t);
    return {};
  }

  // The worker uses the stream, sink, error channel and context members, so it has to be joined
  // before any of them is destroyed.
  ~FeedSubscription() override { Unsubscribe(); }

  // Returns the same channel on each call, so an error taken from it by one reader is gone for the
  // others.
  std::shared_ptr<util::Channel<util::Error>> Err() const override { return err_; }

  // The lock is held across the join, so a second caller arriving meanwhile waits and also returns
  // only after delivery has stopped. Run never takes this mutex, so the join cannot deadlock on
  // it.
  void Unsubscribe() override {
    std::lock_guard lock(unsubscribeMu_);
    if (unsubscribed_) return;
    unsubscribed_ = true;
    // Cancelling must precede the join: the worker may be blocked in Recv with no item coming or
    // in Send on a full sink, and the context is what wakes it from both.
    cancel_();
    worker_.Join();
    // The node is asked to drop the subscription only after the worker stopped reading it.
    stream_.Close();
  }

 private:
  // Body of the worker thread. It moves one item at a time until receiving or sending fails, then
  // settles the error channel and closes both channels, whichever side caused the end.
  void Run() {
    util::Error end;
    for (;;) {
      auto item = stream_.Recv(ctx_);
      if (!item) {
        // No item means the stream is over; the reason is kept and judged after the loop.
        end = item.Err();
        break;
      }
      // Waits while the sink is full, which holds back further reads from the stream. If
      // cancellation interrupts the wait, the item already taken is dropped.
      if (auto e = sink_->Send(ctx_, std::move(*item)); e) {
        end = e;
        break;
      }
    }
    // Unsubscribe is an ending, not a failure.
    if (ctx_.Done() || end.Is(eth::rpc::ErrUnsubscribed)) end = {};
    if (end) (void)err_->Send(util::Context::Background(), end);  // capacity 1: never waits
    // The order matters: the error is queued first, then this channel is closed, and the sink
    // last. A reader woken by the closed sink therefore finds Err() already final, either holding
    // the error or closed and empty.
    err_->Close();
    sink_->Close();
  }

  // Read by the worker alone while it runs, and closed by Unsubscribe after the join. If the
  // subscription ends by itself, the stream stays open until Unsubscribe or the destructor.
  util::Stream<T> stream_;
  // Shared with the caller, but closed from here, so it must not be given to a second
  // subscription.
  std::shared_ptr<util::Channel<T>> sink_;
  std::shared_ptr<util::Channel<util::Error>> err_;
  // Set in the constructor before the thread exists and not reassigned afterwards, so the worker
  // reads it without a lock.
  util::Context ctx_;
  util::CancelFunc cancel_;
  util::Thread worker_;
  std::mutex unsubscribeMu_;
  // Guarded by unsubscribeMu_. It records that Unsubscribe ran, not that the subscription ended:
  // after a lost connection it is still false, and the later Unsubscribe does the join and the
  // close.
  bool unsubscribed_ = false;
};

// Accepts the stream still wrapped in its Result, so callers can pass the opening call straight in
// and have its error forwarded. When this fails, the caller's sink is left open, since only Run
// closes it. If the thread cannot start, dropping the feed object closes the stream again.
template <class T>
util::Result<std::shared_ptr<Subscription>> Feed(util::Result<util::Stream<T>> stream,
                                                 std::shared_ptr<util::Channel<T>> sink) {
  if (!stream) return util::Fail(stream.error());
  auto feed = std::make_shared<FeedSubscription<T>>(std::move(*stream), std::move(sink));
  if (auto err = feed->Start()) return util::Fail(err);
  return std::shared_ptr<Subscription>(std::move(feed));
}

// Built on the spot and not exported as a named error, so callers can read its text but have no
// constant to compare with.
util::Error NoSink() {
  return util::NewError("subscription without a sink");
}

}  // namespace

// Shares ownership of the connection. Null is accepted: operations that reach for the node then
// answer ErrNoConnection, and Close does nothing.
ChainClient::ChainClient(std::shared_ptr<eth::rpc::Client> rpc) : rpc_(std::move(rpc)) {}
ChainClient::~ChainClient() = default;

util::Result<eth::BigInt> ChainClient::ChainID(const util::Context& ctx) {
  return QueryBig(rpc_, ctx, "eth_chainId", {});
}

util::Result<uint64_t> ChainClient::BlockNumber(const util::Context& ctx) {
  return QueryUint64(rpc_, ctx, "eth_blockNumber", {});
}

util::Result<eth::Block> ChainClient::BlockByNumber(const util::Context& ctx,
                                                    std::optional<uint64_t> number) {
  // The trailing true asks the node for full transaction objects instead of bare hashes, as
  // DecodeBlock builds a whole block from the answer.
  auto v =
      Call(rpc_, ctx, "eth_getBlockByNumber", {json::value(eth::BlockNumberArg(number)), true});
  if (!v) return util::Fail(v.error());
  return DecodeOrNotFound(*v, eth::DecodeBlock);
}

util::Result<eth::Block> ChainClient::BlockByHash(const util::Context& ctx, const eth::Hash& hash) {
  auto v = Call(rpc_, ctx, "eth_getBlockByHash", {HashArg(hash), true});
  if (!v) return util::Fail(v.error());
  return DecodeOrNotFound(*v, eth::DecodeBlock);
}

util::Result<eth::Header> ChainClient::HeaderByNumber(const util::Context& ctx,
                                                      std::optional<uint64_t> number) {
  // Same node method as BlockByNumber, but false keeps the transactions down to their hashes,
  // which makes the answer much smaller when only the header is wanted.
  auto v =
      Call(rpc_, ctx, "eth_getBlockByNumber", {json::value(eth::BlockNumberArg(number)), false});
  if (!v) return util::Fail(v.error());
  return DecodeOrNotFound(*v, eth::DecodeHeader);
}

util::Result<eth::Header> ChainClient::HeaderByHash(const util::Context& ctx,
                                                    const eth::Hash& hash) {
  auto v = Call(rpc_, ctx, "eth_getBlockByHash", {HashArg(hash), false});
  if (!v) return util::Fail(v.error());
  return DecodeOrNotFound(*v, eth::DecodeHeader);
}

util::Result<eth::BigInt> ChainClient::BalanceAt(const util::Context& ctx,
                                                 const eth::Address& account,
                                                 std::optional<uint64_t> number) {
  return QueryBig(rpc_, ctx, "eth_getBalance",
                  {AddressArg(account), json::value(eth::BlockNumberArg(number))});
}

util::Result<eth::Bytes> ChainClient::StorageAt(const util::Context& ctx,
                                                const eth::Address& account, const eth::Hash& key,
                                                std::optional<uint64_t> number) {
  return QueryData(rpc_, ctx, "eth_getStorageAt",
                   {AddressArg(account), HashArg(key), json::value(eth::BlockNumberArg(number))});
}

util::Result<eth::Bytes> ChainClient::CodeAt(const util::Context& ctx, const eth::Address& account,
                                             std::optional<uint64_t> number) {
  return QueryData(rpc_, ctx, "eth_getCode",
                   {AddressArg(account), json::value(eth::BlockNumberArg(number))});
}

util::Result<uint64_t> ChainClient::NonceAt(const util::Context& ctx, const eth::Address& account,
                                            std::optional<uint64_t> number) {
  return QueryUint64(rpc_, ctx, "eth_getTransactionCount",
                     {AddressArg(account), json::value(eth::BlockNumberArg(number))});
}

// The Pending methods repeat the node method of their numbered counterparts and differ only in
// sending the pending tag, which an optional block number cannot express.
util::Result<eth::BigInt> ChainClient::PendingBalanceAt(const util::Context& ctx,
                                                        const eth::Address& account) {
  return QueryBig(rpc_, ctx, "eth_getBalance",
                  {AddressArg(account), json::value(eth::kPendingBlock)});
}

util::Result<eth::Bytes> ChainClient::PendingStorageAt(const util::Context& ctx,
                                                       const eth::Address& account,
                                                       const eth::Hash& key) {
  return QueryData(rpc_, ctx, "eth_getStorageAt",
                   {AddressArg(account), HashArg(key), json::value(eth::kPendingBlock)});
}

util::Result<eth::Bytes> ChainClient::PendingCodeAt(const util::Context& ctx,
                                                    const eth::Address& account) {
  return QueryData(rpc_, ctx, "eth_getCode",
                   {AddressArg(account), json::value(eth::kPendingBlock)});
}

// Gives the next free nonce as the node sees it. With nonces 0 to 4 mined and 5 and 6 waiting in
// the node's pool, the answer is 7, while NonceAt at the latest block gives 5.
util::Result<uint64_t> ChainClient::PendingNonceAt(const util::Context& ctx,
                                                   const eth::Address& account) {
  return QueryUint64(rpc_, ctx, "eth_getTransactionCount",
                     {AddressArg(account), json::value(eth::kPendingBlock)});
}

// Asks by tag, not by hash, so null is not treated as an unknown block here, unlike in
// TransactionCount.
util::Result<uint64_t> ChainClient::PendingTransactionCount(const util::Context& ctx) {
  return QueryUint64(rpc_, ctx, "eth_getBlockTransactionCountByNumber",
                     {json::value(eth::kPendingBlock)});
}

util::Result<eth::Bytes> ChainClient::CallContract(const util::Context& ctx,
                                                   const eth::CallMsg& msg,
                                                   std::optional<uint64_t> number) {
  return QueryData(rpc_, ctx, "eth_call",
                   {eth::CallMsgToJson(msg), json::value(eth::BlockNumberArg(number))});
}

util::Result<eth::Bytes> ChainClient::PendingCallContract(const util::Context& ctx,
                                                          const eth::CallMsg& msg) {
  return QueryData(rpc_, ctx, "eth_call",
                   {eth::CallMsgToJson(msg), json::value(eth::kPendingBlock)});
}

// Names the block by an object holding its hash in place of a number. This pins the call to that
// exact block, whereas a number may point to a different block after a reorganisation.
util::Result<eth::Bytes> ChainClient::CallContractAtHash(const util::Context& ctx,
                                                         const eth::CallMsg& msg,
                                                         const eth::Hash& blockHash) {
  return QueryData(rpc_, ctx, "eth_call",
                   {eth::CallMsgToJson(msg), json::object{{"blockHash", blockHash.Hex()}}});
}

util::Result<uint64_t> ChainClient::EstimateGas(const util::Context& ctx, const eth::CallMsg& msg) {
  return QueryUint64(rpc_, ctx, "eth_estimateGas", {eth::CallMsgToJson(msg)});
}

util::Result<eth::BigInt> ChainClient::SuggestGasPrice(const util::Context& ctx) {
  return QueryBig(rpc_, ctx, "eth_gasPrice", {});
}

util::Result<eth::BigInt> ChainClient::SuggestGasTipCap(const util::Context& ctx) {
  return QueryBig(rpc_, ctx, "eth_maxPriorityFeePerGas", {});
}

util::Result<FeeHistoryRes> ChainClient::FeeHistory(const util::Context& ctx, uint64_t blockCount,
                                                    std::optional<uint64_t> lastBlock,
                                                    const std::vector<double>& rewardPercentiles) {
  json::array percentiles;
  // Whole percentiles go as integers: some nodes refuse the exponent form ("5E1") that a
  // double is written in.
  for (double p : rewardPercentiles) {
    // A percentile is whole if it survives the round trip through int64_t: 50.0 becomes 50,
    // compares equal and is sent as 50, while 12.5 becomes 12, differs and is sent as a double.
    if (p == static_cast<double>(static_cast<int64_t>(p)))
      percentiles.emplace_back(static_cast<int64_t>(p));
    else
      percentiles.emplace_back(p);
  }
  auto v = Call(rpc_, ctx, "eth_feeHistory",
                {json::value(eth::ToHexQuantity(blockCount)),
                 json::value(eth::BlockNumberArg(lastBlock)), std::move(percentiles)});
  if (!v) return util::Fail(v.error());
  const json::object* o = v->if_object();
  if (o == nullptr) return util::Fail(BadAnswer("fee history is not an object"));
  FeeHistoryRes res;
  // The only member that must be present, because the positions in the other arrays are counted
  // from this block.
  const json::value* oldest = o->if_contains("oldestBlock");
  if (oldest == nullptr) return util::Fail(BadAnswer("fee history without oldestBlock"));
  auto oldestBlock = eth::Uint64FromJson(*oldest);
  if (!oldestBlock) return util::Fail(oldestBlock.error());
  res.oldestBlock = *oldestBlock;
  // Appends an array of quantities to out and is used for the base fees and for each reward row.
  // An absent or null member leaves out empty without an error; a wrong type or a bad element
  // fails the whole call, so no partly filled result is returned.
  auto bigs = [](const json::value* arr, std::vector<eth::BigInt>& out) -> util::Error {
    if (arr == nullptr || arr->is_null()) return {};
    const json::array* a = arr->if_array();
    if (a == nullptr) return BadAnswer("fee history member is not an array");
    for (const auto& x : *a) {
      auto b = BigFromJson(x);
      if (!b) return b.error();
      out.push_back(*b);
    }
    return {};
  };
  if (const json::value* rewards = o->if_contains("reward"); rewards && !rewards->is_null()) {
    const json::array* a = rewards->if_array();
    if (a == nullptr) return util::Fail(BadAnswer("fee history reward is not an array"));
    for (const auto& block : *a) {
      // The row is added before it is decoded, so a block whose row is null still takes its place.
      // That keeps reward[i] matched to block oldestBlock + i: with oldestBlock 100, reward[2]
      // belongs to block 102.
      res.reward.emplace_back();
      if (auto e = bigs(&block, res.reward.back()); e) return util::Fail(e);
    }
  }
  if (auto e = bigs(o->if_contains("baseFeePerGas"), res.baseFee); e) return util::Fail(e);
  if (const json::value* ratios = o->if_contains("gasUsedRatio"); ratios && !ratios->is_null()) {
    const json::array* a = ratios->if_array();
    if (a == nullptr) return util::Fail(BadAnswer("fee history gasUsedRatio is not an array"));
    for (const auto& r : *a) {
      if (!r.is_number()) return util::Fail(BadAnswer("fee history gasUsedRatio not a number"));
      // A ratio of exactly 0 or 1 may arrive as a JSON integer, so the value is converted to
      // double rather than read as one.
      res.gasUsedRatio.push_back(r.to_number<double>());
    }
  }
  return res;
}

// The transaction is already signed and goes out as its encoded bytes in hex. The hash in the
// node's answer is ignored; success means the node accepted the transaction, not that it was
// mined.
util::Error ChainClient::SendTransaction(const util::Context& ctx, const eth::SignedLegacyTx& tx) {
  auto v = Call(rpc_, ctx, "eth_sendRawTransaction", {json::value(eth::HexEncode0x(tx.Encode()))});
  if (!v) return v.error();
  return {};
}

// Both kinds of transaction use one node method; only the bytes from tx.Encode() differ.
util::Error ChainClient::SendDynamicFeeTransaction(const util::Context& ctx,
                                                   const eth::SignedDynamicFeeTx& tx) {
  auto v = Call(rpc_, ctx, "eth_sendRawTransaction", {json::value(eth::HexEncode0x(tx.Encode()))});
  if (!v) return v.error();
  return {};
}

util::Result<TransactionByHashRes> ChainClient::TransactionByHash(const util::Context& ctx,
                                                                  const eth::Hash& hash) {
  auto v = Call(rpc_, ctx, "eth_getTransactionByHash", {HashArg(hash)});
  if (!v) return util::Fail(v.error());
  auto tx = DecodeOrNotFound(*v, eth::DecodeTransaction);
  if (!tx) return util::Fail(tx.error());
  // Must be read before the return statement: the braces there are evaluated left to right, so
  // asking tx afterwards would query an object that has been moved from.
  const bool pending = tx->IsPending();
  return TransactionByHashRes{std::move(*tx), pending};
}

util::Result<eth::Receipt> ChainClient::TransactionReceipt(const util::Context& ctx,
                                                           const eth::Hash& txHash) {
  auto v = Call(rpc_, ctx, "eth_getTransactionReceipt", {HashArg(txHash)});
  if (!v) return util::Fail(v.error());
  return DecodeOrNotFound(*v, eth::DecodeReceipt);
}

// Does not use QueryUint64, because an unknown block hash is answered with null and has to become
// ErrNotFound. A known block without transactions still gives 0.
util::Result<uint64_t> ChainClient::TransactionCount(const util::Context& ctx,
                                                     const eth::Hash& blockHash) {
  auto v = Call(rpc_, ctx, "eth_getBlockTransactionCountByHash", {HashArg(blockHash)});
  if (!v) return util::Fail(v.error());
  return DecodeOrNotFound(*v, eth::Uint64FromJson);
}

// The index counts from zero and is sent as a hex quantity, so 16 goes out as 0x10. An unknown
// block and an index past its last transaction both come back as null, hence ErrNotFound.
util::Result<eth::Transaction> ChainClient::TransactionInBlock(const util::Context& ctx,
                                                               const eth::Hash& blockHash,
                                                               uint64_t index) {
  auto v = Call(rpc_, ctx, "eth_getTransactionByBlockHashAndIndex",
                {HashArg(blockHash), json::value(eth::ToHexQuantity(index))});
  if (!v) return util::Fail(v.error());
  return DecodeOrNotFound(*v, eth::DecodeTransaction);
}

// When the record names this same block and a non-zero sender, it answers without a request and
// does not look at index. Otherwise the block is asked which transaction sits at index.
util::Result<eth::Address> ChainClient::TransactionSender(const util::Context& ctx,
                                                          const eth::Transaction& tx,
                                                          const eth::Hash& blockHash,
                                                          uint64_t index) {
  // A record the node gave for that very block already names its sender.
  if (tx.blockHash && *tx.blockHash == blockHash && !tx.from.IsZero()) return tx.from;
  auto found = TransactionInBlock(ctx, blockHash, index);
  if (!found) return util::Fail(found.error());
  // The zero test is needed besides the comparison: if both hashes were unset they would compare
  // equal, and the sender of an unidentified record would be returned.
  if (found->hash.IsZero() || found->hash != tx.hash) return util::Fail(ErrWrongInclusion);
  return found->from;
}

// A query that cannot be expressed as a filter fails before anything is sent. The answer goes
// straight to DecodeLogs, without the mapping of null to ErrNotFound.
util::Result<std::vector<eth::Log>> ChainClient::FilterLogs(const util::Context& ctx,
                                                            const eth::FilterQuery& q) {
  auto filter = eth::FilterQueryToJson(q);
  if (!filter) return util::Fail(filter.error());
  auto v = Call(rpc_, ctx, "eth_getLogs", {std::move(*filter)});
  if (!v) return util::Fail(v.error());
  return eth::DecodeLogs(*v);
}

util::Result<util::Stream<eth::Log>> ChainClient::StreamFilterLogs(const util::Context& ctx,
                                                                   const eth::FilterQuery& q) {
  // Tested ahead of the filter conversion, so a missing connection is reported even when the query
  // is also invalid.
  if (!rpc_) return util::Fail(ErrNoConnection);
  auto filter = eth::FilterQueryToJson(q);
  if (!filter) return util::Fail(filter.error());
  // A subscription delivers logs of new blocks; a range is only sent when the caller set one.
  if (!q.fromBlock) filter->erase("fromBlock");
  if (!q.toBlock) filter->erase("toBlock");
  return StreamOf<eth::Log>(rpc_, ctx, {json::value("logs"), std::move(*filter)}, eth::DecodeLog);
}

util::Result<util::Stream<eth::Header>> ChainClient::StreamNewHeads(const util::Context& ctx) {
  return StreamOf<eth::Header>(rpc_, ctx, {json::value("newHeads")}, eth::DecodeHeader);
}

util::Result<std::shared_ptr<Subscription>> ChainClient::SubscribeFilterLogs(
    const util::Context& ctx, const eth::FilterQuery& q,
    std::shared_ptr<util::Channel<eth::Log>> sink) {
  // This test comes before the virtual StreamFilterLogs call, so a fake on a null connection that
  // overrides only the stream method still gets ErrNoConnection here.
  if (!rpc_) return util::Fail(ErrNoConnection);
  // Refused before the stream is opened, so no node subscription is started for nothing, and
  // because the worker thread uses the sink without testing it.
  if (!sink) return util::Fail(NoSink());
  return Feed(StreamFilterLogs(ctx, q), std::move(sink));
}

util::Result<std::shared_ptr<Subscription>> ChainClient::SubscribeNewHead(
    const util::Context& ctx, std::shared_ptr<util::Channel<eth::Header>> sink) {
  if (!rpc_) return util::Fail(ErrNoConnection);
  if (!sink) return util::Fail(NoSink());
  // The given context is used for opening the stream; forwarding then runs on the feed's own
  // context until Unsubscribe.
  return Feed(StreamNewHeads(ctx), std::move(sink));
}

// net_version answers with a decimal string, unlike the 0x quantities elsewhere, so QueryBig does
// not fit: "10" here means ten.
util::Result<eth::BigInt> ChainClient::NetworkID(const util::Context& ctx) {
  auto v = Call(rpc_, ctx, "net_version", {});
  if (!v) return util::Fail(v.error());
  const json::string* s = v->if_string();
  if (s == nullptr) return util::Fail(BadAnswer("net_version is not a string"));
  auto id = eth::BigIntFromDecimal(std::string_view(*s));
  if (!id)
    return util::Fail(
        BadAnswer(fmt::format("invalid net_version result \"{}\"", std::string_view(*s))));
  return *id;
}

util::Result<uint64_t> ChainClient::PeerCount(const util::Context& ctx) {
  return QueryUint64(rpc_, ctx, "net_peerCount", {});
}

util::Result<std::optional<SyncProgressRes>> ChainClient::SyncProgress(const util::Context& ctx) {
  auto v = Call(rpc_, ctx, "eth_syncing", {});
  if (!v) return util::Fail(v.error());
  // A plain false is a success holding an empty optional, which callers must tell apart from an
  // error. A true falls through and is rejected below, as it is not an object.
  if (v->is_bool() && !v->get_bool()) return std::optional<SyncProgressRes>{};
  const json::object* o = v->if_object();
  if (o == nullptr)
    return util::Fail(BadAnswer("eth_syncing answer is neither false nor an object"));
  SyncProgressRes p;
  struct Field {
    const char* name;
    uint64_t* out;
  };
  // Pairs each member name with the field it fills, so one loop does the lookup, the check and the
  // decoding. All the listed members are required; others that a node adds are ignored.
  for (const Field& f :
       {Field{"startingBlock", &p.startingBlock}, Field{"currentBlock", &p.currentBlock},
        Field{"highestBlock", &p.highestBlock}}) {
    const json::value* x = o->if_contains(f.name);
    if (x == nullptr) return util::Fail(BadAnswer(fmt::format("eth_syncing without {}", f.name)));
    auto n = eth::Uint64FromJson(*x);
    if (!n) return util::Fail(n.error());
    *f.out = *n;
  }
  return std::optional<SyncProgressRes>(p);
}

// The connection is shared, so closing it affects everyone else who holds it. The pointer is kept,
// so later calls go to the closed connection and do not answer ErrNoConnection from Call.
void ChainClient::Close() {
  if (rpc_) rpc_->Close();
}

}  // namespace ethClientWithRateLimit
