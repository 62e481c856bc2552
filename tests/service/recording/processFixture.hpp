#pragma once
// Shared by the whole-process suites: one anvil per suite with a Banking contract that knows two
// test tokens, a per-test database (or a private server that can be stopped), the coffer
// process in a throw-away directory, and a signature check with an MD5 that is not the one
// under test.
#include "db/db.hpp"
#include "support/chainFixture.hpp"
#include "support/cofferProcess.hpp"
#include "support/privateServer.hpp"
#include "support/tcpProxy.hpp"
#include "support/test_database.hpp"
#include "util/text.hpp"

#include "support/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "support/md5.hpp"

#include <boost/json.hpp>

#include <cstdlib>
#include <functional>
#include <set>

namespace recordingtest {

using namespace std::chrono_literals;
using chainfixture::Address;
using ::testing::HasSubstr;
using ::testing::Not;
namespace json = boost::json;

inline const std::string kCallbackKey = "recording-test-callback-key";

using testsupport::IndependentMD5;

// Form encoding written out independently of the code under test.
inline std::string Form(const std::string& s) {
  std::string out;
  for (unsigned char c : util::Octets(s)) {
    if (std::isalnum(c) || std::strchr("-_.~", c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// True when the body's "key" is the signature of its other members under kCallbackKey.
inline bool SignatureValid(const std::string& body) {
  auto o = json::parse(body).as_object();
  std::string text;
  for (const char* name :
       {"amount", "cointype", "contract", "from_address", "order_id", "status", "user_account"}) {
    if (!text.empty()) text += "&";
    text += std::string(name) + "=" + Form(std::string(o.at(name).as_string()));
  }
  text += "&key=" + kCallbackKey;
  return o.at("key").as_string() == IndependentMD5(text);
}

// One anvil with a Banking contract that knows both test tokens, shared by the suite.
struct ChainStack {
  chainfixture::Chain chain;
  Address usdt, weth, bank;
  uint64_t bankBlock = 0;

  ChainStack() {
    usdt = chain.DeployToken("USDT");
    weth = chain.DeployToken("WETH");
    auto deployed = DeployBank();
    bank = deployed.contractAddress;
    bankBlock = deployed.blockNumber;
    chain.Call(0, bank, chainfixture::BankingABI(), "setERC20_Contract",
               {std::string("USDT"), usdt});
    chain.Call(0, bank, chainfixture::BankingABI(), "setERC20_Contract",
               {std::string("WETH"), weth});
  }

  // Another Banking contract (native deposits only), for tests that track several.
  chainfixture::Mined DeployBank() {
    return chain.Send(
        0,
        {"--create", eth::HexEncode0x(eth::HexDecode(contractABI::Banking::BankingBin).value())});
  }
};

// The suite's chain, made once per test binary.
inline ChainStack* stack_ = nullptr;

class Recording : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { stack_ = new ChainStack(); }
  static void TearDownTestSuite() {
    delete stack_;
    stack_ = nullptr;
  }

  static ChainStack& S() { return *stack_; }

  json::object Config(const std::string& mode, const std::string& callbackUrl,
                      const db::Settings& dbs, const std::string& level = "ALL") {
    adminPort = testsupport::FreeListenPort();
    userPort = testsupport::FreeListenPort();
    return json::object{
        {"callback", {{"key", kCallbackKey}, {"path", callbackUrl}, {"clienttimeout", "10s"}}},
        {"chain",
         {{"chainid", 31337},
          {"gastoken", "ETH"},
          {"usdt_contract_address", S().usdt.Hex()},
          {"weth_contract_address", S().weth.Hex()}}},
        {"mainwallet",
         {{"address", testsupport::kDevAddresses[0]}, {"privatekey", testsupport::kDevKeys[0]}}},
        {"checkoutwallet",
         {{"address", testsupport::kDevAddresses[1]}, {"privatekey", testsupport::kDevKeys[1]}}},
        {"db",
         {{"network", dbs.network},
          {"path", dbs.path},
          {"account", dbs.account},
          {"password", dbs.password},
          {"schema", dbs.schema}}},
        {"logger", {{"level", level}}},
        {"server",
         {{"mode", mode},
          {"user_api_port", std::to_string(userPort)},
          {"admin_api_port", std::to_string(adminPort)}}},
    };
  }

  // The endpoint and contract rows the process assembles itself from.
  static void Seed(db::DBManager& m, const std::vector<std::string>& urls, size_t contracts = 1,
                   uint64_t syncedBlock = 0) {
    for (const auto& u : urls)
      ASSERT_FALSE(m.CreateEthEndpoint({.URL = u, .Status = "ok", .Alive = true}));
    for (size_t i = 0; i < contracts; ++i) {
      // Only the first contract is the real one; the others exist only as rows.
      std::string address = i == 0 ? S().bank.Hex() : "0x" + std::string(39, '0') + char('1' + i);
      ASSERT_FALSE(m.CreateContract(
          {.Address = address,
           .ServiceName = "svc" + std::to_string(i),
           .Status = "ok",
           .SyncedBlockNumber = db::BigInt(syncedBlock ? syncedBlock : S().bankBlock)}));
    }
  }

  static std::set<std::string> StoredHashes(sql::Pool& pool) {
    std::set<std::string> out;
    auto rows = pool.Query("SELECT Txhash FROM depositions");
    EXPECT_TRUE(rows) << rows.error().Text();
    if (rows)
      for (auto& r : *rows) out.insert(r.String(0));
    return out;
  }

  static int64_t Count(sql::Pool& pool, const std::string& hash) {
    sql::Value args[] = {std::string_view(hash)};
    auto r = pool.First("SELECT COUNT(*) FROM depositions WHERE Txhash = ?", args);
    return r ? r->Int(0) : -1;
  }

  uint16_t adminPort = 0, userPort = 0;
};

inline bool EventuallyTrue(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return pred();
}

}  // namespace recordingtest
