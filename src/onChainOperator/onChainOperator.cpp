/*
 * Supplies the shared ground of the contract operators: error values, the address setting, the
 * validated base and the text and JSON forms of transaction results. An address is stored
 * unchecked, then New builds a base and releases it again if Validate fails, so later address
 * reads can rely on it. Sender outcomes become BaseTransactionRes records, which are written
 * either as exact JSON text or as Boost.JSON values.
 */
#include "onChainOperator/onChainOperator.hpp"

#include "serviceLogger/serviceLogger.hpp"
#include "util/text.hpp"

#include <boost/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace onChainOperator {

const util::Error ErrContractAddressInvalid = util::NewError("contract address invalid");
const util::Error ErrEthClientNotSet = util::NewError("eth client not set");
const util::Error ErrContractInitializationFailed =
    util::NewError("contract initialization failed");
const util::Error ErrContractDeployFailed = util::NewError("contract deploy failed");
const util::Error ErrPackTxDataFailed = util::NewError("pack tx data failed");
const util::Error ErrQueryFailed = util::NewError("query failed");
const util::Error ErrEventLogNotFound = util::NewError("event log not found");
// Defined after ErrQueryFailed in the same unit, so it is built from the initialised value.
const util::Error ErrContractViewFuncFailed =
    util::Join(ErrQueryFailed, util::NewError("contract view func failed"));

// Stores the text without checking it; a bad address shows up only in Validate.
Config& Config::WithContractAddress(std::string address) {
  contractAddress_ = std::move(address);
  return *this;
}

util::Error Config::Validate() const {
  if (!eth::IsHexAddress(contractAddress_)) return ErrContractAddressInvalid;
  return {};
}

eth::Address Config::ContractAddress() const {
  auto a = eth::Address::FromHex(contractAddress_);
  if (!a) {
    // A caller skipped Validate: continuing would talk to a wrong contract.
    serviceLogger::StdLog().Printf("fatal: {}: {}", ErrContractAddressInvalid.Text(),
                                   contractAddress_);
    std::abort();
  }
  return *a;
}

// The order matters: ec_ is tested before it is dereferenced, and a missing config_ short-circuits
// before its own Validate would be called.
util::Error BaseOperator::Validate() const {
  if (!ec_) return ErrEthClientNotSet;
  if (auto err = ec_->Validate()) return err;
  if (!config_ || config_->Validate()) return ErrContractAddressInvalid;
  return {};
}

util::Result<std::shared_ptr<BaseOperator>> New(std::shared_ptr<ethOperator::Operator> ec,
                                                std::shared_ptr<Config> config) {
  auto op = std::make_shared<BaseOperator>(std::move(ec), std::move(config));
  if (auto err = op->Validate()) return util::Fail(err);
  return op;
}

BaseTransactionRes FromTransactResult(const transactionSender::TransactResult& r) {
  return BaseTransactionRes{
      .Err = r.Err, .TxHash = r.Hash.Hex(), .GasFee = r.GasFee, .BlockNumber = r.BlockNumber};
}

std::string OptionalDecimal(const std::optional<eth::BigInt>& v) {
  return v ? eth::ToDecimal(*v) : std::string("<nil>");
}

// The error's text is not written: a failure appears as an empty object, success as null. The hash
// goes through Boost.JSON for quoting and escaping, while the fee is put in as bare digits to keep
// its full precision.
std::string JsonMembers(const BaseTransactionRes& r) {
  std::string out = "\"Err\":";
  out += r.Err ? "{}" : "null";
  out += ",\"TxHash\":" + boost::json::serialize(boost::json::value(r.TxHash));
  out += ",\"GasFee\":" + (r.GasFee ? eth::ToDecimal(*r.GasFee) : std::string("null"));
  return out;
}

std::string ToJsonText(const BaseTransactionRes& r) {
  return "{" + JsonMembers(r) + "}";
}

// Sets the three members in an object that may already hold others; those stay, but members with
// the same names are overwritten.
void AppendJson(boost::json::object& out, const BaseTransactionRes& r) {
  if (r.Err) {
    out["Err"] = boost::json::object();
  } else {
    out["Err"] = nullptr;
  }
  out["TxHash"] = r.TxHash;
  if (!r.GasFee) {
    out["GasFee"] = nullptr;
  } else if (*r.GasFee >= 0 && *r.GasFee <= std::numeric_limits<uint64_t>::max()) {
    out["GasFee"] = r.GasFee->convert_to<uint64_t>();
  } else {
    out["GasFee"] = eth::ToDecimal(*r.GasFee);
  }
}

boost::json::value ToJson(const BaseTransactionRes& r) {
  boost::json::object o;
  AppendJson(o, r);
  return o;
}

// Found by Boost.JSON through argument-dependent lookup, so value_from accepts the record
// directly.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv,
                const BaseTransactionRes& r) {
  jv = ToJson(r);
}

}  // namespace onChainOperator
