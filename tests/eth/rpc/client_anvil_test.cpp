// The client against a real anvil node: matching under concurrency, node errors,
// subscriptions, and a node that dies and comes back.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>
#include <boost/multiprecision/cpp_int.hpp>

#include "eth/rpc/client.hpp"
#include "eth/transaction.hpp"
#include "support/anvil.hpp"

namespace json = boost::json;
using eth::rpc::Client;
using namespace std::chrono_literals;

namespace {

// A context that ends after d (its deadline releases it; nothing to cancel by hand).
util::Context Timeout(std::chrono::milliseconds d) {
  return util::WithTimeout(util::Context::Background(), d).first;
}

std::string Lower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

uint64_t HexNumber(const json::value& v) {
  return std::stoull(std::string(v.as_string()).substr(2), nullptr, 16);
}

std::string Hex(uint64_t n) {
  return fmt::format("0x{:x}", n);
}

class ClientAnvil : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { node_ = new testsupport::Anvil(); }
  static void TearDownTestSuite() {
    delete node_;
    node_ = nullptr;
  }
  std::shared_ptr<Client> DialNode() {
    auto c = Client::Dial(Timeout(10s), node_->WsUrl());
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return c ? *c : nullptr;
  }
  uint64_t BlockNumber(Client& c) {
    auto r = c.Call(Timeout(10s), "eth_blockNumber", {});
    EXPECT_TRUE(r) << r.error().Text();
    return r ? HexNumber(*r) : 0;
  }
  static testsupport::Anvil* node_;
};
testsupport::Anvil* ClientAnvil::node_ = nullptr;

TEST_F(ClientAnvil, ChainID) {
  auto c = DialNode();
  ASSERT_TRUE(c);
  auto r = c->Call(Timeout(10s), "eth_chainId", {});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(HexNumber(*r), testsupport::kAnvilChainID);
  // The node's view of the first dev account agrees with cast's.
  auto bal = c->Call(Timeout(10s), "eth_getBalance", {testsupport::kDevAddresses[0], "latest"});
  ASSERT_TRUE(bal) << bal.error().Text();
  auto viaCast = testsupport::RunCast(
      {"balance", std::string(testsupport::kDevAddresses[0]), "--rpc-url", node_->HttpUrl()});
  EXPECT_EQ(boost::multiprecision::cpp_int(std::string(bal->as_string())).str(), viaCast);
}

// Many threads share one connection; each answer must reach the call that asked for it.
TEST_F(ClientAnvil, ConcurrentCallsGetTheirOwnAnswers) {
  auto c = DialNode();
  ASSERT_TRUE(c);
  const uint64_t base = BlockNumber(*c);
  ASSERT_TRUE(c->Call(Timeout(10s), "anvil_mine", {"0x20"}));
  constexpr int kThreads = 8, kCalls = 40;
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        uint64_t n = base + 1 + static_cast<uint64_t>((t * kCalls + i) % 32);
        auto r = c->Call(Timeout(20s), "eth_getBlockByNumber", {Hex(n), false});
        if (!r) {
          ++failed;
          continue;
        }
        if (!r->is_object() || HexNumber(r->as_object().at("number")) != n) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(ClientAnvil, NodeErrorObject) {
  auto c = DialNode();
  ASSERT_TRUE(c);
  // Raw answer: code and message as the node sent them.
  auto raw = c->Request(Timeout(10s), "eth_noSuchMethod", {});
  ASSERT_TRUE(raw) << raw.error().Text();
  ASSERT_TRUE(raw->error.has_value());
  EXPECT_LT(raw->error->code, 0);  // anvil reports an unknown method as invalid params
  EXPECT_FALSE(raw->error->message.empty());

  auto r = c->Call(Timeout(10s), "eth_noSuchMethod", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(eth::rpc::ErrNode));
  EXPECT_EQ(r.error().Text(), raw->error->message);

  // Invalid params: an error too, and the connection stays usable.
  auto bad = c->Call(Timeout(10s), "eth_getBalance", {"not an address"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(eth::rpc::ErrNode));
  auto still = c->Call(Timeout(10s), "eth_chainId", {});
  EXPECT_TRUE(still) << still.error().Text();
}

TEST_F(ClientAnvil, NewHeadsArriveInOrder) {
  auto c = DialNode();
  ASSERT_TRUE(c);
  auto sub = c->Subscribe(Timeout(10s), {"newHeads"});
  ASSERT_TRUE(sub) << sub.error().Text();
  const uint64_t start = BlockNumber(*c);
  constexpr uint64_t kBlocks = 12;
  // One block per call, so each notification is a separate message.
  for (uint64_t i = 0; i < kBlocks; ++i) ASSERT_TRUE(c->Call(Timeout(10s), "evm_mine", {}));
  for (uint64_t i = 1; i <= kBlocks; ++i) {
    auto head = (*sub)->Recv(Timeout(10s));
    ASSERT_TRUE(head) << head.error().Text();
    EXPECT_EQ(HexNumber(head->as_object().at("number")), start + i);
  }
  EXPECT_FALSE((*sub)->Err());
}

TEST_F(ClientAnvil, DestroyedSubscriptionIsDroppedByTheNode) {
  auto c = DialNode();
  ASSERT_TRUE(c);
  std::string id;
  {
    auto sub = c->Subscribe(Timeout(10s), {"newHeads"});
    ASSERT_TRUE(sub) << sub.error().Text();
    id = (*sub)->ID();
  }
  // ... after the destructor the node has dropped it: a second unsubscribe finds nothing.
  auto again = c->Call(Timeout(10s), "eth_unsubscribe", {id});
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, json::value(false));

  auto sub = c->Subscribe(Timeout(10s), {"newHeads"});
  ASSERT_TRUE(sub);
  EXPECT_FALSE((*sub)->Unsubscribe());
  EXPECT_FALSE((*sub)->Unsubscribe());  // idempotent
  EXPECT_TRUE((*sub)->Err().Is(eth::rpc::ErrUnsubscribed));
  ASSERT_TRUE(c->Call(Timeout(10s), "evm_mine", {}));
  auto r = (*sub)->Recv(Timeout(10s));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(eth::rpc::ErrUnsubscribed));
}

TEST_F(ClientAnvil, LogsSubscriptionSeesATransfer) {
  auto c = DialNode();
  ASSERT_TRUE(c);
  // A log appears when a contract emits; deploy a tiny one that emits on any call:
  // runtime: LOG0 of empty data (PUSH1 0 PUSH1 0 LOG0 STOP).
  const std::string runtime = "60006000a000";
  // init code: copy the runtime to memory and return it.
  const std::string init = "6006600c60003960066000f3" + runtime;
  json::object filter;
  auto sub = c->Subscribe(Timeout(10s), {"logs", filter});
  ASSERT_TRUE(sub) << sub.error().Text();
  auto deployed =
      testsupport::RunCast({"send", "--json", "--rpc-url", node_->HttpUrl(), "--private-key",
                            std::string(testsupport::kDevKeys[1]), "--create", "0x" + init});
  auto receipt = json::parse(deployed).as_object();
  std::string addr(receipt.at("contractAddress").as_string());
  for (int i = 0; i < 3; ++i)
    testsupport::RunCast({"send", "--rpc-url", node_->HttpUrl(), "--private-key",
                          std::string(testsupport::kDevKeys[1]), addr});
  uint64_t lastBlock = 0;
  for (int i = 0; i < 3; ++i) {
    auto log = (*sub)->Recv(Timeout(10s));
    ASSERT_TRUE(log) << log.error().Text();
    auto& o = log->as_object();
    EXPECT_EQ(Lower(std::string(o.at("address").as_string())), Lower(addr));
    uint64_t block = HexNumber(o.at("blockNumber"));
    EXPECT_GT(block, lastBlock);
    lastBlock = block;
  }
}

// The node takes the fee-market wire form as it is, reports its hash, mines it as type 2, and
// stores exactly the bytes that were signed.
TEST_F(ClientAnvil, MinesRawFeeMarketTransactions) {
  auto c = DialNode();
  ASSERT_TRUE(c);
  auto key = eth::ParsePrivateKeyHex(testsupport::kDevKeys[2]).value();
  const eth::Address from = eth::AddressOf(key);
  struct Case {
    const char* name;
    std::optional<eth::Address> to;
    eth::U256 value;
    eth::Bytes data;
    uint64_t gas;
  } cases[] = {
      {"value transfer",
       eth::Address::FromHex(testsupport::kDevAddresses[0]).value(),
       eth::U256(12345),
       {},
       21000},
      // Init code returning 63 zero bytes.
      {"contract creation", std::nullopt, eth::U256(0),
       eth::HexDecode("6080604052348015600f57600080fd5b50603f80601d6000396000f3fe").value(),
       200000},
  };
  for (const auto& tc : cases) {
    auto latest = c->Call(Timeout(10s), "eth_getBlockByNumber", {"latest", false});
    ASSERT_TRUE(latest) << latest.error().Text();
    const uint64_t baseFee = HexNumber(latest->as_object().at("baseFeePerGas"));
    auto count = c->Call(Timeout(10s), "eth_getTransactionCount", {from.Hex(), "pending"});
    ASSERT_TRUE(count) << count.error().Text();

    eth::DynamicFeeTx tx;
    tx.nonce = HexNumber(*count);
    tx.maxPriorityFeePerGas = 1000000000u;
    tx.maxFeePerGas = eth::U256(baseFee) * 2 + tx.maxPriorityFeePerGas;
    tx.gas = tc.gas;
    tx.to = tc.to;
    tx.value = tc.value;
    tx.data = tc.data;
    auto signed_ = eth::SignDynamicFeeTx(tx, testsupport::kAnvilChainID, key);
    ASSERT_TRUE(signed_) << signed_.error().Text();
    const std::string raw = eth::HexEncode0x(signed_->Encode());
    const std::string hash = signed_->TxHash().Hex();

    auto sent = c->Call(Timeout(10s), "eth_sendRawTransaction", {raw});
    ASSERT_TRUE(sent) << tc.name << ": " << sent.error().Text();
    EXPECT_EQ(Lower(std::string(sent->as_string())), hash) << tc.name;

    // The node mines on arrival; the bound only keeps a broken node from hanging the test.
    json::value receipt;
    for (int i = 0; i < 100 && !receipt.is_object(); ++i) {
      auto r = c->Call(Timeout(10s), "eth_getTransactionReceipt", {hash});
      ASSERT_TRUE(r) << r.error().Text();
      if (r->is_object()) {
        receipt = *r;
      } else {
        std::this_thread::sleep_for(50ms);
      }
    }
    ASSERT_TRUE(receipt.is_object()) << tc.name << ": never mined";
    const auto& rc = receipt.as_object();
    EXPECT_EQ(rc.at("type").as_string(), "0x2") << tc.name;
    EXPECT_EQ(rc.at("status").as_string(), "0x1") << tc.name;
    EXPECT_EQ(Lower(std::string(rc.at("from").as_string())), from.HexLower()) << tc.name;
    if (tc.to) {
      EXPECT_EQ(Lower(std::string(rc.at("to").as_string())), tc.to->HexLower()) << tc.name;
    } else {
      EXPECT_EQ(Lower(std::string(rc.at("contractAddress").as_string())),
                eth::CreateAddress(from, tx.nonce).HexLower())
          << tc.name;
    }

    auto stored = c->Call(Timeout(10s), "eth_getRawTransactionByHash", {hash});
    ASSERT_TRUE(stored) << stored.error().Text();
    EXPECT_EQ(Lower(std::string(stored->as_string())), raw) << tc.name;
    auto mined = c->Call(Timeout(10s), "eth_getTransactionByHash", {hash});
    ASSERT_TRUE(mined) << mined.error().Text();
    const auto& m = mined->as_object();
    EXPECT_EQ(m.at("maxFeePerGas").as_string(), eth::ToHexQuantity(tx.maxFeePerGas)) << tc.name;
    EXPECT_EQ(m.at("maxPriorityFeePerGas").as_string(), eth::ToHexQuantity(tx.maxPriorityFeePerGas))
        << tc.name;
  }
}

// A suite of its own: it kills its node.
class ClientOutage : public ::testing::Test {
 protected:
  testsupport::Anvil node_;
};

TEST_F(ClientOutage, DeadNodeFailsCallsAndSubscriptionsThenRecovers) {
  auto dialed = Client::Dial(Timeout(10s), node_.WsUrl());
  ASSERT_TRUE(dialed) << dialed.error().Text();
  auto c = *dialed;
  auto sub = c->Subscribe(Timeout(10s), {"newHeads"});
  ASSERT_TRUE(sub) << sub.error().Text();

  // Mining a great many blocks keeps the node busy: that call is in flight when it dies.
  util::Result<json::value> slow;
  std::chrono::steady_clock::time_point slowDone;
  std::thread caller([&] {
    slow = c->Call(Timeout(60s), "anvil_mine", {"0x1000000"});
    slowDone = std::chrono::steady_clock::now();
  });
  std::this_thread::sleep_for(300ms);
  const auto killed = std::chrono::steady_clock::now();
  node_.Stop();
  caller.join();
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Is(eth::rpc::ErrConnectionLost)) << slow.error().Text();
  EXPECT_LT(slowDone - killed, 2s);

  // The subscription ends too (after any heads it had already received).
  auto subEnd = (*sub)->Wait(Timeout(2s));
  EXPECT_TRUE(subEnd.Is(eth::rpc::ErrConnectionLost)) << subEnd.Text();
  for (;;) {
    auto r = (*sub)->Recv(Timeout(2s));
    if (r) continue;
    EXPECT_TRUE(r.error().Is(eth::rpc::ErrConnectionLost)) << r.error().Text();
    break;
  }

  // While the node is down calls fail at once with a dial error.
  auto down = c->Call(Timeout(5s), "eth_chainId", {});
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().Is(eth::rpc::ErrDial)) << down.error().Text();

  // Back on the same port: the next call dials again.
  ASSERT_FALSE(node_.Start());
  auto up = c->Call(Timeout(10s), "eth_chainId", {});
  ASSERT_TRUE(up) << up.error().Text();
  EXPECT_EQ(HexNumber(*up), testsupport::kAnvilChainID);
  auto sub2 = c->Subscribe(Timeout(10s), {"newHeads"});
  ASSERT_TRUE(sub2) << sub2.error().Text();
  ASSERT_TRUE(c->Call(Timeout(10s), "evm_mine", {}));
  EXPECT_TRUE((*sub2)->Recv(Timeout(10s)));
}

TEST_F(ClientOutage, CloseFailsCallsInFlightAndLaterCalls) {
  auto dialed = Client::Dial(Timeout(10s), node_.WsUrl());
  ASSERT_TRUE(dialed) << dialed.error().Text();
  auto c = *dialed;
  auto sub = c->Subscribe(Timeout(10s), {"newHeads"});
  ASSERT_TRUE(sub);
  util::Result<json::value> slow;
  std::thread caller([&] { slow = c->Call(Timeout(60s), "anvil_mine", {"0x1000000"}); });
  std::this_thread::sleep_for(300ms);
  c->Close();
  caller.join();
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Is(eth::rpc::ErrClosed)) << slow.error().Text();
  EXPECT_TRUE((*sub)->Wait(Timeout(2s)).Is(eth::rpc::ErrClosed));
  auto later = c->Call(Timeout(5s), "eth_chainId", {});
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().Is(eth::rpc::ErrClosed));
}

}  // namespace
