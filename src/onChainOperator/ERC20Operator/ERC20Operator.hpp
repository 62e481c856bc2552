#pragma once
// Pays ERC-20 tokens out of one of the system's own wallets: encodes the token's
// transfer(to, amount) call and sends it to the token contract through the process-wide
// transaction sender. The service makes one operator per transfer request.
#include "contractABI/ERC20/erc20.hpp"
#include "eth/types.hpp"
#include "onChainOperator/onChainOperator.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "wallet/wallet.hpp"

#include <fmt/format.h>
#include <boost/json/fwd.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace onChainOperator::ERC20Operator {

// The outcome of one token transfer: the base transaction record and nothing else.
struct TransferRes : BaseTransactionRes {};

// JSON form: that of BaseTransactionRes, {"Err":..,"TxHash":..,"GasFee":..}.
std::string ToJsonText(const TransferRes& r);
boost::json::value ToJson(const TransferRes& r);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const TransferRes& r);

class Operator {
 public:
  // Prefer New, which validates the base and makes the binding.
  Operator(std::shared_ptr<BaseOperator> base, contractABI::ERC20::ERC20 contract)
      : base_(std::move(base)), contract_(std::move(contract)) {}

  // That of the base.
  util::Error Validate() const;

  const std::shared_ptr<BaseOperator>& Base() const { return base_; }
  const contractABI::ERC20::ERC20& Contract() const { return contract_; }

  // Sends amount (in the token's smallest unit) of the token from useWallet to the address
  // written in toAddress and blocks until the sender's outcome is known. A malformed address
  // gives Err = join(ErrInvalidArguments, ErrInvalidAddress) with an empty TxHash, and nothing
  // is sent. Otherwise Err, TxHash and GasFee are the sender's: a failure before sending shows
  // the zero hash, a reverted transfer "transaction failed" with hash and fee.
  TransferRes Transfer(const util::Context& ctx, std::shared_ptr<const wallet::Wallet> useWallet,
                       std::string_view toAddress, const eth::BigInt& amount) const;

 private:
  std::shared_ptr<BaseOperator> base_;
  contractABI::ERC20::ERC20 contract_;
};

// Validates base (its error unchanged) and binds the ERC-20 interface at its contract address
// with its endpoint's client (join(cause, ErrContractInitializationFailed) on failure).
util::Result<std::shared_ptr<Operator>> New(std::shared_ptr<BaseOperator> base);

// The transfer call data: selector a9059cbb, the recipient padded to 32 bytes and the amount as
// a 32-byte big-endian word. An amount outside 0..2^256-1 cannot be encoded.
util::Result<eth::Bytes> PackTransfer(const eth::Address& to, const eth::BigInt& amount);

}  // namespace onChainOperator::ERC20Operator

// Prints like its base: {Err:<nil> TxHash:0x.. GasFee:<nil>}.
template <>
struct fmt::formatter<onChainOperator::ERC20Operator::TransferRes>
    : fmt::formatter<onChainOperator::BaseTransactionRes> {};
