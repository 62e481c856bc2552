#pragma once
// The typed binding of a standard ERC-20 token: read-only calls and the decoder of its Transfer
// logs. The system sends token transfers itself (onChainOperator/ERC20Operator packs the call
// and hands it to the transaction sender), so the transactor view carries nothing to call.
#include "contractABI/ERC20/metadata.hpp"
#include "contractABI/bind/bind.hpp"
#include "eth/abi/abi.hpp"
#include "eth/records.hpp"
#include "eth/types.hpp"
#include "ethClientWithRateLimit/backends.hpp"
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

namespace ecl = ethClientWithRateLimit;

// The shared binding machinery under this binding's names.
using bind::BoundContract;
using bind::CallOpts;
using bind::ErrNoCaller;  // "no backend for contract calls"

// One decoded Transfer log.
struct ERC20Transfer {
  eth::Address From;
  eth::Address To;
  eth::BigInt Value;
  eth::Log Raw;
};

// Read-only calls.
class ERC20Caller : public bind::View {
 public:
  using View::View;

  util::Result<eth::BigInt> BalanceOf(const CallOpts& opts, const eth::Address& account) const;
  util::Result<eth::BigInt> Allowance(const CallOpts& opts, const eth::Address& owner,
                                      const eth::Address& spender) const;
  util::Result<eth::BigInt> TotalSupply(const CallOpts& opts) const;
  util::Result<uint8_t> Decimals(const CallOpts& opts) const;
  util::Result<std::string> Name(const CallOpts& opts) const;
  util::Result<std::string> Symbol(const CallOpts& opts) const;
};

// Carried beside the other two views; the system packs and sends its own transactions.
class ERC20Transactor : public bind::View {
 public:
  using View::View;
};

// Log decoding.
class ERC20Filterer : public bind::View {
 public:
  using View::View;

  // Decodes one Transfer log (topic 0 the Transfer topic, from and to in topics 1 and 2, the
  // value in the data). The emitting address plays no part.
  util::Result<ERC20Transfer> ParseTransfer(const eth::Log& log) const;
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
