#include "contractABI/ERC20/erc20.hpp"

#include <array>

namespace contractABI::ERC20 {

const util::Error ErrNoCaller = util::NewError("no backend for contract calls");

BoundContract::BoundContract(eth::Address address, eth::abi::ABI abi,
                             std::shared_ptr<ecl::ContractCaller> caller,
                             std::shared_ptr<ecl::ContractTransactor> transactor,
                             std::shared_ptr<ecl::ContractFilterer> filterer)
    : address_(address),
      abi_(std::move(abi)),
      caller_(std::move(caller)),
      transactor_(std::move(transactor)),
      filterer_(std::move(filterer)) {}

util::Result<std::vector<eth::abi::Value>> BoundContract::Call(
    const CallOpts& opts, std::string_view method, std::span<const eth::abi::Value> args) const {
  if (!caller_) return util::Fail(ErrNoCaller);
  auto data = abi_.Pack(method, args);
  if (!data) return util::Fail(data.error());
  eth::CallMsg msg;
  msg.from = opts.From;
  msg.to = address_;
  msg.data = std::move(*data);
  auto out = caller_->CallContract(opts.Context, msg, opts.BlockNumber);
  if (!out) return util::Fail(out.error());
  return abi_.Unpack(method, *out);
}

namespace {

// The single return value of a call, read with one of the codec's typed readers.
template <class T, class Read>
util::Result<T> One(const util::Result<std::vector<eth::abi::Value>>& values, Read read) {
  if (!values) return util::Fail(values.error());
  if (values->size() != 1) return util::Fail(eth::abi::ErrArgumentCount);
  auto v = read((*values)[0]);
  if (!v) return util::Fail(v.error());
  return T(*v);
}

util::Result<eth::BigInt> OneUint(const util::Result<std::vector<eth::abi::Value>>& values) {
  return One<eth::BigInt>(values, [](const eth::abi::Value& v) -> util::Result<eth::BigInt> {
    auto u = eth::abi::AsU256(v);
    if (!u) return util::Fail(u.error());
    return eth::BigInt(*u);
  });
}

}  // namespace

util::Result<eth::BigInt> ERC20Caller::BalanceOf(const CallOpts& opts,
                                                 const eth::Address& account) const {
  const std::array<eth::abi::Value, 1> args{account};
  return OneUint(contract_->Call(opts, "balanceOf", args));
}

util::Result<eth::BigInt> ERC20Caller::Allowance(const CallOpts& opts, const eth::Address& owner,
                                                 const eth::Address& spender) const {
  const std::array<eth::abi::Value, 2> args{owner, spender};
  return OneUint(contract_->Call(opts, "allowance", args));
}

util::Result<eth::BigInt> ERC20Caller::TotalSupply(const CallOpts& opts) const {
  return OneUint(contract_->Call(opts, "totalSupply", {}));
}

util::Result<uint8_t> ERC20Caller::Decimals(const CallOpts& opts) const {
  // The codec has already checked that the value fits a uint8.
  return One<uint8_t>(contract_->Call(opts, "decimals", {}),
                      [](const eth::abi::Value& v) -> util::Result<int> {
                        auto u = eth::abi::AsU256(v);
                        if (!u) return util::Fail(u.error());
                        return u->convert_to<int>();
                      });
}

util::Result<std::string> ERC20Caller::Name(const CallOpts& opts) const {
  return One<std::string>(contract_->Call(opts, "name", {}), eth::abi::AsString);
}

util::Result<std::string> ERC20Caller::Symbol(const CallOpts& opts) const {
  return One<std::string>(contract_->Call(opts, "symbol", {}), eth::abi::AsString);
}

util::Result<ERC20Transfer> ERC20Filterer::ParseTransfer(const eth::Log& log) const {
  auto values = contract_->ABI().UnpackLog("Transfer", log.topics, log.data);
  if (!values) return util::Fail(values.error());
  if (values->size() != 3) return util::Fail(eth::abi::ErrArgumentCount);
  auto from = eth::abi::AsAddress((*values)[0]);
  if (!from) return util::Fail(from.error());
  auto to = eth::abi::AsAddress((*values)[1]);
  if (!to) return util::Fail(to.error());
  auto value = eth::abi::AsU256((*values)[2]);
  if (!value) return util::Fail(value.error());
  return ERC20Transfer{.From = *from, .To = *to, .Value = eth::BigInt(*value), .Raw = log};
}

util::Result<std::shared_ptr<const BoundContract>> bindERC20(
    const eth::Address& address, std::shared_ptr<ecl::ContractCaller> caller,
    std::shared_ptr<ecl::ContractTransactor> transactor,
    std::shared_ptr<ecl::ContractFilterer> filterer) {
  auto parsed = eth::abi::ABI::Parse(ERC20ABI);
  if (!parsed) return util::Fail(parsed.error());
  return std::make_shared<const BoundContract>(address, std::move(*parsed), std::move(caller),
                                               std::move(transactor), std::move(filterer));
}

util::Result<ERC20> NewERC20(const eth::Address& address,
                             std::shared_ptr<ecl::ContractBackend> backend) {
  auto contract = bindERC20(address, backend, backend, backend);
  if (!contract) return util::Fail(contract.error());
  return ERC20{.Caller = ERC20Caller(*contract),
               .Transactor = ERC20Transactor(*contract),
               .Filterer = ERC20Filterer(*contract)};
}

}  // namespace contractABI::ERC20
