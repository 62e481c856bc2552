#pragma once
// The whole system as an administrator and an application server meet it: the coffer process
// on its own database, talking to a private anvil node that carries two test tokens (USDT and
// WETH), and calling back an application server run by the test. Requests go over plain HTTP;
// every answer is kept so a suite can check that no secret ever left the process.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/router.hpp"
#include "net/server.hpp"
#include "support/anvil.hpp"
#include "support/chainFixture.hpp"
#include "support/cofferProcess.hpp"
#include "support/http_client.hpp"
#include "support/test_database.hpp"
#include "util/text.hpp"

namespace admintest {

using namespace std::chrono_literals;
using eth::Address;
using eth::BigInt;

// The callback key of the process under test. It, the wallets' private keys and the salts of
// the sealed files are the secrets: none may ever show in an answer or a log.
inline constexpr std::string_view kCallbackKey = "cb-key-of-the-admin-tests-5b8e19";
// The main wallet deploys and withdraws; the checkout wallet receives withdrawals and pays
// transfers; deposits come from a third account.
inline constexpr size_t kMain = 0, kCheckout = 1, kDepositor = 2;

inline Address Dev(size_t i) {
  return Address::FromHex(testsupport::kDevAddresses[i]).value();
}
inline std::string PrivateKeyHex(size_t i) {
  return std::string(testsupport::kDevKeys[i].substr(2));
}

// An address that has never held anything: each test uses its own numbers.
inline Address Fresh(uint64_t n) {
  return Address::FromHex(fmt::format("0x{:040x}", 0xc0de0000ULL + n)).value();
}

inline const std::string kZeroHash = "0x" + std::string(64, '0');

inline std::vector<std::string> Secrets() {
  std::vector<std::string> s{std::string(kCallbackKey), PrivateKeyHex(kMain),
                             PrivateKeyHex(kCheckout)};
  for (const auto& [name, salt] : testsupport::TestSalts()) s.push_back(salt);
  return s;
}

inline std::string Lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// True when one line of the text holds every part.
inline bool HasLine(const std::string& text, const std::vector<std::string>& parts) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    bool all = true;
    for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
    if (all) return true;
  }
  return false;
}

// Lower-case hex MD5, computed apart from the code under test.
inline std::string MD5Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// ---- the chain: one anvil for the whole test program, with the two tokens ----
struct ChainWithTokens {
  chainfixture::Chain chain;
  Address usdt = chain.DeployToken("USDT");
  Address weth = chain.DeployToken("WETH");
};

// Made on the main thread by the first suite that needs it; the node dies with the program.
inline ChainWithTokens& TheChain() {
  static ChainWithTokens* c = new ChainWithTokens();
  return *c;
}

inline BigInt NativeBalance(const Address& who) {
  return eth::BigIntFromDecimal(TheChain().chain.Cast({"balance", who.Hex()})).value();
}
inline BigInt TokenBalance(const Address& token, const Address& who) {
  auto v = TheChain().chain.Cast({"call", token.Hex(), "balanceOf(address)(uint256)", who.Hex()});
  return eth::BigIntFromDecimal(v.substr(0, v.find(' '))).value();
}
// Mines n empty blocks.
inline void Mine(uint64_t n) {
  TheChain().chain.Cast({"rpc", "anvil_mine", eth::ToHexQuantity(n)});
}
inline uint64_t Nonce(const Address& who) {
  return std::stoull(TheChain().chain.Cast({"nonce", who.Hex()}));
}

// What the node says of a mined transaction.
struct Mined {
  bool ok = false;
  BigInt fee;  // gas used x effective gas price
  uint64_t block = 0;
  std::string to;
};
inline Mined Receipt(const std::string& txHash) {
  auto r = boost::json::parse(TheChain().chain.Cast({"receipt", "--json", txHash})).as_object();
  auto quantity = [&](std::string_view name) {
    return eth::BigIntFromDecimal(
               eth::ToDecimal(eth::U256FromHex(std::string(r.at(name).as_string())).value()))
        .value();
  };
  Mined m;
  m.ok = r.at("status").as_string() == "0x1";
  m.fee = quantity("gasUsed") * quantity("effectiveGasPrice");
  m.block = quantity("blockNumber").convert_to<uint64_t>();
  if (r.at("to").is_string()) m.to = std::string(r.at("to").as_string());
  return m;
}

// The address of the contract that `who` creates with this nonce, as cast computes it.
inline std::string ComputeAddress(const Address& who, uint64_t nonce) {
  auto out =
      TheChain().chain.Cast({"compute-address", "--nonce", std::to_string(nonce), who.Hex()});
  return out.substr(out.find("0x"));
}

// The token a Banking contract has registered under the name.
inline std::string RegisteredToken(const Address& bank, const std::string& name) {
  return TheChain().chain.Cast({"call", bank.Hex(), "getERC20_Contract(string)(address)", name});
}

// ---- HTTP ----
struct Reply {
  int status = 0;
  std::string contentType;
  std::string body;

  boost::json::object Json() const {
    boost::system::error_code ec;
    auto v = boost::json::parse(body, ec);
    if (ec || !v.is_object()) {
      ADD_FAILURE() << "not a JSON object: " << body;
      return {};
    }
    return v.as_object();
  }
};

// Every answer any test received, for the secret check.
inline std::vector<std::string>& AllAnswers() {
  static std::vector<std::string> answers;
  return answers;
}

// One request on a fresh connection; waits up to `limit` for the answer (chain operations wait
// for their receipts).
inline Reply Request(uint16_t port, std::string_view method, std::string_view target,
                     std::string_view body = {}, int limitSeconds = 120) {
  nettest::RawConn conn(port, limitSeconds);
  if (!conn.Connected()) return {};
  std::string req = std::string(method) + " " + std::string(target) +
                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + std::string(body);
  conn.Send(req);
  auto raw = nettest::ParseReply(conn.ReadAll());
  Reply r{.status = raw.status, .body = raw.body};
  auto pos = raw.head.find("Content-Type: ");
  if (pos != std::string::npos) {
    auto end = raw.head.find("\r\n", pos);
    r.contentType = raw.head.substr(pos + 14, end == std::string::npos ? end : end - pos - 14);
  }
  AllAnswers().push_back(raw.head + "\r\n\r\n" + raw.body);
  return r;
}

inline constexpr std::string_view kJSON = "application/json; charset=utf-8";
inline constexpr std::string_view kText = "text/plain; charset=utf-8";

// The member names of an answer, in the order written.
inline std::vector<std::string> Members(const boost::json::object& o) {
  std::vector<std::string> out;
  for (const auto& [k, v] : o) out.emplace_back(k);
  return out;
}

// A bare JSON integer (however large), as decimal text; "null" for null; "" otherwise.
inline std::string IntegerText(const boost::json::value& v) {
  if (v.is_null()) return "null";
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  return "";
}

inline std::string Str(const boost::json::object& o, std::string_view name) {
  auto* v = o.if_contains(name);
  return v && v->is_string() ? std::string(v->get_string()) : std::string("<not a string>");
}

// ---- the application server's side: it receives the callbacks, and can go away and come back
// on the same port ----
class ApplicationServer {
 public:
  ApplicationServer() : port_(uint16_t(testsupport::FreeListenPort())) { Start(); }
  ~ApplicationServer() { Stop(); }

  std::string Url() const { return fmt::format("http://127.0.0.1:{}/callback", port_); }

  void Start() {
    net::SetMode(net::Mode::Release);  // no route listing on the test's output
    auto engine = net::New();
    engine->POST("/callback", [this](net::Context& c) { receive(c); });
    server_ = std::make_unique<net::Server>(fmt::format("127.0.0.1:{}", port_), engine);
    auto err = server_->Listen();
    ASSERT_FALSE(err) << err.Text();
    // Serve fails only when its listener does; the test then sees no callback arrive.
    serving_ = std::thread([s = server_.get()] { (void)s->Serve(); });
  }

  // The application server goes away: later callbacks find no one listening.
  void Stop() {
    if (!server_) return;
    auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), 10s);
    if (auto e = server_->Shutdown(ctx)) ADD_FAILURE() << "callback server shutdown: " << e.Text();
    cancel();
    server_->Close();
    if (serving_.joinable()) serving_.join();
    server_.reset();
  }

  // The callbacks received for a deposit (by its transaction hash), in arrival order.
  std::vector<boost::json::object> For(const std::string& orderId) const {
    std::lock_guard g(mu_);
    std::vector<boost::json::object> out;
    for (const auto& b : bodies_)
      if (Str(b, "order_id") == orderId) out.push_back(b);
    return out;
  }
  // Waits until that many callbacks of the deposit arrived (started, for a held one).
  bool WaitFor(const std::string& orderId, size_t n, std::chrono::seconds limit = 60s) {
    std::unique_lock g(mu_);
    return cv_.wait_for(g, limit, [&] {
      size_t got = 0;
      for (const auto& b : bodies_) got += Str(b, "order_id") == orderId;
      return got >= n;
    });
  }

 private:
  void receive(net::Context& c) {
    boost::system::error_code ec;
    auto v = boost::json::parse(c.Body(), ec);
    std::unique_lock g(mu_);
    bodies_.push_back(!ec && v.is_object() ? v.as_object()
                                           : boost::json::object{{"raw", c.Body()}});
    cv_.notify_all();
    c.String(200, "ok");
  }

  uint16_t port_;
  std::unique_ptr<net::Server> server_;
  std::thread serving_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<boost::json::object> bodies_;
};

// The signature the application server checks.
inline std::string ExpectedCallbackKey(const boost::json::object& cb) {
  auto enc = [](std::string_view s) {
    std::string out;
    for (unsigned char c : util::Octets(s)) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += char(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
    return out;
  };
  std::string text;
  for (const char* name :
       {"amount", "cointype", "contract", "from_address", "order_id", "status", "user_account"}) {
    if (!text.empty()) text += "&";
    text += std::string(name) + "=" + enc(Str(cb, name));
  }
  return MD5Hex(text + "&key=" + std::string(kCallbackKey));
}

// ---- the process under test ----
class Coffer {
 public:
  // chainOverrides replaces members of the "chain" settings (token addresses, for example);
  // sections adds whole sections of settings (e.g. {"ledger", {...}}).
  explicit Coffer(const std::string& callbackUrl, boost::json::object chainOverrides = {},
                  boost::json::object sections = {})
      : proc_(COFFER_BINARY) {
    adminPort = testsupport::FreeListenPort();
    userPort = testsupport::FreeListenPort();
    auto s = database.Settings();
    boost::json::object chain{{"chainid", 31337},
                              {"gastoken", "ETH"},
                              {"usdt_contract_address", TheChain().usdt.Hex()},
                              {"weth_contract_address", TheChain().weth.Hex()}};
    for (const auto& [k, v] : chainOverrides) chain[k] = v;
    boost::json::object cfg{
        {"callback", {{"key", kCallbackKey}, {"path", callbackUrl}, {"clienttimeout", "20s"}}},
        {"chain", chain},
        {"mainwallet", {{"address", Dev(kMain).Hex()}, {"privatekey", PrivateKeyHex(kMain)}}},
        {"checkoutwallet",
         {{"address", Dev(kCheckout).Hex()}, {"privatekey", PrivateKeyHex(kCheckout)}}},
        {"db",
         {{"network", "tcp"},
          {"path", s.path},
          {"account", s.account},
          {"password", s.password},
          {"schema", s.schema}}},
        {"logger", {{"level", "ALL"}}},
        // Every test asks for many keys from one address: the limit per address is tested apart.
        {"security", {{"keys_per_client", 0}}},
        {"server",
         {{"mode", "release"},
          {"user_api_port", std::to_string(userPort)},
          {"admin_api_port", std::to_string(adminPort)}}},
    };
    for (const auto& [name, section] : sections) cfg[name] = section;
    proc_.WriteConfig(cfg);
  }

  // The process ends at once, as with a power cut (SIGKILL), or is interrupted (SIGINT).
  void Kill() { proc_.Kill(); }
  void Interrupt() { proc_.Interrupt(); }
  // Its exit status, or -1 while it still runs after the limit.
  int Wait(std::chrono::milliseconds limit) { return proc_.Wait(limit); }

  // Starts the process and waits until both servers answer.
  bool Start() {
    proc_.Start();
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end && proc_.Wait(100ms) == -1 && proc_.Running()) {
      if (nettest::Do(userPort, "GET", "/").status != 0 &&
          nettest::Do(adminPort, "GET", "/").status != 0)
        return true;
    }
    return false;
  }

  // Every line the process wrote: its four logs, standard output and standard error.
  std::string AllOutput() const {
    std::string all;
    for (const auto& [name, text] : Outputs()) all += text;
    return all;
  }
  // The same, by where it was written.
  std::map<std::string, std::string> Outputs() const {
    std::map<std::string, std::string> out{{"stdout", proc_.Stdout()}, {"stderr", proc_.Stderr()}};
    for (const char* name : {"service.log", "adminAPI.log", "UserAPI.log", "router.log"})
      out[name] = proc_.File(name);
    return out;
  }
  std::string ServiceLog() const { return proc_.File("service.log"); }
  std::string Stderr() const { return proc_.Stderr(); }

  // ---- the administrator's side ----
  // A fresh admin key and its proof.
  std::pair<std::string, std::string> Key() {
    for (int i = 0; i < 20; ++i) {
      auto r = Request(adminPort, "GET", "/api/admin/secret");
      if (r.status == 200 && !r.body.empty())
        return {r.body, MD5Hex(r.body + std::string(kCallbackKey))};
      EXPECT_EQ(r.status, 429);  // too many live keys: ask again
    }
    ADD_FAILURE() << "no admin key issued";
    return {};
  }

  // POST to /api/admin<path> with a fresh key pair added to body.
  Reply Admin(const std::string& path, boost::json::object body = {}) {
    auto [key, value] = Key();
    body["Key"] = key;
    body["Value"] = value;
    return AdminRaw(path, boost::json::serialize(body));
  }
  Reply AdminRaw(const std::string& path, std::string_view body) {
    return Request(adminPort, "POST", "/api/admin" + path, body);
  }
  Reply Recharge(const std::string& txHash) {
    return Request(userPort, "POST", "/api/user/recharge",
                   boost::json::serialize(boost::json::object{{"Txhash", txHash}}));
  }

  // An endpoint on the suite's node under a URL no other test uses (the table keeps URLs
  // unique), so the next deployment has an idle endpoint.
  // Answers show the URL without its query; LastEndpoint() is the URL as sent.
  Reply AddEndpoint() {
    lastEndpoint_ = fmt::format("{}/?endpoint={}", TheChain().chain.Url(), ++endpoints_);
    return Admin("/addendpoint", {{"URL", lastEndpoint_}});
  }
  const std::string& LastEndpoint() const { return lastEndpoint_; }

  // A new served contract: an endpoint added for it, deployed, registered and tracked.
  Address NewService(const std::string& name) {
    auto added = AddEndpoint();
    EXPECT_EQ(added.status, 200) << added.body;
    auto r = Admin("/deploy", {{"ServiceName", name}, {"Description", "service " + name}});
    EXPECT_EQ(r.status, 200) << r.body;
    return Address::FromHex(Str(r.Json(), "ContractAddress")).value_or(Address{});
  }

  // Rows of a table as text columns, by a condition on the test's own values.
  std::vector<std::vector<std::string>> Rows(const std::string& table, const std::string& columns,
                                             const std::string& where = "1=1") {
    auto rows = database.Pool().Query("SELECT " + columns + " FROM " + sql::QuoteIdent(table) +
                                      " WHERE " + where + " ORDER BY id");
    if (!rows) {
      ADD_FAILURE() << rows.error().Text();
      return {};
    }
    std::vector<std::vector<std::string>> out;
    for (const auto& r : *rows) {
      std::vector<std::string> cells;
      cells.reserve(r.Size());
      for (size_t i = 0; i < r.Size(); ++i) cells.push_back(r.String(i));
      out.push_back(std::move(cells));
    }
    return out;
  }
  int64_t Count(const std::string& table, const std::string& where = "1=1") {
    return database.Count(table, where);
  }
  // How many rows each table holds: a refused request leaves this unchanged.
  std::map<std::string, int64_t> TableCounts() {
    std::map<std::string, int64_t> out;
    for (const char* t :
         {"contracts", "endpoints", "depositions", "transfers", "withdrawals", "costs"})
      out[t] = Count(t);
    return out;
  }

  // The secret check of a suite: nothing secret in any answer or in anything written.
  void ExpectNoSecretsWritten() {
    const std::string output = Lower(AllOutput());
    std::string answers;
    for (const auto& a : AllAnswers()) answers += Lower(a) + "\n";
    for (const auto& secret : Secrets()) {
      EXPECT_EQ(output.find(Lower(secret)), std::string::npos) << "secret in the output";
      EXPECT_EQ(answers.find(Lower(secret)), std::string::npos) << "secret in an answer";
    }
  }

  uint16_t adminPort = 0;
  uint16_t userPort = 0;
  testdb::TestDatabase database;

 private:
  testsupport::CofferProcess proc_;
  int endpoints_ = 0;
  std::string lastEndpoint_;
};

// One process for a whole suite, with its application server, and the secret check when the
// suite ends. Suite::ChainSettings() gives the members replaced in the "chain" settings.
template <class Suite>
class ProcessSuite : public ::testing::Test {
  // Only the suite named in the template argument derives from it.
  ProcessSuite() = default;
  friend Suite;

 protected:
  static void SetUpTestSuite() {
    if (!testdb::ServerAvailable()) return;
    TheChain();  // started on the main thread, which outlives every suite
    receiver_ = new ApplicationServer();
    process_ = new Coffer(receiver_->Url(), Suite::ChainSettings());
    ASSERT_TRUE(process_->Start()) << process_->Stderr();
  }
  static void TearDownTestSuite() {
    if (process_) {
      process_->ExpectNoSecretsWritten();
      // What the process said last, for a failed suite.
      auto* suite = ::testing::UnitTest::GetInstance()->current_test_suite();
      if (suite && suite->Failed()) {
        std::string out = process_->Stderr() + "\n" + process_->ServiceLog();
        std::cerr << "---- the process's last output ----\n"
                  << out.substr(out.size() > 6000 ? out.size() - 6000 : 0) << "\n";
      }
    }
    delete process_;
    delete receiver_;
    process_ = nullptr;
    receiver_ = nullptr;
  }
  void SetUp() override {
    REQUIRE_TEST_DB();
    ASSERT_NE(process_, nullptr);
  }

  static Coffer& P() { return *process_; }
  static chainfixture::Chain& Chain() { return TheChain().chain; }

  static inline Coffer* process_ = nullptr;
  static inline ApplicationServer* receiver_ = nullptr;
};

// Turns anvil's automatic mining off for a while, always back on.
class ManualMining {
 public:
  ManualMining() { TheChain().chain.Cast({"rpc", "evm_setAutomine", "false"}); }
  ~ManualMining() { On(); }
  // Mining on again, and one block with what is pending.
  void On() {
    if (off_) {
      off_ = false;
      TheChain().chain.Cast({"rpc", "evm_setAutomine", "true"});
      TheChain().chain.Cast({"rpc", "evm_mine"});
    }
  }
  static int Pending() {
    auto status = boost::json::parse(TheChain().chain.Cast({"rpc", "txpool_status"})).as_object();
    return int(eth::ParseQuantityUint64(std::string(status.at("pending").as_string())).value());
  }
  // Waits until n transactions wait in the pool.
  static bool WaitPending(int n) {
    for (int i = 0; i < 400; ++i) {
      if (Pending() >= n) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  bool off_ = true;
};

}  // namespace admintest
