#pragma once
// What every contract operator shares: the contract's address setting, the base record that
// ties a contract to an endpoint operator, the result records of contract queries and contract
// transactions, and the error values of all contract operations.
#include "eth/types.hpp"
#include "ethOperator/ethOperator.hpp"
#include "transactionSender/transactionSender.hpp"
#include "util/error.hpp"

#include <fmt/format.h>
#include <boost/json/fwd.hpp>

#include <memory>
#include <optional>
#include <string>

namespace onChainOperator {

extern const util::Error ErrContractAddressInvalid;        // "contract address invalid"
extern const util::Error ErrEthClientNotSet;               // "eth client not set"
extern const util::Error ErrContractInitializationFailed;  // "contract initialization failed"
extern const util::Error ErrContractDeployFailed;          // "contract deploy failed"
extern const util::Error ErrPackTxDataFailed;              // "pack tx data failed"
extern const util::Error ErrQueryFailed;                   // "query failed"
extern const util::Error ErrEventLogNotFound;              // "event log not found"
// join(ErrQueryFailed, "contract view func failed"): Is(ErrQueryFailed) holds for it.
extern const util::Error ErrContractViewFuncFailed;
// The endpoint operator's values themselves, so an error from either package compares equal to
// its namesake in the other.
inline const util::Error& ErrInvalidArguments = ethOperator::ErrInvalidArguments;
inline const util::Error& ErrInvalidAddress = ethOperator::ErrInvalidAddress;
inline const util::Error& ErrInvalidHash = ethOperator::ErrInvalidHash;

// Contract settings. The With operations store a value and return the same record.
class Config {
 public:
  static Config DefaultConfig() { return Config(); }

  Config& WithContractAddress(std::string address);

  // The address text exactly as it was given.
  std::string ContractAddressText() const { return contractAddress_; }
  // The decoded address. Only for a configuration that passes Validate(): on any other this is
  // a programming fault and ends the process.
  eth::Address ContractAddress() const;

  Config Clone() const { return *this; }
  // ErrContractAddressInvalid unless the text is an optional "0x"/"0X" and 40 hex digits.
  util::Error Validate() const;

 private:
  std::string contractAddress_;
};

inline Config DefaultConfig() {
  return Config::DefaultConfig();
}
// Clone of an absent record: the default one.
inline Config CloneConfig(const Config* config) {
  return config ? config->Clone() : DefaultConfig();
}

// A contract reached through one endpoint operator. Not changed after construction; shared by
// handlers and trackers.
class BaseOperator {
 public:
  // Holds ec (shared, not owned alone) and the very config object given. Prefer New, which
  // validates.
  BaseOperator(std::shared_ptr<ethOperator::Operator> ec,
               std::shared_ptr<onChainOperator::Config> config)
      : ec_(std::move(ec)), config_(std::move(config)) {}

  // In this order: ErrEthClientNotSet without an endpoint operator; the endpoint operator's own
  // Validate error unchanged; ErrContractAddressInvalid for a bad address (or no settings).
  util::Error Validate() const;

  // A copy of the settings (the default one when absent).
  onChainOperator::Config Config() const { return CloneConfig(config_.get()); }
  const std::shared_ptr<ethOperator::Operator>& EthOperator() const { return ec_; }

 private:
  std::shared_ptr<ethOperator::Operator> ec_;
  std::shared_ptr<onChainOperator::Config> config_;
};

// Builds the base and validates it; on failure no operator and the Validate error.
util::Result<std::shared_ptr<BaseOperator>> New(std::shared_ptr<ethOperator::Operator> ec,
                                                std::shared_ptr<Config> config);

// Base of the results of read-only contract calls: Err is empty on success.
struct BaseCallRes {
  util::Error Err;
};

// Base of the results of contract transactions.
struct BaseTransactionRes {
  util::Error Err;
  std::string TxHash;                 // "0x" and 64 lower-case hex digits; empty if nothing sent
  std::optional<eth::BigInt> GasFee;  // absent when no receipt was read
  std::optional<eth::BigInt> BlockNumber;  // the including block, once a receipt was read; in
                                           // no JSON or printed form
};

// The fields of a sender outcome: Err, Hash as text, GasFee.
BaseTransactionRes FromTransactResult(const transactionSender::TransactResult& r);

// JSON form: {"Err":{} or null,"TxHash":"0x..","GasFee":<bare integer> or null}. A record that
// embeds the base writes these members at its own level (AppendJson). ToJsonText always writes
// exact bare integers; in a Boost.JSON value a fee beyond 2^64-1 is kept as decimal text.
std::string ToJsonText(const BaseTransactionRes& r);
// The three members as JSON text without braces, for records that embed the base.
std::string JsonMembers(const BaseTransactionRes& r);
void AppendJson(boost::json::object& out, const BaseTransactionRes& r);
boost::json::value ToJson(const BaseTransactionRes& r);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv,
                const BaseTransactionRes& r);

// "%+v"-style text of an optional big integer: decimal, or "<nil>".
std::string OptionalDecimal(const std::optional<eth::BigInt>& v);

}  // namespace onChainOperator

// "%+v" forms: {Err:<nil>} and {Err:<nil> TxHash:0x.. GasFee:<nil>}.
template <>
struct fmt::formatter<onChainOperator::BaseCallRes> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const onChainOperator::BaseCallRes& r, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{{Err:{}}}", r.Err);
  }
};
template <>
struct fmt::formatter<onChainOperator::BaseTransactionRes> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const onChainOperator::BaseTransactionRes& r, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{{Err:{} TxHash:{} GasFee:{}}}", r.Err, r.TxHash,
                          onChainOperator::OptionalDecimal(r.GasFee));
  }
};
