// Contract deployment for a new application, and endpoint registration, while the service runs.
#include "onChainOperator/bankingOperator/bankingOperator.hpp"
#include "service/answer.hpp"
#include "service/ledger.hpp"
#include "service/request.hpp"
#include "service/service.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <mutex>

namespace service {

namespace bo = onChainOperator::bankingOperator;
namespace dto = depositListener::depositTrackingOperator;

// A refused proof never reaches here: it neither takes the lock nor learns it is held.
void Service::ADMIN_DeployContract(net::Context& c, const RequestBody& req) {
  std::unique_lock admin(lock, std::try_to_lock);
  if (!admin.owns_lock()) {
    c.String(503, "admin service is busy now");
    return;
  }
  const std::string& serviceName = req["ServiceName"];
  // The contract row is stored only after the deployment: a text its column cannot hold must be
  // refused before any gas is spent.
  for (const auto& [member, limit] : {std::pair{"ServiceName", db::kServiceNameChars},
                                      std::pair{"Description", db::kDescriptionChars}}) {
    if (util::CharacterCount(req[member]) > limit) {
      c.String(400, fmt::format("ERROR: {} is longer than {} characters", member, limit));
      return;
    }
  }
  // A deployment answered before (its key) or pending comes before the name: the name may be
  // taken by the deployment itself.
  if (!AdmitOutgoing(ledger(), c, kKindDeploy, settings_.mainWallet, req["IdempotencyKey"],
                     {.service = serviceName}))
    return;
  // Only a lookup that surely found nothing lets the deployment go on.
  auto existing = db->GetContract(serviceName);
  if (existing || !existing.error().Is(db::ErrRecordNotFound)) {
    c.String(400, "duplicate ServiceName");
    return;
  }

  // Failure answers before the contract row carry no address and the empty transaction result.
  DeployAnswer answer{.ServiceName = serviceName, .Description = req["Description"]};
  auto eop = getIdleEndpoint();
  if (!eop) {
    answer.Status = ErrLackETHendpoint.Text();
    c.JSON(503, Json(answer).Text());
    return;
  }

  // Each transaction of the deployment has its row; the request's key goes with the first.
  auto ledgerRow = [&](std::string costMethod, std::string contract) {
    return db::OutgoingTransaction{.Kind = std::string(kKindDeploy),
                                   .Service = serviceName,
                                   .ContractAddress = std::move(contract),
                                   .FromAddress = settings_.mainWallet,
                                   .CostMethod = std::move(costMethod),
                                   .Endpoint = eop->Config().URL()};
  };
  db::OutgoingTransaction first = ledgerRow("Deploy", "");
  first.IdempotencyKey = req["IdempotencyKey"];
  OutgoingRecord record(ledger(), std::move(first));
  RememberAnswerAtExit remember{record, c};
  const bo::DeployBankingOperatorRes deployed =
      bo::DeployBankingOperator(record.Attach(c.Ctx()), eop);
  const Sent sent =
      deployed.TxResult
          ? record.Conclude(deployed.TxResult->Err, deployed.TxResult->GasFee,
                            deployed.TxResult->BlockNumber, deployed.TxResult->Hash.Hex())
          : record.Conclude(deployed.Err, std::nullopt, std::nullopt);
  if (sent == Sent::Pending) {
    if (deployed.TxResult) {
      answer.Tx = *deployed.TxResult;
      answer.ContractAddress =
          eth::CreateAddress(eop->OperatingWallet()->Address(), deployed.TxResult->Nonce).Hex();
    }
    answer.Status =
        PendingText(record.PendingHash(deployed.TxResult ? deployed.TxResult->Hash.Hex() : ""));
    c.JSON(kPendingStatus, Json(answer).Text());
    return;
  }
  if (deployed.Err || !deployed.Operator || !deployed.TxResult) {
    answer.Status = "can not deploy contract" + deployed.Err.Text();
    c.JSON(503, Json(answer).Text());
    return;
  }
  const transactionSender::TransactResult& tx = *deployed.TxResult;
  const auto& banking = deployed.Operator;
  // The ledger stores a cost with the settled row; one it could not store is stored by the
  // reconciliation.
  auto costNotRecorded = [&](Sent which, const std::string& txHash) {
    if (which == Sent::NotRecorded)
      logger->Println("ERROR:failed to record the cost of deployment transaction", txHash);
  };
  costNotRecorded(sent, tx.Hash.Hex());

  // From here on the contract exists on chain; the failure answers still do not name it, as
  // it is not served.
  struct Token {
    std::string name;
    const std::string& address;
  };
  for (const Token& token :
       {Token{"WETH", settings_.wethContract}, Token{"USDT", settings_.usdtContract}}) {
    OutgoingRecord setRecord(ledger(), ledgerRow("Deploy_Set_" + token.name + "_Address",
                                                 banking->ContractAddress().Hex()));
    const auto set =
        banking->SetERC20Contract(setRecord.Attach(c.Ctx()), token.name, token.address);
    const Sent setSent = setRecord.Conclude(set.Err, set.GasFee, set.BlockNumber, set.TxHash);
    if (setSent == Sent::Pending) {
      answer.ContractAddress = banking->ContractAddress().Hex();
      answer.Tx = tx;
      answer.Status = PendingText(setRecord.PendingHash(set.TxHash));
      c.JSON(kPendingStatus, Json(answer).Text());
      return;
    }
    if (set.Err) {
      answer.Status = "failed to set " + token.name + " contract address" + set.Err.Text();
      c.JSON(503, Json(answer).Text());
      return;
    }
    costNotRecorded(setSent, set.TxHash);
  }

  const std::string address = banking->ContractAddress().Hex();
  db::Contract row{.Address = address,
                   .ServiceName = serviceName,
                   .Description = req["Description"],
                   .Status = "ok",
                   .SyncedBlockNumber = tx.BlockNumber};
  answer.ContractAddress = address;
  answer.Tx = tx;
  if (auto err = db->CreateContract(row)) {
    row.Status = "succeed but failed to records cost into db";
    logger->Println(err, fmt::format("{}", row));
    // Everything the operator needs to record the contract by hand, in one answer.
    answer.Status = row.Status;
    c.JSON(500, Json(answer).Str("Error", err.Text()).Text());
    return;
  }

  // Served from now on, through the endpoint that deployed it, scanning from its first block.
  auto tracker = dto::New(banking, trackerConfig(tx.BlockNumber.value_or(0), {}));
  putTracker(address, tracker);
  eop->Occupied = true;
  (void)depositListener_->AddOperator(tracker);
  if (auto err = depositListener_->JoinListening(tracker)) {
    c.String(500, err.Text());
    return;
  }
  answer.Status = "the contract deploy succseed, everything is ok";
  c.JSON(200, Json(answer).Text());
}

void Service::ADMIN_CreateEndpoint(net::Context& c, const RequestBody& req) {
  const std::string& url = req["URL"];
  // Answers show the URL without the credentials it may carry (the stored row keeps them).
  auto op = ethOperator::Connect(c.Ctx(), endpointConfig(url), mainWallet);
  if (!op) {
    c.String(400, util::RedactURLIn(op.error().Text(), url));
    return;
  }
  // In use at once, even should the row below not be stored.
  appendEndpointOperator(*op);
  if (auto err = db->CreateEthEndpoint(db::EthEndpoint{.URL = url, .Status = "ok"})) {
    c.String(500, util::RedactURLIn(err.Text(), url));
    return;
  }
  c.JSON(200, JsonObject()
                  .Str("URL", util::RedactURL(url))
                  .Str("Status", "the end point is useable,everything is ok")
                  .Text());
}

}  // namespace service
