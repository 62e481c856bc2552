/*
 * Builds the call data for a token payment, sends it through the base operator's transaction
 * sender and hands back the outcome as a TransferRes. New checks the base before it reads the
 * contract address and client from it, so an Operator made there starts from a validated base.
 * Transfer then checks wallet, address and amount in that order, and each refusal returns with its
 * reason in Err before the sender is reached.
 */
#include "onChainOperator/ERC20Operator/ERC20Operator.hpp"

#include "contextWithLogger/contextWithLogger.hpp"
#include "eth/abi/abi.hpp"
#include "serviceLogger/serviceLogger.hpp"
#include "transactionSender/transactionSender.hpp"

#include <boost/json.hpp>

#include <array>

namespace onChainOperator::ERC20Operator {

namespace {

// The ERC-20 ABI, parsed once, on first use (not during static initialisation, which would race
// the codec's own globals). The embedded text always parses; if it ever did not, no token could
// be paid out, so the process stops like any other start-up fault.
const eth::abi::ABI& contractABI() {
  static const eth::abi::ABI abi = [] {
    auto parsed = eth::abi::ABI::Parse(contractABI::ERC20::ERC20MetaData.ABI);
    if (!parsed) serviceLogger::StdLog().Fatal("parse ERC20 ABI error:", parsed.error());
    return std::move(*parsed);
  }();
  return abi;
}

}  // namespace

std::string ToJsonText(const TransferRes& r) {
  // TransferRes adds no fields, so viewing it as its base loses nothing, and the reference cast
  // makes no copy.
  return onChainOperator::ToJsonText(static_cast<const BaseTransactionRes&>(r));
}

boost::json::value ToJson(const TransferRes& r) {
  return onChainOperator::ToJson(static_cast<const BaseTransactionRes&>(r));
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const TransferRes& r) {
  // Boost.JSON finds this overload by argument-dependent lookup, which is what lets value_from
  // take a TransferRes.
  jv = ToJson(r);
}

util::Result<eth::Bytes> PackTransfer(const eth::Address& to, const eth::BigInt& amount) {
  // A negative amount or one above 2^256-1 stops here, before encoding. An accepted one, say 1,
  // gives 68 bytes: the 4-byte selector, then two 32-byte words.
  auto value = eth::ToU256(amount);
  if (!value) return util::Fail(value.error());
  // The order follows transfer(address, uint256): recipient first, then amount.
  const std::array<eth::abi::Value, 2> args{to, *value};
  return contractABI().Pack("transfer", args);
}

util::Error Operator::Validate() const {
  if (!base_) return ErrEthClientNotSet;
  return base_->Validate();
}

util::Result<std::shared_ptr<Operator>> New(std::shared_ptr<BaseOperator> base) {
  if (!base) return util::Fail(ErrEthClientNotSet);
  if (auto err = base->Validate()) return util::Fail(err);
  auto contract = contractABI::ERC20::NewERC20(base->Config().ContractAddress(),
                                               base->EthOperator()->EthClient());
  if (!contract) return util::Fail(util::Join(contract.error(), ErrContractInitializationFailed));
  // base is moved only here, after its configuration and client have been read for the binding.
  return std::make_shared<Operator>(std::move(base), std::move(*contract));
}

TransferRes Operator::Transfer(const util::Context& ctx,
                               std::shared_ptr<const wallet::Wallet> useWallet,
                               std::string_view toAddress, const eth::BigInt& amount) const {
  auto log = contextWithLogger::GetLogger(ctx);
  const eth::Address contractAddress = base_->Config().ContractAddress();
  if (!useWallet) {
    // Nothing could sign it; refuse here instead of failing deep inside the sender.
    log->Error("Transfer error:", ErrInvalidArguments, ethOperator::ErrOperatingWalletNotSet);
    TransferRes res;
    res.Err = util::Join(ErrInvalidArguments, ethOperator::ErrOperatingWalletNotSet);
    return res;
  }
  log->Debugf("Transfer at ERC20 contract: {}, from: {}, to: {}, amount: {}", contractAddress.Hex(),
              useWallet->Address().Hex(), toAddress, eth::ToDecimal(amount));

  auto to = eth::Address::FromHex(toAddress);
  if (!to) {
    log->Error("Transfer error:", ErrInvalidArguments, ErrInvalidAddress);
    TransferRes res;
    res.Err = util::Join(ErrInvalidArguments, ErrInvalidAddress);
    return res;
  }

  auto data = PackTransfer(*to, amount);
  if (!data) {
    log->Error("Transfer error:", ErrPackTxDataFailed, data.error());
    TransferRes res;
    res.Err = util::Join(ErrPackTxDataFailed, data.error());
    return res;
  }

  const auto& eo = base_->EthOperator();
  // The transaction goes to the token contract, not to the recipient, who appears only inside the
  // data. Its native value is 0 because the tokens move through the call itself.
  auto result = eo->Sender().SendTx(ctx, eo->EthClient(), std::move(useWallet), contractAddress,
                                    eth::BigInt(0), std::move(*data));
  log->Debugf("Transfer txResult: {}", result);
  TransferRes res;
  static_cast<BaseTransactionRes&>(res) = FromTransactResult(result);
  return res;
}

}  // namespace onChainOperator::ERC20Operator
