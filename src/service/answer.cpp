#include "service/answer.hpp"

#include "util/text.hpp"

#include <boost/json.hpp>

namespace service {

namespace {

// Far more digits than any 256-bit amount has; longer text is refused before it is converted,
// whose cost grows with the square of the length.
constexpr size_t kMaxAmountDigits = 4096;

}  // namespace

std::optional<eth::BigInt> ParseAmount(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.size() > kMaxAmountDigits) return std::nullopt;
  auto v = eth::BigIntFromDecimal(text);  // digits only once the sign is gone
  if (!v) return std::nullopt;
  return negative ? eth::BigInt(-*v) : *v;
}

void JsonObject::Name(std::string_view name) {
  if (out_.size() > 1) out_ += ',';
  out_ += boost::json::serialize(boost::json::value(name));
  out_ += ':';
}

JsonObject& JsonObject::Str(std::string_view name, std::string_view value) {
  Name(name);
  // Error texts from a node end up here: keep the answer well-formed JSON whatever they hold.
  out_ += boost::json::serialize(boost::json::value(util::ValidUTF8(value)));
  return *this;
}

JsonObject& JsonObject::Raw(std::string_view name, std::string_view value) {
  Name(name);
  out_ += value;
  return *this;
}

JsonObject Json(const WithdrawAnswer& a) {
  JsonObject o;
  o.Str("ServiceName", a.ServiceName)
      .Str("ContractAddress", a.ContractAddress)
      .Str("Amount", a.Amount)
      .Str("Status", a.Status)
      .Raw("Tx", TxJson(a.Tx));
  return o;
}

JsonObject Json(const DeployAnswer& a) {
  JsonObject o;
  o.Str("ServiceName", a.ServiceName)
      .Str("Description", a.Description)
      .Str("ContractAddress", a.ContractAddress)
      .Str("Status", a.Status)
      .Raw("Tx", TxJson(a.Tx));
  return o;
}

}  // namespace service
