// Feeds arbitrary bodies to the request decoder with the member lists of every route. Nothing
// may crash; a body that decodes yields every listed member (absent ones empty or 0), and the
// record written back as JSON decodes to the same record.
#include "service/request.hpp"

#include <boost/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Members = std::initializer_list<std::string_view>;
constexpr int kRoutes = 8;

// Calls f with the request record of one route: its text members and its integer members (an
// initializer list lives only as long as the call that it is written in).
template <class F>
void WithRoute(int route, F&& f) {
  switch (route) {
    case 0:
      return f(Members{"ServiceName", "Description", "Key", "Value"}, Members{});  // deploy
    case 1:
      return f(Members{"URL", "Key", "Value"}, Members{});  // addendpoint
    case 2:                                                 // withdraw native
      return f(Members{"ServiceName", "ContractAddress", "Amount", "Key", "Value"}, Members{});
    case 3:  // withdraw erc20
      return f(Members{"ServiceName", "ContractAddress", "Amount", "TokenType", "Key", "Value"},
               Members{});
    case 4:  // transfer native
      return f(Members{"ToAddress", "Amount", "Key", "Value"}, Members{"Timeout"});
    case 5:  // transfer erc20
      return f(Members{"ToAddress", "Amount", "TokenType", "Key", "Value"}, Members{"Timeout"});
    case 6:
      return f(Members{"ServiceName", "ContractAddress", "Key", "Value"}, Members{});  // balance
    default:
      return f(Members{"Txhash"}, Members{});  // recharge
  }
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  WithRoute(data[0] % kRoutes, [&](Members members, Members integers) {
    std::string error;
    auto req = service::RequestBody::Decode(body, members, &error, integers);
    if (!req) {
      Check(!error.empty());
      return;
    }
    boost::json::object back;
    for (auto name : members) back[name] = (*req)[name];
    for (auto name : integers) back[name] = req->Int(name);
    std::string error2;
    auto again =
        service::RequestBody::Decode(boost::json::serialize(back), members, &error2, integers);
    Check(again.has_value());
    for (auto name : members) Check((*again)[name] == (*req)[name]);
    for (auto name : integers) Check(again->Int(name) == req->Int(name));
    Check((*req)["NotAMember"].empty() && req->Int("NotAMember") == 0);
  });
  return 0;
}

std::vector<std::string> FuzzSeeds() {
  auto seed = [](char route, std::string json) { return std::string(1, route) + json; };
  return {
      seed(0, R"({"ServiceName":"shop","Description":"a shop","Key":"k1","Value":"v1"})"),
      seed(1, R"({"url":"ws://127.0.0.1:8545","key":"k","value":"v"})"),
      seed(
          2,
          R"({"ServiceName":"","ContractAddress":"0x5FbDB2315678afecb367f032d93F642f64180aa3","Amount":"1000","Key":"k","Value":"v"})"),
      seed(3, R"({"servicename":"shop","TokenType":"USDT","Amount":"5","Key":null,"Value":"v"})"),
      seed(
          4,
          R"({"ToAddress":"0x70997970C51812dc3A010C7d01b50e0d17dc79C8","Amount":"1","Timeout":30,"Key":"k","Value":"v"})"),
      seed(4, R"({"timeout":-9223372036854775808,"Amount":"1"})"),
      seed(5, R"({"Timeout":1.5e1,"TokenType":"USDT"})"),
      seed(
          5,
          R"({"TOADDRESS":"0x70997970c51812dc3a010c7d01b50e0d17dc79c8","amount":"2","tokentype":"weth"})"),
      seed(
          6,
          R"({"ServiceName":"shop","ContractAddress":"","Key":"k","Value":"v","Extra":[1,{"a":2}]})"),
      seed(7, R"({"Txhash":"0x33469b22e9f636356c4160a87eb19df52b7412e8eac32a4a55ffe88ea8350788"})"),
      seed(7, R"({"Txhash":"a\u0000b\n","txhash":"second"})"),
      seed(0, R"([1,2,3])"),
      seed(1, R"("text")"),
  };
}
