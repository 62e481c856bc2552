#pragma once
// What the admin handlers share: the amount reading, the JSON answers (members in record order,
// amounts and fees as bare integers), and the printed forms of answers and rows for the
// service log.
#include "db/db.hpp"
#include "eth/types.hpp"
#include "onChainOperator/onChainOperator.hpp"
#include "transactionSender/transactionSender.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

namespace service {

// An amount of a request: an optional sign, then decimal digits. Anything else, and text too
// long to be an amount of any token, gives nothing.
std::optional<eth::BigInt> ParseAmount(std::string_view text);

// Builds one compact JSON object, members in the order they are added.
class JsonObject {
 public:
  JsonObject& Str(std::string_view name, std::string_view value);
  // value is JSON text already.
  JsonObject& Raw(std::string_view name, std::string_view value);
  std::string Text() const { return out_ + "}"; }

 private:
  void Name(std::string_view name);
  std::string out_ = "{";
};

// A transfer answer; Tx is the sender's TransactResult (native) or a TransferRes (ERC-20).
template <class Result>
struct TransferAnswer {
  std::string ToAddress;
  std::string TokenType;
  std::string Amount;
  std::string Status;
  Result Tx;
};

struct WithdrawAnswer {
  std::string ServiceName;
  std::string ContractAddress;
  std::string Amount;
  std::string Status;
  onChainOperator::BaseTransactionRes Tx;
};

struct DeployAnswer {
  std::string ServiceName;
  std::string Description;
  std::string ContractAddress;
  std::string Status;
  transactionSender::TransactResult Tx;
};

inline std::string TxJson(const transactionSender::TransactResult& r) {
  return transactionSender::ToJsonText(r);
}
inline std::string TxJson(const onChainOperator::BaseTransactionRes& r) {
  return onChainOperator::ToJsonText(r);
}

template <class Result>
JsonObject Json(const TransferAnswer<Result>& a) {
  JsonObject o;
  o.Str("ToAddress", a.ToAddress)
      .Str("TokenType", a.TokenType)
      .Str("Amount", a.Amount)
      .Str("Status", a.Status)
      .Raw("Tx", TxJson(a.Tx));
  return o;
}
JsonObject Json(const WithdrawAnswer& a);
JsonObject Json(const DeployAnswer& a);

}  // namespace service

// "%+v" forms for the service log: fields with their names, amounts and fees in decimal.
template <class Result>
struct fmt::formatter<service::TransferAnswer<Result>> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const service::TransferAnswer<Result>& a, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{{ToAddress:{} TokenType:{} Amount:{} Status:{} Tx:{}}}",
                          a.ToAddress, a.TokenType, a.Amount, a.Status, a.Tx);
  }
};
template <>
struct fmt::formatter<service::WithdrawAnswer> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const service::WithdrawAnswer& a, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(),
                          "{{ServiceName:{} ContractAddress:{} Amount:{} Status:{} Tx:{}}}",
                          a.ServiceName, a.ContractAddress, a.Amount, a.Status, a.Tx);
  }
};
template <>
struct fmt::formatter<db::Transfer> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const db::Transfer& t, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(),
                          "{{CallAddress:{} ToAddress:{} TokenType:{} Value:{} Txhash:{} "
                          "ContractAddress:{} Status:{} GasFee:{}}}",
                          t.CallAddress, t.ToAddress, t.TokenType, t.Value, t.Txhash,
                          t.ContractAddress, t.Status, t.GasFee);
  }
};
template <>
struct fmt::formatter<db::Withdrawal> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const db::Withdrawal& w, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(),
                          "{{CallAddress:{} ToAddress:{} TokenType:{} Value:{} Txhash:{} "
                          "ContractAddress:{} Status:{} GasFee:{} Successed:{}}}",
                          w.CallAddress, w.ToAddress, w.TokenType, w.Value, w.Txhash,
                          w.ContractAddress, w.Status, w.GasFee, w.Successed);
  }
};
template <>
struct fmt::formatter<db::Cost> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const db::Cost& c, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{{Method:{} Txhash:{} GasFee:{}}}", c.Method, c.Txhash,
                          c.GasFee);
  }
};
template <>
struct fmt::formatter<db::Contract> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const db::Contract& c, fmt::format_context& ctx) const {
    return fmt::format_to(
        ctx.out(), "{{Address:{} ServiceName:{} Description:{} Status:{} SyncedBlockNumber:{}}}",
        c.Address, c.ServiceName, c.Description, c.Status,
        onChainOperator::OptionalDecimal(c.SyncedBlockNumber));
  }
};
