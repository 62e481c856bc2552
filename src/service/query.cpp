// The key request, the balance query and the user's recharge.
#include "ethClientWithRateLimit/chainClient.hpp"
#include "onChainOperator/onChainOperator.hpp"
#include "service/callback.hpp"
#include "service/request.hpp"
#include "service/service.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <vector>

namespace service {

namespace {

constexpr std::string_view kServiceTrouble =
    "Something wrong in service, please inform the administrator";
constexpr std::string_view kRechargesBusy =
    "ERROR: too many recharges right now, the node requests set aside for them are spent; try "
    "again in a few seconds";

namespace ecl = ethClientWithRateLimit;

}  // namespace

std::shared_ptr<ecl::Client> Service::rechargeClient(const std::shared_ptr<EndpointOperator>& eop) {
  std::lock_guard g(rechargeClientsMu_);
  auto& client = rechargeClients_[eop.get()];
  if (!client) {
    const auto& shared = eop->EthClient();
    auto cfg = ecl::DefaultConfig()
                   .WithRequestPerMinutes(settings_.rechargeRequestsPerMinute)
                   .WithMaxWait(settings_.rechargeBudgetWait)
                   .WithMetricsLabel(shared ? shared->Config().MetricsLabel() : std::string())
                   .WithCallObserver(shared ? shared->Config().Observer() : nullptr)
                   .WithBudgetWaitsCounted(false);
    client = *ecl::New(shared ? shared->ChainClient() : nullptr, cfg);
  }
  return client;
}

void Service::ADMIN_Security(net::Context& c) {
  std::string key = adminKeys_->GenerateKey();
  if (key.empty()) {
    c.String(429, "");
    return;
  }
  c.String(200, std::move(key));
}

void Service::ADMIN_QueryBalance(net::Context& c, const RequestBody& req) {
  const std::string tokenType = c.Param("tokenType");
  auto named = requestedContract(c, req["ContractAddress"], req["ServiceName"]);
  if (!named) return;
  const std::string& address = named->address;
  const auto& tracker = named->tracker;
  const auto& banking = tracker->Banking();
  util::Error err;
  std::optional<eth::BigInt> balance;
  if (tokenType == "Native") {
    auto r = banking->BalanceAtNative(c.Ctx());
    err = r.Err;
    balance = r.Balance;
  } else if (tokenType == "USDT" || tokenType == "WETH") {
    auto r = banking->BalanceAtERC20Contract(c.Ctx(), tokenType);
    err = r.Err;
    balance = r.Balance;
  } else {
    c.String(400, "ERROR: unknown token type");
    return;
  }
  if (err) {
    c.String(503, "ERROR:" + err.Text());
    return;
  }
  boost::json::object answer;
  answer["ServiceName"] = req["ServiceName"];
  answer["ContractAddress"] = address;
  answer["Value"] = onChainOperator::OptionalDecimal(balance);
  c.JSON(200, boost::json::serialize(answer));
}

void Service::Recharge(net::Context& c) {
  auto req = RequestBody::Read(c, {"Txhash"});
  if (!req) return;
  auto [eop, found] = getRandomServiceOperator();
  if (!found) {
    c.String(500, std::string(kServiceTrouble));
    return;
  }
  const auto client = rechargeClient(eop);
  auto events = depositListener::QueryDepositByTxHash(c.Ctx(), *client, (*req)["Txhash"]);
  if (!events) {
    if (events.error().Is(ecl::ErrBudgetSpent)) {
      c.String(503, std::string(kRechargesBusy));
      return;
    }
    // The node failing is no fault of the request; an unknown transaction is.
    const bool nodeTrouble = events.error().Is(onChainOperator::ErrQueryFailed) &&
                             !events.error().Is(ethClientWithRateLimit::ErrNotFound);
    c.String(nodeTrouble ? 503 : 400, events.error().Text());
    return;
  }
  // Only deposits into a contract this service serves are credited, once they have the
  // confirmations that contract's tracker waits for.
  std::vector<depositListener::dataModel::DepositEvent> served;
  uint64_t need = 0;
  for (auto& e : *events) {
    if (const auto tracker = trackerOf(e.To)) {
      need = std::max(need, tracker->GetConfig().Confirmations());
      served.push_back(std::move(e));
    }
  }
  if (served.empty()) {
    c.String(400, onChainOperator::ErrEventLogNotFound.Text());
    return;
  }
  // The block road records a deposit once this many blocks are on top of its block; a recharge
  // records nothing earlier, so no deposit is credited that a reorganisation could still take
  // back. The deposits of one transaction share its block.
  if (need > 0) {
    auto head = client->BlockNumber(c.Ctx());
    if (!head) {
      if (head.error().Is(ecl::ErrBudgetSpent)) {
        c.String(503, std::string(kRechargesBusy));
        return;
      }
      c.String(503, "ERROR:" + head.error().Text());
      return;
    }
    const auto block = static_cast<uint64_t>(std::max<int64_t>(served.front().BlockNumber, 0));
    const uint64_t have = *head > block ? *head - block : 0;
    if (have < need) {
      c.String(409, fmt::format("ERROR: the deposit has {} of {} confirmations; it is recorded "
                                "once confirmed",
                                have, need));
      return;
    }
  }
  bool failed = false;
  for (const auto& e : served) {
    // A deposit stored already is called back with the stored row, so its order id never
    // reaches the application with two different bodies.
    auto recorded = db->RecordDeposit(DepositRow(e));
    if (!recorded) {
      c.String(500, recorded.error().Text());
      return;
    }
    const db::Deposition& row = recorded->Row;
    const std::string orderId(db::OrderIdOf(row));
    // This request sends the callback itself; the delivery workers keep off it meanwhile (one
    // that took the just-stored row first sends the same body once more).
    const bool held = delivery_ && delivery_->Hold(orderId);
    long status = 0;
    const util::Error err = callBack(c.Ctx(), row, &status);
    // Delivered now: any redelivery of an earlier failed attempt is over.
    const bool delivered =
        !err && CountsAsDelivered(status, settings_.callbackRequireSuccessStatus);
    if (delivery_)
      delivery_->Release(orderId, held, delivered);
    else if (delivered)
      (void)db->MarkCallbackDelivered(orderId);
    failed = failed || err;
  }
  if (failed) {
    c.String(500, std::string(kServiceTrouble));
    return;
  }
  c.String(200, "Recharge is processing now, Please wait a few minutes");
}

}  // namespace service
