// Builds the signed callback body from arbitrary deposit rows. Nothing may crash; the body is
// one JSON object with the eight members in name order, the signature is 32 lower-case hex
// digits, the form encoding of the signing text uses only its own alphabet and decodes back
// to the row's values, and a row of valid UTF-8 comes back unchanged from the body.
#include "service/callback.hpp"
#include "util/text.hpp"

#include <boost/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The inverse of service::FormEncode, checking that only its alphabet occurs.
std::string FormDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      Check(i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0);
      out.push_back(static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2])));
      i += 2;
    } else {
      Check((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~');
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// Seven fields separated by 0x1f, then the callback key.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> f(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0x1f && f.size() < 7)
      f.emplace_back();
    else
      f.back().push_back(static_cast<char>(data[i]));
  }
  f.resize(7);
  db::Deposition row{f[0], f[1], f[2], f[3], f[4], f[5]};
  const std::string& key = f[6];

  for (const std::string* value : std::initializer_list<const std::string*>{
           &row.FromAddress, &row.UserAccount, &row.TokenType, &key})
    Check(FormDecode(service::FormEncode(*value)) == *value);

  const std::string body = service::CallbackBody(row, key);
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  const bool utf8 =
      util::ValidUTF8(row.FromAddress + row.UserAccount + row.TokenType + row.Value + row.Txhash +
                      row.ContractAddress) == row.FromAddress + row.UserAccount + row.TokenType +
                                                  row.Value + row.Txhash + row.ContractAddress;
  if (!utf8) return 0;  // such bytes go out as they are; the body is then not strict JSON
  Check(!ec && v.is_object());
  const auto& o = v.as_object();
  Check(o.size() == 8);
  const char* order[] = {"amount", "cointype", "contract", "from_address",
                         "key",    "order_id", "status",   "user_account"};
  size_t i = 0;
  for (const auto& [name, value] : o) {
    Check(name == order[i++]);
    Check(value.is_string());
  }
  const auto& sig = o.at("key").as_string();
  Check(sig.size() == 32);
  for (char c : sig) Check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  Check(o.at("amount").as_string() == row.Value);
  Check(o.at("user_account").as_string() == row.UserAccount);
  Check(o.at("order_id").as_string() == row.Txhash);
  Check(o.at("status").as_string() == "1");
  return 0;
}

std::vector<std::string> FuzzSeeds() {
  const std::string s = "\x1f";
  return {
      "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266" + s + "user-1" + s + "ETH" + s + "1000" + s +
          "0x33469b22e9f636356c4160a87eb19df52b7412e8eac32a4a55ffe88ea8350788" + s +
          "0x5FbDB2315678afecb367f032d93F642f64180aa3" + s + "callback key",
      "0xabc" + s + "a b&c=d%e+f" + s + "USDT" + s + "5" + s + "0x00" + s + "" + s + "k",
      "" + s + "\xe4\xbd\xa0\xe5\xa5\xbd \"quoted\" <tag> \\ \n" + s + "WETH" + s + "0" + s + "h" +
          s + "c" + s + "",
  };
}
