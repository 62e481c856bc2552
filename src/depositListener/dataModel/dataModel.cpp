#include "depositListener/dataModel/dataModel.hpp"

#include "config/config.hpp"

#include <boost/json.hpp>

namespace depositListener::dataModel {

void Acknowledgement::Done() {
  {
    std::lock_guard g(mu_);
    done_ = true;
  }
  cv_.notify_all();
}

bool Acknowledgement::IsDone() const {
  std::lock_guard g(mu_);
  return done_;
}

util::Error Acknowledgement::Wait(const util::Context& ctx) const {
  auto wake = ctx.OnDone([this] {
    std::lock_guard g(mu_);
    cv_.notify_all();
  });
  std::unique_lock g(mu_);
  cv_.wait(g, [&] { return done_ || ctx.Done(); });
  if (done_) return {};
  return ctx.Err();
}

boost::json::object ToJson(const DepositEvent& e) {
  boost::json::object o;
  o["Currency"] = static_cast<int64_t>(e.Currency);
  if (!e.ContractAddr.empty()) o["ContractAddr"] = e.ContractAddr;
  o["From"] = e.From;
  o["UID"] = e.UID;
  o["To"] = e.To;
  o["Value"] = e.Value;
  o["BlockNumber"] = e.BlockNumber;
  o["TxHash"] = e.TxHash;
  o["LogIndex"] = e.LogIndex;
  o["Ctype"] = e.Ctype;
  return o;
}

std::string ToJsonText(const DepositEvent& e) {
  return boost::json::serialize(ToJson(e));
}

CurrencySettings CurrencySettings::FromConfig() {
  return {config::gastokenName(), config::wethContractAddress(), config::usdtContractAddress()};
}

namespace {
bool IsNativeText(std::string_view a) {
  return a.empty() || a == kZeroAddressText;
}
}  // namespace

std::pair<CurrencyType, std::string> DepositCurrencyType(std::string_view a) {
  if (IsNativeText(a)) return {CurrencyType_Native, ""};
  return {CurrencyType_ERC20, std::string(a)};
}

std::string SpecCurrencytype(std::string_view a, const CurrencySettings& settings) {
  if (IsNativeText(a)) return settings.gasTokenName;
  if (a == settings.wethContractAddress) return "WETH";
  if (a == settings.usdtContractAddress) return "USDT";
  return "Unknown";
}

void ClassifyCurrency(DepositEvent& e, std::string_view recordedTokenAddress,
                      const CurrencySettings& settings) {
  auto [currency, kept] = DepositCurrencyType(recordedTokenAddress);
  e.Currency = currency;
  e.ContractAddr = std::move(kept);
  // Named from the address kept, not the one recorded.
  e.Ctype = SpecCurrencytype(e.ContractAddr, settings);
}

}  // namespace depositListener::dataModel
