// The Banking operator's transactions: deployment of a new contract, token registration and the
// two withdrawals. Each packs its call with the parsed Banking ABI, hands it to the process-wide
// transaction sender and blocks until the outcome. Roles, balances and token names are the
// contract's business: a refused call comes back as the outcome's error.
#include "contextWithLogger/contextWithLogger.hpp"
#include "onChainOperator/bankingOperator/bankingOperator.hpp"

#include <array>

namespace onChainOperator::bankingOperator {

namespace bk = contractABI::Banking;

namespace {

// Result of a call given up before anything was sent. Only Err is set, so TxHash stays empty and
// GasFee and BlockNumber stay absent. Res needs a default constructor and an Err member.
template <class Res>
Res Failed(util::Error err) {
  Res res;
  res.Err = std::move(err);
  return res;
}

// Copies the sender's outcome into the BaseTransactionRes part of Res through a base reference.
// The three result records add no fields of their own, so this fills them completely; a field
// added to one of them later would keep its default here.
template <class Res>
Res FromOutcome(const transactionSender::TransactResult& r) {
  Res res;
  static_cast<BaseTransactionRes&>(res) = FromTransactResult(r);
  return res;
}

// The call, from the endpoint's operating wallet to the contract, with no value.
transactionSender::TransactResult Send(const util::Context& ctx,
                                       const onChainOperator::BaseOperator& base,
                                       const eth::Address& contract, eth::Bytes data) {
  // A reference to the pointer that base holds, not a copy, so base must outlive the blocking
  // send. The callers pass *base_, which the operator owns a share of.
  const auto& eo = base.EthOperator();
  return eo->Sender().SendTx(ctx, eo->EthClient(), eo->OperatingWallet(), contract, eth::BigInt(0),
                             std::move(data));
}

}  // namespace

// Checks eo, decodes the creation code, appends the constructor arguments, sends, derives the new
// address and binds an operator to it. TxResult shows the caller how far this got: it is absent
// when a step before the send failed, and present once the sender was called, even if the
// deployment or a later step failed.
DeployBankingOperatorRes DeployBankingOperator(const util::Context& ctx,
                                               std::shared_ptr<ethOperator::Operator> eo) {
  auto log = contextWithLogger::GetLogger(ctx);
  log->Info("DeployBankingOperator start");

  // Nothing could sign or send without a usable endpoint operator.
  util::Error eoErr = eo ? eo->Validate() : ErrEthClientNotSet;
  if (eoErr) {
    log->Error("DeployBankingOperator error:", ErrContractDeployFailed, eoErr);
    return {.Err = util::Join(ErrContractDeployFailed, eoErr)};
  }

  auto code = eth::HexDecode(bk::BankingBin);
  if (!code) {
    // The embedded creation code is checked at build time; this only guards a broken build.
    log->Error("DeployBankingOperator error:", ErrContractDeployFailed, code.error());
    return {.Err = util::Join(ErrContractDeployFailed, code.error())};
  }

  log->Debug("Pack constructor data");
  // The constructor is packed with an empty argument list, so this must change together with the
  // contract's constructor.
  auto args = ContractABI().PackConstructor({});
  if (!args) {
    log->Error("DeployBankingOperator error:", ErrContractDeployFailed, ErrPackTxDataFailed,
               args.error());
    return {.Err = util::Join(ErrContractDeployFailed, ErrPackTxDataFailed, args.error())};
  }

  log->Debug("Deploy contract");
  eth::Bytes data = std::move(*code);
  // Contract creation takes the code followed directly by the encoded constructor arguments, so
  // they have to be appended, never put in front.
  data.insert(data.end(), args->begin(), args->end());
  auto result =
      eo->Sender().DeployContract(ctx, eo->EthClient(), eo->OperatingWallet(), std::move(data));
  if (result.Err) {
    log->Errorf("Deploy contract error:{}, txResult: {}", result.Err, result);
    // The outcome travels with the error, so the caller can still look at what the sender reported
    // about the attempt.
    return {.TxResult = result, .Err = util::Join(ErrContractDeployFailed, result.Err)};
  }
  log->Debugf("Deploy contract txResult: {}", result);

  // The creation-address rule, from the signer and the nonce it used; the receipt's own
  // contract-address field is not needed.
  const std::string address =
      eth::CreateAddress(eo->OperatingWallet()->Address(), result.Nonce).Hex();
  log->Infof("Contract address: {}", address);

  // Fresh settings holding just the new address. The new base shares eo, so later calls use the
  // same client and wallet that made the deployment.
  auto config = std::make_shared<onChainOperator::Config>();
  config->WithContractAddress(address);
  auto base = onChainOperator::New(eo, config);
  if (!base) {
    log->Errorf("New Base Operator error:{}", base.error());
    // The deployment itself has succeeded by now, so this error, like the one from New below, is
    // not joined with ErrContractDeployFailed. A caller can thus tell a failed deployment from a
    // failed binding, and must not simply deploy again; TxResult still has the nonce from which
    // the address follows.
    return {.TxResult = result, .Err = base.error()};
  }
  auto op = New(*base);
  if (!op) {
    log->Errorf("New Operator error:{}", op.error());
    return {.TxResult = result, .Err = op.error()};
  }

  log->Infof("DeployBankingOperator success, contract address: {}", address);
  return {.Operator = *op, .TxResult = result};
}

// Registers a token address under a name. The address text is decoded locally, so a malformed one
// costs no transaction; the name is passed on unchecked.
SetERC20ContractRes Operator::SetERC20Contract(const util::Context& ctx,
                                               const std::string& erc20ContractName,
                                               const std::string& erc20ContractAddress) const {
  auto log = contextWithLogger::GetLogger(ctx);
  // Ends the process if the address setting is invalid, which cannot happen for an operator built
  // through New, since that validates the base first.
  const eth::Address contract = ContractAddress();
  log->Debugf("SetERC20Contract at contract: {}, erc20Name: {}, addr: {}", contract.Hex(),
              erc20ContractName, erc20ContractAddress);

  auto token = eth::Address::FromHex(erc20ContractAddress);
  if (!token) {
    log->Error("SetERC20Contract error:", ErrInvalidArguments, ErrInvalidAddress);
    return Failed<SetERC20ContractRes>(util::Join(ErrInvalidArguments, ErrInvalidAddress));
  }
  // The order must follow the inputs of the ABI method: name first, then address.
  const std::array<eth::abi::Value, 2> args{erc20ContractName, *token};
  auto data = ContractABI().Pack("setERC20_Contract", args);
  if (!data) {
    log->Error("SetERC20Contract error:", ErrPackTxDataFailed, data.error());
    return Failed<SetERC20ContractRes>(util::Join(ErrPackTxDataFailed, data.error()));
  }

  // No check of result.Err is needed here: FromOutcome carries it over, so a failed send and a
  // successful one leave by the same path.
  auto result = Send(ctx, *base_, contract, std::move(*data));
  log->Debugf("SetERC20Contract txResult: {}", result);
  return FromOutcome<SetERC20ContractRes>(result);
}

// Sends the contract's native coin to toAddress. The recipient is checked before the amount, so
// when both are bad the caller gets the address error. The transaction itself carries no value:
// the amount is only an argument, paid from the contract's balance.
WithdrawNativeRes Operator::WithdrawNative(const util::Context& ctx, const std::string& toAddress,
                                           const eth::BigInt& amount) const {
  auto log = contextWithLogger::GetLogger(ctx);
  const eth::Address contract = ContractAddress();
  log->Debugf("WithdrawNative at contract: {}, to: {}, amount: {}", contract.Hex(), toAddress,
              eth::ToDecimal(amount));

  auto to = eth::Address::FromHex(toAddress);
  if (!to) {
    log->Error("WithdrawNative error:", ErrInvalidArguments, ErrInvalidAddress);
    return Failed<WithdrawNativeRes>(util::Join(ErrInvalidArguments, ErrInvalidAddress));
  }
  // An amount outside 0..2^256-1 cannot be a uint256: a packing failure, never wrapped.
  auto data = [&]() -> util::Result<eth::Bytes> {
    // For example, -1 or 2^256 stops here, while 0 passes on to the contract. The lambda lets this
    // failure and one from Pack share the single error branch below.
    auto value = eth::ToU256(amount);
    if (!value) return util::Fail(value.error());
    const std::array<eth::abi::Value, 2> args{*to, *value};
    return ContractABI().Pack("withdrawWithGasToken", args);
  }();
  if (!data) {
    log->Error("WithdrawNative error:", ErrPackTxDataFailed, data.error());
    return Failed<WithdrawNativeRes>(util::Join(ErrPackTxDataFailed, data.error()));
  }

  auto result = Send(ctx, *base_, contract, std::move(*data));
  log->Debugf("WithdrawNative txResult: {}", result);
  return FromOutcome<WithdrawNativeRes>(result);
}

// Like WithdrawNative, but the token is picked by contractName, the name the contract knows it by,
// not by its address. An unknown name is not noticed here.
WithdrawERC20Res Operator::WithdrawERC20(const util::Context& ctx, const std::string& contractName,
                                         const std::string& toAddress,
                                         const eth::BigInt& amount) const {
  auto log = contextWithLogger::GetLogger(ctx);
  const eth::Address contract = ContractAddress();
  log->Debugf("WithdrawERC20 at contract: {}, erc20: {}, to: {}, amount: {}", contract.Hex(),
              contractName, toAddress, eth::ToDecimal(amount));

  auto to = eth::Address::FromHex(toAddress);
  if (!to) {
    log->Error("WithdrawERC20 error:", ErrInvalidArguments, ErrInvalidAddress);
    return Failed<WithdrawERC20Res>(util::Join(ErrInvalidArguments, ErrInvalidAddress));
  }
  auto data = [&]() -> util::Result<eth::Bytes> {
    // The amount is converted as given: no token decimals are applied, so the caller must pass the
    // token's smallest units.
    auto value = eth::ToU256(amount);
    if (!value) return util::Fail(value.error());
    // Name, recipient, amount: two of the three differ in type from their neighbours, but the
    // order is still fixed by the ABI method.
    const std::array<eth::abi::Value, 3> args{contractName, *to, *value};
    return ContractABI().Pack("withdrawWithERC20", args);
  }();
  if (!data) {
    log->Error("WithdrawERC20 error:", ErrPackTxDataFailed, data.error());
    return Failed<WithdrawERC20Res>(util::Join(ErrPackTxDataFailed, data.error()));
  }

  auto result = Send(ctx, *base_, contract, std::move(*data));
  log->Debugf("WithdrawERC20 txResult: {}", result);
  return FromOutcome<WithdrawERC20Res>(result);
}

}  // namespace onChainOperator::bankingOperator
