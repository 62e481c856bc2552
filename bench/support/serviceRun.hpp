#pragma once
// The coffer binary run from outside, as an operator runs it: its settings file, a fresh
// database seeded with the endpoint and contract rows it pairs at start-up, and the deposit
// rows the baseline records, read from the chain's own logs.
#include "db/db.hpp"
#include "depositListener/dataModel/dataModel.hpp"
#include "onChainOperator/bankingOperator/bankingOperator.hpp"
#include "service/service.hpp"
#include "support/benchChain.hpp"
#include "support/benchRun.hpp"
#include "support/cofferProcess.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace benchsupport {

inline const std::string kCallbackKey = "bench-callback-key-0123456789";

struct ProcessSettings {
  std::string callbackUrl;
  eth::Address usdt;
  db::Settings database;
  long deliveryWorkers = 8;
};

inline boost::json::object CofferConfig(const ProcessSettings& s) {
  const uint16_t admin = testsupport::FreeListenPort();
  const uint16_t user = testsupport::FreeListenPort();
  return boost::json::object{
      {"callback",
       {{"key", kCallbackKey}, {"path", s.callbackUrl}, {"delivery_workers", s.deliveryWorkers}}},
      {"chain",
       {{"chainid", 31337},
        {"gastoken", "ETH"},
        {"usdt_contract_address", s.usdt.Hex()},
        {"weth_contract_address", "0x0000000000000000000000000000000000000001"}}},
      {"mainwallet",
       {{"address", testsupport::kDevAddresses[0]}, {"privatekey", testsupport::kDevKeys[0]}}},
      {"checkoutwallet",
       {{"address", testsupport::kDevAddresses[1]}, {"privatekey", testsupport::kDevKeys[1]}}},
      {"db",
       {{"network", s.database.network},
        {"path", s.database.path},
        {"account", s.database.account},
        {"password", s.database.password},
        {"schema", s.database.schema}}},
      {"server",
       {{"mode", "release"},
        {"user_api_port", std::to_string(user)},
        {"admin_api_port", std::to_string(admin)}}},
  };
}

// `endpoints` endpoint rows, all on the same node (a query string tells the URLs apart), and the
// contract rows. A service that pairs contract i with endpoint i needs as many endpoints as
// contracts; one whose endpoints are a chain's pool of nodes needs one.
inline void SeedEndpointsAndContracts(
    const db::Settings& database, const std::string& wsUrl, size_t endpoints,
    const std::vector<std::pair<eth::Address, uint64_t>>& contracts) {
  auto m = Must(db::New(database), "database");
  for (size_t i = 0; i < std::max(endpoints, contracts.size()); ++i) {
    if (i < endpoints)
      Must(m->CreateEthEndpoint(
               {.URL = wsUrl + "/?c=" + std::to_string(i), .Status = "ok", .Alive = true}),
           "endpoint row");
    if (i < contracts.size())
      Must(m->CreateContract({.Address = contracts[i].first.Hex(),
                              .ServiceName = "bench" + std::to_string(i),
                              .Status = "ok",
                              .SyncedBlockNumber = db::BigInt(contracts[i].second)}),
           "contract row");
  }
  m->Close();
}

// One endpoint row per contract: what a service that pairs them needs.
inline void SeedContracts(const db::Settings& database, const std::string& wsUrl,
                          const std::vector<std::pair<eth::Address, uint64_t>>& contracts) {
  SeedEndpointsAndContracts(database, wsUrl, contracts.size(), contracts);
}

// Callbacks received so far, without copying them.
inline size_t CallbackCount(testsupport::CallbackReceiver& receiver) {
  size_t n = 0;
  receiver.WaitFor(
      [&](const std::vector<testsupport::CallbackReceiver::Callback>& got) {
        n = got.size();
        return true;
      },
      std::chrono::milliseconds(0));
  return n;
}

inline int64_t CountRows(sql::Pool& pool) {
  auto n = pool.First("SELECT COUNT(*) FROM depositions");
  return n ? n->Int(0) : -1;
}

// The rows the service stores for the deposits of these contracts in blocks from..to.
inline std::vector<db::Deposition> DepositRows(Bench& chain, const std::vector<eth::Address>& banks,
                                               uint64_t from, uint64_t to,
                                               const eth::Address& usdt) {
  namespace bo = onChainOperator::bankingOperator;
  namespace dm = depositListener::dataModel;
  const dm::CurrencySettings currencies{
      .gasTokenName = "ETH",
      .wethContractAddress = "0x0000000000000000000000000000000000000001",
      .usdtContractAddress = usdt.Hex()};
  std::vector<db::Deposition> rows;
  for (uint64_t s = from; s <= to; s += 1000) {
    eth::FilterQuery q;
    q.fromBlock = s;
    q.toBlock = std::min(to, s + 999);
    q.addresses = banks;
    q.topics = {{bo::DepositEventSignature()}};
    for (const auto& l : Must(chain.eo->EthClient()->FilterLogs(chain.ctx, q), "logs")) {
      auto r = bo::ParseDeposited(l);
      dm::DepositEvent e;
      dm::ClassifyCurrency(e, r.ContractAddress, currencies);
      e.From = r.From;
      e.UID = r.UID;
      e.To = r.ToBankingContractAddress;
      e.Value = r.Amount->str();
      e.TxHash = r.TxHash;
      e.BlockNumber = static_cast<int64_t>(l.blockNumber);
      e.BlockHash = r.BlockHash;
      e.LogIndex = r.LogIndex;
      rows.push_back(service::DepositRow(e));
    }
  }
  return rows;
}

}  // namespace benchsupport
