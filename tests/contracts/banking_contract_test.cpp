// The compiled Banking contract on a real node: an anvil started for this suite, transactions
// sent and calls made with cast from call data built by the project's own ABI codec, results
// and logs decoded by it.
#include "contractABI/Banking/metadata.hpp"
#include "contractABI/ERC20/metadata.hpp"
#include "eth/abi/abi.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "cast_tool.hpp"
#include "support/ports.hpp"

namespace {

using eth::Address;
using eth::Bytes;
using eth::Hash;
using eth::U256;
using eth::abi::ABI;
using eth::abi::Value;
using testing_tools::RunResult;
namespace json = boost::json;

// Value-initialised, so all 32 bytes are zero. The deployment test checks it against the
// contract's own DEFAULT_ADMIN_ROLE.
const Hash kAdminRole{};
// The role id is the hash of its name; a different spelling here would produce an unrelated role.
const Hash kWithdrawerRole = eth::Keccak256(std::string_view("WITHDRAWER_ROLE"));

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Parsed on first use and kept for the whole run, so the references that tests hold stay valid.
const ABI& BankingABI() {
  static const ABI abi = ABI::Parse(contractABI::Banking::BankingABI).value();
  return abi;
}
// The test token is not embedded in the program, so its interface is read from the compiler
// output.
const ABI& TokenABI() {
  static const ABI abi =
      ABI::Parse(ReadFile(std::string(COFFER_SOURCE_DIR) + "/contracts/out/TestToken.abi.json"))
          .value();
  return abi;
}

// The address stays as the node wrote it. Tests convert it with Address::FromHex before comparing,
// which keeps letter case out of the comparison.
struct Log {
  std::string address;
  std::vector<Hash> topics;
  Bytes data;
};

// The defaults describe a refused transaction: ok stays false both when cast fails and when the
// mined status is not 0x1.
struct Receipt {
  bool ok = false;
  std::string contractAddress;
  std::vector<Log> logs;
};

// One anvil for the suite; every test deploys its own contracts.
class BankingContract : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    const int port = testsupport::FreeListenPort();
    url_ = "http://127.0.0.1:" + std::to_string(port);
    // The strings are built before the fork, leaving the child only prctl, execl and _exit to run.
    const std::string anvil = testing_tools::AnvilPath(), portText = std::to_string(port);
    pid_ = fork();
    if (pid_ == 0) {
      // The setting survives execl, so it has to be made here, before the process image is
      // replaced.
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a crashed test
      execl(anvil.c_str(), anvil.c_str(), "--port", portText.c_str(), "--silent",
            static_cast<char*>(nullptr));
      // Reached only if execl fails. _exit skips the exit handlers and buffered output that the
      // child copied from the test process.
      _exit(127);
    }
    ASSERT_GT(pid_, 0);
    // Polls until the node answers, at most 100 times with 100 ms pauses, so about ten seconds
    // plus the time cast takes. Running out of tries is not reported here; the eth_accounts
    // request that follows then fails the setup.
    for (int i = 0; i < 100; ++i) {
      if (Cast({"chain-id"}).status == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    RunResult accounts = Cast({"rpc", "eth_accounts"});
    ASSERT_EQ(accounts.status, 0) << accounts.err;
    const json::value list = json::parse(accounts.out);
    // The node's order is kept, because Admin, User and Other are simply positions 0, 1 and 2.
    // That is also why at least three accounts are required.
    for (const auto& a : list.as_array()) {
      accounts_.push_back(Address::FromHex(std::string(a.as_string())).value());
    }
    ASSERT_GE(accounts_.size(), 3u);
  }

  static void TearDownTestSuite() {
    // The check matters: kill with 0 or -1 would signal the process group or every process it may
    // reach. waitpid then reaps the child so that it does not linger as a zombie.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
  }

  // Runs cast with the suite's node. The first argument must be the subcommand: {"balance", a}
  // becomes cast, balance, --rpc-url, url_, a. The URL has to be inserted before the program path
  // goes in front, since afterwards position 1 would lie ahead of the subcommand.
  static RunResult Cast(std::vector<std::string> args) {
    // Options before the positional arguments: "send --create" takes the rest as its own.
    args.insert(args.begin() + 1, {"--rpc-url", url_});
    args.insert(args.begin(), testing_tools::CastPath());
    return testing_tools::Run(args);
  }

  // Turns the JSON printed by "send --json" into a Receipt. When cast failed there is no receipt
  // to parse, so the default one is returned and the caller finds the reason in err.
  static Receipt ParseReceipt(const RunResult& r) {
    Receipt rc;
    if (r.status != 0) return rc;
    auto obj = json::parse(r.out).as_object();
    rc.ok = obj.at("status").as_string() == "0x1";
    // A transaction that creates nothing has no address string here, so both an absent key and a
    // null are passed over.
    if (auto* c = obj.if_contains("contractAddress"); c && c->is_string()) {
      rc.contractAddress = std::string(c->as_string());
    }
    for (const auto& l : obj.at("logs").as_array()) {
      Log log;
      log.address = std::string(l.at("address").as_string());
      for (const auto& t : l.at("topics").as_array()) {
        log.topics.push_back(Hash::FromHex(std::string(t.as_string())).value());
      }
      log.data = eth::HexDecode(std::string(l.at("data").as_string())).value();
      rc.logs.push_back(std::move(log));
    }
    return rc;
  }

  // Sends a transaction from an unlocked dev account; a refusal shows in result.err.
  static RunResult Send(const Address& from, const Address& to, const Bytes& data,
                        const std::string& value = "0") {
    // With --unlocked the node signs for the account, so no private key is handled here.
    std::vector<std::string> args{"send", "--json", "--unlocked", "--from", from.Hex(), to.Hex()};
    // Without call data the argument is left out altogether, which makes the transaction a plain
    // value transfer.
    if (!data.empty()) args.push_back(eth::HexEncode0x(data));
    // A bare number counts in wei, so "1000" raises the receiver's balance by exactly 1000.
    args.insert(args.end(), {"--value", value});
    return Cast(args);
  }

  // Sends creation code followed by encoded constructor arguments from account 0, which makes
  // Admin() the deployer of every contract here. Each deployment overwrites lastDeployLogs_. A
  // failed one is recorded as a test failure and gives the zero address, letting the test run on
  // to its own checks.
  static Address Deploy(const Bytes& creationData) {
    RunResult r = Cast({"send", "--json", "--unlocked", "--from", accounts_[0].Hex(), "--create",
                        eth::HexEncode0x(creationData)});
    Receipt rc = ParseReceipt(r);
    EXPECT_TRUE(rc.ok) << r.err;
    lastDeployLogs_ = rc.logs;
    return Address::FromHex(rc.contractAddress).value_or(Address{});
  }

  static Address DeployBanking() {
    auto code = eth::HexDecode(contractABI::Banking::BankingBin).value();
    // The empty list says that the constructor takes no arguments.
    return Deploy(eth::abi::PackDeploy(BankingABI(), code, {}).value());
  }

  static Address DeployToken(const std::string& symbol) {
    auto code =
        eth::HexDecode(ReadFile(std::string(COFFER_SOURCE_DIR) + "/contracts/out/TestToken.bin"))
            .value();
    // The symbol is passed twice, as name and as symbol, in the order of the constructor's
    // parameters.
    return Deploy(eth::abi::PackDeploy(TokenABI(), code,
                                       std::vector<Value>{std::string(symbol), std::string(symbol)})
                      .value());
  }

  // Sends a call of the contract's method; returns the receipt (ok false and err set on refusal).
  static std::pair<Receipt, std::string> Transact(const ABI& abi, const Address& from,
                                                  const Address& to, std::string_view method,
                                                  std::vector<Value> args,
                                                  const std::string& value = "0") {
    auto data = abi.Pack(method, args);
    // A non-fatal check, because the fatal gtest assertions can only be used in functions
    // returning void.
    EXPECT_TRUE(data.has_value());
    RunResult r = Send(from, to, data.value_or(Bytes{}), value);
    return {ParseReceipt(r), r.err};
  }

  // A read-only call; decoded outputs, or the node's refusal text in err.
  static std::vector<Value> Call(const ABI& abi, const Address& to, std::string_view method,
                                 std::vector<Value> args, std::string* err = nullptr,
                                 const Address& from = Address{}) {
    auto data = abi.Pack(method, args).value();
    // The sender is always given; by default it is the zero address, so a method that looks at its
    // caller sees that one.
    RunResult r = Cast({"call", "--from", from.Hex(), to.Hex(), eth::HexEncode0x(data)});
    if (r.status != 0) {
      // Passing err announces that a refusal is expected: the text is handed over and no failure
      // is recorded. Without err a refusal fails the test. On success err is left untouched, so a
      // string used twice has to be cleared in between.
      if (err)
        *err = r.err;
      else
        ADD_FAILURE() << method << ": " << r.err;
      return {};
    }
    auto decoded = abi.Unpack(method, eth::HexDecode(r.out).value());
    EXPECT_TRUE(decoded.has_value()) << method << ": " << decoded.error().Text();
    return decoded.value_or(std::vector<Value>{});
  }

  // For methods with a single output. A failed call has already been recorded by Call, and the
  // empty Value returned then keeps v[0] from reading past the end.
  static Value Call1(const ABI& abi, const Address& to, std::string_view method,
                     std::vector<Value> args = {}) {
    auto v = Call(abi, to, method, std::move(args));
    return v.empty() ? Value() : v[0];
  }

  // cast prints the balance in wei as a decimal number. If the request fails, the failure is
  // recorded and the result is 0.
  static U256 NativeBalance(const Address& a) {
    RunResult r = Cast({"balance", a.Hex()});
    EXPECT_EQ(r.status, 0) << r.err;
    return eth::U256FromDecimal(r.out).value_or(U256(0));
  }

  // The node's refusal text as cast reports it: "execution reverted: <text>, data: ...".
  static std::string Reverted(const std::string& text) {
    // The closing comma pins the end of the message: "invalid depositId" gives "execution
    // reverted: invalid depositId,", which a longer message starting with the same words would not
    // contain.
    return "execution reverted: " + text + ",";
  }
  // Rebuilds the contract's own wording, where the account appears in lower-case hex without
  // checksum capitals and the role as its full 32 bytes.
  static std::string MissingRole(const Address& account, const Hash& role) {
    return Reverted("AccessControl: account " + account.HexLower() + " is missing role " +
                    role.Hex());
  }
  // A refusal without a reason carries empty revert data, which is reported as 0x.
  static constexpr const char* kRevertedWithoutText = "execution reverted, data: \"0x\"";

  // Must stay the account that Deploy sends from, because the constructor gives the roles to the
  // deployer.
  static Address Admin() { return accounts_[0]; }
  static Address User() { return accounts_[1]; }
  static Address Other() { return accounts_[2]; }

  // Zero means that no node is running; teardown relies on it.
  static inline pid_t pid_ = 0;
  static inline std::string url_;
  static inline std::vector<Address> accounts_;
  // Holds the logs of the latest deployment only, so a test must read them before it deploys
  // anything else.
  static inline std::vector<Log> lastDeployLogs_;
};

// Indexed arguments travel in the topics and the others in the data, so both are needed to rebuild
// the full list. It knows the events of the Banking interface only, not those of the token.
std::vector<Value> DecodeLog(const Log& log, std::string_view event) {
  auto v = BankingABI().UnpackLog(event, log.topics, log.data);
  EXPECT_TRUE(v.has_value()) << v.error().Text();
  return v.value_or(std::vector<Value>{});
}

TEST_F(BankingContract, DeploymentGrantsBothRolesToTheDeployer) {
  const Address bank = DeployBanking();
  // The constructor emits one log per granted role, admin first. The size must hold before the two
  // entries are indexed.
  ASSERT_EQ(lastDeployLogs_.size(), 2u);
  // The arguments are the role, the account receiving it and the account granting it; during
  // deployment the last two are the same.
  EXPECT_EQ(DecodeLog(lastDeployLogs_[0], "RoleGranted"),
            (std::vector<Value>{eth::abi::FixedBytesValue(kAdminRole), Admin(), Admin()}));
  EXPECT_EQ(DecodeLog(lastDeployLogs_[1], "RoleGranted"),
            (std::vector<Value>{eth::abi::FixedBytesValue(kWithdrawerRole), Admin(), Admin()}));

  const ABI& b = BankingABI();
  auto role = [](const Hash& h) { return eth::abi::FixedBytesValue(h); };
  EXPECT_EQ(Call1(b, bank, "DEFAULT_ADMIN_ROLE"), role(kAdminRole));
  EXPECT_EQ(Call1(b, bank, "WITHDRAWER_ROLE"), role(kWithdrawerRole));
  EXPECT_EQ(Call1(b, bank, "hasRole", {role(kAdminRole), Admin()}), Value(true));
  EXPECT_EQ(Call1(b, bank, "hasRole", {role(kWithdrawerRole), Admin()}), Value(true));
  EXPECT_EQ(Call1(b, bank, "hasRole", {role(kWithdrawerRole), User()}), Value(false));
  // Holders of the admin role decide who may withdraw, which the role test exercises through
  // grantRole and revokeRole.
  EXPECT_EQ(Call1(b, bank, "getRoleAdmin", {role(kWithdrawerRole)}), role(kAdminRole));
  // The first pair spells out its type so that the bare braces after it can take the same one.
  for (auto [id, want] : {std::pair<uint32_t, bool>{0x7965db0b, true},
                          {0x01ffc9a7, true},
                          {0xffffffff, false},
                          {0x36372b07, false}}) {
    // Splits the number into a bytes4 value, highest byte first: 0x7965db0b becomes 79 65 db 0b.
    Bytes b4{uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id)};
    EXPECT_EQ(Call1(b, bank, "supportsInterface", {b4}), Value(want)) << std::hex << id;
  }
  EXPECT_EQ(Call1(b, bank, "depositIdCounter"), Value(U256(0)));
  EXPECT_EQ(Call1(b, bank, "balanceAtGasToken"), Value(U256(0)));
  // An unknown name is answered with the zero address here, whereas balanceAtERC20_Contract
  // reverts for it.
  EXPECT_EQ(Call1(b, bank, "getERC20_Contract", {std::string("USDT")}), Value(Address{}));
  std::string err;
  // With the counter at 0 even id 0 is out of range.
  Call(b, bank, "depositRecord", {U256(0)}, &err);
  EXPECT_NE(err.find(Reverted("invalid depositId")), std::string::npos) << err;
}

TEST_F(BankingContract, NativeDepositsAreNumberedRecordedAndLogged) {
  const ABI& b = BankingABI();
  const Address bank = DeployBanking();
  auto [first, err1] =
      Transact(b, User(), bank, "depositWithGasToken", {std::string("user-1")}, "1000");
  ASSERT_TRUE(first.ok) << err1;
  // An empty text and a value of zero are both accepted, and such a deposit still takes an id.
  auto [second, err2] = Transact(b, Other(), bank, "depositWithGasToken", {std::string()}, "0");
  ASSERT_TRUE(second.ok) << err2;

  ASSERT_EQ(first.logs.size(), 1u);
  EXPECT_EQ(Address::FromHex(first.logs[0].address).value(), bank);
  // The event lists id, sender, amount, text and token; a native deposit has the zero address as
  // its token.
  EXPECT_EQ(DecodeLog(first.logs[0], "deposited"),
            (std::vector<Value>{U256(0), User(), U256(1000), std::string("user-1"), Address{}}));
  ASSERT_EQ(second.logs.size(), 1u);
  EXPECT_EQ(DecodeLog(second.logs[0], "deposited"),
            (std::vector<Value>{U256(1), Other(), U256(0), std::string(), Address{}}));

  EXPECT_EQ(Call1(b, bank, "depositIdCounter"), Value(U256(2)));
  // The record has another order than the event: sender, text, token, then amount, and no id.
  EXPECT_EQ(Call(b, bank, "depositRecord", {U256(0)}),
            (std::vector<Value>{User(), std::string("user-1"), Address{}, U256(1000)}));
  EXPECT_EQ(Call(b, bank, "depositRecord", {U256(1)}),
            (std::vector<Value>{Other(), std::string(), Address{}, U256(0)}));
  std::string err;
  // Ids start at 0, so after two deposits the counter is 2 and 2 is the first id without a record.
  Call(b, bank, "depositRecord", {U256(2)}, &err);
  EXPECT_NE(err.find(Reverted("invalid depositId")), std::string::npos) << err;
  EXPECT_EQ(Call1(b, bank, "balanceAtGasToken"), Value(U256(1000)));
  EXPECT_EQ(NativeBalance(bank), U256(1000));

  // A plain value transfer and value sent to a non-payable function are refused without text.
  RunResult plain = Send(User(), bank, {}, "5");
  EXPECT_NE(plain.status, 0);
  EXPECT_NE(plain.err.find(kRevertedWithoutText), std::string::npos) << plain.err;
  // Sent by Admin, so the role check cannot be the cause; only the attached 1 wei is.
  auto [paid, paidErr] =
      Transact(b, Admin(), bank, "setERC20_Contract", {std::string("USDT"), User()}, "1");
  EXPECT_FALSE(paid.ok);
  EXPECT_NE(paidErr.find(kRevertedWithoutText), std::string::npos) << paidErr;
  // Neither the 5 wei nor the 1 wei stayed with the contract.
  EXPECT_EQ(NativeBalance(bank), U256(1000));
}

TEST_F(BankingContract, ERC20DepositsNeedARegisteredTokenAndAnAllowance) {
  const ABI& b = BankingABI();
  const ABI& t = TokenABI();
  const Address bank = DeployBanking();
  const Address usdt = DeployToken("USDT");
  const Address weth = DeployToken("WETH");

  // Registering a token takes the admin role. This runs before any registration, so the loop below
  // starts from a contract without tokens.
  auto [refused, refusedErr] =
      Transact(b, User(), bank, "setERC20_Contract", {std::string("USDT"), usdt});
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refusedErr.find(MissingRole(User(), kAdminRole)), std::string::npos) << refusedErr;
  for (auto [name, token] : {std::pair{"USDT", usdt}, {"WETH", weth}}) {
    auto [set, setErr] =
        Transact(b, Admin(), bank, "setERC20_Contract", {std::string(name), token});
    ASSERT_TRUE(set.ok) << setErr;
    // Registration emits no event, so the getter is what confirms it.
    EXPECT_TRUE(set.logs.empty());
    EXPECT_EQ(Call1(b, bank, "getERC20_Contract", {std::string(name)}), Value(token));
  }
  // User holds 500, more than the 300 deposited below, so a refused deposit cannot be due to a
  // lack of tokens.
  ASSERT_TRUE(Transact(t, Admin(), usdt, "mint", {User(), U256(500)}).first.ok);

  // The deposits come from User and go to the bank of this test; just the token name and the
  // amount vary.
  auto deposit = [&](const char* name, uint64_t amount) {
    return Transact(b, User(), bank, "depositWithERC20",
                    {std::string("user-9"), std::string(name), U256(amount)});
  };
  // Has to run before the approve below, while the allowance is still zero.
  auto [noAllowance, noAllowanceErr] = deposit("USDT", 300);
  EXPECT_FALSE(noAllowance.ok);
  EXPECT_NE(noAllowanceErr.find(Reverted("ERC20: insufficient allowance")), std::string::npos)
      << noAllowanceErr;
  ASSERT_TRUE(Transact(t, User(), usdt, "approve", {bank, U256(300)}).first.ok);
  // The name was never registered, and the approval just given does not help: the name decides
  // which token is asked.
  auto [unknown, unknownErr] = deposit("DAI", 300);
  EXPECT_FALSE(unknown.ok);
  EXPECT_NE(unknownErr.find(Reverted("invalid contract name")), std::string::npos) << unknownErr;

  auto [ok, okErr] = deposit("USDT", 300);
  ASSERT_TRUE(ok.ok) << okErr;
  // The token's own logs (allowance spent, transfer) come first, the deposit last.
  ASSERT_EQ(ok.logs.size(), 3u);
  // The middle log comes from the token contract and the last from the bank; DecodeLog is applied
  // to the latter because it knows only the bank's events.
  EXPECT_EQ(Address::FromHex(ok.logs[1].address).value(), usdt);
  EXPECT_EQ(Address::FromHex(ok.logs[2].address).value(), bank);
  EXPECT_EQ(DecodeLog(ok.logs[2], "deposited"),
            (std::vector<Value>{U256(0), User(), U256(300), std::string("user-9"), usdt}));
  EXPECT_EQ(Call(b, bank, "depositRecord", {U256(0)}),
            (std::vector<Value>{User(), std::string("user-9"), usdt, U256(300)}));
  // Balances are kept apart by token: 300 for the one deposited, 0 for the other registered one.
  EXPECT_EQ(Call1(b, bank, "balanceAtERC20_Contract", {std::string("USDT")}), Value(U256(300)));
  EXPECT_EQ(Call1(b, bank, "balanceAtERC20_Contract", {std::string("WETH")}), Value(U256(0)));
  std::string err;
  Call(b, bank, "balanceAtERC20_Contract", {std::string("DAI")}, &err);
  EXPECT_NE(err.find(Reverted("invalid contract name")), std::string::npos) << err;

  // Registering the zero address removes the name.
  ASSERT_TRUE(
      Transact(b, Admin(), bank, "setERC20_Contract", {std::string("USDT"), Address{}}).first.ok);
  EXPECT_EQ(Call1(b, bank, "getERC20_Contract", {std::string("USDT")}), Value(Address{}));
  // Call writes err only on a refusal. Without clearing, the text left from the DAI query would
  // satisfy the next check even if the call succeeded.
  err.clear();
  Call(b, bank, "balanceAtERC20_Contract", {std::string("USDT")}, &err);
  EXPECT_NE(err.find(Reverted("invalid contract name")), std::string::npos) << err;
}

TEST_F(BankingContract, WithdrawalsNeedTheWithdrawerRole) {
  const ABI& b = BankingABI();
  const ABI& t = TokenABI();
  const Address bank = DeployBanking();
  const Address weth = DeployToken("WETH");
  ASSERT_TRUE(
      Transact(b, Admin(), bank, "setERC20_Contract", {std::string("WETH"), weth}).first.ok);
  // Minted straight to the bank without a deposit. The balance of 750 expected further down shows
  // that the bank reports what the token says it holds, not the sum of its deposit records.
  ASSERT_TRUE(Transact(t, Admin(), weth, "mint", {bank, U256(1000)}).first.ok);
  ASSERT_TRUE(
      Transact(b, User(), bank, "depositWithGasToken", {std::string("u")}, "1000").first.ok);

  // User has just paid in 1000 wei and is refused all the same: depositing gives no right to
  // withdraw.
  auto [native, nativeErr] = Transact(b, User(), bank, "withdrawWithGasToken", {Other(), U256(1)});
  EXPECT_FALSE(native.ok);
  EXPECT_NE(nativeErr.find(MissingRole(User(), kWithdrawerRole)), std::string::npos) << nativeErr;
  auto [token, tokenErr] =
      Transact(b, User(), bank, "withdrawWithERC20", {std::string("WETH"), Other(), U256(1)});
  EXPECT_FALSE(token.ok);
  EXPECT_NE(tokenErr.find(MissingRole(User(), kWithdrawerRole)), std::string::npos) << tokenErr;

  // Read here rather than assumed, because Other may have spent gas in earlier tests. It sends
  // nothing in this one, so the difference is exactly the amount paid out.
  const U256 before = NativeBalance(Other());
  auto [paid, paidErr] = Transact(b, Admin(), bank, "withdrawWithGasToken", {Other(), U256(400)});
  ASSERT_TRUE(paid.ok) << paidErr;
  EXPECT_TRUE(paid.logs.empty());
  EXPECT_EQ(NativeBalance(Other()), before + 400);
  // 1000 - 400 leaves 600, and the next request for 601 is the smallest one that exceeds it.
  EXPECT_EQ(Call1(b, bank, "balanceAtGasToken"), Value(U256(600)));
  auto [tooMuch, tooMuchErr] =
      Transact(b, Admin(), bank, "withdrawWithGasToken", {Other(), U256(601)});
  EXPECT_FALSE(tooMuch.ok);
  EXPECT_NE(tooMuchErr.find(kRevertedWithoutText), std::string::npos) << tooMuchErr;

  auto [erc, ercErr] =
      Transact(b, Admin(), bank, "withdrawWithERC20", {std::string("WETH"), Other(), U256(250)});
  ASSERT_TRUE(erc.ok) << ercErr;
  // 250 of the 1000 tokens have moved, leaving 750 in the bank; 751 below is again one too many.
  EXPECT_EQ(Call1(t, weth, "balanceOf", {Other()}), Value(U256(250)));
  EXPECT_EQ(Call1(b, bank, "balanceAtERC20_Contract", {std::string("WETH")}), Value(U256(750)));
  // The bank was deployed for this test and knows only WETH, so names registered by other tests do
  // not exist here.
  auto [unknown, unknownErr] =
      Transact(b, Admin(), bank, "withdrawWithERC20", {std::string("USDT"), Other(), U256(1)});
  EXPECT_FALSE(unknown.ok);
  EXPECT_NE(unknownErr.find(Reverted("invalid contract name")), std::string::npos) << unknownErr;
  auto [over, overErr] =
      Transact(b, Admin(), bank, "withdrawWithERC20", {std::string("WETH"), Other(), U256(751)});
  EXPECT_FALSE(over.ok);
  // The refusal comes from the token, and its text reaches the caller unchanged through the bank.
  EXPECT_NE(overErr.find(Reverted("ERC20: transfer amount exceeds balance")), std::string::npos)
      << overErr;
}

TEST_F(BankingContract, RolesAreGrantedRevokedAndRenouncedByTheRules) {
  const ABI& b = BankingABI();
  const Address bank = DeployBanking();
  const Value withdrawer = eth::abi::FixedBytesValue(kWithdrawerRole);

  // Holding the withdrawer role is not enough to hand it out, and User has neither role yet, so
  // the message names the admin role.
  auto [refused, refusedErr] = Transact(b, User(), bank, "grantRole", {withdrawer, User()});
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refusedErr.find(MissingRole(User(), kAdminRole)), std::string::npos) << refusedErr;

  auto [granted, grantedErr] = Transact(b, Admin(), bank, "grantRole", {withdrawer, User()});
  ASSERT_TRUE(granted.ok) << grantedErr;
  ASSERT_EQ(granted.logs.size(), 1u);
  EXPECT_EQ(DecodeLog(granted.logs[0], "RoleGranted"),
            (std::vector<Value>{withdrawer, User(), Admin()}));
  // Granting a role already held succeeds without effect, so ok alone does not tell whether
  // anything changed; the logs do.
  auto [again, againErr] = Transact(b, Admin(), bank, "grantRole", {withdrawer, User()});
  ASSERT_TRUE(again.ok) << againErr;
  EXPECT_TRUE(again.logs.empty()) << "no event when membership does not change";

  // Funds the bank with just the 10 wei that User takes out again, now that the role is in place.
  ASSERT_TRUE(Transact(b, User(), bank, "depositWithGasToken", {std::string("u")}, "10").first.ok);
  auto [paid, paidErr] = Transact(b, User(), bank, "withdrawWithGasToken", {Other(), U256(10)});
  EXPECT_TRUE(paid.ok) << paidErr;

  // User holds the role, but the account given must be the sender itself; taking it from others is
  // the business of revokeRole.
  auto [forOther, forOtherErr] = Transact(b, User(), bank, "renounceRole", {withdrawer, Admin()});
  EXPECT_FALSE(forOther.ok);
  EXPECT_NE(forOtherErr.find(Reverted("AccessControl: can only renounce roles for self")),
            std::string::npos)
      << forOtherErr;

  auto [revoked, revokedErr] = Transact(b, Admin(), bank, "revokeRole", {withdrawer, User()});
  ASSERT_TRUE(revoked.ok) << revokedErr;
  ASSERT_EQ(revoked.logs.size(), 1u);
  EXPECT_EQ(DecodeLog(revoked.logs[0], "RoleRevoked"),
            (std::vector<Value>{withdrawer, User(), Admin()}));
  EXPECT_EQ(Call1(b, bank, "hasRole", {withdrawer, User()}), Value(false));
  // The role is already gone, so this succeeds as an empty step and emits nothing, like the
  // repeated grant.
  auto [renounced, renouncedErr] = Transact(b, User(), bank, "renounceRole", {withdrawer, User()});
  EXPECT_TRUE(renounced.ok) << renouncedErr;
  EXPECT_TRUE(renounced.logs.empty());

  // Even the deployer may give up a role. The two are independent: afterwards Admin can no longer
  // withdraw but still has the admin role, as the last check shows.
  auto [adminLeaves, adminLeavesErr] =
      Transact(b, Admin(), bank, "renounceRole", {withdrawer, Admin()});
  ASSERT_TRUE(adminLeaves.ok) << adminLeavesErr;
  EXPECT_EQ(Call1(b, bank, "hasRole", {withdrawer, Admin()}), Value(false));
  EXPECT_EQ(Call1(b, bank, "hasRole", {eth::abi::FixedBytesValue(kAdminRole), Admin()}),
            Value(true));
}

}  // namespace
