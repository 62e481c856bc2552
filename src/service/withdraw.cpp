// Withdrawals from a served contract into the checkout wallet. Both handlers run one procedure;
// what differs between the native token and an ERC-20 token is gathered in WithdrawKind.
#include "service/answer.hpp"
#include "service/ledger.hpp"
#include "service/outcome.hpp"
#include "service/request.hpp"
#include "service/service.hpp"

#include <mutex>

namespace service {

struct WithdrawKind {
  std::string_view name;  // the handler's name, in its log lines
  bool erc20 = false;
  // Answer statuses: a failed chain operation, and a row (withdrawal or cost) not stored.
  int chainFailed = 0;
  int notRecorded = 0;
  std::string_view ledgerKind;  // in the ledger of outgoing transactions
};

constexpr WithdrawKind kNative{"ADMIN_WithdrawNativeToken", false, 503, 500, kKindWithdrawNative};
constexpr WithdrawKind kERC20{"ADMIN_WithdrawERC20", true, 400, 400, kKindWithdrawERC20};

// One withdrawal into the checkout wallet under the admin lock; see WithdrawKind for what
// differs between the two handlers. A refused proof never reaches here: it neither takes the
// lock, learns it is held, nor is logged.
void Service::withdraw(net::Context& c, const RequestBody& req, const WithdrawKind& kind) {
  std::unique_lock admin(lock, std::try_to_lock);
  if (!admin.owns_lock()) {
    c.String(503, "admin service is busy now");
    return;
  }
  logger->Println(fmt::format("INFO: {} has been called", kind.name));

  const std::string& serviceName = req["ServiceName"];
  const auto askedAmount = ParseAmount(req["Amount"]);
  if (!AdmitOutgoing(ledger(), c, kind.ledgerKind, settings_.mainWallet, req["IdempotencyKey"],
                     {.service = serviceName,
                      .contractAddress = req["ContractAddress"],
                      .tokenType = kind.erc20 ? req["TokenType"] : settings_.gasToken,
                      .amount = askedAmount ? eth::ToDecimal(*askedAmount) : req["Amount"]}))
    return;
  const std::string& requestedAddress = req["ContractAddress"];
  auto named = requestedContract(c, requestedAddress, serviceName);
  if (!named) return;
  const std::string& address = named->address;
  const auto& tracker = named->tracker;
  auto amount = ParseAmount(req["Amount"]);
  if (!amount) {
    c.String(500, "");
    return;
  }

  const std::string& tokenType = req["TokenType"];
  const std::string checkout = settings_.checkoutWallet;
  const auto& banking = tracker->Banking();
  const std::string costMethod = kind.erc20 ? "Withdraw_" + tokenType : "Withdraw_Native";
  OutgoingRecord record(ledger(),
                        {.Kind = std::string(kind.ledgerKind),
                         .Service = serviceName,
                         .ContractAddress = tracker->ContractAddressText(),
                         .FromAddress = settings_.mainWallet,
                         .ToAddress = checkout,
                         .TokenType = kind.erc20 ? tokenType : settings_.gasToken,
                         .Amount = eth::ToDecimal(*amount),
                         .CostMethod = costMethod,
                         .IdempotencyKey = req["IdempotencyKey"],
                         .Endpoint = banking->BaseOperator()->EthOperator()->Config().URL()});
  RememberAnswerAtExit remember{record, c};
  const util::Context sendCtx = record.Attach(c.Ctx());
  const onChainOperator::BaseTransactionRes res =
      kind.erc20 ? onChainOperator::BaseTransactionRes(
                       banking->WithdrawERC20(sendCtx, tokenType, checkout, *amount))
                 : onChainOperator::BaseTransactionRes(
                       banking->WithdrawNative(sendCtx, checkout, *amount));
  const Sent sent = record.Conclude(res.Err, res.GasFee, res.BlockNumber, res.TxHash);

  WithdrawAnswer answer{
      .ServiceName = serviceName, .ContractAddress = address, .Amount = req["Amount"], .Tx = res};
  // Successed marks a withdrawal the chain carried out, whatever becomes of its rows.
  const db::Withdrawal row{.CallAddress = settings_.mainWallet,
                           .ToAddress = checkout,
                           .TokenType = kind.erc20 ? tokenType : settings_.gasToken,
                           .Value = eth::ToDecimal(*amount),
                           .Txhash = res.TxHash,
                           .ContractAddress = tracker->ContractAddressText(),
                           .GasFee = onChainOperator::OptionalDecimal(res.GasFee),
                           .Successed = !res.Err};
  if (sent == Sent::Pending) {
    answer.Status = PendingText(record.PendingHash(res.TxHash));
    c.JSON(kPendingStatus, Json(answer).Text());
    return;
  }
  // A failed chain operation answers with the address as sent.
  if (res.Err) answer.ContractAddress = requestedAddress;
  if (!RecordOutcome(ledger(), c, answer, row,
                     {.chainErr = res.Err,
                      .chainFailed = kind.chainFailed,
                      .notRecorded = kind.notRecorded,
                      .rowsStored = sent == Sent::Recorded}))
    return;
  c.JSON(200, Json(answer).Text());
  logger->Println(fmt::format("INFO: {}  succeed:", kind.name), fmt::format("{}", answer));
}

void Service::ADMIN_WithdrawNativeToken(net::Context& c, const RequestBody& req) {
  withdraw(c, req, kNative);
}

void Service::ADMIN_WithdrawERC20(net::Context& c, const RequestBody& req) {
  withdraw(c, req, kERC20);
}

}  // namespace service
