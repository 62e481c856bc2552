// The chain client and the rate-limited client against a real node: a private anvil per test.
#include "eth/keys.hpp"
#include "eth/rpc/client.hpp"
#include "eth/transaction.hpp"
#include "ethClientWithRateLimit/ethClientWithRateLimit.hpp"
#include "support/anvil.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace ethClientWithRateLimit;
using namespace std::chrono_literals;

// 10^18 wei, the number of wei in one ether. The dev balance of 10000 ether is 10^22 wei, which no
// longer fits 64 bits, so amounts here stay in BigInt.
const eth::BigInt kEther = eth::BigInt("1000000000000000000");
const eth::BigInt kDevFunds = kEther * 10000;

// A success becomes an empty error, so a call that unexpectedly succeeds fails the comparison with
// the wanted error instead of asking a good result for an error it does not have.
template <class R>
util::Error ErrOf(const util::Result<R>& r) {
  return r ? util::Error{} : r.error();
}

// The value, or a test failure naming what failed and why.
template <class T>
T Must(util::Result<T> r, std::string_view what) {
  // Thrown rather than asserted: a gtest ASSERT returns void and so cannot stand in a helper that
  // returns a value. gtest catches the exception and fails the running test with this text.
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().Text());
  return std::move(*r);
}

// The index is not checked. Dev and DevKey must be called with the same index, since a transaction
// signed with another account's key would come from that other account.
eth::Address Dev(size_t i) {
  return *eth::Address::FromHex(testsupport::kDevAddresses[i]);
}
eth::PrivateKey DevKey(size_t i) {
  return *eth::ParsePrivateKeyHex(testsupport::kDevKeys[i]);
}

// Creation code that emits one log with topic Keccak-256("Ping()") and deploys nothing:
// PUSH32 topic, PUSH1 0, PUSH1 0, LOG1, STOP.
eth::Hash PingTopic() {
  return eth::Keccak256(std::string_view("Ping()"));
}
eth::Bytes PingCreationCode() {
  // 0x7f takes the 32 bytes after it as its operand, so the topic has to follow at once. The whole
  // code is 1 + 32 + 6 = 39 bytes.
  eth::Bytes code{0x7f};
  const eth::Hash topic = PingTopic();
  code.insert(code.end(), topic.bytes.begin(), topic.bytes.end());
  // LOG1 pops offset, size and topic in that order. Both zeros pushed after the topic are
  // therefore offset and size, and the log carries no data.
  code.insert(code.end(), {0x60, 0x00, 0x60, 0x00, 0xa1, 0x00});
  return code;
}

// Each test gets a node of its own, so expected values such as block 1, nonce 0 or untouched
// balances hold whatever the other tests send.
class ClientOnAnvil : public ::testing::Test {
 protected:
  void SetUp() override {
    anvil_ = std::make_unique<testsupport::Anvil>();
    auto rpc = eth::rpc::Client::Dial(bg_, anvil_->WsUrl());
    // A failed assertion here skips the test body, but TearDown still runs. That is why TearDown
    // checks client_ before closing it.
    ASSERT_TRUE(rpc) << rpc.error().Text();
    chain_ = std::make_shared<ChainClient>(*rpc);
    client_ = *New(chain_, std::nullopt);
  }
  void TearDown() override {
    if (client_) client_->Close();
  }

  // A transaction from dev account `from`, priced and numbered by the node.
  eth::SignedLegacyTx Signed(size_t from, std::optional<eth::Address> to, eth::U256 value,
                             eth::Bytes data = {}) {
    // The estimate must see the same sender, recipient, value and data as the transaction that is
    // signed. The data is copied here and moved into the transaction only after the estimate has
    // used it.
    eth::CallMsg msg;
    msg.from = Dev(from);
    msg.to = to;
    msg.value = value;
    msg.data = data;
    eth::LegacyTx tx;
    // The nonce counts mined transactions, not pending ones. Wait for one transaction to be mined
    // before signing the next from the same account, or both get the same number.
    tx.nonce = Must(client_->NonceAt(bg_, Dev(from), std::nullopt), "NonceAt");
    tx.gasPrice = *eth::ToU256(Must(client_->SuggestGasPrice(bg_), "SuggestGasPrice"));
    // Twice the estimate is only a limit: a plain transfer is signed with 42000 gas and its
    // receipt still shows 21000 used.
    tx.gas = Must(client_->EstimateGas(bg_, msg), "EstimateGas") * 2;
    tx.to = to;
    tx.value = value;
    tx.data = std::move(data);
    return Must(eth::SignLegacyTx(tx, testsupport::kAnvilChainID, DevKey(from)), "SignLegacyTx");
  }

  // The receipt once the node has mined the transaction (anvil mines right after accepting it).
  eth::Receipt WaitMined(const eth::Hash& hash) {
    // Only ErrNotFound is retried, every 20 ms. A receipt or a different error ends the loop at
    // once, and after 20 seconds the last ErrNotFound goes to Must, which throws it.
    const auto until = util::Clock::now() + 20s;
    for (;;) {
      auto r = client_->TransactionReceipt(bg_, hash);
      // The success test has to come first, because the error may be read only when there is no
      // value.
      if (r || !r.error().Is(ErrNotFound) || util::Clock::now() > until)
        return Must(std::move(r), "TransactionReceipt");
      std::this_thread::sleep_for(20ms);
    }
  }

  util::Context bg_ = util::Context::Background();
  // Members are destroyed in reverse order, so the node declared first goes last, after the
  // clients that talk to it.
  std::unique_ptr<testsupport::Anvil> anvil_;
  std::shared_ptr<ChainClient> chain_;
  std::shared_ptr<Client> client_;
};

// Nothing is sent in this test, so the chain stays at block 0 and both the latest and the pending
// view give the starting state.
TEST_F(ClientOnAnvil, FreshChainAnswers) {
  auto& c = *client_;
  EXPECT_EQ(c.ChainID(bg_).value(), eth::BigInt(31337));
  EXPECT_EQ(c.NetworkID(bg_).value(), eth::BigInt(31337));
  EXPECT_EQ(c.BlockNumber(bg_).value(), 0u);
  EXPECT_EQ(c.SuggestGasPrice(bg_).value(), eth::BigInt(2'000'000'000));
  EXPECT_EQ(c.BalanceAt(bg_, Dev(0), std::nullopt).value(), kDevFunds);
  EXPECT_EQ(c.BalanceAt(bg_, Dev(0), 0).value(), kDevFunds);
  EXPECT_EQ(c.BalanceAtLatest(bg_, Dev(1)).value(), kDevFunds);
  EXPECT_EQ(c.PendingBalanceAt(bg_, Dev(0)).value(), kDevFunds);
  EXPECT_EQ(c.NonceAt(bg_, Dev(0), std::nullopt).value(), 0u);
  EXPECT_EQ(c.PendingNonceAt(bg_, Dev(0)).value(), 0u);
  EXPECT_TRUE(c.CodeAt(bg_, Dev(0), std::nullopt).value().empty());
  EXPECT_TRUE(c.PendingCodeAt(bg_, Dev(0)).value().empty());
  const eth::Bytes slot = c.StorageAt(bg_, Dev(0), eth::Hash{}, std::nullopt).value();
  EXPECT_TRUE(std::all_of(slot.begin(), slot.end(), [](uint8_t b) { return b == 0; }));
  // Only the success of the call is checked here, not the bytes it returns.
  EXPECT_TRUE(c.PendingStorageAt(bg_, Dev(0), eth::Hash{}));

  eth::CallMsg transfer;
  transfer.from = Dev(0);
  transfer.to = Dev(1);
  transfer.value = eth::U256(1);
  // 21000 gas is the fixed cost of a transaction that carries no data and runs no code.
  EXPECT_EQ(c.EstimateGas(bg_, transfer).value(), 21000u);
  // A call to an account without code returns nothing.
  EXPECT_TRUE(c.CallContract(bg_, transfer, std::nullopt).value().empty());
  EXPECT_TRUE(c.PendingCallContract(bg_, transfer).value().empty());

  // No number asks for the newest block, which is the genesis block as long as nothing has been
  // mined. Its hash then serves to check the lookups by hash.
  const eth::Header genesis = c.HeaderByNumber(bg_, std::nullopt).value();
  EXPECT_EQ(genesis.number, 0u);
  EXPECT_EQ(c.HeaderByHash(bg_, genesis.hash).value().hash, genesis.hash);
  EXPECT_EQ(c.BlockByNumber(bg_, 0).value().header.hash, genesis.hash);
  EXPECT_TRUE(c.CallContractAtHash(bg_, transfer, genesis.hash).value().empty());

  EXPECT_TRUE(c.SuggestGasTipCap(bg_));
  // One block is asked for. The node adds the base fee of the block that follows, so there are two
  // base fees but one gas ratio.
  auto fees = c.FeeHistory(bg_, 1, std::nullopt, {50});
  ASSERT_TRUE(fees) << fees.error().Text();
  EXPECT_EQ(fees->oldestBlock, 0u);
  EXPECT_EQ(fees->baseFee.size(), 2u);
  EXPECT_EQ(fees->gasUsedRatio.size(), 1u);
  // anvil has no net_peerCount: the node's refusal comes back unchanged.
  EXPECT_TRUE(ErrOf(c.PeerCount(bg_)).Is(eth::rpc::ErrNode));
  auto sync = c.SyncProgress(bg_);
  // Two layers: the result says whether the call worked, the optional inside it whether a sync is
  // running. An empty optional is the good answer here.
  ASSERT_TRUE(sync) << sync.error().Text();
  EXPECT_FALSE(sync->has_value()) << "anvil is never syncing";
  EXPECT_TRUE(c.PendingTransactionCount(bg_));
}

TEST_F(ClientOnAnvil, SignedTransferIsSentFoundAndMined) {
  auto& c = *client_;
  const eth::SignedLegacyTx tx = Signed(0, Dev(1), eth::U256(kEther));
  // The hash is computed locally before sending. Finding the transaction under it later shows that
  // the node hashes the same encoding.
  const eth::Hash hash = tx.TxHash();
  // SendTransaction returns an error that is true when set, so ASSERT_FALSE means the node
  // accepted the transaction.
  ASSERT_FALSE(c.SendTransaction(bg_, tx)) << "transfer refused";

  EXPECT_EQ(WaitMined(hash).txHash, hash);
  auto found = c.TransactionByHash(bg_, hash);
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_FALSE(found->isPending) << "a mined transaction is not pending";
  EXPECT_EQ(found->tx.hash, hash);
  EXPECT_EQ(found->tx.from, Dev(0));
  EXPECT_EQ(found->tx.to, Dev(1));
  EXPECT_EQ(found->tx.value, eth::U256(kEther));
  EXPECT_EQ(found->tx.gasPrice, tx.tx.gasPrice);

  auto receipt = c.TransactionReceipt(bg_, hash);
  ASSERT_TRUE(receipt) << receipt.error().Text();
  EXPECT_EQ(receipt->status, 1u);
  EXPECT_EQ(receipt->gasUsed, 21000u);
  EXPECT_EQ(receipt->txHash, hash);
  EXPECT_EQ(receipt->blockNumber, 1u);

  EXPECT_EQ(c.BlockNumber(bg_).value(), 1u);
  // The sender pays the gas, so the recipient gains exactly one ether and holds 10001.
  EXPECT_EQ(c.BalanceAt(bg_, Dev(1), std::nullopt).value(), kDevFunds + kEther);
  EXPECT_EQ(c.BalanceAt(bg_, Dev(1), 0).value(), kDevFunds) << "history stays as it was";
  EXPECT_EQ(c.NonceAt(bg_, Dev(0), std::nullopt).value(), 1u);

  const eth::Block block = c.BlockByNumber(bg_, 1).value();
  ASSERT_EQ(block.transactions.size(), 1u);
  EXPECT_EQ(block.transactions[0].hash, hash);
  EXPECT_EQ(block.header.hash, receipt->blockHash);
  EXPECT_EQ(c.BlockByHash(bg_, receipt->blockHash).value().txHashes, std::vector<eth::Hash>{hash});
  EXPECT_EQ(c.HeaderByHash(bg_, receipt->blockHash).value().number, 1u);
  EXPECT_EQ(c.TransactionCount(bg_, receipt->blockHash).value(), 1u);
  EXPECT_EQ(c.TransactionInBlock(bg_, receipt->blockHash, 0).value().hash, hash);

  // The sender: known from the record of that block, or asked from the node.
  EXPECT_EQ(c.TransactionSender(bg_, block.transactions[0], receipt->blockHash, 0).value(), Dev(0));
  // Only the hash is filled in, with no record of block or sender, so the client has to ask the
  // node for the transaction at that index.
  eth::Transaction bare;
  bare.hash = hash;
  EXPECT_EQ(c.TransactionSender(bg_, bare, receipt->blockHash, 0).value(), Dev(0));
  // Index 0 of the block holds a transaction with a different hash, so its sender must not be
  // returned as the sender of this one.
  bare.hash = eth::Keccak256(std::string_view("another transaction"));
  EXPECT_EQ(ErrOf(c.TransactionSender(bg_, bare, receipt->blockHash, 0)), ErrWrongInclusion);
  // The block holds one transaction, so index 0 is the only valid one.
  EXPECT_EQ(ErrOf(c.TransactionInBlock(bg_, receipt->blockHash, 5)), ErrNotFound);

  // Sending it again: the node's refusal comes back as the node's error.
  const util::Error again = c.SendTransaction(bg_, tx);
  // The first send used up nonce 0 in block 1, so the node cannot take the same transaction again.
  EXPECT_TRUE(again.Is(eth::rpc::ErrNode)) << again.Text();
}

TEST_F(ClientOnAnvil, UnknownThingsAreNotFound) {
  auto& c = *client_;
  // A hash of arbitrary text, matching neither a transaction nor a block. The number 1000 used
  // below lies past the head, which is still block 0.
  const eth::Hash unknown = eth::Keccak256(std::string_view("no such transaction"));
  EXPECT_EQ(ErrOf(c.TransactionByHash(bg_, unknown)), ErrNotFound);
  EXPECT_EQ(ErrOf(c.TransactionReceipt(bg_, unknown)), ErrNotFound);
  EXPECT_EQ(ErrOf(c.BlockByNumber(bg_, 1000)), ErrNotFound);
  EXPECT_EQ(ErrOf(c.HeaderByNumber(bg_, 1000)), ErrNotFound);
  EXPECT_EQ(ErrOf(c.BlockByHash(bg_, unknown)), ErrNotFound);
  EXPECT_EQ(ErrOf(c.HeaderByHash(bg_, unknown)), ErrNotFound);
}

TEST_F(ClientOnAnvil, LogsAreFilteredAndDeliveredBySubscription) {
  auto& c = *client_;
  // A contract's address follows from its creator and the creator's nonce, so it is known before
  // the deployment. This needs Dev(0) to have sent nothing yet; an earlier transaction would move
  // the address.
  const eth::Address emitter = eth::CreateAddress(Dev(0), 0);
  eth::FilterQuery q;
  q.addresses = {emitter};
  // The outer list goes by topic position, the inner one holds the alternatives accepted at that
  // position.
  q.topics = {{PingTopic()}};

  auto sink = std::make_shared<util::Channel<eth::Log>>(0);
  // Both subscriptions must exist before the deployment is sent, because they deliver only what is
  // mined after they start.
  auto sub = c.SubscribeFilterLogs(bg_, q, sink);
  ASSERT_TRUE(sub) << sub.error().Text();
  auto heads = std::make_shared<util::Channel<eth::Header>>(0);
  auto headSub = c.SubscribeNewHead(bg_, heads);
  ASSERT_TRUE(headSub) << headSub.error().Text();

  // Without a recipient the transaction creates a contract, and its data runs as creation code.
  const eth::SignedLegacyTx deploy = Signed(0, std::nullopt, eth::U256(0), PingCreationCode());
  ASSERT_FALSE(c.SendTransaction(bg_, deploy));

  // One 20 second limit covers all the receives below, so a lost event fails the test instead of
  // hanging it.
  auto [ctx, cancel] = util::WithTimeout(bg_, 20s);
  auto live = sink->Recv(ctx);
  ASSERT_TRUE(live) << live.error().Text();
  EXPECT_EQ(live->address, emitter);
  EXPECT_EQ(live->topics, std::vector<eth::Hash>{PingTopic()});
  EXPECT_EQ(live->txHash, deploy.TxHash());
  EXPECT_EQ(live->blockNumber, 1u);
  auto head = heads->Recv(ctx);
  ASSERT_TRUE(head) << head.error().Text();
  EXPECT_EQ(head->number, 1u);

  eth::FilterQuery range = q;
  range.fromBlock = 0;
  auto logs = c.FilterLogs(bg_, range);
  ASSERT_TRUE(logs) << logs.error().Text();
  ASSERT_EQ(logs->size(), 1u);
  // Whole records are compared: the log found by a query must equal the one pushed by the
  // subscription.
  EXPECT_EQ((*logs)[0], *live);
  range.topics = {{eth::Keccak256(std::string_view("Pong()"))}};
  EXPECT_TRUE(Must(c.FilterLogs(bg_, range), "FilterLogs").empty());
  // A block hash and a block range are two ways to choose blocks, and a query that sets both is
  // refused.
  eth::FilterQuery both = q;
  both.blockHash = live->blockHash;
  both.fromBlock = 1;
  EXPECT_EQ(ErrOf(c.FilterLogs(bg_, both)), eth::ErrFilterBlockHashAndRange);

  // Unsubscribing ends delivery: sink and error queue are closed, no error is reported.
  (*sub)->Unsubscribe();
  EXPECT_EQ(ErrOf(sink->Recv(ctx)), util::ErrChannelClosed);
  EXPECT_EQ(ErrOf((*sub)->Err()->Recv(ctx)), util::ErrChannelClosed);
  (*sub)->Unsubscribe();  // idempotent
  (*headSub)->Unsubscribe();
  cancel();
}

TEST_F(ClientOnAnvil, SubscriptionReportsALostNode) {
  auto sink = std::make_shared<util::Channel<eth::Log>>(0);
  auto sub = client_->SubscribeFilterLogs(bg_, {}, sink);
  ASSERT_TRUE(sub) << sub.error().Text();
  // The node goes away while the subscription is open, so the end comes from the connection and
  // not from Unsubscribe. In that case the error queue delivers a reason before the sink is found
  // closed.
  anvil_->Stop();
  auto [ctx, cancel] = util::WithTimeout(bg_, 20s);
  auto err = (*sub)->Err()->Recv(ctx);
  ASSERT_TRUE(err) << "an ended subscription reports why";
  EXPECT_TRUE(err->Is(eth::rpc::ErrConnectionLost)) << err->Text();
  EXPECT_EQ(ErrOf(sink->Recv(ctx)), util::ErrChannelClosed) << "a reader of the sink wakes up";
  cancel();
}

TEST_F(ClientOnAnvil, EmptyBucketStillSubscribesAtOnce) {
  // A second client over the same chain connection, with a budget of its own. The fixture's
  // client_ does not share it.
  auto limited = *New(chain_, DefaultConfig().WithRequestPerMinutes(1));
  ASSERT_EQ(limited->ChainID(bg_).value(), eth::BigInt(31337));  // the one token of the minute
  // Three seconds is far less than the minute one token takes to come back, so a subscription that
  // waited for the budget could not succeed in time.
  auto [ctx, cancel] = util::WithTimeout(bg_, 3s);
  auto sub = limited->SubscribeFilterLogs(ctx, {}, std::make_shared<util::Channel<eth::Log>>());
  ASSERT_TRUE(sub) << sub.error().Text();
  EXPECT_FALSE(ctx.Done());
  // An ordinary call does need a token, and that wait cannot fit in what is left of the three
  // seconds.
  EXPECT_TRUE(ErrOf(limited->BlockNumber(ctx)).Is(ErrWaitExceedsDeadline));
  (*sub)->Unsubscribe();
  cancel();
}

TEST_F(ClientOnAnvil, AsyncOperations) {
  auto& c = *client_;
  // The awaited record carries the error next to the value, so Err has to be checked before
  // Balance means anything.
  BalanceAtRes balance = c.BalanceAtLatestAsync(bg_, Dev(2)).Await();
  ASSERT_FALSE(balance.Err) << balance.Err.Text();
  EXPECT_EQ(balance.Balance, kDevFunds);
  EXPECT_EQ(c.BalanceAtAsync(bg_, Dev(2), 0).Await().Balance, kDevFunds);

  TransactOpts opts;
  // A LegacyTx has no sender field; the estimate takes the sender from these options.
  opts.From = Dev(0);
  eth::LegacyTx transfer;
  transfer.to = Dev(1);
  transfer.value = 5;
  EstimateGasRes gas = c.EstimateGasWithTransactOptAsync(bg_, opts, transfer).Await();
  ASSERT_FALSE(gas.Err) << gas.Err.Text();
  EXPECT_EQ(gas.Gas, 21000u);
  eth::CallMsg msg;
  msg.from = Dev(0);
  msg.to = Dev(1);
  EXPECT_EQ(c.EstimateGasAsync(bg_, msg).Await().Gas, 21000u);

  const eth::SignedLegacyTx tx = Signed(0, Dev(1), eth::U256(5));
  const util::Error sent = c.SendTransactionAsync(bg_, tx).Await();
  ASSERT_FALSE(sent) << sent.Text();
  EXPECT_EQ(WaitMined(tx.TxHash()).status, 1u);

  // A node failure lands in Err: creation code that fails at once (INVALID opcode).
  eth::LegacyTx broken;
  // The recipient is left unset, so the node runs this byte as creation code while estimating and
  // the estimate itself fails.
  broken.data = {0xfe};
  gas = c.EstimateGasWithTransactOptAsync(bg_, opts, broken).Await();
  EXPECT_TRUE(gas.Err.Is(eth::rpc::ErrNode)) << gas.Err.Text();
}

}  // namespace
