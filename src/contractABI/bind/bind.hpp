#pragma once
// The machinery shared by the typed contract bindings (contractABI/Banking, contractABI/ERC20):
// a contract handle that packs calls and subscribes to logs through the backend's capabilities,
// the options of those operations and the readers of a call's single return value.
#include "eth/abi/abi.hpp"
#include "eth/records.hpp"
#include "eth/types.hpp"
#include "ethClientWithRateLimit/backends.hpp"
#include "util/channel.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/stream.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace contractABI::bind {

namespace ecl = ethClientWithRateLimit;

// "no backend for contract calls": a binding made without a caller was asked to read.
extern const util::Error ErrNoCaller;
// "no backend for log subscriptions": a binding made without a filterer was asked to watch.
extern const util::Error ErrNoFilterer;

// Options of a read-only call. The system sets only the context; without a block number the
// call reads the latest state.
struct CallOpts {
  util::Context Context;
  std::optional<eth::Address> From;
  std::optional<uint64_t> BlockNumber;
};

// Options of an event subscription. Start is passed to the node's filter; a log subscription
// only delivers logs of new blocks.
struct WatchOpts {
  util::Context Context;
  std::optional<uint64_t> Start;
};

// A contract handle: address, parsed ABI and the backend's three capabilities (any may be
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
  // Subscribes to the contract's logs of one event; topics are the match lists of the indexed
  // arguments (topic 1 onwards; an empty list matches anything).
  util::Result<std::shared_ptr<ecl::Subscription>> WatchLogs(
      const WatchOpts& opts, std::string_view event, std::vector<std::vector<eth::Hash>> topics,
      std::shared_ptr<util::Channel<eth::Log>> sink) const;
  // The same subscription as a stream read on the caller's thread.
  util::Result<util::Stream<eth::Log>> StreamLogs(const WatchOpts& opts, std::string_view event,
                                                  std::vector<std::vector<eth::Hash>> topics) const;

 private:
  util::Result<eth::FilterQuery> LogQuery(const WatchOpts& opts, std::string_view event,
                                          std::vector<std::vector<eth::Hash>> topics) const;

  eth::Address address_;
  eth::abi::ABI abi_;
  std::shared_ptr<ecl::ContractCaller> caller_;
  std::shared_ptr<ecl::ContractTransactor> transactor_;
  std::shared_ptr<ecl::ContractFilterer> filterer_;
};

// Parses a JSON ABI and binds it to address; the parser's error when the text does not parse.
util::Result<std::shared_ptr<const BoundContract>> Bind(
    std::string_view abiJSON, const eth::Address& address,
    std::shared_ptr<ecl::ContractCaller> caller,
    std::shared_ptr<ecl::ContractTransactor> transactor,
    std::shared_ptr<ecl::ContractFilterer> filterer);

// One view (caller, transactor or filterer) of a binding: the views of one binding share one
// bound contract.
class View {
 public:
  explicit View(std::shared_ptr<const BoundContract> contract) : contract_(std::move(contract)) {}

 protected:
  std::shared_ptr<const BoundContract> contract_;
};

// The single return value of a call, read with one of the codec's typed readers: the call's
// error unchanged, ErrArgumentCount unless there is exactly one value, or the reader's error.
template <class T, class Read>
util::Result<T> One(const util::Result<std::vector<eth::abi::Value>>& values, Read read) {
  if (!values) return util::Fail(values.error());
  if (values->size() != 1) return util::Fail(eth::abi::ErrArgumentCount);
  auto v = read((*values)[0]);
  if (!v) return util::Fail(v.error());
  return T(*v);
}

// One of the above for a single uint256.
util::Result<eth::BigInt> OneUint(const util::Result<std::vector<eth::abi::Value>>& values);

}  // namespace contractABI::bind
