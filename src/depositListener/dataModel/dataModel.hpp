#pragma once
// The one normalised form in which a deposit travels from the trackers and the single-transaction
// lookup through the listener to deposit recording, and the currency classification of a
// deposit from the token contract address the Banking contract recorded for it.
#include <fmt/format.h>
#include <boost/json/fwd.hpp>
#include <boost/multiprecision/cpp_int.hpp>

#include "util/context.hpp"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace depositListener::dataModel {

enum CurrencyType : int64_t {
  CurrencyType_Invaild = 0,  // no currency decided: only an unfilled event holds it
  CurrencyType_Native = 1,
  CurrencyType_ERC20 = 2,
};

// Set by deposit recording once the deposit is stored (or found stored already). A road that
// must not move its progress past an unstored deposit hands the event on with one of these and
// waits for it.
class Acknowledgement {
 public:
  void Done();
  bool IsDone() const;
  // none once Done was called; ctx.Err() when ctx ends first.
  util::Error Wait(const util::Context& ctx) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;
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
  std::string BlockHash;  // empty when the road that found the deposit does not know it
  // The log's index in its block; -1 when the road that found the deposit does not know it.
  // With TxHash it identifies the deposit. Printed after TxHash.
  int64_t LogIndex = -1;
  // The place among the To contract's deposit logs in the transaction: 0 for the first, 1 for
  // the next, ... With To and TxHash it identifies the deposit wherever the transaction is mined
  // again (LogIndex changes then). -1 when the road that found the deposit does not know it.
  int64_t PlaceInTx = -1;
  // Present when the road that found the deposit waits for it to be stored; not part of the
  // deposit itself (left out of comparisons and of every printed form).
  std::shared_ptr<Acknowledgement> Ack;

  bool operator==(const DepositEvent& o) const {
    return Currency == o.Currency && ContractAddr == o.ContractAddr && From == o.From &&
           UID == o.UID && To == o.To && Value == o.Value && BlockNumber == o.BlockNumber &&
           TxHash == o.TxHash && LogIndex == o.LogIndex && Ctype == o.Ctype &&
           BlockHash == o.BlockHash && PlaceInTx == o.PlaceInTx;
  }
};

struct DepositEventWithDepositId {
  DepositEvent Event;
  boost::multiprecision::cpp_int DepositId;
};

// Every field under its own name, in declaration order; ContractAddr left out when empty,
// PlaceInTx when not known.
boost::json::object ToJson(const DepositEvent& e);
std::string ToJsonText(const DepositEvent& e);
// The event ToJson wrote (Ack left empty). Missing fields keep their zero values; a field of
// the wrong kind is an error. Text fields are taken byte for byte, valid UTF-8 or not.
util::Result<DepositEvent> FromJson(const boost::json::object& o);
util::Result<DepositEvent> FromJsonText(std::string_view text);

// Sets the PlaceInTx of every event that has a TxHash and a LogIndex: its rank by LogIndex
// among the events of the same To, BlockHash and TxHash. The events must hold all the deposit
// logs of their transactions (a block range's or a receipt's logs), in any order.
void NumberPlacesInTx(std::vector<DepositEvent>& events);

// The places of deposit logs that arrive one by one in block order (a subscription): a log's
// place is the number of logs of its transaction and contract seen before it in its block. A log
// seen twice gets the same place. Only the latest block's logs are remembered.
class PlaceCounter {
 public:
  // Sets e.PlaceInTx when e has a TxHash and a LogIndex.
  void Number(DepositEvent& e);

 private:
  std::string blockHash_;
  std::map<std::pair<std::string, std::string>, std::set<int64_t>> seen_;  // (To, TxHash)
};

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
// LogIndex:.. Ctype:..}
template <>
struct fmt::formatter<depositListener::dataModel::DepositEvent> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const depositListener::dataModel::DepositEvent& e, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(),
                          "{{Currency:{} ContractAddr:{} From:{} UID:{} To:{} Value:{} "
                          "BlockNumber:{} TxHash:{} LogIndex:{} Ctype:{}}}",
                          static_cast<int64_t>(e.Currency), e.ContractAddr, e.From, e.UID, e.To,
                          e.Value, e.BlockNumber, e.TxHash, e.LogIndex, e.Ctype);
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
