// Payments from the checkout wallet to any address, one at a time under the transfer lock. The
// two handlers share the procedure; the native token is sent by an endpoint operator, an ERC-20
// token by a token operator made for the request.
#include "onChainOperator/ERC20Operator/ERC20Operator.hpp"
#include "service/answer.hpp"
#include "service/ledger.hpp"
#include "service/outcome.hpp"
#include "service/request.hpp"
#include "service/service.hpp"

#include <algorithm>
#include <mutex>

namespace service {

namespace {

namespace erc20 = onChainOperator::ERC20Operator;

// The lock is sought this many one-second attempts at least, whatever the request asks.
constexpr int64_t kMinLockAttempts = 20;

// Both handlers send this body, but under different statuses: 400 for the native token, 503 for an
// ERC-20 token.
constexpr std::string_view kNoEndpoint = "ERROR:have no eops, please inform the administrator";

}  // namespace

// The request up to the transfer lock: its ledger checked, the lock held. Nothing when an answer
// has been written. A refused proof never reaches here, so it never waits for the lock.
struct AdmittedTransfer {
  // Owns the transfer lock for as long as the handler keeps this object, so the lock is released
  // on every way out of the handler.
  std::unique_lock<std::mutex> held;
};

std::optional<AdmittedTransfer> Service::admitTransfer(net::Context& c, const RequestBody& req,
                                                       bool erc20) {
  // The ledger before the lock (a pending transfer refuses at once) and again under it (one
  // that became pending while this request waited).
  const std::string_view kind = erc20 ? kKindTransferERC20 : kKindTransferNative;
  const std::string& idempotencyKey = req["IdempotencyKey"];
  const auto amount = ParseAmount(req["Amount"]);
  const Asked asked{.toAddress = req["ToAddress"],
                    .tokenType = erc20 ? req["TokenType"] : settings_.gasToken,
                    .amount = amount ? eth::ToDecimal(*amount) : req["Amount"]};
  if (!AdmitOutgoing(ledger(), c, kind, settings_.checkoutWallet, idempotencyKey, asked))
    return std::nullopt;
  const int64_t attempts = std::max(req.Int("Timeout"), kMinLockAttempts);
  if (!transferLockWithTimes(attempts)) {
    c.String(503, "service is busy now");
    return std::nullopt;
  }
  std::unique_lock held(transferLock, std::adopt_lock);
  if (!AdmitOutgoing(ledger(), c, kind, settings_.checkoutWallet, idempotencyKey, asked))
    return std::nullopt;
  return AdmittedTransfer{std::move(held)};
}

void Service::ADMIN_TransferNativeToken(net::Context& c, const RequestBody& req) {
  auto admitted = admitTransfer(c, req, false);
  if (!admitted) return;
  logger->Println("INFO: ADMIN_TransferNativeToken has been called");

  auto [eop, found] = getRandomServiceOperator();
  if (!found) {
    c.String(400, std::string(kNoEndpoint));
    return;
  }
  // Text that is not an amount is refused: it must not become a payment of 0 that costs gas.
  auto amount = ParseAmount(req["Amount"]);
  if (!amount) {
    c.String(500, "");
    return;
  }

  OutgoingRecord record(ledger(), {.Kind = std::string(kKindTransferNative),
                                   .FromAddress = settings_.checkoutWallet,
                                   .ToAddress = req["ToAddress"],
                                   .TokenType = settings_.gasToken,
                                   .Amount = eth::ToDecimal(*amount),
                                   .CostMethod = "Transfer_Native",
                                   .IdempotencyKey = req["IdempotencyKey"],
                                   .Endpoint = eop->Config().URL()});
  RememberAnswerAtExit remember{record, c};
  const auto res = eop->Transfer(record.Attach(c.Ctx()), checkoutWallet, req["ToAddress"], amount);
  const Sent sent = record.Conclude(res.Err, res.GasFee, res.BlockNumber, res.Hash.Hex());
  TransferAnswer<transactionSender::TransactResult> answer{.ToAddress = req["ToAddress"],
                                                           .TokenType = settings_.gasToken,
                                                           .Amount = req["Amount"],
                                                           .Tx = res};
  if (sent == Sent::Pending) {
    answer.Status = PendingText(record.PendingHash(res.Hash.Hex()));
    c.JSON(kPendingStatus, Json(answer).Text());
    return;
  }
  if (res.Err) answer.ToAddress = answer.TokenType = "";
  const db::Transfer row{.CallAddress = settings_.checkoutWallet,
                         .ToAddress = req["ToAddress"],
                         .TokenType = settings_.gasToken,
                         .Value = eth::ToDecimal(*amount),
                         .Txhash = res.Hash.Hex(),
                         .GasFee = onChainOperator::OptionalDecimal(res.GasFee)};
  if (!RecordOutcome(ledger(), c, answer, row,
                     {.chainErr = res.Err,
                      .chainFailed = 503,
                      .notRecorded = 500,
                      .rowsStored = sent == Sent::Recorded}))
    return;
  logger->Println("INFO: ADMIN_TransferNativeToken  succeed:", fmt::format("{}", answer));
  c.JSON(200, Json(answer).Text());
}

void Service::ADMIN_TransferERC20(net::Context& c, const RequestBody& req) {
  auto admitted = admitTransfer(c, req, true);
  if (!admitted) return;

  auto [eop, found] = getRandomServiceOperator();
  if (!found) {
    c.String(503, std::string(kNoEndpoint));
    return;
  }
  // Exactly these four spellings name a token.
  const std::string& tokenType = req["TokenType"];
  std::string tokenAddress;
  if (tokenType == "USDT" || tokenType == "usdt") {
    tokenAddress = settings_.usdtContract;
  } else if (tokenType == "WETH" || tokenType == "weth") {
    tokenAddress = settings_.wethContract;
  }
  if (tokenAddress.empty()) {
    c.String(400, "ERROR:unknow token type");
    return;
  }
  auto cfg = std::make_shared<onChainOperator::Config>();
  cfg->WithContractAddress(tokenAddress);
  auto base = onChainOperator::New(eop, cfg);
  auto token = base ? erc20::New(*base)
                    : util::Result<std::shared_ptr<erc20::Operator>>(util::Fail(base.error()));
  if (!token) {
    c.String(503, "ERROR:can not upgrade service, please inform the administrator");
    return;
  }
  auto amount = ParseAmount(req["Amount"]);
  if (!amount) {
    c.String(500, "");
    return;
  }

  OutgoingRecord record(ledger(), {.Kind = std::string(kKindTransferERC20),
                                   .ContractAddress = tokenAddress,
                                   .FromAddress = settings_.checkoutWallet,
                                   .ToAddress = req["ToAddress"],
                                   .TokenType = tokenType,
                                   .Amount = eth::ToDecimal(*amount),
                                   .CostMethod = "Transfer_" + tokenType,
                                   .IdempotencyKey = req["IdempotencyKey"],
                                   .Endpoint = eop->Config().URL()});
  RememberAnswerAtExit remember{record, c};
  const erc20::TransferRes res =
      (*token)->Transfer(record.Attach(c.Ctx()), checkoutWallet, req["ToAddress"], *amount);
  const Sent sent = record.Conclude(res.Err, res.GasFee, res.BlockNumber, res.TxHash);
  TransferAnswer<erc20::TransferRes> answer{
      .ToAddress = req["ToAddress"], .TokenType = tokenType, .Amount = req["Amount"], .Tx = res};
  if (sent == Sent::Pending) {
    answer.Status = PendingText(record.PendingHash(res.TxHash));
    c.JSON(kPendingStatus, Json(answer).Text());
    return;
  }
  const db::Transfer row{.CallAddress = settings_.checkoutWallet,
                         .ToAddress = req["ToAddress"],
                         .TokenType = tokenType,
                         .Value = eth::ToDecimal(*amount),
                         .Txhash = res.TxHash,
                         .ContractAddress = tokenAddress,
                         .GasFee = onChainOperator::OptionalDecimal(res.GasFee)};
  if (!RecordOutcome(ledger(), c, answer, row,
                     {.chainErr = res.Err,
                      .chainFailed = 400,
                      .notRecorded = 400,
                      .rowsStored = sent == Sent::Recorded}))
    return;
  c.JSON(200, Json(answer).Text());
  logger->Println("INFO: ADMIN_TransferERC20 succeed:", fmt::format("{}", answer));
}

}  // namespace service
