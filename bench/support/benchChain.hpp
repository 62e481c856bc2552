#pragma once
// A private anvil node driven by raw signed transactions for benchmark backlogs: one connected
// endpoint operator, the first dev key as sender, nonces counted locally so a burst needs no
// round trip per transaction.
#include "contextWithLogger/contextWithLogger.hpp"
#include "eth/keys.hpp"
#include "eth/transaction.hpp"
#include "ethOperator/ethOperator.hpp"
#include "onChainOperator/bankingOperator/bankingOperator.hpp"
#include "serviceLogger/serviceLogger.hpp"
#include "support/anvil.hpp"
#include "wallet/memoryWallet/memoryWallet.hpp"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace benchsupport {

using namespace std::chrono_literals;
namespace bo = onChainOperator::bankingOperator;

// Debug lines of every pass would dominate the measurement.
class QuietLogger : public serviceLogger::Logger {
 public:
  serviceLogger::LogLevel Level() const override { return serviceLogger::LogLevelNone; }
  void Output(std::string_view, const std::source_location&, std::string_view) override {}
};

template <class T>
T Must(util::Result<T> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().Text());
  return std::move(*r);
}
inline void Must(util::Error e, const char* what) {
  if (e) throw std::runtime_error(std::string(what) + ": " + e.Text());
}

// The node, a connected operator and a raw signer for fast transaction batches.
struct Bench {
  testsupport::Anvil anvil;
  util::Context ctx =
      contextWithLogger::WithLogger(util::Context::Background(), std::make_shared<QuietLogger>());
  std::shared_ptr<ethOperator::Operator> eo;
  eth::PrivateKey key;
  eth::Address sender;
  eth::BigInt chainId;
  eth::U256 gasPrice;
  uint64_t nonce = 0;

  // extraAnvilArgs: e.g. a higher block gas limit, so one mined block takes a whole batch.
  explicit Bench(std::vector<std::string> extraAnvilArgs = {})
      : anvil(std::move(extraAnvilArgs)),
        key(Must(
            eth::PrivateKey::FromBytes(Must(eth::HexDecode(testsupport::kDevKeys[0]), "key hex")),
            "key")) {
    auto w = Must(wallet::memoryWallet::NewMemoryWallet(testsupport::kDevAddresses[0],
                                                        testsupport::kDevKeys[0]),
                  "wallet");
    auto cfg = ethOperator::DefaultConfig();
    cfg.WithURL(anvil.WsUrl());
    // The node, not the client's budget, must be the limit.
    cfg.WithECConfig(ethClientWithRateLimit::DefaultConfig().WithRequestPerMinutes(1'000'000));
    eo = Must(ethOperator::Connect(ctx, cfg, w), "connect");
    sender = Must(eth::Address::FromHex(testsupport::kDevAddresses[0]), "address");
    chainId = *eo->Config().ChainID();
    gasPrice = eth::U256(Must(eo->EthClient()->SuggestGasPrice(ctx), "gas price") * 2);
    nonce = Must(eo->EthClient()->PendingNonceAt(ctx, sender), "nonce");
  }

  void Send(std::optional<eth::Address> to, eth::Bytes data, uint64_t gas, uint64_t value) {
    eth::LegacyTx tx{.nonce = nonce++,
                     .gasPrice = gasPrice,
                     .gas = gas,
                     .to = to,
                     .value = eth::U256(value),
                     .data = std::move(data)};
    Must(eo->EthClient()->SendTransaction(ctx, Must(eth::SignLegacyTx(tx, chainId, key), "sign")),
         "send");
  }

  // The node answers before it mines: wait until every sent transaction is in a block.
  void Settle() {
    for (int i = 0; i < 500; ++i) {
      if (Must(eo->EthClient()->NonceAt(ctx, sender, std::nullopt), "nonce") >= nonce) return;
      std::this_thread::sleep_for(20ms);
    }
    throw std::runtime_error(
        "transactions not mined: mined nonce " +
        std::to_string(Must(eo->EthClient()->NonceAt(ctx, sender, std::nullopt), "nonce")) +
        " of " + std::to_string(nonce) + ", block " + std::to_string(Height()));
  }

  // Deploys n Banking contracts by raw signed creations; their addresses follow from the nonces.
  std::vector<std::shared_ptr<bo::Operator>> DeployBanks(int n) {
    const auto code = Must(eth::HexDecode(contractABI::Banking::BankingBin), "banking code");
    std::vector<std::shared_ptr<bo::Operator>> out;
    for (int i = 0; i < n; ++i) {
      const eth::Address addr = eth::CreateAddress(sender, nonce);
      Send(std::nullopt, code, 10'000'000, 0);
      auto cfg = std::make_shared<onChainOperator::Config>();
      cfg->WithContractAddress(addr.Hex());
      out.push_back(Must(bo::New(Must(onChainOperator::New(eo, cfg), "base")), "banking"));
    }
    Settle();
    for (auto& b : out)
      if (Must(eo->EthClient()->CodeAt(ctx, b->ContractAddress(), std::nullopt), "code").empty())
        throw std::runtime_error("Banking deployment failed");
    return out;
  }

  // A node method without a typed call (anvil's mining controls), through the cast client.
  std::string Rpc(const std::string& method, const std::vector<std::string>& params = {}) {
    std::vector<std::string> args = {"rpc", "--rpc-url", anvil.HttpUrl(), method};
    args.insert(args.end(), params.begin(), params.end());
    return testsupport::RunCast(args);
  }
  // Off: sent transactions wait in the pool until Mine puts them all in one block.
  void AutoMine(bool on) { Rpc("evm_setAutomine", {on ? "true" : "false"}); }
  void Mine() { Rpc("evm_mine"); }

  // Sends `count` transactions made by make(i) in batches of `perBlock`, each batch mined into
  // one block (automine off meanwhile); returns when all are mined.
  template <class Make>
  void SendInBlocks(int count, int perBlock, Make make) {
    AutoMine(false);
    for (int i = 0; i < count;) {
      for (int k = 0; k < perBlock && i < count; ++k, ++i) make(i);
      Mine();
      Settle();
    }
    AutoMine(true);
  }

  uint64_t Height() { return Must(eo->EthClient()->BlockNumber(ctx), "block number"); }
};

}  // namespace benchsupport
