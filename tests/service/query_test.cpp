// The admin queries of a running process: deposits with the state of their callbacks, the
// callbacks not delivered, their redelivery to the application server (signed as delivery signs
// them), and what was paid; pages and cursors, refused parameters, and no secret in any answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "adminFixture.hpp"

namespace admintest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Drives the admin endpoints for deposits, callbacks, redelivery and payments of a running
// process, and checks the status, the content type and the text or rows of the answers. Deposits
// come in two ways: one is sent over the chain and delivered by the process itself, the others are
// written straight into the database by StoreGivenUp. Answers pass through Rows, which turns a
// missing list into a test failure. The tests share one process and its database, so rows of one
// test can be seen by another; most queries therefore filter by user account, hash or service
// name.
class QueryService : public ProcessSuite<QueryService> {
 public:
  static boost::json::object ChainSettings() { return {}; }

 protected:
  // A deposit stored as the delivery workers leave one they gave up on: undelivered, no next
  // attempt. Stored by hand, so no worker sends it before the test asks.
  static void StoreGivenUp(const std::string& orderId, const std::string& user) {
    // One time serves for both created_at and updated_at. The order id is bound twice, as Txhash
    // and as OrderId, so a row stored here can be looked up by either name with the same text. The
    // arguments follow the question marks in order: two times, account, Txhash, OrderId.
    const auto now = std::chrono::system_clock::now();
    sql::Value args[] = {now, now, std::string_view(user), std::string_view(orderId),
                         std::string_view(orderId)};
    auto res = P().database.Pool().Exec(
        "INSERT INTO depositions (created_at, updated_at, FromAddress, UserAccount, TokenType, "
        "Value, Txhash, ContractAddress, LogIndex, OrderId, CallbackDelivered, CallbackAttempts, "
        "CallbackNextAt, CallbackError) VALUES (?, ?, "
        "'0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed', "
        "?, 'ETH', '77', ?, '0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359', 0, ?, 0, 6, NULL, "
        "'connection refused')",
        args);
    ASSERT_TRUE(res) << res.error().Text();
  }
  static boost::json::array Rows(const Reply& r, std::string_view member) {
    // The parsed answer is kept in a local because v points into it. The array is copied out on
    // return, as the local ends with the function.
    auto o = r.Json();
    auto* v = o.if_contains(member);
    if (!v || !v->is_array()) {
      // The failure is recorded without stopping the test, and an empty array is returned. A
      // caller that expects no rows still fails when the member is absent, instead of taking its
      // absence for an empty list.
      ADD_FAILURE() << "no " << member << " in " << r.body;
      return {};
    }
    return v->as_array();
  }
};

TEST_F(QueryService, ADepositIsFoundByEachOfItsNamesWithItsCallbackState) {
  const Address bank = P().NewService("queried");
  const auto deposit = Chain().DepositNative(bank, kDepositor, "query-alice", 1234);
  const std::string hash = deposit.txHash.Hex();
  ASSERT_TRUE(receiver_->WaitFor(hash, 1));
  // The key the application server received is kept so that the answers below can be searched for
  // it.
  const std::string signature = Str(receiver_->For(hash).front(), "key");
  // Marked delivered a moment after the answer.
  for (int i = 0; i < 100 && P().Count("depositions",
                                       "CallbackDelivered = 1 AND Txhash = '" + hash + "'") == 0;
       ++i)
    std::this_thread::sleep_for(100ms);

  for (const auto& filter :
       std::vector<boost::json::object>{{{"Txhash", hash}},
                                        {{"UserAccount", "query-alice"}},
                                        {{"ServiceName", "queried"}},
                                        {{"ContractAddress", Lower(bank.Hex())}},
                                        {{"UserAccount", "query-alice"}, {"Delivery", "delivered"}},
                                        {{"Txhash", hash}, {"Since", "2000-01-01T00:00:00Z"}}}) {
    SCOPED_TRACE(boost::json::serialize(filter));
    // Each filter has to find exactly this one deposit, so no other test may store rows for
    // query-alice. The address goes in as lower case, to show that the lookup does not depend on
    // the case that Hex() writes.
    auto r = P().Admin("/deposits", filter);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.contentType, kJSON);
    EXPECT_THAT(r.body, Not(HasSubstr(signature)));
    auto rows = Rows(r, "Deposits");
    ASSERT_EQ(rows.size(), 1u);
    const auto& d = rows[0].as_object();
    // ElementsAre fixes the names and their order, so a member added to the answer, or moved
    // within it, has to be changed here too.
    EXPECT_THAT(
        Members(d),
        ElementsAre("OrderId", "Txhash", "LogIndex", "FromAddress", "UserAccount", "TokenType",
                    "Value", "ContractAddress", "BlockNumber", "BlockHash", "StoredAt", "Callback",
                    "Attempts", "DeliveredAt", "NextAttempt", "LastError", "Chain"));
    EXPECT_EQ(Str(d, "OrderId"), hash);
    EXPECT_EQ(Str(d, "UserAccount"), "query-alice");
    EXPECT_EQ(Str(d, "Value"), "1234");
    EXPECT_EQ(Str(d, "Callback"), "delivered");
    // The first attempt was accepted, so the count is 1, a delivery time is set and no next
    // attempt remains.
    EXPECT_EQ(IntegerText(d.at("Attempts")), "1");
    EXPECT_NE(Str(d, "DeliveredAt"), "");
    EXPECT_EQ(Str(d, "NextAttempt"), "");
    EXPECT_EQ(Str(d, "Chain"), "");
    // One row fits on the first page, so there is no cursor to go on from.
    EXPECT_TRUE(r.Json().at("Next").is_null());
  }
  // Filters that leave it out.
  for (const auto& filter :
       std::vector<boost::json::object>{{{"Txhash", hash}, {"Delivery", "undelivered"}},
                                        {{"Txhash", hash}, {"Until", "2000-01-01 00:00:00"}},
                                        {{"UserAccount", "query-bob"}}}) {
    SCOPED_TRACE(boost::json::serialize(filter));
    // Every filter here names something the deposit fails to meet: it is delivered, it was stored
    // long after 2000, and it belongs to another account. The conditions are joined, as the
    // matching Txhash alone would have found it.
    auto r = P().Admin("/deposits", filter);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(Rows(r, "Deposits").empty());
  }
  // What was paid for the service: its deployment's three transactions, in the ledger (by the
  // service's name) and in the costs.
  auto ledger = P().Admin("/payments", {{"Kind", "deploy"}, {"ServiceName", "queried"}});
  ASSERT_EQ(ledger.status, 200) << ledger.body;
  auto deployments = Rows(ledger, "Payments");
  ASSERT_EQ(deployments.size(), 3u);
  // Of the three transactions, the one whose ledger row has no contract address is looked up in
  // the costs. It is searched there by hash because the costs listing refuses both ServiceName and
  // ContractAddress.
  std::string deployHash;
  for (const auto& row : deployments) {
    const auto& d = row.as_object();
    EXPECT_EQ(Str(d, "Status"), "ok");
    EXPECT_EQ(Str(d, "Service"), "queried");
    // The fee in the ledger is compared with the one worked out from the transaction's receipt,
    // not with a fixed number.
    EXPECT_EQ(Str(d, "GasFee"), eth::ToDecimal(Receipt(Str(d, "Txhash")).fee));
    if (Str(d, "ContractAddress").empty()) deployHash = Str(d, "Txhash");
  }
  auto costs = P().Admin("/payments", {{"Source", "costs"}, {"Txhash", deployHash}});
  ASSERT_EQ(costs.status, 200) << costs.body;
  auto costRows = Rows(costs, "Payments");
  ASSERT_EQ(costRows.size(), 1u);
  EXPECT_EQ(Str(costRows[0].as_object(), "Method"), "Deploy");
}

// A deposit a reorganisation dropped, and one still being checked against the chain, show their
// state in the listing and are found by it.
TEST_F(QueryService, ADepositDroppedByAReorganisationHasAStateOfItsOwn) {
  // The order of storing matters: the listing is newest first, so the unfiltered case below
  // expects these three in reverse.
  StoreGivenUp("0xreorg-dropped", "query-dave");
  StoreGivenUp("0xreorg-checked", "query-dave");
  StoreGivenUp("0xreorg-kept", "query-dave");
  for (const auto& [hash, state] :
       {std::pair{"0xreorg-dropped", 2}, std::pair{"0xreorg-checked", 1}}) {
    // ChainCheck 2 is shown as dropped and 1 as being checked. The third row is not updated and
    // shows an empty state.
    sql::Value args[] = {int64_t{state}, std::string_view(hash)};
    ASSERT_TRUE(
        P().database.Pool().Exec("UPDATE depositions SET ChainCheck = ? WHERE Txhash = ?", args));
  }
  struct Case {
    std::string chain;
    std::vector<std::string> orders;  // newest first
  };
  for (const auto& c :
       {Case{"", {"0xreorg-kept", "0xreorg-checked", "0xreorg-dropped"}},
        Case{"dropped", {"0xreorg-dropped"}}, Case{"checking", {"0xreorg-checked"}}}) {
    SCOPED_TRACE(c.chain);
    boost::json::object q{{"UserAccount", "query-dave"}};
    // The empty case leaves the member out altogether, so it asks for the deposits in every state.
    if (!c.chain.empty()) q["Chain"] = c.chain;
    auto r = P().Admin("/deposits", q);
    ASSERT_EQ(r.status, 200) << r.body;
    std::vector<std::string> orders;
    for (const auto& row : Rows(r, "Deposits")) {
      const auto& d = row.as_object();
      orders.push_back(Str(d, "OrderId"));
      const std::string order = orders.back();
      // The words in a row differ from the words of the filter: "dropped" finds "dropped by a
      // reorganisation", and "checking" finds "being checked".
      EXPECT_EQ(Str(d, "Chain"), order == "0xreorg-dropped"   ? "dropped by a reorganisation"
                                 : order == "0xreorg-checked" ? "being checked"
                                                              : "")
          << order;
    }
    EXPECT_EQ(orders, c.orders);
  }
  auto refused = P().Admin("/deposits", {{"Chain", "gone"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"(ERROR: Chain is "checking", "dropped" or empty)");
}

TEST_F(QueryService, PagesFollowTheirCursorToTheEnd) {
  // Five rows at two a page make pages of 2, 2 and 1, read from 0xpage4 down to 0xpage0.
  for (int i = 0; i < 5; ++i) StoreGivenUp(fmt::format("0xpage{}", i), "query-pager");
  std::vector<std::string> seen;
  std::string cursor;
  int pages = 0;
  do {
    boost::json::object q{{"UserAccount", "query-pager"}, {"Limit", 2}};
    // The first request carries no cursor; each later one sends back the cursor of the page
    // before.
    if (!cursor.empty()) q["Cursor"] = cursor;
    auto r = P().Admin("/callbacks", q);
    ASSERT_EQ(r.status, 200) << r.body;
    for (const auto& row : Rows(r, "Deposits")) seen.push_back(Str(row.as_object(), "OrderId"));
    const auto& next = r.Json().at("Next");
    cursor = next.is_string() ? std::string(next.as_string()) : "";
    // A row stored meanwhile shows on no later page.
    if (pages == 0) StoreGivenUp("0xpage-late", "query-pager");
  } while (!cursor.empty() && ++pages < 10);
  // The exact list shows that no row is skipped or repeated at a page border, and that
  // 0xpage-late, newer than the first page, stays out. The limit of ten pages in the loop keeps a
  // cursor that never ends from hanging the test.
  EXPECT_THAT(seen, ElementsAre("0xpage4", "0xpage3", "0xpage2", "0xpage1", "0xpage0"));
  // A cursor belongs to its listing.
  auto first = P().Admin("/callbacks", {{"UserAccount", "query-pager"}, {"Limit", 1}});
  // Six rows are stored for the account by now, so a page of one leaves more to read and yields a
  // cursor.
  const std::string callbacksCursor = Str(first.Json(), "Next");
  auto foreign = P().Admin("/deposits", {{"Cursor", callbacksCursor}});
  EXPECT_EQ(foreign.status, 400);
}

TEST_F(QueryService, RedeliveryReachesTheApplicationServerSignedAsDeliverySignsIt) {
  StoreGivenUp("0xgiven-up-one", "query-carol");
  auto listed = P().Admin("/callbacks", {{"Delivery", "givenup"}, {"UserAccount", "query-carol"}});
  ASSERT_EQ(listed.status, 200) << listed.body;
  auto rows = Rows(listed, "Deposits");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(Str(rows[0].as_object(), "Callback"), "given up");
  EXPECT_EQ(Str(rows[0].as_object(), "LastError"), "connection refused");
  EXPECT_EQ(IntegerText(rows[0].as_object().at("Attempts")), "6");
  // Nothing has been sent before the request, so the callback that arrives afterwards comes from
  // the redelivery.
  EXPECT_TRUE(receiver_->For("0xgiven-up-one").empty());

  auto r = P().Admin("/callbacks/redeliver", {{"OrderId", "0xgiven-up-one"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"Redelivered":1})");
  // The answer only says how many deposits were made due; the sending follows, so the test waits
  // for it.
  ASSERT_TRUE(receiver_->WaitFor("0xgiven-up-one", 1));
  auto cb = receiver_->For("0xgiven-up-one").front();
  // The whole object is compared, so an extra or missing member fails too. The key is computed
  // again from the received callback, while the other values are checked against what StoreGivenUp
  // wrote.
  EXPECT_EQ(cb, (boost::json::object{{"amount", "77"},
                                     {"cointype", "ETH"},
                                     {"contract", "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359"},
                                     {"from_address", "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed"},
                                     {"key", ExpectedCallbackKey(cb)},
                                     {"order_id", "0xgiven-up-one"},
                                     {"status", "1"},
                                     {"user_account", "query-carol"}}));

  // Every given-up one at once.
  StoreGivenUp("0xgiven-up-two", "query-dave");
  StoreGivenUp("0xgiven-up-three", "query-dave");
  r = P().Admin("/callbacks/redeliver", {{"Scope", "givenup"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The given-up ones of the other tests of the suite go too.
  EXPECT_GE(r.Json().at("Redelivered").to_number<int64_t>(), 2);
  EXPECT_TRUE(receiver_->WaitFor("0xgiven-up-two", 1));
  EXPECT_TRUE(receiver_->WaitFor("0xgiven-up-three", 1));
  // The receiver can have a callback before its row is marked delivered, so the rows are polled,
  // up to 100 times 100 ms, about ten seconds.
  for (int i = 0; i < 100 && P().Count("depositions",
                                       "UserAccount LIKE 'query-%' AND "
                                       "CallbackDelivered = 0 AND OrderId LIKE "
                                       "'0xgiven-up%'") > 0;
       ++i)
    std::this_thread::sleep_for(100ms);
  auto delivered = P().Admin("/deposits", {{"UserAccount", "query-dave"}});
  for (const auto& row : Rows(delivered, "Deposits"))
    EXPECT_EQ(Str(row.as_object(), "Callback"), "delivered");

  // Counted and logged.
  auto metrics = Request(P().adminPort, "GET", "/metrics");
  // Both checks are needed: the first alone would pass if the counter were absent, the second
  // alone if it stood at 0. No exact value is expected, since the sweep above may include rows of
  // other tests.
  EXPECT_THAT(metrics.body, Not(HasSubstr("coffer_callbacks_redelivered_total 0\n")));
  EXPECT_THAT(metrics.body, HasSubstr("coffer_callbacks_redelivered_total "));
  EXPECT_TRUE(HasLine(P().ServiceLog(), {"made due again by an administrator", "0xgiven-up-one"}));
}

TEST_F(QueryService, RefusedParametersAreAnsweredWithWhatIsWrong) {
  struct Case {
    std::string path;
    boost::json::object body;
    // Only the beginning of the answer is compared, so the rest of a message can be reworded
    // freely.
    std::string answerStart;
  };
  // A Limit of the wrong type is refused while the body is decoded, so its text lacks the ERROR
  // prefix that the range check gives. Redelivery wants either an OrderId or the scope "givenup":
  // neither, both, or another scope get the same refusal. Some values are valid in one place only,
  // such as Delivery "delivered", which /deposits accepts and /callbacks refuses.
  const std::vector<Case> cases = {
      {"/deposits", {{"Limit", 1001}}, "ERROR: Limit is 1 to 1000"},
      {"/deposits", {{"Limit", -1}}, "ERROR: Limit is 1 to 1000"},
      {"/deposits", {{"Limit", "ten"}}, "cannot decode string into member Limit"},
      {"/deposits", {{"Cursor", "x"}}, "ERROR: Cursor is not one this listing gave"},
      {"/deposits", {{"Cursor", "deposits.0"}}, "ERROR: Cursor is not one this listing gave"},
      {"/deposits", {{"Since", "yesterday"}}, "ERROR: Since is not a time"},
      {"/deposits", {{"Until", "2026-13-01 00:00:00"}}, "ERROR: Until is not a time"},
      {"/deposits", {{"Delivery", "lost"}}, "ERROR: Delivery is"},
      {"/callbacks", {{"Delivery", "delivered"}}, "ERROR: Delivery is"},
      {"/deposits", {{"ServiceName", "no-such-service"}}, "ERROR: no contract is stored"},
      {"/callbacks/redeliver", {}, "ERROR: name one deposit"},
      {"/callbacks/redeliver", {{"OrderId", "0x1"}, {"Scope", "givenup"}}, "ERROR: name one"},
      {"/callbacks/redeliver", {{"Scope", "all"}}, "ERROR: name one deposit"},
      {"/callbacks/redeliver", {{"OrderId", "0xnever-stored"}}, "ERROR: no deposit has this"},
      {"/payments", {{"Source", "bank"}}, "ERROR: Source is"},
      {"/payments", {{"Source", "withdrawals"}, {"Status", "open"}}, "ERROR: Status filters"},
      {"/payments", {{"Source", "transfers"}, {"Kind", "x"}}, "ERROR: Kind filters"},
      {"/payments", {{"Source", "costs"}, {"ContractAddress", "0x1"}}, "ERROR: the costs are"},
      {"/payments", {{"Source", "costs"}, {"ServiceName", "queried"}}, "ERROR: the costs are"},
      {"/payments", {{"Source", "withdrawals"}, {"ServiceName", "none"}}, "ERROR: no contract"},
  };
  for (const auto& c : cases) {
    // The checks below do not stop the loop, so the trace tells which case failed.
    SCOPED_TRACE(c.path + " " + boost::json::serialize(c.body));
    auto r = P().Admin(c.path, c.body);
    EXPECT_EQ(r.status, 400);
    // Refusals are plain text, unlike the JSON of a listing that succeeds.
    EXPECT_EQ(r.contentType, kText);
    EXPECT_THAT(r.body, ::testing::StartsWith(c.answerStart));
  }
}

}  // namespace
}  // namespace admintest
