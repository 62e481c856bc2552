// The key request, the balance query and the user's recharge.
#include "config/config.hpp"
#include "onChainOperator/onChainOperator.hpp"
#include "service/callback.hpp"
#include "service/request.hpp"
#include "service/service.hpp"

#include <boost/json.hpp>

namespace service {

namespace {

constexpr std::string_view kServiceTrouble =
    "Something wrong in service, please inform the administrator";

}  // namespace

void Service::ADMIN_Security(net::Context& c) {
  std::string key = sf->GenerateKey();
  if (key.empty()) {
    c.String(429, "");
    return;
  }
  c.String(200, std::move(key));
}

void Service::ADMIN_QueryBalance(net::Context& c) {
  const std::string tokenType = c.Param("tokenType");
  auto req = RequestBody::Read(c, {"ServiceName", "ContractAddress", "Key", "Value"});
  if (!req) return;
  if (!sf->SecurityProcess((*req)["Key"], (*req)["Value"])) {
    c.String(404, "");
    return;
  }
  std::string address = (*req)["ContractAddress"];
  if (address.empty()) {
    // An empty name would match the oldest row: name the contract one way or the other.
    if ((*req)["ServiceName"].empty()) {
      c.String(400, "ERROR: ContractAddress or ServiceName is required");
      return;
    }
    auto contract = db->GetContract((*req)["ServiceName"]);
    if (!contract) {
      c.String(400, contract.error().Text());
      return;
    }
    address = contract->Address;
  }
  auto tracker = trackerAt(address);
  if (!tracker) {
    c.String(400, "ERROR: serviceOperator not found, please check the service alive or not");
    return;
  }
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
  answer["ServiceName"] = (*req)["ServiceName"];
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
  auto event = depositListener::QueryDepositByTxHash(c.Ctx(), *eop->EthClient(), (*req)["Txhash"]);
  if (!event) {
    c.String(400, event.error().Text());
    return;
  }
  // Only deposits into a contract this service serves are credited.
  if (!tracksContract(event->To)) {
    c.String(400, onChainOperator::ErrEventLogNotFound.Text());
    return;
  }
  const db::Deposition row = DepositRow(*event);
  // This request sends the callback itself; the delivery workers keep off it meanwhile.
  const bool held = delivery_ && delivery_->Hold(row.Txhash);
  if (auto err = db->CheckCreateDepositRecord(row)) {
    if (delivery_) delivery_->Release(row.Txhash, held, false);
    c.String(500, err.Text());
    return;
  }
  long status = 0;
  const util::Error err = onDepositonCallback(c.Ctx(), row, &status);
  // Delivered now: any redelivery of an earlier failed attempt is over.
  const bool delivered = !err && CountsAsDelivered(status, config::callbackRequireSuccessStatus());
  if (delivery_)
    delivery_->Release(row.Txhash, held, delivered);
  else if (delivered)
    (void)db->MarkCallbackDelivered(row.Txhash);
  if (err) {
    c.String(500, std::string(kServiceTrouble));
    return;
  }
  c.String(200, "Recharge is processing now, Please wait a few minutes");
}

}  // namespace service
