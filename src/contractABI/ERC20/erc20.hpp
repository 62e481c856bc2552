#pragma once
// The typed binding of a standard ERC-20 token: read-only calls and the decoder of its Transfer
// logs. The system sends token transfers itself (onChainOperator/ERC20Operator packs the call
// and hands it to the transaction sender), so the transactor view carries nothing to call.
#include "contractABI/ERC20/metadata.hpp"
#include "eth/abi/abi.hpp"
#include "eth/records.hpp"
#include "eth/types.hpp"
#include "ethOperator/ethClientWithRateLimit/backends.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace contractABI::ERC20 {

namespace ecl = ethOperator::ethClientWithRateLimit;

// "no backend for contract calls": a binding made without a caller was asked to read.
extern const util::Error ErrNoCaller;

// Options of a read-only call. The system sets only the context; without a block number the
// call reads the latest state.
struct CallOpts {
  util::Context Context;
  std::optional<eth::Address> From;
  std::optional<uint64_t> BlockNumber;
};

// A token contract handle: address, parsed ABI and the backend's capabilities (any may be
// absent; an operation that needs a missing one fails).
class BoundContract {
 public:
  BoundContract(eth::Address address, eth::abi::ABI abi,
                std::shared_ptr<ecl::ContractCaller> caller,
                std::shared_ptr<ecl::ContractTransactor> transactor,
                std::shared_ptr<ecl::ContractFilterer> filterer);

  const eth::Address& Address() const { return address_; }
  const eth::abi::ABI& ABI() const { return abi_; }
  const std::shared_ptr<ecl::ContractTransactor>& Transactor() const { return transactor_; }
  const std::shared_ptr<ecl::ContractFilterer>& Filterer() const { return filterer_; }

  // Packs method(args), makes an eth_call to the contract and unpacks the return values. A
  // node or revert error is returned unchanged.
  util::Result<std::vector<eth::abi::Value>> Call(const CallOpts& opts, std::string_view method,
                                                  std::span<const eth::abi::Value> args) const;

 private:
  eth::Address address_;
  eth::abi::ABI abi_;
  std::shared_ptr<ecl::ContractCaller> caller_;
  std::shared_ptr<ecl::ContractTransactor> transactor_;
  std::shared_ptr<ecl::ContractFilterer> filterer_;
};

// One decoded Transfer log.
struct ERC20Transfer {
  eth::Address From;
  eth::Address To;
  eth::BigInt Value;
  eth::Log Raw;
};

// Read-only calls.
class ERC20Caller {
 public:
  explicit ERC20Caller(std::shared_ptr<const BoundContract> contract)
      : contract_(std::move(contract)) {}

  util::Result<eth::BigInt> BalanceOf(const CallOpts& opts, const eth::Address& account) const;
  util::Result<eth::BigInt> Allowance(const CallOpts& opts, const eth::Address& owner,
                                      const eth::Address& spender) const;
  util::Result<eth::BigInt> TotalSupply(const CallOpts& opts) const;
  util::Result<uint8_t> Decimals(const CallOpts& opts) const;
  util::Result<std::string> Name(const CallOpts& opts) const;
  util::Result<std::string> Symbol(const CallOpts& opts) const;

 private:
  std::shared_ptr<const BoundContract> contract_;
};

// Carried beside the other two views; the system packs and sends its own transactions.
class ERC20Transactor {
 public:
  explicit ERC20Transactor(std::shared_ptr<const BoundContract> contract)
      : contract_(std::move(contract)) {}

 private:
  std::shared_ptr<const BoundContract> contract_;
};

// Log decoding.
class ERC20Filterer {
 public:
  explicit ERC20Filterer(std::shared_ptr<const BoundContract> contract)
      : contract_(std::move(contract)) {}

  // Decodes one Transfer log (topic 0 the Transfer topic, from and to in topics 1 and 2, the
  // value in the data). The emitting address plays no part.
  util::Result<ERC20Transfer> ParseTransfer(const eth::Log& log) const;

 private:
  std::shared_ptr<const BoundContract> contract_;
};

// The three views share one bound contract.
class ERC20 {
 public:
  ERC20Caller Caller;
  ERC20Transactor Transactor;
  ERC20Filterer Filterer;

  util::Result<eth::BigInt> BalanceOf(const CallOpts& opts, const eth::Address& account) const {
    return Caller.BalanceOf(opts, account);
  }
  util::Result<ERC20Transfer> ParseTransfer(const eth::Log& log) const {
    return Filterer.ParseTransfer(log);
  }
};

// Parses ERC20ABI and binds it; the parser's error when the text does not parse.
util::Result<std::shared_ptr<const BoundContract>> bindERC20(
    const eth::Address& address, std::shared_ptr<ecl::ContractCaller> caller,
    std::shared_ptr<ecl::ContractTransactor> transactor,
    std::shared_ptr<ecl::ContractFilterer> filterer);

// Parses ERC20ABI (on every call) and binds it to address with backend serving all three
// capabilities (backend may be null: nothing then reaches a node).
util::Result<ERC20> NewERC20(const eth::Address& address,
                             std::shared_ptr<ecl::ContractBackend> backend);

}  // namespace contractABI::ERC20
