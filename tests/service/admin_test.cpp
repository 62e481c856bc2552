// The admin API of a running process: deployment of served contracts, endpoints, withdrawals,
// transfers and balances, each checked on chain, in the database and in what the application
// server is called back with.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "adminFixture.hpp"
#include "api/routes.hpp"

namespace admintest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Role id passed to grantRole as a fixed bytes value in the racing test. It is the hash of the
// name's bytes, so one changed letter here gives another role, and the depositor's own withdrawal
// in that test would then have no right to run.
const eth::Hash kWithdrawerRole = eth::Keccak256(std::string_view("WITHDRAWER_ROLE"));

// Whether an admin server's route must be refused without a proof: all of them but the key
// request and the monitoring routes, wherever they are registered (the listing is read from the
// engine, so a route outside the "/api/admin" group is one too).
bool GuardedByProof(const api::RouteSpec& route) {
  // Method and path must both match for the exemption, so another method on the key request's path
  // would count as guarded. Paths are compared as registered, with their ":name" placeholders
  // still in them; the route tests fill these in after this check.
  if (route.method == "GET" && route.path == "/api/admin/secret") return false;
  return std::ranges::none_of(api::MonitoringRoutes(), [&](const api::RouteSpec& m) {
    return m.method == route.method && m.path == route.path;
  });
}

// The suite passes itself to ProcessSuite, which calls its ChainSettings() and starts one process,
// one database and one callback server for all the tests below. State therefore carries over from
// test to test: rows, nonces, served contracts and idle endpoints. That is why the tests use
// service names and Fresh() numbers of their own, and compare counts and nonces with a snapshot
// taken in the same test instead of with fixed totals.
class AdminService : public ProcessSuite<AdminService> {
 public:
  // Public because the base class calls it through its template argument, and the friendship there
  // runs the other way. An empty object replaces nothing, so the process keeps the USDT and WETH
  // addresses that Coffer sets by default.
  static boost::json::object ChainSettings() { return {}; }

 protected:
  // The withdrawal row of a transaction: CallAddress, ToAddress, TokenType, Value,
  // ContractAddress, Status, GasFee, Successed.
  static std::vector<std::vector<std::string>> WithdrawalRows(const std::string& txHash) {
    // Callers compare the whole result with a list of one row, so a withdrawal stored twice fails
    // as surely as one not stored. Cells are text: an amount reads "1200" and a flag "1" or "0".
    return P().Rows("withdrawals",
                    "CallAddress,ToAddress,TokenType,Value,ContractAddress,Status,GasFee,Successed",
                    "Txhash = '" + txHash + "'");
  }
  static std::vector<std::vector<std::string>> CostRows(const std::string& txHash) {
    // Holds the method and fee of the cost rows under this hash. As with the withdrawal rows,
    // comparing with a one-row list also catches a cost booked twice.
    return P().Rows("costs", "Method,GasFee", "Txhash = '" + txHash + "'");
  }
};

TEST_F(AdminService, DeployedContractIsRegisteredRecordedAndCalledBackWithoutARestart) {
  // A deployment takes up an idle endpoint, so one has to be added first; without it the deploy
  // request further down could be answered 503.
  auto added = P().AddEndpoint();
  EXPECT_EQ(added.status, 200);
  EXPECT_EQ(added.contentType, kJSON);
  // The answer shows the URL without its query (it may hold an API key); the row keeps it.
  const std::string url = P().LastEndpoint();
  // Makes sure the URL sent really has a query. Otherwise the check of the masked answer that
  // follows would prove nothing about hiding it.
  EXPECT_THAT(url, StartsWith(Chain().Url() + "/?endpoint="));
  EXPECT_EQ(added.body, R"({"URL":")" + Chain().Url() +
                            R"(/?***","Status":"the end point is useable,everything is ok"})");
  // The row is searched by the full URL, query included, so finding it shows that the masking
  // applies to the answer and not to what is stored.
  EXPECT_EQ(P().Rows("endpoints", "Status,Alive", "URL = '" + url + "'"),
            (std::vector<std::vector<std::string>>{{"ok", "1"}}));

  // Read before the deployment, because a created contract's address follows from the sender and
  // the nonce of the creating transaction. Read afterwards, the nonce would already have moved on
  // and ComputeAddress would give another address.
  const uint64_t nonce = Nonce(Dev(kMain));
  // The count stands in for the highest id in the query for new rows below. This holds while ids
  // run from 1 without gaps: with 6 rows before, the deployment's three costs get ids 7, 8 and 9,
  // and "id > 6" finds exactly those.
  const int64_t costsBefore = P().Count("costs");
  auto r = P().Admin("/deploy", {{"ServiceName", "shop"}, {"Description", "the shop"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.contentType, kJSON);
  auto answer = r.Json();
  // ElementsAre fixes the order of the members as well as their names, since Members() lists them
  // as written in the answer.
  EXPECT_THAT(Members(answer),
              ElementsAre("ServiceName", "Description", "ContractAddress", "Status", "Tx"));
  EXPECT_EQ(Str(answer, "ServiceName"), "shop");
  EXPECT_EQ(Str(answer, "Description"), "the shop");
  EXPECT_EQ(Str(answer, "Status"), "the contract deploy succseed, everything is ok");
  const std::string address = Str(answer, "ContractAddress");
  EXPECT_EQ(address, ComputeAddress(Dev(kMain), nonce));
  const Address bank = Address::FromHex(address).value();
  // Parsing ignores how the letters were written and Hex() writes them in its own form, so the two
  // texts agree only if the answer already had that form. An all lower-case address would parse to
  // the same bank and still fail here.
  EXPECT_EQ(address, bank.Hex());  // checksummed

  const auto& tx = answer.at("Tx").as_object();
  EXPECT_THAT(Members(tx), ElementsAre("Err", "Hash", "GasFee", "BlockNumber", "Nonce"));
  EXPECT_TRUE(tx.at("Err").is_null());
  const std::string hash = Str(tx, "Hash");
  const Mined deployment = Receipt(hash);
  EXPECT_TRUE(deployment.ok);
  // IntegerText gives "" for a JSON string, so this also requires the fee to be a bare number. The
  // expected value is gas used times effective gas price from the node's receipt: 100 gas at a
  // price of 7 would be 700.
  EXPECT_EQ(IntegerText(tx.at("GasFee")), eth::ToDecimal(deployment.fee));
  EXPECT_EQ(IntegerText(tx.at("BlockNumber")), std::to_string(deployment.block));
  EXPECT_EQ(IntegerText(tx.at("Nonce")), std::to_string(nonce));

  // Both tokens are known to the new contract by name.
  EXPECT_EQ(RegisteredToken(bank, "WETH"), TheChain().weth.Hex());
  EXPECT_EQ(RegisteredToken(bank, "USDT"), TheChain().usdt.Hex());

  // Three transactions, three cost rows, each fee as the node has it.
  auto costs = P().Rows("costs", "Method,Txhash,GasFee", fmt::format("id > {}", costsBefore));
  // An assertion that stops the test, because the lines below index rows 0 to 2. Their order is
  // that of the ids, as Rows() sorts by id: the deployment, then WETH, then USDT.
  ASSERT_EQ(costs.size(), 3u);
  EXPECT_EQ(costs[0], (std::vector<std::string>{"Deploy", hash, eth::ToDecimal(deployment.fee)}));
  for (size_t i : {1u, 2u}) {
    SCOPED_TRACE(costs[i][0]);
    EXPECT_EQ(costs[i][0], i == 1 ? "Deploy_Set_WETH_Address" : "Deploy_Set_USDT_Address");
    const Mined set = Receipt(costs[i][1]);
    EXPECT_TRUE(set.ok);
    // Both sides are put in lower case because the receipt's address need not use the mixed case
    // of the answer. Equality shows that the registration went to the new contract and not to the
    // token.
    EXPECT_EQ(Lower(set.to), Lower(address));
    EXPECT_EQ(costs[i][2], eth::ToDecimal(set.fee));
  }
  auto row = P().Rows("contracts", "ContractAddress,ServiceName,Description,Status,ServiceAlive",
                      "ServiceName = 'shop'");
  EXPECT_EQ(row, (std::vector<std::vector<std::string>>{{address, "shop", "the shop", "ok", "1"}}));
  auto synced = P().Rows("contracts", "SyncedBlockNumber", "ServiceName = 'shop'");
  ASSERT_EQ(synced.size(), 1u);
  // A lower bound, not an equality: block tracking runs on its own and may already have gone past
  // the deployment's block when the row is read. That is also why this column is queried apart
  // from the exact row above.
  EXPECT_GE(std::stoull(synced[0][0]), deployment.block);

  // A deposit into the new contract reaches the application server, signed.
  const auto deposit = Chain().DepositNative(bank, kDepositor, "alice", 1000);
  const std::string depositHash = deposit.txHash.Hex();
  // Stops the test when no callback comes within the default minute, since front() on the empty
  // list below would be undefined behaviour.
  ASSERT_TRUE(receiver_->WaitFor(depositHash, 1));
  auto cb = receiver_->For(depositHash).front();
  // Equality of two JSON objects takes no account of member order, so the order is checked here
  // and the values in the next comparison.
  EXPECT_THAT(Members(cb), ElementsAre("amount", "cointype", "contract", "from_address", "key",
                                       "order_id", "status", "user_account"));
  // The expected key is computed from the members that arrived, over text that begins
  // "amount=1000&cointype=ETH&contract=". That alone would accept a well-signed but wrong amount;
  // the literal values beside it in the same comparison rule that out.
  EXPECT_EQ(cb, (boost::json::object{{"amount", "1000"},
                                     {"cointype", "ETH"},
                                     {"contract", address},
                                     {"from_address", Dev(kDepositor).Hex()},
                                     {"key", ExpectedCallbackKey(cb)},
                                     {"order_id", depositHash},
                                     {"status", "1"},
                                     {"user_account", "alice"}}));
  // Read with no further wait, so the test relies on the deposit's row being stored by the time
  // its callback arrives. The count of 1 also excludes a second row for the same transaction.
  EXPECT_EQ(P().Count("depositions", "Txhash = '" + depositHash + "'"), 1);
}

TEST_F(AdminService, RefusedDeploymentsSendNothing) {
  P().NewService("taken");
  ASSERT_EQ(P().AddEndpoint().status, 200);  // an idle endpoint a faulty deployment would use
  // Nonce and row counts are taken after the set-up, whose own deployment changes both. Anything
  // that differs at the end of the test then comes from the refused requests.
  const uint64_t nonce = Nonce(Dev(kMain));
  const auto counts = P().TableCounts();

  auto [key, value] = P().Key();
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string answer;
  };
  // An empty body marks the case sent through Admin(), which adds a live key and its proof: the
  // duplicate name is found only after the proof has passed. The others go out exactly as written.
  // The wrong proof hashes the key alone, without the callback key.
  const std::vector<Case> cases = {
      {"not JSON", "{", 400, "invalid JSON: "},
      {"not an object", "[1]", 400, "cannot decode array into the request object"},
      {"wrong proof",
       boost::json::serialize(
           boost::json::object{{"ServiceName", "new"}, {"Key", key}, {"Value", MD5Hex(key)}}),
       404, ""},
      {"name taken", "", 400, "duplicate ServiceName"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.body.empty() ? P().Admin("/deploy", {{"ServiceName", "taken"}})
                            : P().AdminRaw("/deploy", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.contentType, kText);
    EXPECT_THAT(r.body, StartsWith(c.answer));
    // Every text starts with the empty text, so the prefix check above accepts any body when the
    // expected answer is empty. This second check is what demands an empty body.
    if (c.answer.empty()) {
      EXPECT_EQ(r.body, "");
    }
  }

  // Texts their columns cannot hold are refused before the deployment, not after it: the
  // contract would be paid for and left unrecorded.
  struct TooLong {
    boost::json::object body;
    std::string answer;
  };
  // Both texts are one character over their limit, 65 against 64 and 1025 against 1024. The second
  // case has a short name, so it is the description that gets it refused.
  const std::vector<TooLong> tooLong = {
      {{{"ServiceName", std::string(65, 'n')}}, "ERROR: ServiceName is longer than 64 characters"},
      {{{"ServiceName", "fits"}, {"Description", std::string(1025, 'd')}},
       "ERROR: Description is longer than 1024 characters"},
  };
  for (const auto& c : tooLong) {
    SCOPED_TRACE(c.answer);
    auto r = P().Admin("/deploy", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.contentType, kText);
    EXPECT_EQ(r.body, c.answer);
  }
  // With automatic mining on, a transaction sent by the main wallet would be mined at once and
  // raise its nonce. An equal nonce therefore shows that no gas was spent on any of the refusals.
  EXPECT_EQ(Nonce(Dev(kMain)), nonce);
  EXPECT_EQ(P().TableCounts(), counts);
}

TEST_F(AdminService, WithoutAnIdleEndpointNothingIsDeployedUntilOneIsAdded) {
  // Use up whatever endpoints earlier tests left idle.
  Reply r;
  // Each success takes one idle endpoint, and the loop ends at the first refusal. With two left
  // idle, filler-0 and filler-1 are deployed and filler-2 is refused. The names differ because a
  // repeated one would be refused as a duplicate and end the loop too early.
  for (int i = 0; i < 10; ++i) {
    r = P().Admin("/deploy", {{"ServiceName", fmt::format("filler-{}", i)}});
    if (r.status != 200) break;
  }
  // Taken after the fillers, which move the nonce and add rows. The nonce is used twice: to show
  // that the refusal sent nothing, and to predict the address of the deployment that succeeds
  // later.
  const uint64_t nonce = Nonce(Dev(kMain));
  const auto counts = P().TableCounts();
  r = P().Admin("/deploy", {{"ServiceName", "late"}, {"Description", "d"}});
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.contentType, kJSON);
  // The refusal keeps the members of a successful answer and fills them with an empty address, the
  // zero hash, nulls and nonce 0. Err is null here too, so a client has to tell this from a
  // success by the HTTP status or the Status text.
  EXPECT_EQ(r.body, R"({"ServiceName":"late","Description":"d","ContractAddress":"",)"
                    R"("Status":"insufficient of alive eth_endpoint","Tx":{"Err":null,"Hash":")" +
                        kZeroHash + R"(","GasFee":null,"BlockNumber":null,"Nonce":0}})");
  EXPECT_EQ(Nonce(Dev(kMain)), nonce);
  EXPECT_EQ(P().TableCounts(), counts);

  ASSERT_EQ(P().AddEndpoint().status, 200);
  r = P().Admin("/deploy", {{"ServiceName", "late"}, {"Description", "d"}});
  EXPECT_EQ(r.status, 200) << r.body;
  // The nonce from before the refusal still predicts the address, as the refusal used none. The
  // name "late" being accepted now also shows that the refused request did not reserve it.
  EXPECT_EQ(Str(r.Json(), "ContractAddress"), ComputeAddress(Dev(kMain), nonce));
  // The added endpoint serves the new contract now: none is idle again.
  r = P().Admin("/deploy", {{"ServiceName", "later"}});
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(Str(r.Json(), "Status"), "insufficient of alive eth_endpoint");
}

TEST_F(AdminService, ContractRowNotStoredAnswersWhatIsNeededToRecordItByHand) {
  ASSERT_EQ(P().AddEndpoint().status, 200);
  const uint64_t nonce = Nonce(Dev(kMain));
  const int64_t costsBefore = P().Count("costs");
  // The table refuses exactly this row, which is written after the deployment.
  ASSERT_FALSE(
      P().database.Pool().ExecText("ALTER TABLE `contracts` ADD CONSTRAINT `refuse_unrecorded` "
                                   "CHECK (`ServiceName` <> 'unrecorded')"));
  auto r = P().Admin("/deploy", {{"ServiceName", "unrecorded"}, {"Description", "by hand"}});
  // The constraint goes before anything is checked about the answer. An ASSERT that failed in
  // between would leave the test with the table still refusing the name. ExecText yields an error
  // value, so false means that the statement worked.
  ASSERT_FALSE(
      P().database.Pool().ExecText("ALTER TABLE `contracts` DROP CONSTRAINT `refuse_unrecorded`"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.contentType, kJSON);
  auto answer = r.Json();
  EXPECT_THAT(Members(answer), ElementsAre("ServiceName", "Description", "ContractAddress",
                                           "Status", "Tx", "Error"));
  EXPECT_EQ(Str(answer, "ServiceName"), "unrecorded");
  EXPECT_EQ(Str(answer, "Status"), "succeed but failed to records cost into db");
  // Only the first line is fixed; what follows the line break is the detail of the failure, which
  // the test leaves open.
  EXPECT_THAT(Str(answer, "Error"), StartsWith("can not create contract\n"));
  const std::string address = Str(answer, "ContractAddress");
  EXPECT_EQ(address, ComputeAddress(Dev(kMain), nonce));
  const auto& tx = answer.at("Tx").as_object();
  EXPECT_TRUE(Receipt(Str(tx, "Hash")).ok);
  EXPECT_EQ(IntegerText(tx.at("Nonce")), std::to_string(nonce));

  // Deployed and registered on chain, costs recorded, but neither stored nor served.
  const Address bank = Address::FromHex(address).value();
  EXPECT_EQ(RegisteredToken(bank, "USDT"), TheChain().usdt.Hex());
  // The cost rows stand although the contract row was refused, so the three fees remain accounted
  // for. The id filter works as in the first deployment test.
  EXPECT_EQ(P().Count("costs", fmt::format("id > {}", costsBefore)), 3);
  EXPECT_EQ(P().Count("contracts", "ServiceName = 'unrecorded'"), 0);
  // Asks the running process for the contract by address. The refusal shows that it is absent not
  // just from the table but also from the contracts being served, although it exists on chain.
  auto balance = P().Admin("/balance/Native", {{"ContractAddress", address}});
  EXPECT_EQ(balance.status, 400);
  EXPECT_EQ(balance.body,
            "ERROR: serviceOperator not found, please check the service alive or not");
  EXPECT_THAT(P().ServiceLog(), HasSubstr("can not create contract"));
}

TEST_F(AdminService, WithdrawalsPayTheCheckoutWalletAndAreRecorded) {
  const Address bank = P().NewService("withdrawing");
  // The two deposits fund the cases below: 5000 native against withdrawals of 1200 and 800, and
  // 700 USDT against 300. Their callbacks are not awaited, since a withdrawal draws on what the
  // contract holds on chain.
  Chain().DepositNative(bank, kDepositor, "bob", 5000);
  Chain().DepositToken(bank, TheChain().usdt, "USDT", kDepositor, "bob", 700);

  struct Case {
    std::string name;
    std::string path;
    boost::json::object body;
    std::optional<Address> token;  // none: native
    std::string tokenType, method, log;
  };
  // The native withdrawals name the contract once by service and once by address. The log repeats
  // the request's ServiceName, which is why it is empty in the second case. The first log text
  // stops at "TxHash:" because the hash is not known beforehand.
  const std::vector<Case> cases = {
      {"native by service name",
       "/withdraw/native",
       {{"ServiceName", "withdrawing"}, {"Amount", "1200"}},
       std::nullopt,
       "ETH",
       "Withdraw_Native",
       "INFO: ADMIN_WithdrawNativeToken  succeed: {ServiceName:withdrawing ContractAddress:" +
           bank.Hex() + " Amount:1200 Status:succeed and everything is ok Tx:{Err:<nil> TxHash:"},
      {"native by address",
       "/withdraw/native",
       {{"ContractAddress", bank.Hex()}, {"Amount", "800"}},
       std::nullopt,
       "ETH",
       "Withdraw_Native",
       "INFO: ADMIN_WithdrawNativeToken  succeed: {ServiceName: ContractAddress:" + bank.Hex()},
      {"ERC-20 by service name",
       "/withdraw/erc20",
       {{"ServiceName", "withdrawing"}, {"Amount", "300"}, {"TokenType", "USDT"}},
       TheChain().usdt,
       "USDT",
       "Withdraw_USDT",
       "INFO: ADMIN_WithdrawERC20  succeed: {ServiceName:withdrawing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string amount(c.body.at("Amount").as_string());
    // Reads the checkout wallet's holding in the coin of the current case, so one subtraction
    // serves native and token withdrawals alike.
    auto balance = [&] {
      return c.token ? TokenBalance(*c.token, Dev(kCheckout)) : NativeBalance(Dev(kCheckout));
    };
    const BigInt before = balance();
    auto r = P().Admin(c.path, c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.contentType, kJSON);
    // Exact even for the native coin, because the main wallet signs and pays the gas. Had the
    // checkout wallet paid it, the difference would be the amount less the fee.
    EXPECT_EQ(balance() - before, eth::BigIntFromDecimal(amount).value());

    auto answer = r.Json();
    EXPECT_THAT(Members(answer),
                ElementsAre("ServiceName", "ContractAddress", "Amount", "Status", "Tx"));
    // The address is filled in whether the request gave a service name or an address. On a failed
    // withdrawal it is answered as sent, which the refusal test below relies on.
    EXPECT_EQ(Str(answer, "ContractAddress"), bank.Hex());
    EXPECT_EQ(Str(answer, "Amount"), amount);
    EXPECT_EQ(Str(answer, "Status"), "succeed and everything is ok");
    const auto& tx = answer.at("Tx").as_object();
    // A withdrawal names its hash "TxHash" and gives neither block nor nonce, unlike a deployment,
    // which has "Hash", "BlockNumber" and "Nonce". Clients depend on these names, so they are
    // pinned for each operation.
    EXPECT_THAT(Members(tx), ElementsAre("Err", "TxHash", "GasFee"));
    EXPECT_TRUE(tx.at("Err").is_null());
    const std::string hash = Str(tx, "TxHash");
    const std::string fee = eth::ToDecimal(Receipt(hash).fee);
    EXPECT_EQ(IntegerText(tx.at("GasFee")), fee);

    EXPECT_EQ(
        WithdrawalRows(hash),
        (std::vector<std::vector<std::string>>{{Dev(kMain).Hex(), Dev(kCheckout).Hex(), c.tokenType,
                                                amount, bank.Hex(), "ok", fee, "1"}}));
    EXPECT_EQ(CostRows(hash), (std::vector<std::vector<std::string>>{{c.method, fee}}));
    EXPECT_THAT(P().ServiceLog(), HasSubstr(c.log));
  }
  // 5000 - 1200 - 800 = 3000. The 300 USDT do not count here, as this call reports the contract's
  // native holding.
  EXPECT_EQ(Chain().Cast({"call", bank.Hex(), "balanceAtGasToken()(uint256)"}), "3000");
  EXPECT_THAT(P().ServiceLog(), HasSubstr("INFO: ADMIN_WithdrawNativeToken has been called\n"));
  EXPECT_THAT(P().ServiceLog(), HasSubstr("INFO: ADMIN_WithdrawERC20 has been called\n"));
}

TEST_F(AdminService, RefusedWithdrawalsSendAndStoreNothing) {
  const Address bank = P().NewService("refusing");
  const auto native = Chain().DepositNative(bank, kDepositor, "carol", 1000);
  const auto token = Chain().DepositToken(bank, TheChain().usdt, "USDT", kDepositor, "carol", 100);
  // Both deposits are recorded before the tables are counted, or one recorded later than the
  // count would look like a row the refusals stored.
  ASSERT_TRUE(receiver_->WaitFor(native.txHash.Hex(), 1));
  ASSERT_TRUE(receiver_->WaitFor(token.txHash.Hex(), 1));
  for (const auto& hash : {native.txHash.Hex(), token.txHash.Hex()})
    EXPECT_EQ(P().Count("depositions", "Txhash = '" + hash + "'"), 1) << hash;
  const uint64_t nonce = Nonce(Dev(kMain));
  const auto counts = P().TableCounts();

  const std::string notServed =
      "ERROR: serviceOperator not found, please check the service alive or not";
  // The start of the JSON answer of a chain operation that failed before anything was sent.
  auto failed = [&](std::string amount) {
    // ContractAddress is empty because the request named the service. "Failed" runs straight into
    // the error text with no separator. The \n inside the raw string is a backslash and an n, as
    // the line break appears in the serialized JSON.
    return R"({"ServiceName":"refusing","ContractAddress":"","Amount":")" + amount +
           R"(","Status":"Failedfailed to estimate gas\nexecution reverted)";
  };
  struct Case {
    std::string name;
    std::string path;
    boost::json::object body;
    int status;
    std::string answer;  // a prefix of the answer
  };
  // The amounts sit one above the deposits, 1001 against 1000 and 101 against 100, so an
  // off-by-one in the balance check would show. The same failure is answered 503 for the native
  // coin and 400 for a token. Addresses and token names are matched by their exact text, so other
  // letter case finds nothing.
  const std::vector<Case> cases = {
      {"no contract named",
       "/withdraw/native",
       {{"Amount", "1"}},
       400,
       "ERROR: ContractAddress or ServiceName is required"},
      {"no contract named (ERC-20)",
       "/withdraw/erc20",
       {{"Amount", "1"}, {"TokenType", "USDT"}},
       400,
       "ERROR: ContractAddress or ServiceName is required"},
      {"unknown service",
       "/withdraw/native",
       {{"ServiceName", "nobody"}, {"Amount", "1"}},
       400,
       "the contract not find in db\nrecord not found"},
      {"address in other letter case",
       "/withdraw/native",
       {{"ContractAddress", bank.HexLower()}, {"Amount", "1"}},
       400,
       notServed},
      {"address of no contract",
       "/withdraw/erc20",
       {{"ContractAddress", Fresh(99).Hex()}, {"Amount", "1"}, {"TokenType", "USDT"}},
       400,
       notServed},
      {"fractional amount",
       "/withdraw/native",
       {{"ServiceName", "refusing"}, {"Amount", "1.5"}},
       500,
       ""},
      {"no amount",
       "/withdraw/erc20",
       {{"ServiceName", "refusing"}, {"TokenType", "USDT"}},
       500,
       ""},
      {"more than the contract holds",
       "/withdraw/native",
       {{"ServiceName", "refusing"}, {"Amount", "1001"}},
       503,
       failed("1001")},
      {"more tokens than the contract holds",
       "/withdraw/erc20",
       {{"ServiceName", "refusing"}, {"Amount", "101"}, {"TokenType", "USDT"}},
       400,
       failed("101")},
      {"token name not registered in that case",
       "/withdraw/erc20",
       {{"ServiceName", "refusing"}, {"Amount", "1"}, {"TokenType", "usdt"}},
       400,
       failed("1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = P().Admin(c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.body, StartsWith(c.answer));
    if (c.answer.empty()) {
      EXPECT_EQ(r.body, "");
    }
    // The expected text also tells the content type: a chain operation that failed answers with a
    // JSON object, while the other refusals, the empty ones included, are plain text.
    EXPECT_EQ(r.contentType, c.answer.starts_with("{") ? kJSON : kText);
    if (c.answer.starts_with("{")) {
      // An error shows as an empty object and no error as null, so Err tells that something failed
      // but not what; the reason is in Status. The zero hash and the null fee say that no
      // transaction exists.
      EXPECT_EQ(boost::json::serialize(r.Json().at("Tx")),
                R"({"Err":{},"TxHash":")" + kZeroHash + R"(","GasFee":null})");
    }
  }

  // A wrong proof is refused without using the key up.
  auto [key, value] = P().Key();
  // The proof has the right length but is not the key's digest. The members are written "key" and
  // "value" here, "Key" elsewhere: names are read without regard to letter case.
  auto wrong =
      P().AdminRaw("/withdraw/native",
                   boost::json::serialize(boost::json::object{{"ServiceName", "refusing"},
                                                              {"Amount", "1"},
                                                              {"key", key},
                                                              {"value", std::string(32, '0')}}));
  EXPECT_EQ(wrong.status, 404);
  EXPECT_EQ(wrong.body, "");
  auto upper = value;
  for (auto& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  // A digest made of digits alone has no letters to change. It would then still be the correct
  // proof, and the request would go through and use up the key, so that rare draw is skipped.
  if (upper != value) {
    auto r = P().AdminRaw(
        "/withdraw/native",
        boost::json::serialize(boost::json::object{
            {"ServiceName", "refusing"}, {"Amount", "1"}, {"Key", key}, {"Value", upper}}));
    EXPECT_EQ(r.status, 404) << "the proof is compared exactly";
  }
  // Uses the same key after the wrong proofs, so a 200 shows that they left it alive. A balance
  // query sends no transaction, which keeps the nonce comparison below valid.
  auto balance = P().AdminRaw("/balance/Native",
                              boost::json::serialize(boost::json::object{
                                  {"serviceName", "refusing"}, {"KEY", key}, {"value", value}}));
  EXPECT_EQ(balance.status, 200) << balance.body;

  EXPECT_EQ(Nonce(Dev(kMain)), nonce);
  EXPECT_EQ(P().TableCounts(), counts);
  EXPECT_EQ(Chain().Cast({"call", bank.Hex(), "balanceAtGasToken()(uint256)"}), "1000");
}

// Every admin route the admin server registers, but the key request, now or added later: a
// missing or wrong proof is answered 404 with an empty body, changes no table and sends nothing,
// and writes no line but the request logger's (no "has been called", no lock taken). A wrong
// proof leaves the key usable.
TEST_F(AdminService, EveryRouteButTheKeyRequestRefusesAMissingOrWrongProof) {
  constexpr std::string_view kGroup = "/api/admin/";
  const auto lines = [](const std::string& text) { return size_t(std::ranges::count(text, '\n')); };
  // Until the request logger has written n more lines than logged into the router log.
  const auto awaitRequestLines = [&](size_t logged, size_t n) {
    // Gives up after ten seconds without reporting anything itself. If lines are still missing
    // then, the comparison of counts later in the test is what fails.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (lines(P().Outputs()["router.log"]) < logged + n &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
  };
  // Counted before the key is fetched, so that the log line of that request can be awaited. If it
  // came after the snapshot of the outputs, it would be taken for a line of the refused requests
  // and fail the check for 404.
  const size_t loggedBeforeKey = lines(P().Outputs()["router.log"]);
  auto [key, proof] = P().Key();
  awaitRequestLines(loggedBeforeKey, 1);
  std::string upper = proof;
  for (auto& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  struct Proof {
    std::string name;
    // An absent value leaves the member out of the body altogether, which is a different request
    // from one with an empty text.
    std::optional<std::string> key, value;
  };
  // One live key serves all the routes, so a wrong proof that used it up on any of them would show
  // in the final request. The last case has a key of the usual length with a correctly computed
  // proof, so only its not being live can refuse it.
  const std::vector<Proof> proofs = {
      {"no key, no proof", std::nullopt, std::nullopt},
      {"a live key without its proof", key, std::nullopt},
      {"a live key, the proof in upper case", key, upper},
      {"a live key, the proof of another secret", key, MD5Hex(key + "another-secret")},
      {"a key never issued, with its proof", std::string(32, 'k'),
       MD5Hex(std::string(32, 'k') + std::string(kCallbackKey))},
  };
  // A body each route would act on, were its proof good; every member is of the type any route
  // reads it as, so no route refuses it before the proof.
  boost::json::object acting{{"ServiceName", "nobody"},
                             {"Description", "never deployed"},
                             {"ContractAddress", ""},
                             {"ToAddress", Fresh(40).Hex()},
                             {"Amount", "1"},
                             {"TokenType", "USDT"},
                             {"URL", TheChain().chain.Url() + "/?endpoint=refused"},
                             {"Scope", "givenup"},
                             {"Id", 1},
                             {"IdempotencyKey", "refused-proof"}};
  // Lists the tables from the database itself, where TableCounts() has six fixed names. A table
  // added later is thus covered without a change here.
  const auto tableCounts = [] {
    std::map<std::string, int64_t> out;
    auto tables = P().database.Pool().Query("SHOW TABLES");
    EXPECT_TRUE(tables) << tables.error().Text();
    if (tables)
      for (const auto& t : *tables) out[t.String(0)] = P().Count(t.String(0));
    return out;
  };
  const auto counts = tableCounts();
  // Both wallets are watched because different routes spend from them: the main wallet signs
  // deployments and withdrawals, the checkout wallet signs transfers.
  const uint64_t mainNonce = Nonce(Dev(kMain)), checkoutNonce = Nonce(Dev(kCheckout));

  const auto before = P().Outputs();
  size_t routes = 0, requests = 0;
  for (const auto& route : api::AdminRoutes()) {
    if (!GuardedByProof(route)) continue;
    ++routes;
    // Fills in a placeholder with a value the route accepts: "/balance/:name" would become
    // "/balance/Native". With a token type the handler refuses, a wrong order of checks could hide
    // behind that refusal.
    const std::string target =
        std::regex_replace(route.path, std::regex(":[A-Za-z]+"), std::string("Native"));
    for (const auto& p : proofs) {
      SCOPED_TRACE(route.method + " " + target + ": " + p.name);
      boost::json::object body = acting;
      if (p.key) body["Key"] = *p.key;
      if (p.value) body["Value"] = *p.value;
      auto r = Request(P().adminPort, route.method, target, boost::json::serialize(body));
      ++requests;
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.body, "");
    }
  }
  // The request logger writes its line once the answer is out.
  awaitRequestLines(lines(before.at("router.log")), requests);
  size_t requestLines = 0;
  for (const auto& [name, text] : P().Outputs()) {
    SCOPED_TRACE(name);
    const std::string& old = before.at(name);
    // The outputs must have only grown since the snapshot; cutting off the old length would
    // otherwise yield the wrong part. For instance, 500 old characters and 620 now leave the last
    // 120 to be examined.
    ASSERT_TRUE(text.starts_with(old));
    std::istringstream written(text.substr(old.size()));
    for (std::string line; std::getline(written, line);) {
      // Applies to each new line of all the outputs, so a handler that logs anything before
      // refusing fails here, whatever file it writes to.
      EXPECT_THAT(line, HasSubstr("| 404 |"));
      EXPECT_THAT(line, HasSubstr("\"" + std::string(kGroup)));
      // Counted for the router log alone, so a copy of the request line in another output does not
      // upset the total compared below.
      if (name == "router.log") ++requestLines;
    }
  }
  EXPECT_EQ(requestLines, requests);
  // With an empty or shortened route list, the loop would have little to do and the other checks
  // would pass unnoticed. This floor makes such a run fail.
  EXPECT_GE(routes, 16u) << "the route table is not the one served";
  EXPECT_EQ(tableCounts(), counts);
  EXPECT_EQ(Nonce(Dev(kMain)), mainNonce);
  EXPECT_EQ(Nonce(Dev(kCheckout)), checkoutNonce);
  // None of the wrong proofs used the key up.
  auto good = P().AdminRaw(
      "/outgoing", boost::json::serialize(boost::json::object{{"Key", key}, {"Value", proof}}));
  // The key's one good use comes last; a 200 here needs it to have outlived every wrong proof of
  // every route above.
  EXPECT_EQ(good.status, 200) << good.body;
}

// Every route but the key request reads its body before its proof: a body it cannot read is
// answered 400 with the decoder's text, and the key it carries is not used up.
TEST_F(AdminService, EveryRouteButTheKeyRequestReadsItsBodyBeforeItsProof) {
  struct Case {
    std::string name;
    std::string body;  // $K and $V stand for a live key and its proof
    std::string answerStart;
  };
  // Each body carries a live key, and in the first two the proof as well, so a server that checked
  // or consumed the key first would betray itself below. The first body merely lacks its closing
  // brace. Its answer and those of the others are compared by their start.
  const std::vector<Case> cases = {
      {"not JSON", R"({"Key":"$K","Value":"$V")", "invalid JSON: "},
      {"not an object", R"(["$K","$V"])", "cannot decode array into the request object"},
      {"the key twice", R"({"Key":"$K","KEY":"$K","Value":"$V"})",
       "duplicate member \"KEY\" in the request object"},
      {"the proof not a string", R"({"Key":"$K","Value":7})",
       "cannot decode number into member Value of type string"},
  };
  size_t routes = 0;
  for (const auto& route : api::AdminRoutes()) {
    if (!GuardedByProof(route)) continue;
    ++routes;
    const std::string target =
        std::regex_replace(route.path, std::regex(":[A-Za-z]+"), std::string("Native"));
    // One key for all the cases of a route: the live keys are bounded (security.concurrency).
    auto [key, proof] = P().Key();
    for (const auto& c : cases) {
      SCOPED_TRACE(route.method + " " + target + ": " + c.name);
      // The dollar sign is escaped because it means "end of text" in a regular expression. The
      // replacement has special dollar sequences too, but a key of letters and a hex proof contain
      // none.
      std::string body = std::regex_replace(c.body, std::regex("\\$K"), key);
      body = std::regex_replace(body, std::regex("\\$V"), proof);
      auto r = Request(P().adminPort, route.method, target, body);
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.contentType, kText);
      EXPECT_THAT(r.body, StartsWith(c.answerStart));
    }
    // One use after all four malformed bodies: had any of them consumed the key, this would be
    // answered 404.
    auto again = P().AdminRaw(
        "/outgoing", boost::json::serialize(boost::json::object{{"Key", key}, {"Value", proof}}));
    EXPECT_EQ(again.status, 200) << route.path << ": the key was used up: " << again.body;
  }
  EXPECT_GE(routes, 16u) << "the route table is not the one served";
}

// A member sent twice (also in another letter case, or escaped) is refused before the key is
// checked or anything is done: a reader keeping the first and one keeping the last would act on
// different requests.
TEST_F(AdminService, ABodyWithAMemberTwiceIsRefusedBeforeAnything) {
  const std::string to = Fresh(41).Hex();
  struct Case {
    std::string name;
    std::string path;
    std::string members;  // before Key and Value
    std::string twice;    // as named in the answer
  };
  // The last field is the name as the second of the two members spells it: for "Amount" followed
  // by "amount" the answer must say "amount". The two withdrawal and transfer cases give different
  // amounts, so which one was read would matter.
  const std::vector<Case> cases = {
      {"same name", "/balance/Native", R"("ServiceName":"a","ServiceName":"b")", "ServiceName"},
      {"other letter case", "/withdraw/native", R"("ServiceName":"a","Amount":"1","amount":"900")",
       "amount"},
      {"escaped name", "/deploy", R"("ServiceName":"a","ServiceName":"b")", "ServiceName"},
      {"the amount of a transfer", "/transfer/native",
       R"("ToAddress":")" + to + R"(","Amount":"1","AMOUNT":"1000000")", "AMOUNT"},
  };
  const auto counts = P().TableCounts();
  const uint64_t nonce = Nonce(Dev(kMain));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [key, value] = P().Key();
    // Put together as text because a JSON object of the library holds one value per name and could
    // not carry the duplicate.
    std::string body = "{";
    body += c.members;
    body += R"(,"Key":")";
    body += key;
    body += R"(","Value":")";
    body += value;
    body += R"("})";
    auto r = P().AdminRaw(c.path, body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.contentType, kText);
    EXPECT_EQ(r.body, "duplicate member \"" + c.twice + "\" in the request object");
    // The key was not even looked at: it still passes once.
    auto again = P().AdminRaw("/balance/Native",
                              boost::json::serialize(boost::json::object{
                                  {"ServiceName", "nobody"}, {"Key", key}, {"Value", value}}));
    // The service does not exist, so this request is not expected to succeed. Anything other than
    // 404 is enough to show that the proof was accepted and the key still live.
    EXPECT_NE(again.status, 404) << again.body;
  }
  // The same name twice in the key member itself.
  auto [key, value] = P().Key();
  auto r = P().AdminRaw("/balance/Native", R"({"ServiceName":"a","Key":")" + key +
                                               R"(","key":"x","Value":")" + value + R"("})");
  EXPECT_EQ(r.body, "duplicate member \"key\" in the request object");
  // Members of nested values are not the request's own.
  r = P().Admin("/balance/Native", {{"ServiceName", "nobody"},
                                    {"Extra", boost::json::object{{"a", 1}}},
                                    {"More", boost::json::array{boost::json::object{{"a", 1}}}}});
  // Both nested objects have a member "a", and they must not be taken for duplicates of each other
  // or of the request's own. The request gets past its proof and fails, if at all, for its unknown
  // service.
  EXPECT_NE(r.status, 404);
  EXPECT_THAT(r.body, Not(HasSubstr("duplicate")));
  EXPECT_EQ(P().TableCounts(), counts);
  EXPECT_EQ(Nonce(Dev(kMain)), nonce);
}

TEST_F(AdminService, OneAdminOperationAtATimeAndARevertedWithdrawalIsStoredAsFailed) {
  const Address bank = P().NewService("racing");
  Chain().DepositNative(bank, kDepositor, "dave", 1000);
  // A second withdrawer, to empty the contract under the service's feet.
  Chain().Call(0, bank, chainfixture::BankingABI(), "grantRole",
               {eth::abi::FixedBytesValue(kWithdrawerRole), Dev(kDepositor)});
  // Taken after the set-up, whose deployment added cost rows of its own. The last line of the test
  // expects the same number again.
  const auto costs = P().Count("costs");

  // Both keys are fetched before the race, so the two threads have nothing left to do but send
  // their withdrawals. Each asks for the full 1000, and one will be turned away by the lock.
  std::string bodies[2];
  for (auto& b : bodies) {
    auto [key, value] = P().Key();
    b = boost::json::serialize(boost::json::object{
        {"ServiceName", "racing"}, {"Amount", "1000"}, {"Key", key}, {"Value", value}});
  }
  // Declared outside the block on purpose. The destructor of a std::async future waits for its
  // thread, and the withdrawal waits for a block. If an assertion leaves the block early, the
  // mining guard is destroyed first, mining resumes, and the futures can then finish.
  std::future<Reply> first, second;
  {
    ManualMining mining;
    // Two withdrawals at the same moment: one waits for its block, the other is turned away.
    first =
        std::async(std::launch::async, [&] { return P().AdminRaw("/withdraw/native", bodies[0]); });
    second =
        std::async(std::launch::async, [&] { return P().AdminRaw("/withdraw/native", bodies[1]); });
    // One transaction in the pool means that one of the two requests holds the lock and has sent.
    // It stays there, as no block comes until the guard is released.
    ASSERT_TRUE(ManualMining::WaitPending(1));
    // Whichever came second has its answer already.
    for (int i = 0; i < 600 && first.wait_for(0s) != std::future_status::ready &&
                    second.wait_for(0s) != std::future_status::ready;
         ++i)
      std::this_thread::sleep_for(50ms);
    // Either thread may have won. After the swap, first is the withdrawal that waits for its block
    // and second the one turned away, and the rest of the test relies on that.
    if (first.wait_for(0s) == std::future_status::ready) std::swap(first, second);
    // Must stop the test if neither has answered in the 30 seconds of polling (600 x 50 ms),
    // because get() would then wait for a block that cannot come while mining is off.
    ASSERT_EQ(second.wait_for(0s), std::future_status::ready);
    Reply busy = second.get();
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, "admin service is busy now");
    EXPECT_EQ(busy.contentType, kText);

    // Every operation the main wallet signs is turned away while one runs.
    for (const auto& [path, body] : std::vector<std::pair<std::string, boost::json::object>>{
             {"/withdraw/erc20",
              {{"ServiceName", "racing"}, {"Amount", "1"}, {"TokenType", "USDT"}}},
             {"/deploy", {{"ServiceName", "while-busy"}}}}) {
      SCOPED_TRACE(path);
      auto r = P().Admin(path, body);
      EXPECT_EQ(r.status, 503);
      EXPECT_EQ(r.body, "admin service is busy now");
    }
    // Still just the first withdrawal: the requests that were turned away put nothing into the
    // pool.
    EXPECT_EQ(ManualMining::Pending(), 1);

    // A request without a valid proof is refused as ever: it neither waits for the lock nor
    // learns that it is held.
    for (const char* path : {"/withdraw/native", "/withdraw/erc20", "/deploy"}) {
      SCOPED_TRACE(path);
      auto [key, value] = P().Key();
      auto r = P().AdminRaw(
          path, boost::json::serialize(boost::json::object{{"ServiceName", "racing"},
                                                           {"Amount", "1"},
                                                           {"TokenType", "USDT"},
                                                           {"Key", key},
                                                           {"Value", std::string(32, '0')}}));
      // The same wrong proof is answered 404 as it would be when idle, whereas a valid one got 503
      // above. The difference shows that the proof is checked before the lock.
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.body, "");
    }

    // The other withdrawer goes first in the block, so the service's withdrawal reverts.
    const auto data = chainfixture::BankingABI()
                          .Pack("withdrawWithGasToken",
                                std::vector<eth::abi::Value>{Dev(kDepositor), eth::U256(1000)})
                          .value();
    // Takes out the whole 1000, leaving nothing for the service's withdrawal. The high gas price
    // puts it ahead in the block. With --async cast does not wait for a receipt, which could not
    // come while mining is off.
    Chain().Cast({"send", "--async", "--private-key",
                  std::string(testsupport::kDevKeys[kDepositor]), "--gas-price", "100gwei",
                  "--gas-limit", "100000", bank.Hex(), eth::HexEncode0x(data)});
    // Both transactions have to be in the pool before the block ends, since leaving it mines them
    // together. If the depositor's came later, the service's withdrawal would succeed.
    ASSERT_TRUE(ManualMining::WaitPending(2));
  }
  Reply r = first.get();
  EXPECT_EQ(r.status, 503);
  auto answer = r.Json();
  EXPECT_EQ(Str(answer, "ContractAddress"), "");  // as sent
  EXPECT_EQ(Str(answer, "Status"), "Failedtransaction failed");
  const auto& tx = answer.at("Tx").as_object();
  EXPECT_EQ(tx.at("Err"), boost::json::object());
  const std::string hash = Str(tx, "TxHash");
  const Mined mined = Receipt(hash);
  EXPECT_FALSE(mined.ok);
  // A reverted transaction still pays for its gas, so there is a fee to report, unlike the
  // refusals before sending, whose fee is null.
  EXPECT_EQ(IntegerText(tx.at("GasFee")), eth::ToDecimal(mined.fee));
  // The gas is recorded with the failure, and no cost row claims a withdrawal.
  EXPECT_EQ(WithdrawalRows(hash),
            (std::vector<std::vector<std::string>>{
                {Dev(kMain).Hex(), Dev(kCheckout).Hex(), "ETH", "1000", bank.Hex(),
                 "Failed: transaction failed", eth::ToDecimal(mined.fee), "0"}}));
  EXPECT_EQ(P().Count("costs"), costs);
}

TEST_F(AdminService, TransfersPayFromTheCheckoutWalletAndAreRecorded) {
  // The checkout wallet pays the transfers, so it needs tokens first: 1000 of each covers the 77
  // USDT and 55 WETH sent below.
  for (const Address& token : {TheChain().usdt, TheChain().weth})
    Chain().Call(0, token, chainfixture::TokenABI(), "mint", {Dev(kCheckout), eth::U256(1000)});

  struct Case {
    std::string name;
    std::string path;
    Address to;
    std::string amount, tokenType;
    std::optional<Address> token;
    std::string rowTokenType, method, log;
  };
  // Token transfers accept "usdt" as well as "WETH" and keep the spelling given, in the row as in
  // "Transfer_usdt". A native transfer names no token and is recorded as "ETH". Each case has its
  // own recipient.
  const std::vector<Case> cases = {
      {"native", "/transfer/native", Fresh(1), "12345", "", std::nullopt, "ETH", "Transfer_Native",
       "INFO: ADMIN_TransferNativeToken  succeed: {ToAddress:" + Fresh(1).Hex()},
      {"usdt written as given", "/transfer/erc20", Fresh(2), "77", "usdt", TheChain().usdt, "usdt",
       "Transfer_usdt", "INFO: ADMIN_TransferERC20 succeed: {ToAddress:" + Fresh(2).Hex()},
      {"WETH", "/transfer/erc20", Fresh(3), "55", "WETH", TheChain().weth, "WETH", "Transfer_WETH",
       "INFO: ADMIN_TransferERC20 succeed: {ToAddress:" + Fresh(3).Hex() + " TokenType:WETH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::json::object body{{"ToAddress", c.to.Hex()}, {"Amount", c.amount}};
    if (c.token) body["TokenType"] = c.tokenType;
    auto r = P().Admin(c.path, body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.contentType, kJSON);
    // The whole balance is compared, not a difference, because the recipient held nothing before.
    // Reusing a Fresh() number from another test would break this.
    EXPECT_EQ((c.token ? TokenBalance(*c.token, c.to) : NativeBalance(c.to)),
              eth::BigIntFromDecimal(c.amount).value());

    auto answer = r.Json();
    EXPECT_THAT(Members(answer), ElementsAre("ToAddress", "TokenType", "Amount", "Status", "Tx"));
    EXPECT_EQ(Str(answer, "ToAddress"), c.to.Hex());
    EXPECT_EQ(Str(answer, "TokenType"), c.rowTokenType);
    EXPECT_EQ(Str(answer, "Amount"), c.amount);
    EXPECT_EQ(Str(answer, "Status"), "succeed and everything is ok");
    const auto& tx = answer.at("Tx").as_object();
    EXPECT_TRUE(tx.at("Err").is_null());
    // Native transfers call the hash "Hash" and token transfers "TxHash". Str() gives a marker
    // text for a name that is missing, so the wrong one here would fail at the receipt.
    const std::string hash = Str(tx, c.token ? "TxHash" : "Hash");
    const Mined mined = Receipt(hash);
    const std::string fee = eth::ToDecimal(mined.fee);
    EXPECT_EQ(IntegerText(tx.at("GasFee")), fee);
    if (c.token) {
      EXPECT_THAT(Members(tx), ElementsAre("Err", "TxHash", "GasFee"));
    } else {
      EXPECT_THAT(Members(tx), ElementsAre("Err", "Hash", "GasFee", "BlockNumber", "Nonce"));
      EXPECT_EQ(IntegerText(tx.at("BlockNumber")), std::to_string(mined.block));
    }

    // ContractAddress is the token's own contract, and empty for the native coin. In a withdrawal
    // row the same column holds the service's contract instead.
    EXPECT_EQ(
        P().Rows("transfers", "CallAddress,ToAddress,TokenType,Value,ContractAddress,Status,GasFee",
                 "Txhash = '" + hash + "'"),
        (std::vector<std::vector<std::string>>{{Dev(kCheckout).Hex(), c.to.Hex(), c.rowTokenType,
                                                c.amount, c.token ? c.token->Hex() : "", "ok",
                                                fee}}));
    EXPECT_EQ(CostRows(hash), (std::vector<std::vector<std::string>>{{c.method, fee}}));
    EXPECT_THAT(P().ServiceLog(), HasSubstr(c.log));
  }
  EXPECT_THAT(P().ServiceLog(), HasSubstr("INFO: ADMIN_TransferNativeToken has been called\n"));
}

TEST_F(AdminService, RefusedTransfersSendAndStoreNothing) {
  // Transfers are signed by the checkout wallet, so it is this nonce, not the main wallet's, that
  // would reveal a transaction sent by mistake.
  const uint64_t nonce = Nonce(Dev(kCheckout));
  const auto counts = P().TableCounts();
  const std::string to = Fresh(10).Hex();
  struct Case {
    std::string name;
    std::string path;
    boost::json::object body;
    int status;
    std::string answer;  // exact
  };
  const std::vector<Case> cases = {
      {"fractional native amount",
       "/transfer/native",
       {{"ToAddress", to}, {"Amount", "1.5"}},
       500,
       ""},
      {"fractional token amount",
       "/transfer/erc20",
       {{"ToAddress", to}, {"Amount", "1.5"}, {"TokenType", "USDT"}},
       500,
       ""},
      {"token name in mixed case",
       "/transfer/erc20",
       {{"ToAddress", to}, {"Amount", "1"}, {"TokenType", "Usdt"}},
       400,
       "ERROR:unknow token type"},
      {"no token name",
       "/transfer/erc20",
       {{"ToAddress", to}, {"Amount", "1"}},
       400,
       "ERROR:unknow token type"},
      {"Timeout as text",
       "/transfer/native",
       {{"ToAddress", to}, {"Amount", "1"}, {"Timeout", "30"}},
       400,
       "cannot decode string into member Timeout of type integer"},
      {"fractional Timeout",
       "/transfer/erc20",
       {{"ToAddress", to}, {"Amount", "1"}, {"TokenType", "USDT"}, {"timeout", 2.5}},
       400,
       "cannot decode number 2.5 into member Timeout of type integer"},
      {"malformed native recipient",
       "/transfer/native",
       {{"ToAddress", "0x1234"}, {"Amount", "5"}},
       503,
       R"({"ToAddress":"","TokenType":"","Amount":"5","Status":"Failedinvalid arguments\ninvalid address","Tx":{"Err":{},"Hash":")" +
           kZeroHash + R"(","GasFee":null,"BlockNumber":null,"Nonce":0}})"},
      {"malformed token recipient",
       "/transfer/erc20",
       {{"ToAddress", "0x1234"}, {"Amount", "5"}, {"TokenType", "weth"}},
       400,
       R"({"ToAddress":"0x1234","TokenType":"weth","Amount":"5","Status":"Failedinvalid arguments\ninvalid address","Tx":{"Err":{},"TxHash":"","GasFee":null}})"},
      {"more native tokens than the wallet holds",
       "/transfer/native",
       {{"ToAddress", to}, {"Amount", "1" + std::string(30, '0')}},
       503,
       ""},
      {"more tokens than the wallet holds",
       "/transfer/erc20",
       {{"ToAddress", to}, {"Amount", "1" + std::string(30, '0')}, {"TokenType", "USDT"}},
       400,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = P().Admin(c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    // An empty expected answer has two meanings here. With status 500 the body must really be
    // empty; with another status it marks the cases whose node error text is not fixed and which
    // are checked member by member below.
    if (c.status == 500 || !c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer);
    }
    if (c.answer.empty() && c.status != 500) {
      // Refused by the node before anything was sent: no hash, no fee.
      auto answer = r.Json();
      // The status tells the two routes apart in these cases: 503 comes from the native transfer,
      // which leaves ToAddress empty, and 400 from the token transfer, which repeats it. The name
      // of the hash member follows the same split.
      EXPECT_EQ(Str(answer, "ToAddress"), c.status == 503 ? "" : to);
      EXPECT_THAT(Str(answer, "Status"), StartsWith("Failedfailed to "));
      const auto& tx = answer.at("Tx").as_object();
      EXPECT_EQ(Str(tx, c.status == 503 ? "Hash" : "TxHash"), kZeroHash);
      EXPECT_TRUE(tx.at("GasFee").is_null());
    }
  }
  EXPECT_EQ(Nonce(Dev(kCheckout)), nonce);
  EXPECT_EQ(P().TableCounts(), counts);
  EXPECT_EQ(NativeBalance(Fresh(10)), 0);
}

TEST_F(AdminService, TransfersWaitForTheTransferLockAsLongAsAsked) {
  const auto elapsedSince = [](auto start) {
    // The cast drops fractions, so 19.98 seconds count as 19. The bounds below are therefore in
    // completed seconds.
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                            start);
  };
  // Outside the block for the same reason as in the withdrawal race: the mining guard has to be
  // destroyed before these futures are, or their destructors could wait for transfers that no
  // block confirms.
  std::future<Reply> holder, patient;
  {
    ManualMining mining;
    holder = std::async(std::launch::async, [] {
      return P().Admin("/transfer/native", {{"ToAddress", Fresh(20).Hex()}, {"Amount", "1"}});
    });
    // From here the first transfer has been sent and awaits its block, which makes it the holder
    // of the lock for the requests that follow.
    ASSERT_TRUE(ManualMining::WaitPending(1));

    // A refused key never waits for the lock.
    auto start = std::chrono::steady_clock::now();
    auto [key, value] = P().Key();
    auto refused = P().AdminRaw(
        "/transfer/native",
        boost::json::serialize(boost::json::object{
            {"ToAddress", Fresh(21).Hex()}, {"Amount", "1"}, {"Key", key}, {"Value", "0"}}));
    EXPECT_EQ(refused.status, 404);
    EXPECT_LT(elapsedSince(start), 10s);

    // No Timeout, or a smaller one, counts as 20 one-second attempts.
    start = std::chrono::steady_clock::now();
    auto busy = P().Admin(
        "/transfer/erc20",
        {{"ToAddress", Fresh(22).Hex()}, {"Amount", "1"}, {"TokenType", "USDT"}, {"Timeout", 3}});
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, "service is busy now");
    // The Timeout of 3 did not shorten the wait: an answer after three seconds would fail here.
    // The bound is 19 and not 20 to allow for the dropped fraction.
    EXPECT_GE(elapsedSince(start), 19s);
    EXPECT_LT(elapsedSince(start), 60s);

    // A longer Timeout outlasts the holder once its block is mined. While the holder's
    // transfer is pending only a request with an idempotency key of its own is let through.
    patient = std::async(std::launch::async, [] {
      return P().Admin("/transfer/native", {{"ToAddress", Fresh(23).Hex()},
                                            {"Amount", "2"},
                                            {"Timeout", 60},
                                            {"IdempotencyKey", "patient-transfer"}});
    });
    std::this_thread::sleep_for(2s);
    // Had the longer Timeout been ignored in favour of an immediate refusal, the answer would be
    // there after two seconds. Not being ready shows that the request is still waiting.
    EXPECT_NE(patient.wait_for(0s), std::future_status::ready);
  }
  // The end of the block above has turned mining on and mined the holder's transfer, so the lock
  // comes free and the patient request can send its own. Asking for either result inside the block
  // would hang the test until a time limit.
  Reply first = holder.get(), second = patient.get();
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(NativeBalance(Fresh(23)), 2);
}

TEST_F(AdminService, BalanceOfAServedContractByTokenType) {
  // The three deposits have different amounts, so a balance read from the wrong token cannot pass
  // for the right one.
  const Address bank = P().NewService("balances");
  Chain().DepositNative(bank, kDepositor, "erin", 4321);
  Chain().DepositToken(bank, TheChain().usdt, "USDT", kDepositor, "erin", 222);
  Chain().DepositToken(bank, TheChain().weth, "WETH", kDepositor, "erin", 111);
  auto answer = [&](const std::string& name, const std::string& value) {
    // ServiceName is answered as sent, hence empty when the request gave the address.
    // ContractAddress is filled in either way.
    return R"({"ServiceName":")" + name + R"(","ContractAddress":")" + bank.Hex() +
           R"(","Value":")" + value + R"("})";
  };
  struct Case {
    std::string tokenType;
    boost::json::object body;
    int status;
    std::string answer;
  };
  // The token type is a path segment and is matched exactly: "usdt" is refused here although a
  // transfer accepts it. The contract's address is likewise compared as text, so its lower-case
  // form is not found.
  const std::vector<Case> cases = {
      {"Native", {{"ServiceName", "balances"}}, 200, answer("balances", "4321")},
      {"USDT", {{"ContractAddress", bank.Hex()}}, 200, answer("", "222")},
      {"WETH", {{"ServiceName", "balances"}}, 200, answer("balances", "111")},
      {"native", {{"ServiceName", "balances"}}, 400, "ERROR: unknown token type"},
      {"usdt", {{"ServiceName", "balances"}}, 400, "ERROR: unknown token type"},
      {"Native",
       {{"ContractAddress", bank.HexLower()}},
       400,
       "ERROR: serviceOperator not found, please check the service alive or not"},
      {"Native", {}, 400, "ERROR: ContractAddress or ServiceName is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tokenType + " " + boost::json::serialize(c.body));
    auto r = P().Admin("/balance/" + c.tokenType, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(r.contentType, c.status == 200 ? kJSON : kText);
  }
  // The key is checked before anything else.
  auto r =
      P().AdminRaw("/balance/nonsense", R"({"ServiceName":"nobody","Key":"abc","Value":"def"})");
  // The token type is unknown and the service does not exist, and each would be answered 400 by
  // itself. The 404 shows that neither was looked at before the proof.
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "");
}

}  // namespace
}  // namespace admintest
