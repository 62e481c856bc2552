/*
 * Reads token state and decodes Transfer logs through the shared binding in contract_. The read
 * methods send a call by its ABI name and pass the outcome to One or OneUint, which yield the
 * single output or an error. NewERC20 binds the ABI once and gives the same bound contract to the
 * caller, transactor and filterer parts.
 */
#include "contractABI/ERC20/erc20.hpp"

#include <array>

namespace contractABI::ERC20 {

using bind::One;
using bind::OneUint;

util::Result<eth::BigInt> ERC20Caller::BalanceOf(const CallOpts& opts,
                                                 const eth::Address& account) const {
  const std::array<eth::abi::Value, 1> args{account};
  return OneUint(contract_->Call(opts, "balanceOf", args));
}

util::Result<eth::BigInt> ERC20Caller::Allowance(const CallOpts& opts, const eth::Address& owner,
                                                 const eth::Address& spender) const {
  // Owner must come before spender. Both are addresses, so a swapped pair would still encode and
  // would read a different allowance.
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
                        // AsU256 yields the wide integer type, so the value is narrowed to int
                        // here and leaves One as uint8_t; 18 stays 18.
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
  // UnpackLog takes topics and data together and returns one list, read here as from, to, value.
  // The size check must precede the indexing.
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
  return bind::Bind(ERC20ABI, address, std::move(caller), std::move(transactor),
                    std::move(filterer));
}

util::Result<ERC20> NewERC20(const eth::Address& address,
                             std::shared_ptr<ecl::ContractBackend> backend) {
  // The one backend serves as caller, transactor and filterer.
  auto contract = bindERC20(address, backend, backend, backend);
  if (!contract) return util::Fail(contract.error());
  return ERC20{.Caller = ERC20Caller(*contract),
               .Transactor = ERC20Transactor(*contract),
               .Filterer = ERC20Filterer(*contract)};
}

}  // namespace contractABI::ERC20
