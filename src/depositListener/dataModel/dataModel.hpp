#pragma once
// The one normalised form in which a deposit travels from the trackers and the single-transaction
// lookup through the listener to deposit recording, and the currency classification of a
// deposit from the token contract address the Banking contract recorded for it.
#include <fmt/format.h>
#include <boost/json/fwd.hpp>
#include <boost/multiprecision/cpp_int.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace depositListener::dataModel {

enum CurrencyType : int64_t {
  CurrencyType_Invaild = 0,  // no currency decided: only an unfilled event holds it
  CurrencyType_Native = 1,
  CurrencyType_ERC20 = 2,
};

struct DepositEvent {
  CurrencyType Currency = CurrencyType_Invaild;
  std::string ContractAddr;  // token contract of an ERC-20 deposit; empty for native
  std::string From;
  std::string UID;
  std::string To;           // the Banking contract that received the deposit
  std::string Value;        // decimal amount in the token's smallest unit
  int64_t BlockNumber = 0;  // 0 when the road that found the deposit does not know it
  std::string TxHash;       // empty when the road that found the deposit does not know it
  std::string Ctype;

  bool operator==(const DepositEvent&) const = default;
};

struct DepositEventWithDepositId {
  DepositEvent Event;
  boost::multiprecision::cpp_int DepositId;
};

// Every field under its own name, in declaration order; ContractAddr left out when empty.
boost::json::object ToJson(const DepositEvent& e);
std::string ToJsonText(const DepositEvent& e);

// The three settings the classification depends on: chain.gastoken,
// chain.weth_contract_address and chain.usdt_contract_address.
struct CurrencySettings {
  std::string gasTokenName;
  std::string wethContractAddress;
  std::string usdtContractAddress;
  // The values loaded at start-up.
  static CurrencySettings FromConfig();
};

// "0x" followed by 40 zeros: the checksummed text of the zero address.
inline constexpr std::string_view kZeroAddressText = "0x0000000000000000000000000000000000000000";

// (Native, "") for an empty or zero-address text, otherwise (ERC20, the text unchanged).
// Texts are compared byte for byte, so case matters.
std::pair<CurrencyType, std::string> DepositCurrencyType(std::string_view currencyContractAddress);

// The gas token name for an empty or zero address, "WETH" or "USDT" for an exact match with the
// configured token address (WETH first), otherwise "Unknown".
std::string SpecCurrencytype(std::string_view currencyContractAddress,
                             const CurrencySettings& settings = CurrencySettings::FromConfig());

// Fills Currency, ContractAddr and Ctype of e from the token address the contract recorded.
void ClassifyCurrency(DepositEvent& e, std::string_view recordedTokenAddress,
                      const CurrencySettings& settings = CurrencySettings::FromConfig());

}  // namespace depositListener::dataModel

// "%+v" form: {Currency:1 ContractAddr: From:0x.. UID:.. To:0x.. Value:.. BlockNumber:.. TxHash:..
// Ctype:..}
template <>
struct fmt::formatter<depositListener::dataModel::DepositEvent> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const depositListener::dataModel::DepositEvent& e, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(),
                          "{{Currency:{} ContractAddr:{} From:{} UID:{} To:{} Value:{} "
                          "BlockNumber:{} TxHash:{} Ctype:{}}}",
                          static_cast<int64_t>(e.Currency), e.ContractAddr, e.From, e.UID, e.To,
                          e.Value, e.BlockNumber, e.TxHash, e.Ctype);
  }
};

template <>
struct fmt::formatter<depositListener::dataModel::DepositEventWithDepositId> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const depositListener::dataModel::DepositEventWithDepositId& e,
              fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{{DepositEvent:{} DepositId:{}}}", e.Event,
                          e.DepositId.str());
  }
};
