/*
 * Turns a deposit event into JSON and back, numbers its place within its transaction, names its
 * currency, and lets one thread wait until another marks the deposit done. Places are numbered
 * either over a complete batch or log by log as they arrive; both ways rank log indexes in an
 * ordered set, so a repeated log takes no new place. Currency kind and name rest on one shared
 * test for a native deposit, so the two agree.
 */
#include "depositListener/dataModel/dataModel.hpp"

#include "config/config.hpp"

#include <boost/json.hpp>

#include <iterator>
#include <tuple>

namespace depositListener::dataModel {

void Acknowledgement::Done() {
  {
    std::lock_guard g(mu_);
    done_ = true;
  }
  // done_ is never reset, so a later Wait returns at once and a second Done changes nothing.
  cv_.notify_all();
}

bool Acknowledgement::IsDone() const {
  std::lock_guard g(mu_);
  return done_;
}

util::Error Acknowledgement::Wait(const util::Context& ctx) const {
  // Registered before this thread takes mu_, because the callback locks mu_ itself.
  auto wake = ctx.OnDone([this] {
    // Holding mu_ keeps the notification from falling between the waiter's check of ctx and its
    // sleep, where it would be lost.
    std::lock_guard g(mu_);
    cv_.notify_all();
  });
  std::unique_lock g(mu_);
  cv_.wait(g, [&] { return done_ || ctx.Done(); });
  // Checked before ctx, so a deposit already done counts as success even when ctx has ended too.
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
  o["BlockHash"] = e.BlockHash;
  // When left out, FromJson keeps the default -1, so "not known" survives the round trip.
  if (e.PlaceInTx >= 0) o["PlaceInTx"] = e.PlaceInTx;
  return o;
}

void NumberPlacesInTx(std::vector<DepositEvent>& events) {
  // (To, BlockHash, TxHash) -> the log indexes, ascending.
  std::map<std::tuple<std::string_view, std::string_view, std::string_view>, std::set<int64_t>>
      logs;
  // Ranks need the whole set first, as a lower index may come later in the vector. The keys are
  // views into the events' strings, which must stay unchanged while logs is in use.
  for (const auto& e : events)
    if (!e.TxHash.empty() && e.LogIndex >= 0)
      logs[{e.To, e.BlockHash, e.TxHash}].insert(e.LogIndex);
  for (auto& e : events) {
    if (e.TxHash.empty() || e.LogIndex < 0) continue;
    const auto& indexes = logs[{e.To, e.BlockHash, e.TxHash}];
    // Log indexes 7, 3, 7 of one transaction and contract form the set {3, 7} and get places 1, 0,
    // 1.
    e.PlaceInTx = std::distance(indexes.begin(), indexes.find(e.LogIndex));
  }
}

void PlaceCounter::Number(DepositEvent& e) {
  if (e.TxHash.empty() || e.LogIndex < 0) return;
  if (e.BlockHash != blockHash_) {
    blockHash_ = e.BlockHash;
    seen_.clear();
  }
  auto& indexes = seen_[{e.To, e.TxHash}];
  indexes.insert(e.LogIndex);
  // Indexes 5 then 9 get 0 and 1, and 5 again gets 0. Places given earlier are not revised, so
  // ascending arrival matters: 9 before 5 would give both 0.
  e.PlaceInTx = std::distance(indexes.begin(), indexes.find(e.LogIndex));
}

std::string ToJsonText(const DepositEvent& e) {
  return boost::json::serialize(ToJson(e));
}

namespace {

const util::Error ErrBadEventJson = util::NewError("not a deposit event");

// Sets *out from o[name] when it is there; false when it is of another kind.
bool Take(const boost::json::object& o, std::string_view name, std::string* out) {
  const auto* v = o.if_contains(name);
  if (!v) return true;
  if (!v->is_string()) return false;
  *out = std::string(v->as_string());
  return true;
}

bool Take(const boost::json::object& o, std::string_view name, int64_t* out) {
  const auto* v = o.if_contains(name);
  if (!v) return true;
  if (v->is_int64()) {
    *out = v->as_int64();
    return true;
  }
  // Values above INT64_MAX are refused, since the cast would turn them negative.
  if (v->is_uint64() && v->as_uint64() <= uint64_t(INT64_MAX)) {
    *out = static_cast<int64_t>(v->as_uint64());
    return true;
  }
  return false;
}

}  // namespace

util::Result<DepositEvent> FromJson(const boost::json::object& o) {
  DepositEvent e;
  // Take needs an int64_t to write to; starting from the default keeps it when the field is
  // missing.
  int64_t currency = e.Currency;
  const bool ok = Take(o, "Currency", &currency) && Take(o, "ContractAddr", &e.ContractAddr) &&
                  Take(o, "From", &e.From) && Take(o, "UID", &e.UID) && Take(o, "To", &e.To) &&
                  Take(o, "Value", &e.Value) && Take(o, "BlockNumber", &e.BlockNumber) &&
                  Take(o, "TxHash", &e.TxHash) && Take(o, "LogIndex", &e.LogIndex) &&
                  Take(o, "Ctype", &e.Ctype) && Take(o, "BlockHash", &e.BlockHash) &&
                  Take(o, "PlaceInTx", &e.PlaceInTx);
  if (!ok) return util::Fail(util::Errorf("{}: a field of the wrong kind", ErrBadEventJson));
  e.Currency = static_cast<CurrencyType>(currency);
  return e;
}

util::Result<DepositEvent> FromJsonText(std::string_view text) {
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;  // the texts came from outside and are kept as they came
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec, {}, options);
  if (ec) return util::Fail(util::Errorf("{}: {}", ErrBadEventJson, ec.message()));
  if (!v.is_object()) return util::Fail(util::Errorf("{}: not an object", ErrBadEventJson));
  return FromJson(v.as_object());
}

CurrencySettings CurrencySettings::FromConfig() {
  return {config::gastokenName(), config::wethContractAddress(), config::usdtContractAddress()};
}

namespace {
// The empty form must count too: DepositCurrencyType blanks the zero address, and ClassifyCurrency
// then names the currency from that blank.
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
