/*
 * Turns a method or event name and its arguments into requests to one contract, guided by the
 * contract's parsed ABI. Bind parses the JSON and moves the result into a const BoundContract held
 * by a shared pointer. A read goes through Call, which packs the arguments, sends the message
 * through the caller and unpacks the reply under the same method name. Both log paths check the
 * filterer first and build their filter in LogQuery, so they select the same logs and differ only
 * in how these are delivered.
 */
#include "contractABI/bind/bind.hpp"

#include <utility>

namespace contractABI::bind {

namespace abi = eth::abi;

const util::Error ErrNoCaller = util::NewError("no backend for contract calls");
const util::Error ErrNoFilterer = util::NewError("no backend for log subscriptions");

BoundContract::BoundContract(eth::Address address, abi::ABI abi,
                             std::shared_ptr<ecl::ContractCaller> caller,
                             std::shared_ptr<ecl::ContractTransactor> transactor,
                             std::shared_ptr<ecl::ContractFilterer> filterer)
    : address_(address),
      abi_(std::move(abi)),
      caller_(std::move(caller)),
      transactor_(std::move(transactor)),
      filterer_(std::move(filterer)) {}

util::Result<std::vector<abi::Value>> BoundContract::Call(const CallOpts& opts,
                                                          std::string_view method,
                                                          std::span<const abi::Value> args) const {
  // Tested before packing, so a binding without a caller reports ErrNoCaller even when the method
  // name or the arguments are wrong too.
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

util::Result<eth::FilterQuery> BoundContract::LogQuery(
    const WatchOpts& opts, std::string_view event,
    std::vector<std::vector<eth::Hash>> topics) const {
  auto ev = abi_.EventByName(event);
  if (!ev) return util::Fail(ev.error());
  eth::FilterQuery q;
  q.fromBlock = opts.Start;
  q.addresses = {address_};
  q.topics.push_back({(*ev)->topic});
  // The caller's lists follow the event's own topic, so topics[0] lands at position 1. With event
  // topic T, {{}, {A}, {}} ends as {{T}, {}, {A}}: the last empty list is dropped, while the inner
  // one stays because it keeps A at position 2.
  for (auto& t : topics) q.topics.push_back(std::move(t));
  // Trailing wildcards say nothing; leaving them out keeps the filter minimal.
  while (q.topics.size() > 1 && q.topics.back().empty()) q.topics.pop_back();
  return q;
}

util::Result<std::shared_ptr<ecl::Subscription>> BoundContract::WatchLogs(
    const WatchOpts& opts, std::string_view event, std::vector<std::vector<eth::Hash>> topics,
    std::shared_ptr<util::Channel<eth::Log>> sink) const {
  if (!filterer_) return util::Fail(ErrNoFilterer);
  auto q = LogQuery(opts, event, std::move(topics));
  if (!q) return util::Fail(q.error());
  return filterer_->SubscribeFilterLogs(opts.Context, *q, std::move(sink));
}

util::Result<util::Stream<eth::Log>> BoundContract::StreamLogs(
    const WatchOpts& opts, std::string_view event,
    std::vector<std::vector<eth::Hash>> topics) const {
  if (!filterer_) return util::Fail(ErrNoFilterer);
  auto q = LogQuery(opts, event, std::move(topics));
  if (!q) return util::Fail(q.error());
  return filterer_->StreamFilterLogs(opts.Context, *q);
}

util::Result<std::shared_ptr<const BoundContract>> Bind(
    std::string_view abiJSON, const eth::Address& address,
    std::shared_ptr<ecl::ContractCaller> caller,
    std::shared_ptr<ecl::ContractTransactor> transactor,
    std::shared_ptr<ecl::ContractFilterer> filterer) {
  auto parsed = abi::ABI::Parse(abiJSON);
  if (!parsed) return util::Fail(parsed.error());
  return std::make_shared<const BoundContract>(address, std::move(*parsed), std::move(caller),
                                               std::move(transactor), std::move(filterer));
}

util::Result<eth::BigInt> OneUint(const util::Result<std::vector<abi::Value>>& values) {
  // One settles the failed call and the wrong number of values before this reader runs, so it only
  // has to convert a single value.
  return One<eth::BigInt>(values, [](const abi::Value& v) -> util::Result<eth::BigInt> {
    auto u = abi::AsU256(v);
    if (!u) return util::Fail(u.error());
    return eth::BigInt(*u);
  });
}

}  // namespace contractABI::bind
