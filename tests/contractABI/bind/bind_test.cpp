// The shared binding machinery without a node: binding an ABI text, what a handle without a
// backend refuses, and how a call's single return value is read.
#include "contractABI/bind/bind.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace bind = contractABI::bind;
namespace abi = eth::abi;

// Adjacent literals join into one JSON text: a view function without inputs and an event with one
// indexed address.
constexpr std::string_view kABI =
    R"([{"type":"function","name":"total","stateMutability":"view","inputs":[],)"
    R"("outputs":[{"name":"","type":"uint256"}]},)"
    R"({"type":"event","name":"Moved","anonymous":false,)"
    R"("inputs":[{"name":"who","type":"address","indexed":true}]}])";

TEST(Bind, BindsAnABITextOrReportsTheParser) {
  // A non-zero address, so that the comparison below cannot be satisfied by a default one.
  const auto address = eth::Address::FromHex("0x00000000000000000000000000000000000000aa").value();
  auto bound = bind::Bind(kABI, address, nullptr, nullptr, nullptr);
  ASSERT_TRUE(bound.has_value()) << bound.error().Text();
  EXPECT_EQ((*bound)->Address(), address);
  EXPECT_TRUE((*bound)->ABI().MethodByName("total").has_value());
  EXPECT_EQ((*bound)->Transactor(), nullptr);
  EXPECT_EQ((*bound)->Filterer(), nullptr);

  // Text that breaks off inside the array must come back as a failed result, not as a handle with
  // an empty interface.
  EXPECT_FALSE(bind::Bind("[{", address, nullptr, nullptr, nullptr).has_value());
}

TEST(Bind, WithoutABackendNothingReachesANode) {
  auto bound = bind::Bind(kABI, eth::Address{}, nullptr, nullptr, nullptr).value();
  // The method exists in kABI and takes no arguments, which leaves the absent backend as the only
  // reason to refuse.
  auto call = bound->Call(bind::CallOpts{}, "total", {});
  ASSERT_FALSE(call.has_value());
  EXPECT_EQ(call.error(), bind::ErrNoCaller);
  EXPECT_EQ(call.error().Text(), "no backend for contract calls");

  auto logs = std::make_shared<util::Channel<eth::Log>>(0);
  // Moved is declared in kABI, so the refusal is not about an unknown event. Calls and
  // subscriptions have separate errors, letting a user tell which backend is lacking.
  auto sub = bound->WatchLogs(bind::WatchOpts{}, "Moved", {}, logs);
  ASSERT_FALSE(sub.has_value());
  EXPECT_EQ(sub.error(), bind::ErrNoFilterer);
  EXPECT_EQ(sub.error().Text(), "no backend for log subscriptions");
}

TEST(Bind, OneUintReadsExactlyOneUint) {
  const util::Error nodeErr = util::NewError("node said no");
  using Values = util::Result<std::vector<abi::Value>>;
  // Each row pairs the result of a call with the error OneUint must give. A failed call keeps its
  // own error; a successful one must hold exactly one value, and that value must be a uint.
  const struct {
    const char* name;
    Values values;
    util::Error want;
  } cases[] = {
      {"call error unchanged", util::Fail(nodeErr), nodeErr},
      {"no value", Values{}, abi::ErrArgumentCount},
      {"two values", Values{{abi::Value(eth::U256(1)), abi::Value(eth::U256(2))}},
       abi::ErrArgumentCount},
      {"not a uint", Values{{abi::Value(std::string("x"))}}, abi::ErrTypeMismatch},
  };
  for (const auto& c : cases) {
    auto got = bind::OneUint(c.values);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), c.want) << c.name;
  }
  // The one accepted shape: a single U256 of 7 comes out as the BigInt 7.
  auto one = bind::OneUint(Values{{abi::Value(eth::U256(7))}});
  ASSERT_TRUE(one.has_value()) << one.error().Text();
  EXPECT_EQ(*one, eth::BigInt(7));
}

}  // namespace
