#pragma once
// A private anvil node with one Banking contract and two registered test tokens, driven through
// cast with the dev keys (deployments, registrations, approvals and deposits), and an endpoint
// operator connected to it for the code under test. Shared by the contract operator suites.
#include "contextWithLogger/contextWithLogger.hpp"
#include "contractABI/Banking/metadata.hpp"
#include "eth/abi/abi.hpp"
#include "ethOperator/ethOperator.hpp"
#include "serviceLogger/serviceLogger.hpp"
#include "support/anvil.hpp"
#include "support/recordingLogger.hpp"
#include "transactionSender/transactionSender.hpp"
#include "wallet/memoryWallet/memoryWallet.hpp"

#include <boost/json.hpp>

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace chainfixture {

using eth::Address;
using eth::Hash;
using eth::U256;
using eth::abi::Value;

using testsupport::LoggedContext;
using testsupport::RecordingLogger;

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

inline const eth::abi::ABI& BankingABI() {
  static const eth::abi::ABI abi = eth::abi::ABI::Parse(contractABI::Banking::BankingABI).value();
  return abi;
}
inline const eth::abi::ABI& TokenABI() {
  static const eth::abi::ABI abi =
      eth::abi::ABI::Parse(
          ReadFile(std::string(COFFER_SOURCE_DIR) + "/contracts/out/TestToken.abi.json"))
          .value();
  return abi;
}

inline const eth::abi::ABI& DoubleDepositorABI() {
  static const eth::abi::ABI abi =
      eth::abi::ABI::Parse(
          ReadFile(std::string(COFFER_SOURCE_DIR) + "/contracts/out/DoubleDepositor.abi.json"))
          .value();
  return abi;
}

struct Mined {
  Hash txHash;
  uint64_t blockNumber = 0;
  bool ok = false;
  Address contractAddress;
};

class Chain {
 public:
  // Operations go through the process-wide sender, which signs for the configured chain.
  Chain() : anvil_() {
    if (auto err = transactionSender::SetDefaultOptions({.chainID = testsupport::kAnvilChainID}))
      throw std::runtime_error(err.Text());
  }

  std::string Url() const { return anvil_.WsUrl(); }
  testsupport::Anvil& Node() { return anvil_; }

  std::string Cast(std::vector<std::string> args) {
    args.insert(args.begin() + 1, {"--rpc-url", anvil_.HttpUrl()});
    return testsupport::RunCast(args);
  }

  Mined Send(size_t key, const std::vector<std::string>& target, const std::string& value = "0") {
    // Options first: "--create" takes everything after it as its own.
    std::vector<std::string> args{"send",          "--json",
                                  "--private-key", std::string(testsupport::kDevKeys[key]),
                                  "--value",       value};
    args.insert(args.end(), target.begin(), target.end());
    auto obj = boost::json::parse(Cast(args)).as_object();
    Mined m;
    m.ok = obj.at("status").as_string() == "0x1";
    m.txHash = Hash::FromHex(std::string(obj.at("transactionHash").as_string())).value();
    m.blockNumber =
        eth::ParseQuantityUint64(std::string(obj.at("blockNumber").as_string())).value();
    if (auto* c = obj.if_contains("contractAddress"); c && c->is_string())
      m.contractAddress = Address::FromHex(std::string(c->as_string())).value();
    if (!m.ok) throw std::runtime_error("transaction failed");
    return m;
  }

  Mined Call(size_t key, const Address& to, const eth::abi::ABI& abi, std::string_view method,
             std::vector<Value> args, const std::string& value = "0") {
    auto data = abi.Pack(method, args).value();
    return Send(key, {to.Hex(), eth::HexEncode0x(data)}, value);
  }

  Address Deploy(size_t key, const eth::Bytes& creationData) {
    return Send(key, {"--create", eth::HexEncode0x(creationData)}).contractAddress;
  }

  Address DeployBanking(size_t key = 0) {
    return Deploy(key, eth::HexDecode(contractABI::Banking::BankingBin).value());
  }

  Address DeployToken(const std::string& symbol) {
    auto code =
        eth::HexDecode(ReadFile(std::string(COFFER_SOURCE_DIR) + "/contracts/out/TestToken.bin"))
            .value();
    return Deploy(0,
                  eth::abi::PackDeploy(TokenABI(), code,
                                       std::vector<Value>{std::string(symbol), std::string(symbol)})
                      .value());
  }

  // A contract that pays two native deposits in one transaction (DepositTwice).
  Address DeployDoubleDepositor() {
    return Deploy(0, eth::HexDecode(ReadFile(std::string(COFFER_SOURCE_DIR) +
                                             "/contracts/out/DoubleDepositor.bin"))
                         .value());
  }
  // One transaction from dev account `key` through `depositor`: `firstWei` into `first` for
  // firstUid, then `secondWei` into `second` for secondUid (`second` may be `first`).
  Mined DepositTwice(const Address& depositor, size_t key, const Address& first,
                     const std::string& firstUid, uint64_t firstWei, const Address& second,
                     const std::string& secondUid, uint64_t secondWei) {
    return Call(key, depositor, DoubleDepositorABI(), "depositTwice",
                {first, std::string(firstUid), U256(firstWei), second, std::string(secondUid)},
                std::to_string(firstWei + secondWei));
  }

  uint64_t BlockNumber() { return std::stoull(Cast({"block-number"})); }
  // Mines empty blocks until the next transaction lands in block `height`.
  void NextTxAt(uint64_t height) {
    const uint64_t now = BlockNumber();
    if (height <= now + 1) return;
    Cast({"rpc", "anvil_mine", eth::ToHexQuantity(height - now - 1)});
  }

  // n empty blocks.
  void Mine(uint64_t n) { Cast({"rpc", "anvil_mine", eth::ToHexQuantity(n)}); }
  // A snapshot of the chain and the return to it: every block after the snapshot is dropped,
  // and what is mined next builds another branch at the same heights (a reorganisation).
  std::string Snapshot() {
    std::string id = Cast({"rpc", "evm_snapshot"});
    std::erase_if(id,
                  [](char c) { return c == '"' || std::isspace(static_cast<unsigned char>(c)); });
    return id;
  }
  void Revert(const std::string& id) {
    if (Cast({"rpc", "evm_revert", id}).find("true") == std::string::npos)
      throw std::runtime_error("evm_revert " + id + " refused");
  }

  // A native deposit of `wei` from dev account `key`.
  Mined DepositNative(const Address& bank, size_t key, const std::string& uid, uint64_t wei) {
    return Call(key, bank, BankingABI(), "depositWithGasToken", {std::string(uid)},
                std::to_string(wei));
  }
  // Mints, approves and deposits `amount` of a registered token.
  Mined DepositToken(const Address& bank, const Address& token, const std::string& name, size_t key,
                     const std::string& uid, uint64_t amount) {
    const Address who = Address::FromHex(testsupport::kDevAddresses[key]).value();
    Call(0, token, TokenABI(), "mint", {who, U256(amount)});
    Call(key, token, TokenABI(), "approve", {bank, U256(amount)});
    return Call(key, bank, BankingABI(), "depositWithERC20",
                {std::string(uid), std::string(name), U256(amount)});
  }

  // A connection of its own, to the node's URL or to url.
  std::shared_ptr<ethOperator::Operator> Connect(size_t key = 0, const std::string& url = "") {
    auto w = wallet::memoryWallet::NewMemoryWallet(testsupport::kDevAddresses[key],
                                                   testsupport::kDevKeys[key]);
    if (!w) throw std::runtime_error("wallet: " + w.error().Text());
    auto cfg = ethOperator::DefaultConfig();
    cfg.WithURL(url.empty() ? Url() : url);
    auto op = ethOperator::Connect(util::Context::Background(), cfg, *w);
    if (!op) throw std::runtime_error("connect: " + op.error().Text());
    return *op;
  }

 private:
  testsupport::Anvil anvil_;
};

}  // namespace chainfixture
