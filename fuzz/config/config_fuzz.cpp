// Feeds arbitrary config.json texts to the settings reader. Nothing may crash; a text that
// reads is written back in the file's form (sorted lower-case members), which reads again to
// the same settings; every conversion of a setting gives a value. (Fractional numbers may move
// in their last binary place when read again: the JSON reader's decimal conversion is not
// always correctly rounded.)
#include "config/store.hpp"

#include <boost/json.hpp>

#include <cmath>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool Same(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_double() && b.is_double())
    return a.get_double() == b.get_double() ||
           std::fabs(a.get_double() - b.get_double()) <= 1e-15 * std::fabs(a.get_double());
  if (a.kind() != b.kind()) return false;
  if (a.is_object()) {
    const auto &x = a.get_object(), &y = b.get_object();
    if (x.size() != y.size()) return false;
    for (const auto& [k, v] : x)
      if (!y.contains(k) || !Same(v, y.at(k))) return false;
    return true;
  }
  if (a.is_array()) {
    const auto &x = a.get_array(), &y = b.get_array();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
      if (!Same(x[i], y[i])) return false;
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  config::store::Store st;
  st.SetDefault("server.user_api_port", "8080");
  st.SetDefault("chain.chainid", "?");
  st.SetDefault("callback.ClientTimeout", int64_t{60'000'000'000});
  st.SetDefault("security.expireTime", "60s");
  if (st.Parse(text)) return 0;
  for (std::string_view key : {"server.user_api_port", "chain.chainid", "callback.ClientTimeout",
                               "security.expireTime", "Server.User_API_Port", "a.b", "nosection"}) {
    const auto* v = st.Get(key);
    (void)config::store::ToText(v);
    (void)config::store::ToInt(v);
    (void)config::store::ToUint(v);
    (void)config::store::ToDuration(v);
  }
  (void)config::store::ParseDuration(text);
  const std::string once = st.Render();
  config::store::Store again;
  Check(!again.Parse(once));
  Check(Same(boost::json::parse(again.Render()), boost::json::parse(once)));
  return 0;
}

std::vector<std::string> FuzzSeeds() {
  return {
      R"({"callback":{"clienttimeout":60000000000,"key":"","path":""},"chain":{"chainid":"?"}})",
      R"({"Callback":{"Key":"k","ClientTimeout":"1m30s"},"chain":{"ChainID":97,"GasToken":"BNB"},
         "server":{"Mode":"release","User_API_Port":9090},"security":{"expireTime":5000000000},
         "Extra":{"Number":1.5,"Flag":false,"List":[1,"two"],"Nothing":null}})",
      R"({"server":{"user_api_port":"8080","USER_API_PORT":"9090"},"security":{"expiretime":"1.5h"}})",
      R"({"db":{"path":"127.0.0.1:3306","password":"p\u00e4ss\"\\<&>"},"logger":{"level":"ALL"}})",
      R"({"chain":{"chainid":18446744073709551615,"rpc_timeout":"-2ms"},"a":[],"b":{}})",
      R"([])",
      R"(null)",
      R"({"x":{"y":{"z":{"w":1}}}})",
  };
}
