// DBManager against a real MariaDB server: schema, every operation's success and failure
// paths, stored values and the diagnostics it prints.
#include "db/db.hpp"
#include "support/test_database.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <map>
#include <thread>

namespace {

using testdb::TestDatabase;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::vector<std::string> kTables = {"contracts",
                                          "endpoints",
                                          "depositions",
                                          "withdrawals",
                                          "costs",
                                          "transfers",
                                          "refused_deposits",
                                          "outgoing_transactions",
                                          "payout_callbacks",
                                          "outgoing_transaction_hashes"};

// SHOW CREATE TABLE of every table, without the auto-increment counter.
std::map<std::string, std::string> Schema(TestDatabase& t) {
  std::map<std::string, std::string> out;
  for (const auto& name : kTables) {
    // The name goes into the statement text through QuoteIdent because a `?` placeholder can stand
    // for a value, not for an identifier.
    auto rows = t.Pool().Query("SHOW CREATE TABLE " + sql::QuoteIdent(name));
    if (!rows) {
      // A table that can't be read is recorded as text instead of ending the loop. The caller's
      // StartsWith("CREATE TABLE") then fails and prints the server's message for that table.
      out[name] = "missing: " + rows.error().Text();
      continue;
    }
    // SHOW CREATE TABLE answers one row: column 0 is the table name, column 1 the statement.
    std::string text = rows->front().String(1);
    auto at = text.find(" AUTO_INCREMENT=");
    // Erases from the space before the option up to the next space: " AUTO_INCREMENT=2 DEFAULT
    // CHARSET" becomes " DEFAULT CHARSET". The second search starts at `at + 1` to step over the
    // leading space just matched. The counter has to go because a row inserted between two
    // snapshots moves it while the schema stays the same.
    if (at != std::string::npos) text.erase(at, text.find(' ', at + 1) - at);
    out[name] = text;
  }
  return out;
}

// Asks the server for the type in its own spelling, so a boolean column reads as "tinyint(1)". A
// missing column and a failed query both give "", which matches no expected type and so fails the
// comparison in the caller.
std::string ColumnType(TestDatabase& t, const std::string& table, const std::string& column) {
  sql::Value args[] = {std::string_view(table), std::string_view(column)};
  auto rows = t.Pool().Query(
      "SELECT COLUMN_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
      "TABLE_NAME = ? AND COLUMN_NAME = ?",
      args);
  if (!rows || rows->empty()) return "";
  return rows->front().String(0);
}

// Builds a deposit with no log index and no block, differing between calls by hash alone. Two
// calls with the same hash therefore give equal deposits, which the duplicate tests and the tests
// with rows of an earlier version depend on. Logged() adds the log index.
db::Deposition Deposit(std::string hash) {
  return db::Deposition{.FromAddress = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed",
                        .UserAccount = "user-1",
                        .TokenType = "USDT",
                        .Value = "1000000",
                        .Txhash = std::move(hash),
                        .ContractAddress = "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359"};
}

// Pass std::nullopt as `num` for a contract without a block number; CreateContract stores that as
// the text "<nil>".
db::Contract MakeContract(std::string address, std::string service, std::optional<db::BigInt> num) {
  return db::Contract{.Address = std::move(address),
                      .ServiceName = std::move(service),
                      .Description = "d",
                      .Status = "deployed",
                      .SyncedBlockNumber = std::move(num)};
}

// ---- schema ----

TEST(Schema, FreshDatabaseGetsSixTablesAndSecondStartChangesNothing) {
  REQUIRE_TEST_DB();
  TestDatabase t;
  auto first = t.Manager();
  ASSERT_TRUE(first);
  auto before = Schema(t);
  for (const auto& name : kTables) {
    ASSERT_THAT(before[name], StartsWith("CREATE TABLE")) << name;
    EXPECT_THAT(before[name], HasSubstr("CHARSET=utf8mb4")) << name;
    EXPECT_THAT(before[name], HasSubstr("`id` bigint(20) unsigned NOT NULL AUTO_INCREMENT"))
        << name;
    EXPECT_THAT(before[name], HasSubstr("`deleted_at` datetime(3) DEFAULT NULL")) << name;
    EXPECT_THAT(before[name], HasSubstr("PRIMARY KEY (`id`)")) << name;
    EXPECT_THAT(before[name], HasSubstr("(`deleted_at`)")) << name;
  }
  EXPECT_THAT(before["contracts"],
              HasSubstr("UNIQUE KEY `uni_contracts_ContractAddress` (`ContractAddress`)"));
  EXPECT_THAT(before["contracts"],
              HasSubstr("UNIQUE KEY `uni_contracts_ServiceName` (`ServiceName`)"));
  EXPECT_THAT(before["contracts"], HasSubstr("`ServiceAlive` tinyint(1) DEFAULT NULL"));
  EXPECT_THAT(before["endpoints"], HasSubstr("UNIQUE KEY `uni_endpoints_URL` (`URL`)"));
  EXPECT_THAT(before["depositions"], HasSubstr("UNIQUE KEY `uni_depositions_OrderId` (`OrderId`)"));
  EXPECT_THAT(before["depositions"],
              HasSubstr("UNIQUE KEY `uni_depositions_Txhash_ContractAddress_PlaceInTx` "
                        "(`Txhash`,`ContractAddress`,`PlaceInTx`)"));
  // A log index changes when a transaction is mined again: it is no key.
  EXPECT_THAT(before["depositions"], Not(HasSubstr("`LogIndex`)")));
  EXPECT_THAT(before["depositions"], Not(HasSubstr("(`Txhash`)")));
  EXPECT_EQ(ColumnType(t, "depositions", "LogIndex"), "bigint(20)");
  // One outcome row per transaction.
  for (const char* table : {"withdrawals", "transfers", "costs"})
    EXPECT_THAT(before[table],
                HasSubstr(fmt::format("UNIQUE KEY `uni_{}_Txhash` (`Txhash`)", table)))
        << table;
  // One payout callback per ledger row.
  EXPECT_THAT(before["payout_callbacks"],
              HasSubstr("UNIQUE KEY `uni_payout_callbacks_OutgoingId` (`OutgoingId`)"));
  EXPECT_EQ(ColumnType(t, "contracts", "Description"), "varchar(1024)");
  EXPECT_EQ(ColumnType(t, "endpoints", "URL"), "varchar(512)");
  EXPECT_EQ(ColumnType(t, "withdrawals", "Successed"), "tinyint(1)");
  EXPECT_EQ(ColumnType(t, "costs", "Method"), "varchar(64)");

  ASSERT_FALSE(first->CreateDepositRecord(Deposit("0x01")));
  first->Close();
  auto second = t.Manager();
  ASSERT_TRUE(second);
  EXPECT_EQ(Schema(t), before);
  EXPECT_EQ(t.Count("depositions"), 1);
}

TEST(Schema, ExistingTableIsBroughtUpToDateAndNothingIsDropped) {
  REQUIRE_TEST_DB();
  TestDatabase t;
  // An older depositions table: ContractAddress missing, Value too narrow, no unique Txhash,
  // no deleted_at index, and a column this code does not know.
  ASSERT_FALSE(
      t.Pool().ExecText("CREATE TABLE depositions (id bigint unsigned AUTO_INCREMENT PRIMARY KEY, "
                        "created_at datetime(3), "
                        "updated_at datetime(3), deleted_at datetime(3), FromAddress varchar(64), "
                        "UserAccount varchar(128), "
                        "TokenType varchar(32), Value varchar(16), Txhash varchar(128), Legacy "
                        "int) CHARSET=utf8mb4"));
  ASSERT_FALSE(
      t.Pool().ExecText("INSERT INTO depositions (FromAddress, Value, Txhash, Legacy) VALUES "
                        "('0xaa', '5', '0xold', 7)"));
  auto m = t.Manager();
  ASSERT_TRUE(m);
  auto schema = Schema(t);
  EXPECT_EQ(ColumnType(t, "depositions", "Value"), "varchar(128)");
  EXPECT_EQ(ColumnType(t, "depositions", "ContractAddress"), "varchar(64)");
  EXPECT_EQ(ColumnType(t, "depositions", "Legacy"), "int(11)");
  EXPECT_THAT(schema["depositions"], HasSubstr("UNIQUE KEY `uni_depositions_OrderId` (`OrderId`)"));
  EXPECT_THAT(schema["depositions"],
              HasSubstr("UNIQUE KEY `uni_depositions_Txhash_ContractAddress_PlaceInTx` "
                        "(`Txhash`,`ContractAddress`,`PlaceInTx`)"));
  EXPECT_THAT(schema["depositions"], HasSubstr("KEY `idx_depositions_deleted_at` (`deleted_at`)"));
  EXPECT_EQ(t.Count("depositions", "Txhash = '0xold' AND Legacy = 7"), 1);
  // The row is named by its hash, as its callback named it.
  EXPECT_EQ(t.Count("depositions", "OrderId = '0xold' AND LogIndex IS NULL"), 1);
  // The other five were created whole.
  EXPECT_THAT(schema["transfers"], StartsWith("CREATE TABLE"));
  // The widened column now takes a full amount.
  EXPECT_FALSE(m->CreateDepositRecord(Deposit("0x02")));
  auto already = m->CheckDepositRecord("0xold");
  ASSERT_TRUE(already);
  EXPECT_TRUE(*already);
}

TEST(Schema, FailedTableUpdateIsReportedAndReturned) {
  REQUIRE_TEST_DB();
  TestDatabase t;
  // Two rows with one hash: the unique constraint cannot be added.
  ASSERT_FALSE(
      t.Pool().ExecText("CREATE TABLE depositions (id bigint unsigned AUTO_INCREMENT PRIMARY KEY, "
                        "Txhash varchar(128))"));
  // Both rows would be named '0xdup' in OrderId, which is unique. The pair (Txhash, LogIndex)
  // would not clash by itself, because a unique index admits repeated NULLs and old rows have no
  // log index.
  ASSERT_FALSE(t.Pool().ExecText("INSERT INTO depositions (Txhash) VALUES ('0xdup'), ('0xdup')"));
  testing::internal::CaptureStderr();
  auto m = db::New(t.Settings());
  // The capture ends before the first ASSERT. A failed ASSERT returns from the test, and stderr
  // would otherwise stay captured for the tests that follow.
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error().Text(), HasSubstr("Duplicate entry"));
  // 1062 is the server's code for a duplicate key. The failure is both printed to stderr and
  // returned, and the two are checked separately.
  EXPECT_THAT(log, HasSubstr("error:can't Migrate to database  Error 1062"));
}

TEST(Connect, UnreachableServerAndBadPasswordFailCleanly) {
  REQUIRE_TEST_DB();
  TestDatabase t;
  auto s = t.Settings();
  s.path = "127.0.0.1:1";  // nothing listens there
  testing::internal::CaptureStdout();
  auto m = db::New(s);
  // EXPECT, because stdout is still being captured here and an early return would leave it so.
  EXPECT_FALSE(m);

  s = t.Settings();
  // The password ends in a tail that no ordinary message contains, so finding that tail in the
  // error or in the output can mean one thing: the password was printed.
  s.password = "wrong-password-d41d8cd9";
  auto bad = db::New(s);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), HasSubstr("Access denied"));
  EXPECT_THAT(bad.error().Text(), Not(HasSubstr("d41d8cd9")));
  EXPECT_THAT(out, Not(HasSubstr("d41d8cd9")));

  // Starts again from good settings, so that the network name is the one thing wrong. An unknown
  // name must be an error and not fall back to some default way of connecting.
  s = t.Settings();
  s.network = "carrier-pigeon";
  EXPECT_FALSE(db::New(s));
}

TEST(Connect, UnixSocket) {
  REQUIRE_TEST_DB();
  if (!testdb::Env("COFFER_TEST_DB_SOCKET")) GTEST_SKIP() << "no socket path";
  TestDatabase t;
  auto s = t.Settings();
  s.network = "unix";
  // With the network set to "unix", `path` is the socket's file path instead of host and port.
  s.path = testdb::Env("COFFER_TEST_DB_SOCKET");
  auto m = db::New(s);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_FALSE((*m)->CreateCostRecord({"deploy", "0x01", "21000"}));
}

// ---- contracts ----

TEST(Contracts, CreateGetDumpAndUpdate) {
  REQUIRE_TEST_DB();
  TestDatabase t;
  auto m = t.Manager();
  ASSERT_TRUE(m);
  // Thirty digits, far above the 64-bit limit of about 1.8e19. It shows that block numbers pass
  // through the database without being squeezed into an integer type.
  db::BigInt big("123456789012345678901234567890");
  ASSERT_FALSE(m->CreateContract(MakeContract("0xA1", "alpha", db::BigInt(17))));
  ASSERT_FALSE(m->CreateContract(MakeContract("0xB2", "beta", big)));

  auto a = m->GetContract("alpha");
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->Address, "0xA1");
  EXPECT_EQ(a->ServiceName, "alpha");
  EXPECT_EQ(a->Description, "d");
  EXPECT_EQ(a->Status, "deployed");
  EXPECT_EQ(a->SyncedBlockNumber, db::BigInt(17));
  // MakeContract sets neither Creator nor ServiceAlive, so these values come from the create path.
  // `updated_at = created_at` demands that a new row gets one and the same time in both columns.
  // The expected 2 covers both contracts at once.
  EXPECT_EQ(t.Count("contracts",
                    "Creator = '0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266' AND "
                    "ServiceAlive = 1 AND created_at IS NOT NULL AND updated_at = created_at"),
            2);

  // The empty name adds no condition: the lowest id.
  auto first = m->GetContract("");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ServiceName, "alpha");

  auto all = m->DumpServingContract();
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->size(), 2u);
  // Keyed by name, since the order of the dump is not part of what is checked.
  std::map<std::string, db::BigInt> nums;
  for (const auto& c : *all) nums[c.ServiceName] = *c.SyncedBlockNumber;
  EXPECT_EQ(nums["beta"], big);

  // Sets the time of the last change far back, so that the update's new `updated_at` can be told
  // from the time of creation without waiting.
  ASSERT_FALSE(t.Pool().ExecText(
      "UPDATE contracts SET updated_at = '2000-01-01' WHERE ServiceName = 'beta'"));
  ASSERT_FALSE(m->UpdateServingContractBlockNum("0xB2", big + 1));
  auto b = m->GetContract("beta");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->SyncedBlockNumber, big + 1);
  EXPECT_EQ(t.Count("contracts", "ServiceName = 'beta' AND updated_at > '2001-01-01'"), 1);
  EXPECT_EQ(b->SyncedBlockHash, "") << "a row saved without a hash has none";
  // The hash of the synced block is saved with its number, and replaced (or cleared) with it.
  const std::string hash = "0x" + std::string(64, 'a');
  // Omitting the hash argument means "no hash", not "keep the old one". That keeps a stored hash
  // from being paired with the number of another block: after `big + 2` with a hash, `big + 3`
  // without one leaves the column NULL.
  ASSERT_FALSE(m->UpdateServingContractBlockNum("0xB2", big + 2, hash));
  b = m->GetContract("beta");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->SyncedBlockNumber, big + 2);
  EXPECT_EQ(b->SyncedBlockHash, hash);
  ASSERT_FALSE(m->UpdateServingContractBlockNum("0xB2", big + 3));
  EXPECT_EQ(m->GetContract("beta")->SyncedBlockHash, "");
  // Both rows: "alpha" never had a hash, and the last update cleared that of "beta".
  EXPECT_EQ(t.Count("contracts", "SyncedBlockHash IS NULL"), 2);
  // An absent number is stored as "<nil>".
  ASSERT_FALSE(m->UpdateServingContractBlockNum("0xB2", std::nullopt));
  EXPECT_EQ(t.Count("contracts", "SyncedBlockNumber = '<nil>'"), 1);

  // Rows marked deleted are invisible.
  ASSERT_FALSE(t.Pool().ExecText("UPDATE contracts SET deleted_at = NOW(3)"));
  EXPECT_FALSE(m->GetContract("alpha"));
  auto none = m->DumpServingContract();
  // An empty dump is a success with no entries, whereas GetContract reports a missing contract as
  // an error.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(Contracts, Failures) {
  REQUIRE_TEST_DB();
  TestDatabase t;
  auto m = t.Manager();
  ASSERT_TRUE(m);

  // An empty name adds no condition, so it finds nothing only while the table is empty. This check
  // has to come before the first CreateContract.
  auto empty = m->GetContract("");
  ASSERT_FALSE(empty);
  // A combined error reads as the operation's own text, a newline, then the cause. Is() matches
  // either part, as the checks on "nobody" below show.
  EXPECT_EQ(empty.error().Text(), "the contract not find in db\nrecord not found");

  auto dumped = m->DumpServingContract();
  ASSERT_TRUE(dumped);
  EXPECT_TRUE(dumped->empty());

  ASSERT_FALSE(m->CreateContract(MakeContract("0xA1", "alpha", db::BigInt(1))));
  // One clash at a time: the first repeats the address under a new name, the second repeats the
  // name under a new address. Either one must be refused by its own unique key.
  for (const auto& dup : {MakeContract("0xA1", "other", db::BigInt(1)),
                          MakeContract("0xC3", "alpha", db::BigInt(1))}) {
    auto err = m->CreateContract(dup);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Is(db::ErrCantCreateContract));
    EXPECT_THAT(err.Text(), StartsWith("can not create contract\nError 1062"));
  }
  EXPECT_EQ(t.Count("contracts"), 1);

  auto missing = m->GetContract("nobody");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "the contract not find in db\nrecord not found");
  EXPECT_TRUE(missing.error().Is(db::ErrRecordNotFound));
  EXPECT_TRUE(missing.error().Is(db::ErrNoServingContract));

  // A contract without a block number: stored as "<nil>", which reads back as no number.
  ASSERT_FALSE(m->CreateContract(MakeContract("0xD4", "nil", std::nullopt)));
  EXPECT_EQ(t.Count("contracts", "ServiceName = 'nil' AND SyncedBlockNumber = '<nil>'"), 1);
  auto nil = m->GetContract("nil");
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().Text(), "the contract not find in db\nSyncedBlockNumber not a bigint");
  EXPECT_TRUE(nil.error().Is(db::ErrSyncedBlockNumberNotBigint));
  // One contract whose number can't be read fails the entire dump, even though "alpha" in the same
  // table is fine.
  auto all = m->DumpServingContract();
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().Text(), "the contract not find in db\nSyncedBlockNumber not a bigint");

  // An update that matches no row is an error, so a caller with a wrong address learns that no
  // progress was saved.
  auto upd = m->UpdateServingContractBlockNum("0xNOPE", db::BigInt(3));
  ASSERT_TRUE(upd);
  EXPECT_EQ(upd.Text(), "can not update serving contract\nrecord not found");
}

TEST(Contracts, StoredNumberMustBeDecimal) {
  REQUIRE_TEST_DB();
  TestDatabase t;
  auto m = t.Manager();
  ASSERT_TRUE(m);
  struct Case {
    std::string text;
    std::string want;  // empty: not a number
  };
  // Accepted is an optional sign followed by decimal digits, and leading zeros are dropped: "007"
  // reads as 7. The second value is 2^64, one more than an unsigned 64-bit integer holds. Refused
  // are the empty text, a lone sign, a hex prefix, digit separators, a leading space and an
  // exponent.
  const std::vector<Case> cases = {{"0", "0"},    {"18446744073709551616", "18446744073709551616"},
                                   {"-5", "-5"},  {"+5", "5"},
                                   {"007", "7"},  {"", ""},
                                   {"<nil>", ""}, {"0x10", ""},
                                   {"1_000", ""}, {" 1", ""},
                                   {"-", ""},     {"1e3", ""}};
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string service = "s" + std::to_string(i);
    // Inserted directly because CreateContract takes a number and could not write texts such as
    // "0x10". The service name also serves as the address: both columns are unique, and a name per
    // case keeps the rows from clashing.
    sql::Value args[] = {std::string_view(service), std::string_view(service),
                         std::string_view(cases[i].text)};
    ASSERT_TRUE(
        t.Pool().Exec("INSERT INTO contracts (ContractAddress, ServiceName, SyncedBlockNumber, "
                      "ServiceAlive) VALUES (?, ?, ?, 1)",
                      args));
    auto got = m->GetContract(service);
    if (cases[i].want.empty()) {
      ASSERT_FALSE(got) << cases[i].text;
      EXPECT_TRUE(got.error().Is(db::ErrSyncedBlockNumberNotBigint));
    } else {
      ASSERT_TRUE(got) << cases[i].text;
      EXPECT_EQ(got->SyncedBlockNumber->str(), cases[i].want);
    }
  }
}

// ---- deposits ----

TEST(Deposits, CreateCheckAndCheckCreate) {
  REQUIRE_TEST_DB();
  TestDatabase t;
  auto m = t.Manager();
  ASSERT_TRUE(m);

  // Two levels of truth: the result says whether the query worked, `*no` says whether the deposit
  // is stored. An unknown hash is a successful "false", not an error.
  auto no = m->CheckDepositRecord("0xaa");
  ASSERT_TRUE(no) << no.error().Text();
  EXPECT_FALSE(*no);

  ASSERT_FALSE(m->CreateDepositRecord(Deposit("0xaa")));
  auto yes = m->CheckDepositRecord("0xaa");
  ASSERT_TRUE(yes);
  EXPECT_TRUE(*yes);

  // CreateDepositRecord refuses a stored deposit, while CheckCreateDepositRecord below accepts it
  // silently. Callers that may see the same deposit twice need the second one.
  auto dup = m->CreateDepositRecord(Deposit("0xaa"));
  ASSERT_TRUE(dup);
  EXPECT_THAT(dup.Text(), StartsWith("can not create deposit record\n"));
  EXPECT_TRUE(dup.Is(db::ErrCantCreateDeposition));

  EXPECT_FALSE(m->CheckCreateDepositRecord(Deposit("0xbb")));
  auto again = Deposit("0xbb");
  // A repeated deposit with another amount is still a success, yet the stored row keeps its first
  // value; the two counts below check this.
  again.Value = "999";
  EXPECT_FALSE(m->CheckCreateDepositRecord(again));
  EXPECT_EQ(t.Count("depositions", "Txhash = '0xbb'"), 1);
  EXPECT_EQ(t.Count("depositions", "Txhash = '0xbb' AND Value = '1000000'"), 1);
  EXPECT_EQ(t.Count("depositions",
                    "created_at IS NOT NULL AND updated_at IS NOT NULL AND deleted_at IS NULL"),
            2);

  // A row marked deleted by hand still counts as stored: the unique indexes see it too, so a
  // deposit it holds would otherwise be refused by them on every try.
  ASSERT_FALSE(
      t.Pool().ExecText("UPDATE depositions SET deleted_at = NOW(3) WHERE Txhash = '0xaa'"));
  auto gone = m->CheckDepositRecord("0xaa");
  ASSERT_TRUE(gone);
  EXPECT_TRUE(*gone);
  EXPECT_FALSE(m->CheckCreateDepositRecord(Deposit("0xaa")));
  // The '0xaa' row has no log index. The same deposit read with log 3 is taken for that row
  // instead of being stored beside it, even though the row is marked deleted. The final count of 1
  // checks this.
  auto logged = Deposit("0xaa");
  logged.LogIndex = 3;
  ASSERT_FALSE(m->CheckCreateDepositRecord(logged));
  ASSERT_FALSE(t.Pool().ExecText("UPDATE depositions SET deleted_at = NOW(3) WHERE LogIndex = 3"));
  auto found = m->RecordDeposit(logged);
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_FALSE(found->Created);
  EXPECT_EQ(t.Count("depositions", "Txhash = '0xaa'"), 1);
}

// A deposit that differs from Deposit(hash) by its log index alone. Two of them with one hash and
// different indexes stand for two equal deposits made in one transaction.
db::Deposition Logged(std::string hash, int64_t logIndex) {
  auto d = Deposit(std::move(hash));
  d.LogIndex = logIndex;
  return d;
}

TEST(Deposits, EveryDepositOfATransactionIsStoredUnderItsOwnOrderId) {
  REQUIRE_TEST_DB();
  TestDatabase t;
  auto m = t.Manager();
  ASSERT_TRUE(m);
  // Two equal deposits of one transaction, then one of another: the first of a transaction
  // stored is named by the bare hash, any further one by the hash and its log index.
  struct Case {
    db::Deposition d;
    bool created;
    std::string orderId;
  };
  auto changed = Logged("0xtx", 7);
  changed.Value = "999";  // a new reading of a stored deposit: the stored row wins
  // The order of the cases matters, since naming follows the order of recording and not the order
  // of the logs. Log 7 comes first and gets the bare "0xtx"; log 2 then finds that name taken and
  // becomes "0xtx-2". Repeats of either return the row already stored under its own name.
  const std::vector<Case> cases = {
      {Logged("0xtx", 7), true, "0xtx"},
      {Logged("0xtx", 2), true, "0xtx-2"},
      {changed, false, "0xtx"},
      {Logged("0xtx", 2), false, "0xtx-2"},
      {Logged("0xother", 0), true, "0xother"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto r = m->RecordDeposit(cases[i].d);
    ASSERT_TRUE(r) << i << r.error().Text();
    EXPECT_EQ(r->Created, cases[i].created) << i;
    EXPECT_EQ(r->Row.OrderId, cases[i].orderId) << i;
    // `Row` is what the table holds, not what was passed in: the `changed` case passes 999 and
    // gets 1000000 back.
    EXPECT_EQ(r->Row.Value, "1000000") << i;
    EXPECT_EQ(r->Row.LogIndex, cases[i].d.LogIndex) << i;
  }
  EXPECT_EQ(t.Count("depositions"), 3);
  // Deposits stored by RecordDeposit start out with their callback not yet delivered.
  EXPECT_EQ(t.Count("depositions", "Txhash = '0xtx' AND CallbackDelivered = 0"), 2);

  // Another writer took the bare hash of a transaction first: the next deposit of it is named
  // by its log index.
  ASSERT_FALSE(t.Pool().ExecText(
      "INSERT INTO depositions (Txhash, LogIndex, OrderId) VALUES ('0xrace', 1, '0xrace')"));
  auto raced = m->RecordDeposit(Logged("0xrace", 4));
  ASSERT_TRUE(raced) << raced.error().Text();
  EXPECT_EQ(raced->Row.OrderId, "0xrace-4");

  // Delivery is kept per order id.
  auto due = m->DueCallbacks(std::chrono::system_clock::now() + std::chrono::seconds(1), 10);
  ASSERT_TRUE(due);
  ASSERT_FALSE(m->MarkCallbackDelivered("0xtx-2"));
  ASSERT_FALSE(m->MarkCallbackFailed("0xtx", std::nullopt, "away"));
  EXPECT_EQ(t.Count("depositions", "OrderId = '0xtx-2' AND CallbackDelivered = 1"), 1);
  EXPECT_EQ(t.Count("depositions",
                    "OrderId = '0xtx' AND CallbackDelivered = 0 AND CallbackError = 'away'"),
            1);
  // `due` was read before the two marks above, so it still lists "0xtx-2", delivered since. The
  // '0xrace' row inserted by hand is not among the due ones.
  std::vector<std::string> dueIds;
  for (const auto& p : *due) dueIds.push_back(p.Row.OrderId);
  EXPECT_THAT(dueIds, ::testing::UnorderedElementsAre("0xtx", "0xtx-2", "0xother", "0xrace-4"));
}

TEST(Schema, RowsOfAnEarlierVersionKeepTheirValuesAndTheirHashAsOrderId) {
  REQUIRE_TEST_DB();
  TestDatabase t;
  // The depositions table as the version before log indexes made it: unique Txhash.
  ASSERT_FALSE(t.Pool().ExecText(
      "CREATE TABLE depositions (id bigint unsigned AUTO_INCREMENT PRIMARY KEY, created_at "
      "datetime(3), updated_at datetime(3), deleted_at datetime(3), FromAddress varchar(64), "
      "UserAccount mediumtext, TokenType varchar(32), Value varchar(128), Txhash varchar(128), "
      "ContractAddress varchar(64), CallbackDelivered boolean NOT NULL DEFAULT 1, "
      "CallbackAttempts int NOT NULL DEFAULT 0, CallbackNextAt datetime(3), CallbackError "
      "varchar(255), CONSTRAINT uni_depositions_Txhash UNIQUE (Txhash), INDEX "
      "idx_depositions_deleted_at (deleted_at), INDEX idx_depositions_CallbackNextAt "
      "(CallbackNextAt)) CHARSET=utf8mb4"));
  // The old row has to agree with what Deposit() builds in sender, account, token, value and
  // contract. RecordDeposit can then take the later reading for the same deposit.
  const auto old = Deposit("0xtwo");
  ASSERT_FALSE(t.Pool().ExecText(
      "INSERT INTO depositions (FromAddress, UserAccount, TokenType, Value, Txhash, "
      "ContractAddress) VALUES ('" +
      old.FromAddress + "', 'user-1', 'USDT', '1000000', '0xtwo', '" + old.ContractAddress + "')"));
  auto m = t.Manager();
  ASSERT_TRUE(m);
  // The old unique index on the hash must be gone after the start. While it stood, the second
  // deposit of '0xtwo' further down would be refused.
  EXPECT_THAT(Schema(t)["depositions"], Not(HasSubstr("(`Txhash`)")));
  EXPECT_EQ(t.Count("depositions", "OrderId = '0xtwo' AND LogIndex IS NULL AND Value = '1000000'"),
            1);

  // The stored deposit, now read with its log index, is the old row; another deposit of that
  // transaction is stored beside it; one that differs from the old row is not taken for it.
  auto first = m->RecordDeposit(Logged("0xtwo", 0));
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_FALSE(first->Created);
  EXPECT_EQ(first->Row.OrderId, "0xtwo");
  // Log 0 was matched to the old row just before. This deposit has another log index and another
  // account, so it gets a row of its own, and since the bare hash is taken it is named "0xtwo-1".
  auto second = Logged("0xtwo", 1);
  second.UserAccount = "user-2";
  auto stored = m->RecordDeposit(second);
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_TRUE(stored->Created);
  EXPECT_EQ(stored->Row.OrderId, "0xtwo-1");
  // The old row is the deposit at log 0 from now on.
  EXPECT_EQ(t.Count("depositions", "OrderId = '0xtwo' AND LogIndex = 0"), 1);
  // The third reading repeats the first and must give the same answer, now that the old row has
  // its log index. The count of 2 confirms that no extra row appeared.
  auto again = m->RecordDeposit(Logged("0xtwo", 0));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->Created);
  EXPECT_EQ(t.Count("depositions"), 2);
}

// ---- a transaction mined again ----

constexpr std::string_view kBanking = "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359";

// A deposit as a road finds it: its place in the transaction, its log and its block.
db::Deposition Found(std::string hash, int64_t place, int64_t logIndex, int64_t block) {
  auto d = Logged(std::move(hash), logIndex);
  d.PlaceInTx = place;
  d.BlockNumber = block;
  d.BlockHash = fmt::format("0xb{}", block);
  return d;
}

// Each row in id order: what identifies it, where it is, what its callback names it.
std::vector<std::string> PlacedRows(TestDatabase& t) {
  std::vector<std::string> out;
  auto rows = t.Pool().Query(
      "SELECT Txhash, COALESCE(PlaceInTx, -1), COALESCE(LogIndex, -1), COALESCE(BlockNumber, "
      "-1), COALESCE(BlockHash, ''), OrderId FROM depositions ORDER BY id");
  EXPECT_TRUE(rows) << rows.error().Text();
  if (rows)
    for (const auto& r : *rows)
      out.push_back(fmt::format("{} place {} log {} block {} {} order {}", r.String(0), r.Int(1),
                                r.Int(2), r.Int(3), r.String(4), r.String(5)));
  return out;
}

// A reorganisation drops the block and the transaction is mined again elsewhere, its logs at
// other indexes: each deposit is the row stored for it, moved to where it is now, with its order
// id; no new row, so no second callback. One by one and in a batch alike.
TEST(Deposits, TransactionMinedAgainIsTheSameDeposits) {
  REQUIRE_TEST_DB();
  struct Case {
    const char* name;
    std::vector<db::Deposition> first, again;
    std::vector<std::string> rows;
  };
  const std::vector<Case> cases = {
      {"another block, another log index",
       {Found("0x1", 0, 3, 10)},
       {Found("0x1", 0, 7, 11)},
       {"0x1 place 0 log 7 block 11 0xb11 order 0x1"}},
      {"the same block number, behind other transactions",
       {Found("0x1", 0, 0, 10)},
       {Found("0x1", 0, 2, 10)},
       {"0x1 place 0 log 2 block 10 0xb10 order 0x1"}},
      {"both deposits shift; the first takes the second's old index",
       {Found("0x2", 0, 3, 10), Found("0x2", 1, 5, 10)},
       {Found("0x2", 0, 5, 12), Found("0x2", 1, 9, 12)},
       {"0x2 place 0 log 5 block 12 0xb12 order 0x2",
        "0x2 place 1 log 9 block 12 0xb12 order 0x2-5"}},
      {"both shift down; the second takes the first's old index",
       {Found("0x3", 0, 3, 10), Found("0x3", 1, 5, 10)},
       {Found("0x3", 1, 3, 12), Found("0x3", 0, 1, 12)},
       {"0x3 place 0 log 1 block 12 0xb12 order 0x3",
        "0x3 place 1 log 3 block 12 0xb12 order 0x3-5"}},
  };
  for (const auto& c : cases) {
    for (const bool batch : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, batch ? "in a batch" : "one by one"));
      TestDatabase t;
      auto m = t.Manager();
      ASSERT_TRUE(m);
      std::map<std::string, std::string> orderIds;  // "<hash>/<place>" -> order id
      for (const auto& d : c.first) {
        auto r = m->RecordDeposit(d);
        ASSERT_TRUE(r) << r.error().Text();
        ASSERT_TRUE(r->Created);
        orderIds[fmt::format("{}/{}", d.Txhash, *d.PlaceInTx)] = r->Row.OrderId;
      }
      std::vector<db::RecordedDeposit> got;
      if (batch) {
        auto r = m->RecordDeposits(c.again);
        ASSERT_TRUE(r) << r.error().Text();
        got = *r;
      } else {
        for (const auto& d : c.again) {
          auto r = m->RecordDeposit(d);
          ASSERT_TRUE(r) << r.error().Text();
          got.push_back(*r);
        }
      }
      ASSERT_EQ(got.size(), c.again.size());
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_FALSE(got[i].Created) << i;
        EXPECT_EQ(got[i].Row.OrderId,
                  orderIds[fmt::format("{}/{}", c.again[i].Txhash, *c.again[i].PlaceInTx)])
            << i;
        EXPECT_EQ(got[i].Row.LogIndex, c.again[i].LogIndex) << i;
        EXPECT_EQ(got[i].Row.BlockHash, c.again[i].BlockHash) << i;
      }
      EXPECT_EQ(PlacedRows(t), c.rows);
      EXPECT_EQ(t.Count("depositions", "CallbackDelivered = 0"),
                static_cast<int64_t>(c.first.size()));
    }
  }
}

// A transaction mined again runs again, and a contract may pay another amount (or user) at the
// same place this time: that is not the deposit stored and called back there. The stored one is
// marked to check against the chain, the new one is refused (kept aside) while that one may still
// hold; once the check drops the stored one, the new one is a deposit of its own at that place,
// named by a new order id (its log index is the other deposit's old one here).
TEST(Deposits, DepositMinedAgainPayingOtherwiseIsNotTheStoredOne) {
  REQUIRE_TEST_DB();
  auto paying = [](db::Deposition d, std::string value) {
    d.Value = std::move(value);
    return d;
  };
  const std::vector<db::Deposition> first = {Found("0xp", 0, 3, 10), Found("0xp", 1, 4, 10)};
  const db::Deposition less = paying(Found("0xp", 0, 4, 11), "1");
  const db::Deposition same = Found("0xp", 1, 5, 11);
  for (const bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "in a batch" : "one by one");
    TestDatabase t;
    auto m = t.Manager();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->RecordDeposits(first));
    const auto stored = PlacedRows(t);
    auto record = [&](const db::Deposition& d) -> util::Result<db::RecordedDeposit> {
      if (!batch) return m->RecordDeposit(d);
      auto r = m->RecordDeposits({d});
      if (!r) return util::Fail(r.error());
      return r->front();
    };
    if (batch) {
      auto r = m->RecordDeposits({less, same});
      ASSERT_FALSE(r) << "taken for the deposit stored at its place";
      EXPECT_TRUE(r.error().Is(db::ErrRefusedData)) << r.error().Text();
      EXPECT_EQ(PlacedRows(t), stored) << "a refused batch stores nothing";
    }
    // Then recorded alone, as the consumer records the deposits of a refused batch.
    auto refused = m->RecordDeposit(less);
    ASSERT_FALSE(refused) << "taken for the deposit stored at its place";
    EXPECT_TRUE(refused.error().Is(db::ErrRefusedData)) << refused.error().Text();
    EXPECT_THAT(refused.error().Text(), HasSubstr("order id 0xp, 1000000"));
    EXPECT_EQ(t.Count("depositions",
                      "OrderId = '0xp' AND ChainCheck = 1 AND LogIndex = 3 AND "
                      "BlockNumber = 10 AND Value = '1000000'"),
              1);
    auto moved = record(same);
    ASSERT_TRUE(moved) << moved.error().Text();
    EXPECT_FALSE(moved->Created);
    EXPECT_EQ(moved->Row.OrderId, "0xp-4");

    // The check drops the stored one: the one paid now is stored, called back under its own
    // order id, and found stored from then on.
    auto row = t.Pool().First("SELECT id FROM depositions WHERE OrderId = '0xp'");
    ASSERT_TRUE(row);
    ASSERT_FALSE(m->FinishDepositCheck(row->Int(0), true));
    for (const bool created : {true, false}) {
      auto r = record(less);
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->Created, created);
      EXPECT_EQ(r->Row.OrderId, "0xp-4-1");
      EXPECT_EQ(r->Row.Value, "1");
    }
    EXPECT_EQ(PlacedRows(t), (std::vector<std::string>{
                                 "0xp place -1 log 3 block 10 0xb10 order 0xp",
                                 "0xp place 1 log 5 block 11 0xb11 order 0xp-4",
                                 "0xp place 0 log 4 block 11 0xb11 order 0xp-4-1",
                             }));
    EXPECT_EQ(t.Count("depositions", "OrderId = '0xp' AND ChainCheck = 2"), 1);
  }
}

// A deposit reported dropped by a reorganisation is often mined again later, from the nodes'
// pools; the operator may have had its credit reversed on the report. Found in a block again
// (another block, or its own when the chain went back to that branch), its row leaves the
// dropped state and the log says so: no new callback follows, so the credit is the operator's
// to restore.
TEST(Deposits, DroppedDepositFoundAgainIsToldToTheOperator) {
  REQUIRE_TEST_DB();
  struct Case {
    const char* name;
    db::Deposition again;
    std::string where;
  };
  const Case cases[] = {
      {"mined again in another block", Found("0xd", 0, 4, 12), "block 12 (0xb12), log index 4"},
      {"its own block back", Found("0xd", 0, 3, 10), "block 10 (0xb10), log index 3"},
  };
  for (const auto& c : cases) {
    for (const bool batch : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, batch ? "in a batch" : "one by one"));
      TestDatabase t;
      auto m = t.Manager();
      ASSERT_TRUE(m);
      ASSERT_TRUE(m->RecordDeposit(Found("0xd", 0, 3, 10)));
      auto row = t.Pool().First("SELECT id FROM depositions WHERE OrderId = '0xd'");
      ASSERT_TRUE(row);
      ASSERT_EQ(m->MarkTransactionToCheck(kBanking, "0xd").value_or(0), 1u);
      ASSERT_FALSE(m->FinishDepositCheck(row->Int(0), true));
      testing::internal::CaptureStderr();  // the service log's lines
      db::RecordedDeposit r;
      if (batch) {
        auto got = m->RecordDeposits({c.again, c.again});
        if (got) r = got->front();
      } else if (auto got = m->RecordDeposit(c.again)) {
        r = *got;
      }
      const std::string out = testing::internal::GetCapturedStderr();
      EXPECT_FALSE(r.Created);
      EXPECT_EQ(r.Row.OrderId, "0xd");
      EXPECT_EQ(t.Count("depositions", "ChainCheck IS NULL"), 1);
      const std::string told =
          "deposit 0xd reported dropped by a reorganisation is on the chain "
          "again: " +
          c.where +
          "; order id 0xd stands, no new callback: credit it again if its "
          "credit was reversed";
      EXPECT_THAT(out, HasSubstr(told));
      EXPECT_EQ(out.find(told), out.rfind(told)) << "told once";
    }
  }
}

// Rows stored with their log index before places were kept get the rank of that index among the
// logs stored for their transaction and contract, refused deposits counted; rows without a log
// index keep none and are still matched as before.
TEST(Schema, EarlierRowsGetTheirPlaceFromTheirLogIndexes) {
  REQUIRE_TEST_DB();
  TestDatabase t;
  {
    auto fresh = t.Manager();
    ASSERT_TRUE(fresh);
    fresh->Close();
  }
  // The tables as the version before places made them.
  ASSERT_FALSE(t.Pool().ExecText(
      "ALTER TABLE depositions DROP INDEX uni_depositions_Txhash_ContractAddress_PlaceInTx, DROP "
      "COLUMN PlaceInTx, ADD CONSTRAINT uni_depositions_Txhash_LogIndex UNIQUE (Txhash, "
      "LogIndex)"));
  ASSERT_FALSE(t.Pool().ExecText("ALTER TABLE refused_deposits DROP COLUMN PlaceInTx"));
  const std::string other = "0x00000000000000000000000000000000000000d0";
  auto row = [](const std::string& hash, const std::string& log, std::string_view contract,
                const std::string& order) {
    return fmt::format(
        "INSERT INTO depositions (Txhash, LogIndex, ContractAddress, OrderId, UserAccount, Value, "
        "BlockNumber, BlockHash) VALUES ('{}', {}, '{}', '{}', 'user-1', '1000000', 10, '0xb10')",
        hash, log, contract, order);
  };
  for (const auto& stmt : {
           row("0xm", "9", kBanking, "0xm"),
           row("0xm", "4", kBanking, "0xm-4"),
           row("0xm", "5", other, "0xm-5"),
           row("0xl", "NULL", kBanking, "0xl"),
           row("0xn", "2", kBanking, "0xn"),
           // A refused deposit of 0xm between the two stored ones, and one that was stored later.
           fmt::format("INSERT INTO refused_deposits (Txhash, LogIndex, Event, NextAttemptAt) "
                       "VALUES ('0xm', 6, '{{\"To\":\"{}\",\"TxHash\":\"0xm\",\"LogIndex\":6}}', "
                       "'2000-01-01')",
                       kBanking),
           fmt::format("INSERT INTO refused_deposits (Txhash, LogIndex, Event, Resolved) VALUES "
                       "('0xn', 2, '{{\"To\":\"{}\",\"TxHash\":\"0xn\",\"LogIndex\":2}}', 1)",
                       kBanking),
       })
    ASSERT_FALSE(t.Pool().ExecText(stmt)) << stmt;
  auto m = t.Manager();
  ASSERT_TRUE(m);
  EXPECT_EQ(PlacedRows(t), (std::vector<std::string>{
                               "0xm place 2 log 9 block 10 0xb10 order 0xm",
                               "0xm place 0 log 4 block 10 0xb10 order 0xm-4",
                               "0xm place 0 log 5 block 10 0xb10 order 0xm-5",
                               "0xl place -1 log -1 block 10 0xb10 order 0xl",
                               "0xn place 0 log 2 block 10 0xb10 order 0xn",
                           }));
  EXPECT_EQ(t.Count("refused_deposits", "Txhash = '0xm' AND PlaceInTx = 1"), 1);
  EXPECT_EQ(t.Count("refused_deposits", "Txhash = '0xn' AND PlaceInTx = 0"), 1);
  EXPECT_THAT(Schema(t)["depositions"], Not(HasSubstr("uni_depositions_Txhash_LogIndex")));
  auto due = m->RefusedDepositsDue(std::chrono::system_clock::now(), 0, 10);
  ASSERT_TRUE(due);
  ASSERT_EQ(due->size(), 1u);
  EXPECT_EQ((*due)[0].PlaceInTx, 1);

  // Found again where the chain has them now: the rows stored, the legacy one claimed.
  struct Case {
    db::Deposition d;
    std::string orderId;
  };
  const Case cases[] = {
      {Found("0xm", 2, 12, 11), "0xm"},
      {Found("0xm", 0, 9, 11), "0xm-4"},
      {Found("0xl", 0, 3, 11), "0xl"},
  };
  for (const auto& c : cases) {
    auto r = m->RecordDeposit(c.d);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_FALSE(r->Created) << c.orderId;
    EXPECT_EQ(r->Row.OrderId, c.orderId);
  }
  EXPECT_EQ(t.Count("depositions"), 5);
  EXPECT_EQ(t.Count("depositions", "Txhash = '0xl' AND PlaceInTx = 0 AND LogIndex = 3"), 1);
  EXPECT_EQ(t.Count("depositions", "Txhash = '0xm' AND PlaceInTx = 2 AND LogIndex = 12"), 1);
  // A second start changes nothing more.
  m->Close();
  const auto before = PlacedRows(t);
  ASSERT_TRUE(t.Manager());
  EXPECT_EQ(PlacedRows(t), before);
}

// ---- deposits recorded in batches ----

// What the table holds, row by row in id order, with what decides how a deposit is found.
std::vector<std::string> DepositRows(TestDatabase& t) {
  std::vector<std::string> out;
  // A missing log index is shown as -1, which keeps it apart from log 0. Ids and times are left
  // out because they may differ between two databases that decided the same way; ordering by id
  // still exposes a different order of insertion.
  auto rows = t.Pool().Query(
      "SELECT Txhash, COALESCE(LogIndex, -1), OrderId, UserAccount, Value, deleted_at IS NULL, "
      "CallbackDelivered FROM depositions ORDER BY id");
  // EXPECT, because gtest's ASSERT macros return without a value and can't be used in a function
  // that returns one.
  EXPECT_TRUE(rows) << rows.error().Text();
  if (rows)
    for (const auto& r : *rows)
      out.push_back(fmt::format("{} log {} order {} user {} value {} live {} delivered {}",
                                r.String(0), r.Int(1), r.String(2), r.String(3), r.String(4),
                                r.Int(5), r.Int(6)));
  return out;
}

// One transaction for a batch decides every deposit as recording them one after the other does:
// duplicates inside the batch, rows stored already (marked deleted too), further deposits of a
// transaction, rows of an earlier version (no log index), a bare hash another writer took.
TEST(DepositBatches, DecideEachDepositAsRecordingThemOneByOne) {
  REQUIRE_TEST_DB();
  auto user = [](db::Deposition d, std::string u) {
    d.UserAccount = std::move(u);
    return d;
  };
  auto block = [](db::Deposition d) {
    d.BlockNumber = 42;
    d.BlockHash = "0xb42";
    return d;
  };
  struct Case {
    const char* name;
    std::vector<std::string> before;  // statements run first
    std::vector<db::Deposition> batch;
    std::vector<std::string> orderIds;  // "+id" created, "=id" found stored
  };
  // An earlier version's row: no log index, named by its hash.
  const auto legacy = [](const std::string& hash, const std::string& account) {
    // The fixed fields repeat those of Deposit(), so with account "user-1" the row equals a
    // deposit made by that helper, and with any other account it does not. LogIndex is left out of
    // the column list.
    return "INSERT INTO depositions (FromAddress, UserAccount, TokenType, Value, Txhash, "
           "ContractAddress, OrderId) VALUES ('0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed', '" +
           account + "', 'USDT', '1000000', '" + hash +
           "', '0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359', '" + hash + "')";
  };
  // In the first case log 0 of '0xa' takes the bare hash and log 1 becomes "0xa-1", while '0xc'
  // recorded without a log index also absorbs its later reading at log 2. With rows of an earlier
  // version, '0xold' is matched at log 0, but '0xold2' belongs to "user-1" and the batch brings
  // "user-2", so a new row "0xold2-4" is stored. Deposits with an empty hash count as one: the
  // first is created, the second found.
  const std::vector<Case> cases = {
      {"duplicates and a transaction's further deposits inside the batch",
       {},
       {Logged("0xa", 0), Logged("0xa", 0), block(Logged("0xa", 1)), Logged("0xb", 3),
        Logged("0xa", 1), Deposit("0xc"), Deposit("0xc"), Logged("0xc", 2)},
       {"+0xa", "=0xa", "+0xa-1", "+0xb", "=0xa-1", "+0xc", "=0xc", "=0xc"}},
      {"rows stored already, one marked deleted",
       {"INSERT INTO depositions (Txhash, LogIndex, OrderId, deleted_at) VALUES ('0xs', 0, "
        "'0xs', NOW(3))",
        "INSERT INTO depositions (Txhash, LogIndex, OrderId) VALUES ('0xt', 0, '0xt')"},
       {Logged("0xs", 0), Logged("0xt", 0), Logged("0xt", 5), Deposit("0xs")},
       {"=0xs", "=0xt", "+0xt-5", "=0xs"}},
      {"rows of an earlier version",
       {legacy("0xold", "user-1"), legacy("0xold2", "user-1")},
       {Logged("0xold", 0), Logged("0xold", 1), user(Logged("0xold2", 4), "user-2"),
        Logged("0xold", 0)},
       {"=0xold", "+0xold-1", "+0xold2-4", "=0xold"}},
      {"a bare hash another writer took",
       {"INSERT INTO depositions (Txhash, LogIndex, OrderId) VALUES ('0xrace', 1, '0xrace')"},
       {Logged("0xrace", 4), Logged("0xrace", 1)},
       {"+0xrace-4", "=0xrace"}},
      {"deposits without a hash", {}, {Deposit(""), Deposit("")}, {"+", "="}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two fresh databases per case, prepared with the same statements. One receives the batch, the
    // other the same deposits one at a time, so the single path serves as the reference for the
    // batch path.
    TestDatabase batched, single;
    auto mb = batched.Manager();
    auto ms = single.Manager();
    ASSERT_TRUE(mb && ms);
    for (const auto& stmt : c.before) {
      ASSERT_FALSE(batched.Pool().ExecText(stmt));
      ASSERT_FALSE(single.Pool().ExecText(stmt));
    }
    auto got = mb->RecordDeposits(c.batch);
    ASSERT_TRUE(got) << got.error().Text();
    // The answer has one entry per deposit passed in, in the same order and with duplicates
    // included, so callers can pair the two by index.
    ASSERT_EQ(got->size(), c.batch.size());
    for (size_t i = 0; i < c.batch.size(); ++i) {
      auto one = ms->RecordDeposit(c.batch[i]);
      ASSERT_TRUE(one) << i << one.error().Text();
      const auto& r = (*got)[i];
      // Builds the notation of `orderIds`: a deposit newly stored as "0xa-1" gives "+0xa-1", and
      // one found there gives "=0xa-1".
      EXPECT_EQ((r.Created ? "+" : "=") + r.Row.OrderId, c.orderIds[i]) << i;
      EXPECT_EQ(r.Created, one->Created) << i;
      EXPECT_EQ(r.Row.OrderId, one->Row.OrderId) << i;
      EXPECT_EQ(r.Row.LogIndex, one->Row.LogIndex) << i;
      EXPECT_EQ(r.Row.BlockHash, one->Row.BlockHash) << i;
    }
    // The results agreeing is not enough, so the tables are compared as well: a row written twice
    // or in another order would show here and not above.
    EXPECT_EQ(DepositRows(batched), DepositRows(single));
  }
}

// More deposits than one statement takes: every one stored once, and found stored after.
TEST(DepositBatches, LargeBatchesAreSplitIntoStatementsAndFoundAgain) {
  REQUIRE_TEST_DB();
  TestDatabase t;
  auto m = t.Manager();
  ASSERT_TRUE(m);
  std::vector<db::Deposition> batch;
  batch.reserve(300);
  for (int i = 0; i < 300; ++i) batch.push_back(Logged(fmt::format("0x{:04x}", i), i % 3));
  auto first = m->RecordDeposits(batch);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(std::count_if(first->begin(), first->end(), [](auto& r) { return r.Created; }), 300);
  EXPECT_EQ(t.Count("depositions", "CallbackDelivered = 0 AND CallbackNextAt IS NOT NULL"), 300);
  auto again = m->RecordDeposits(batch);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(std::count_if(again->begin(), again->end(), [](auto& r) { return r.Created; }), 0);
  EXPECT_EQ(t.Count("depositions"), 300);
}

// A batch the table refuses stores nothing and says the data was refused, so its deposits can be
// recorded one by one; so does one whose hashes the table takes for stored ones only by its
// collation, which the batch's byte-for-byte matching would decide otherwise.
TEST(DepositBatches, RefusedBatchStoresNothing) {
  REQUIRE_TEST_DB();
  struct Case {
    const char* name;
    std::vector<db::Deposition> batch;
  };
  // The first batch fails on width, as Txhash holds 128 characters. In the second, '0xab' is new
  // by its bytes but equals the stored '0xAB' for the table. In the third the log indexes differ,
  // yet each deposit would be named by its bare hash, and '0xcd' and '0xCD' are the same OrderId
  // to the unique key. "0xgood" could be stored by itself, so its absence shows that the batch is
  // undone as a whole.
  const std::vector<Case> cases = {
      {"a hash longer than its column", {Logged("0xgood", 0), Logged(std::string(200, 'h'), 0)}},
      {"a stored hash in other letter case", {Logged("0xgood", 0), Logged("0xab", 0)}},
      {"two hashes in other letter case", {Logged("0xcd", 0), Logged("0xCD", 1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDatabase t;
    auto m = t.Manager();
    ASSERT_TRUE(m);
    ASSERT_FALSE(m->CreateDepositRecord(Logged("0xAB", 0)));
    auto got = m->RecordDeposits(c.batch);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(db::ErrRefusedData)) << got.error().Text();
    EXPECT_TRUE(got.error().Is(db::ErrCantCreateDeposition)) << got.error().Text();
    // The one row is '0xAB' from the setup.
    EXPECT_EQ(t.Count("depositions"), 1);
  }
}

// The block of each deposit is stored with it. The deposits of one contract from a range of
// blocks whose transaction the range no longer holds are marked to check (rows without a block
// hash, rows already marked or dropped are left), read back lowest id first after a cursor with
// their place among the stored deposits of their transaction, and their check finishes once.
TEST(Deposits, BlockIsStoredAndMissingOnesAreMarkedToCheck) {
  REQUIRE_TEST_DB();
  TestDatabase t;
  auto m = t.Manager();
  ASSERT_TRUE(m);
  const std::string bank = "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359";
  auto at = [&](std::string hash, std::optional<int64_t> block, std::string blockHash,
                const std::string& contract = "", int64_t logIndex = 0) {
    auto d = Deposit(std::move(hash));
    d.BlockNumber = block;
    d.BlockHash = std::move(blockHash);
    d.ContractAddress = contract.empty() ? bank : contract;
    d.LogIndex = logIndex;
    return d;
  };
  for (const auto& d :
       {at("0x01", 12, "0xb12"), at("0x02", 10, "0xb10"), at("0x03", 11, ""),
        at("0x04", std::nullopt, ""), at("0x05", 20, "0xb20"), at("0x06", 11, "0xb11", "0xOTHER"),
        at("0x07", 10, "0xb10", "", 4), at("0x07", 10, "0xb10", "", 9)})
    ASSERT_TRUE(m->RecordDeposits({d})) << d.Txhash;
  EXPECT_EQ(t.Count("depositions", "BlockNumber IS NULL AND BlockHash IS NULL"), 1);
  EXPECT_EQ(t.Count("depositions", "BlockNumber = 11 AND BlockHash IS NULL"), 1);

  auto marked = m->MarkDepositsAbsent(bank, 10, 12, {{"0x02", 0}, {"0x09", 0}});
  ASSERT_TRUE(marked) << marked.error().Text();
  EXPECT_EQ(*marked, 3u);  // 0x01 and both deposits of 0x07
  auto again = m->MarkDepositsAbsent(bank, 0, 100, {});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 2u) << "0x02 and 0x05: the rows marked already stay as they are";
  auto one = m->MarkTransactionToCheck("0xOTHER", "0x06");
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, 1u);

  auto page = m->DepositsToCheck(bank, 0, 3);
  ASSERT_TRUE(page) << page.error().Text();
  auto text = [](const std::vector<db::DepositToCheck>& rows) {
    std::vector<std::string> out;
    out.reserve(rows.size());
    for (const auto& r : rows)
      out.push_back(fmt::format("{}@{}:{}#{}", r.Txhash, r.BlockNumber, r.BlockHash, r.Place));
    return out;
  };
  EXPECT_EQ(text(*page),
            (std::vector<std::string>{"0x01@12:0xb12#0", "0x02@10:0xb10#0", "0x05@20:0xb20#0"}));
  auto rest = m->DepositsToCheck(bank, page->back().Id, 3);
  ASSERT_TRUE(rest);
  EXPECT_EQ(text(*rest), (std::vector<std::string>{"0x07@10:0xb10#0", "0x07@10:0xb10#1"}));

  ASSERT_FALSE(m->FinishDepositCheck(page->at(0).Id, false));
  ASSERT_FALSE(m->FinishDepositCheck(page->at(1).Id, true));
  ASSERT_FALSE(m->MoveCheckedDeposit(rest->at(1).Id, 14, "0xb14", 2));
  // A row no longer marked keeps the outcome of its check.
  ASSERT_FALSE(m->FinishDepositCheck(page->at(1).Id, false));
  EXPECT_EQ(t.Count("depositions", "Txhash = '0x01' AND ChainCheck IS NULL"), 1);
  EXPECT_EQ(t.Count("depositions", "Txhash = '0x02' AND ChainCheck = 2"), 1);
  EXPECT_EQ(t.Count("depositions",
                    "Txhash = '0x07' AND ChainCheck IS NULL AND BlockNumber = 14 "
                    "AND BlockHash = '0xb14' AND LogIndex = 2"),
            1);
  // The place follows the log indexes as they are now: the moved row's comes first.
  auto left = m->DepositsToCheck(bank, 0, 10);
  ASSERT_TRUE(left);
  EXPECT_EQ(text(*left), (std::vector<std::string>{"0x05@20:0xb20#0", "0x07@10:0xb10#1"}));
}

TEST(Deposits, ValuesRoundTripUnchanged) {
  REQUIRE_TEST_DB();
  TestDatabase t;
  auto m = t.Manager();
  ASSERT_TRUE(m);
  // Texts that would be damaged if a value were pasted into a statement, cut at a NUL or converted
  // to a narrower character set. The one with a NUL is built with its length of 10, since
  // constructing it from the literal alone would stop after "nul".
  const std::vector<std::string> values = {
      "plain",
      "it's \"quoted\"",
      R"(back\slash\\ and \' and \0)",
      "'; DROP TABLE depositions; --",
      std::string("nul\0inside", 10),
      "\x01\x02\x7f binary-looking \t\r\n",
      "Zürich 東京 Ελλάδα",
      "emoji 🦊👍🏽 𝄞",
      "%s %d {} ? ?? :name @var",
      "",
  };
  for (size_t i = 0; i < values.size(); ++i) {
    auto d = Deposit("0xrt" + std::to_string(i));
    d.UserAccount = values[i];
    ASSERT_FALSE(m->CheckCreateDepositRecord(d)) << i;
    sql::Value args[] = {std::string_view(d.Txhash)};
    auto rows = t.Pool().Query(
        "SELECT UserAccount, HEX(UserAccount) FROM depositions WHERE Txhash = ?", args);
    ASSERT_TRUE(rows && rows->size() == 1) << i;
    EXPECT_EQ(rows->front().String(0), values[i]) << i;
  }
  // One row per value, the empty one included. The table still answering also shows that the
  // statement-like text was stored as plain data.
  EXPECT_EQ(t.Count("depositions"), static_cast<int64_t>(values.size()));
  // A contract name with four-byte characters is found again by the same text.
  ASSERT_FALSE(m->CreateContract(MakeContract("0xE5", "svc 🦊", db::BigInt(1))));
  auto c = m->GetContract("svc 🦊");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->ServiceName, "svc 🦊");
}

// A refused deposit is kept whatever bytes it holds, once per identity while it waits, and
// leaves the waiting ones when resolved.
TEST(RefusedDeposits, KeptWhateverTheyHoldAndListedUntilResolved) {
  REQUIRE_TEST_DB();
  TestDatabase t;
  auto m = t.Manager();
  ASSERT_TRUE(m);
  using namespace std::chrono_literals;
  const auto now = std::chrono::system_clock::now();
  static const char kBinary[] = "ev\0\xff\xfe \xF0\x9F\xA6\x8A {\"UID\":\"\xc3\x28\"}";
  const std::string binary(kBinary, sizeof kBinary - 1);
  const std::string hugeHash(300, 'h');
  std::string reason =
      "Error 1366 (22007): Incorrect string value: '\\xF0\\x9F' \xF0\x9F\xA6\x8A\nnext";
  reason += std::string(400, 'r');
  struct Case {
    db::RefusedDeposit d;
    sql::Time next;
  };
  const Case cases[] = {
      {{.Txhash = "0xaa", .LogIndex = 3, .Event = binary, .Reason = reason}, now - 1s},
      {{.Txhash = "0xaa", .LogIndex = 4, .Event = "other log", .Reason = "r"}, now + 1h},
      {{.Txhash = hugeHash, .Event = std::string(size_t{200} * 1024, 'e'), .Reason = ""}, now - 1s},
      {{.Txhash = "", .Event = "no hash 1", .Reason = "r"}, now - 1s},
      {{.Txhash = "", .Event = "no hash 2", .Reason = "r"}, now - 1s},
  };
  for (const auto& c : cases) {
    auto kept = m->KeepRefusedDeposit(c.d, c.next);
    ASSERT_TRUE(kept) << kept.error().Text();
    EXPECT_TRUE(*kept);
  }
  // Refused again while waiting: the same row, with the new reason.
  auto again = m->KeepRefusedDeposit(
      {.Txhash = "0xaa", .LogIndex = 3, .Event = "x", .Reason = "again"}, now - 1s);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  auto count = m->CountRefusedDeposits();
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 5);

  auto due = m->RefusedDepositsDue(now, 0, 10);
  ASSERT_TRUE(due) << due.error().Text();
  ASSERT_EQ(due->size(), 4u);  // the one due in an hour is not
  const auto& first = (*due)[0];
  EXPECT_EQ(first.Txhash, "0xaa");
  EXPECT_EQ(first.LogIndex, 3);
  EXPECT_EQ(first.Event, binary);
  EXPECT_EQ(first.Reason, "again");
  EXPECT_EQ(first.Attempts, 1);
  EXPECT_EQ((*due)[1].Txhash, hugeHash.substr(0, 128));
  EXPECT_EQ((*due)[1].LogIndex, std::nullopt);
  EXPECT_EQ((*due)[1].Event.size(), 200u * 1024);
  // Paged by id.
  auto rest = m->RefusedDepositsDue(now, (*due)[1].Id, 10);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->size(), 2u);

  // The reason the column gets: ASCII, one line, cut to 255.
  ASSERT_FALSE(m->MarkRefusedDepositTried(first.Id, now + 1h, reason));
  auto row = t.Pool().First("SELECT Reason, Attempts FROM refused_deposits WHERE id = ?",
                            std::vector<sql::Value>{first.Id});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->String(0).size(), 255u);
  EXPECT_THAT(row->String(0), StartsWith("Error 1366 (22007): Incorrect string value: "
                                         "'\\xF0\\x9F' ????; nextrrr"));
  EXPECT_EQ(row->Int(1), 2);
  due = m->RefusedDepositsDue(now, 0, 10);
  ASSERT_TRUE(due);
  EXPECT_EQ(due->size(), 3u);

  ASSERT_FALSE(m->MarkRefusedDepositResolved((*due)[0].Id));
  EXPECT_EQ(*m->CountRefusedDeposits(), 4);
  EXPECT_EQ(t.Count("refused_deposits", "Resolved = 1 AND ResolvedAt IS NOT NULL"), 1);
  // A resolved deposit refused anew is waiting again, in a row of its own.
  auto anew = m->KeepRefusedDeposit(
      {.Txhash = (*due)[0].Txhash, .LogIndex = (*due)[0].LogIndex, .Event = "e"}, now);
  ASSERT_TRUE(anew);
  EXPECT_TRUE(*anew);
  EXPECT_EQ(*m->CountRefusedDeposits(), 5);

  m->Close();
  EXPECT_TRUE(m->KeepRefusedDeposit({.Txhash = "0xbb", .Event = "e"}, now)
                  .error()
                  .Is(db::ErrCantKeepRefusedDeposit));
  EXPECT_TRUE(m->CountRefusedDeposits().error().Is(db::ErrCantReadRefusedDeposits));
}

// One transaction may pay two contracts, each its first deposit: both have place 0, and each
// is a deposit of its own while refused.
TEST(RefusedDeposits, OneTransactionsDepositsIntoTwoContractsAreKeptApart) {
  REQUIRE_TEST_DB();
  TestDatabase t;
  auto m = t.Manager();
  ASSERT_TRUE(m);
  const auto now = std::chrono::system_clock::now();
  auto refused = [](const std::string& contract, int64_t logIndex) {
    return db::RefusedDeposit{.Txhash = "0xdd",
                              .LogIndex = logIndex,
                              .PlaceInTx = 0,
                              .ContractAddress = contract,
                              .Event = R"({"To":")" + contract + R"(","UID":"u"})",
                              .Reason = "r"};
  };
  struct Case {
    const char* name;
    db::RefusedDeposit d;
    bool fresh;
  };
  const Case cases[] = {
      {"the first contract's deposit", refused("0xC1", 2), true},
      {"the second contract's deposit", refused("0xC2", 5), true},
      {"the first again, mined again at another log", refused("0xC1", 7), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto kept = m->KeepRefusedDeposit(c.d, now);
    ASSERT_TRUE(kept) << kept.error().Text();
    EXPECT_EQ(*kept, c.fresh);
  }
  EXPECT_EQ(*m->CountRefusedDeposits(), 2);
}

// ---- endpoints ----

TEST(Endpoints, CreateDumpAndUpdate) {
  REQUIRE_TEST_DB();
  TestDatabase t;
  auto m = t.Manager();
  ASSERT_TRUE(m);
  // The record's Alive and Occupied are not used at creation.
  ASSERT_FALSE(
      m->CreateEthEndpoint({.URL = "ws://a", .Status = "ok", .Alive = false, .Occupied = true}));
  ASSERT_FALSE(m->CreateEthEndpoint({.URL = "ws://b", .Status = "error:refused"}));
  ASSERT_FALSE(m->CreateEthEndpoint({.URL = "ws://c", .Status = "ok"}));
  EXPECT_EQ(t.Count("endpoints", "Alive = 1 AND Occupied = 0"), 3);

  auto dup = m->CreateEthEndpoint({.URL = "ws://a", .Status = "ok"});
  ASSERT_TRUE(dup);
  EXPECT_THAT(dup.Text(), StartsWith("can not create endpoint\n"));
  EXPECT_TRUE(dup.Is(db::ErrCantCreateEndpoint));

  // The update stores the new Status and Alive but not Occupied: the record says true and the row
  // keeps 0.
  ASSERT_FALSE(m->UpdateEthEndpoint(
      {.URL = "ws://c", .Status = "error:down", .Alive = false, .Occupied = true}));
  EXPECT_EQ(t.Count("endpoints",
                    "URL = 'ws://c' AND Status = 'error:down' AND Alive = 0 AND Occupied = 0"),
            1);

  auto dumped = m->DumpEthEndpoint();
  ASSERT_TRUE(dumped) << dumped.error().Text();
  std::map<std::string, db::EthEndpoint> byURL;
  for (const auto& e : *dumped) byURL[e.URL] = e;
  ASSERT_EQ(byURL.size(), 2u);
  // The dump returns each endpoint with the status it had before, then saves "Initialization" in
  // the table. Returned records and stored rows therefore differ from here on, as the count below
  // shows.
  EXPECT_EQ(byURL["ws://a"].Status, "ok");
  EXPECT_EQ(byURL["ws://b"].Status, "error:refused");
  EXPECT_TRUE(byURL["ws://a"].Alive);
  EXPECT_FALSE(byURL["ws://a"].Occupied);
  EXPECT_EQ(t.Count("endpoints", "Status = 'Initialization' AND Alive = 1"), 2);
  EXPECT_EQ(t.Count("endpoints", "URL = 'ws://c' AND Status = 'error:down'"), 1);

  auto missing = m->UpdateEthEndpoint({.URL = "ws://nowhere", .Status = "ok", .Alive = true});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.Text(), "can not update endpoint\nrecord not found");
  EXPECT_TRUE(missing.Is(db::ErrRecordNotFound));
}

TEST(Saves, FailedSavesInDumpAreLoggedAndSkippedElsewhereReturned) {
  REQUIRE_TEST_DB();
  TestDatabase t;
  auto m = t.Manager();
  ASSERT_TRUE(m);
  ASSERT_FALSE(m->CreateEthEndpoint({.URL = "ws://good", .Status = "ok"}));
  ASSERT_FALSE(m->CreateEthEndpoint({.URL = "ws://bad", .Status = "error:x"}));
  ASSERT_FALSE(m->CreateContract(MakeContract("0xA", "svc", db::BigInt(5))));
  // The server refuses to save these rows.
  ASSERT_FALSE(t.Pool().ExecText(
      "CREATE TRIGGER refuse_endpoint BEFORE UPDATE ON endpoints FOR EACH ROW BEGIN IF NEW.URL = "
      "'ws://bad' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; END IF; END"));
  // Refuses any update of `contracts`. Inserts are not affected, but the contract had to be
  // created before the update further down can fail on it.
  ASSERT_FALSE(
      t.Pool().ExecText("CREATE TRIGGER refuse_contract BEFORE UPDATE ON contracts FOR EACH ROW "
                        "SIGNAL SQLSTATE '45000' "
                        "SET MESSAGE_TEXT = 'refused'"));

  testing::internal::CaptureStderr();
  auto dumped = m->DumpEthEndpoint();
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(dumped) << dumped.error().Text();
  // The endpoint whose save failed is still returned. A failed save costs a line on stderr, not
  // the dump.
  EXPECT_EQ(dumped->size(), 2u);
  EXPECT_THAT(log, HasSubstr(" ERROR:cannot save endpoint status\n"));
  EXPECT_EQ(t.Count("endpoints", "URL = 'ws://good' AND Status = 'Initialization'"), 1);
  EXPECT_EQ(t.Count("endpoints", "URL = 'ws://bad' AND Status = 'error:x'"), 1);

  // The same refusal that the dump merely logged comes back as an error here. 1644 is the server's
  // code for a condition raised by SIGNAL, and 45000 is the state the trigger gave.
  auto upd = m->UpdateEthEndpoint({.URL = "ws://bad", .Status = "ok", .Alive = true});
  EXPECT_EQ(upd.Text(), "can not update endpoint\nError 1644 (45000): refused");
  auto num = m->UpdateServingContractBlockNum("0xA", db::BigInt(6));
  EXPECT_EQ(num.Text(), "can not update serving contract\nError 1644 (45000): refused");
  EXPECT_EQ(m->GetContract("svc")->SyncedBlockNumber, db::BigInt(5));
}

// Every column of the table with its type, in the table's order.
std::string Columns(TestDatabase& t, const std::string& table) {
  sql::Value args[] = {std::string_view(table)};
  auto rows = t.Pool().Query(
      "SELECT COLUMN_NAME, COLUMN_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = "
      "DATABASE() AND TABLE_NAME = ? ORDER BY ORDINAL_POSITION",
      args);
  if (!rows) return rows.error().Text();
  std::string out;
  // Each column adds one entry, such as "created_at datetime(3);", so a single comparison covers
  // names, types and order.
  for (const auto& r : *rows) out += r.String(0) + " " + r.String(1) + ";";
  return out;
}

// transfers and withdrawals are declared from one list of columns: each keeps exactly the
// columns, order and types it always had.
TEST(Schema, PaymentTablesKeepTheirColumns) {
  REQUIRE_TEST_DB();
  TestDatabase t;
  // Building the manager creates the tables, and they stay when this temporary is gone.
  ASSERT_TRUE(t.Manager());
  const std::string shared =
      "id bigint(20) unsigned;created_at datetime(3);updated_at datetime(3);deleted_at "
      "datetime(3);CallAddress varchar(64);ToAddress varchar(64);TokenType varchar(32);Value "
      "varchar(128);Txhash varchar(128);ContractAddress varchar(64);Status varchar(128);GasFee "
      "varchar(128);";
  EXPECT_EQ(Columns(t, "transfers"), shared);
  EXPECT_EQ(Columns(t, "withdrawals"), shared + "Pending tinyint(1);Successed tinyint(1);");
}

// ---- transfers, withdrawals, costs; values too long for their column ----

TEST(Records, InsertOnlyTables) {
  REQUIRE_TEST_DB();
  TestDatabase t;
  auto m = t.Manager();
  ASSERT_TRUE(m);
  db::Transfer tr{"0xc", "0xt", "WETH", "5", "0xh1", "0xk", "ok", "21000"};
  ASSERT_FALSE(m->CreateTransferRecord(tr));
  // One row per transaction: a second row of the same hash is refused.
  auto twice = m->CreateTransferRecord(tr);
  EXPECT_TRUE(twice.Is(db::ErrRefusedData)) << twice.Text();
  EXPECT_EQ(t.Count("transfers",
                    "CallAddress = '0xc' AND ToAddress = '0xt' AND TokenType = 'WETH' AND "
                    "Value = '5' AND Txhash = '0xh1' AND ContractAddress = '0xk' AND Status = "
                    "'ok' AND GasFee = '21000'"),
            1);
  db::Withdrawal w{"0xc", "0xt", "ETH", "7", "0xh2", "0xk", "fail", "30000", true};
  ASSERT_FALSE(m->CreateWithdrawRecord(w));
  w.Successed = false;
  w.Txhash = "0xh2b";
  ASSERT_FALSE(m->CreateWithdrawRecord(w));
  EXPECT_EQ(t.Count("withdrawals",
                    "Pending = 0 AND Successed = 1 AND Status = 'fail' AND GasFee = '30000'"),
            1);
  EXPECT_EQ(t.Count("withdrawals", "Successed = 0"), 1);
  ASSERT_FALSE(m->CreateCostRecord({"deploy", "0xh3", "123"}));
  EXPECT_EQ(
      t.Count(
          "costs",
          "Method = 'deploy' AND Txhash = '0xh3' AND GasFee = '123' AND created_at IS NOT NULL"),
      1);
}

// The ledger of outgoing transactions: an open row is settled once, whoever comes second is
// told so; a key is taken once; open rows (pending, dropped) hold back a new request.
TEST(OutgoingTransactions, SettledOnceKeysUniqueAndOpenRowsListed) {
  REQUIRE_TEST_DB();
  TestDatabase t;
  auto m = t.Manager();
  ASSERT_TRUE(m);
  auto row = [](std::string hash, uint64_t nonce, std::string key) {
    return db::OutgoingTransaction{.Kind = "transfer_native",
                                   .FromAddress = "0xcheckout",
                                   .ToAddress = "0xpayee",
                                   .TokenType = "ETH",
                                   .Amount = "5",
                                   .CostMethod = "Transfer_Native",
                                   .Nonce = nonce,
                                   .Txhash = std::move(hash),
                                   .GasPrice = "7",
                                   .Status = "pending",
                                   .IdempotencyKey = std::move(key)};
  };
  // The summary the metrics show: how many are open and since when.
  auto summary = [&] {
    auto got = m->SummariseOpenOutgoing();
    EXPECT_TRUE(got) << got.error().Text();
    return got ? *got : db::OpenOutgoingSummary{.Count = -1};
  };
  EXPECT_EQ(summary().Count, 0);
  EXPECT_FALSE(summary().OldestCreatedAt);
  const auto made = std::chrono::system_clock::now();
  auto a = m->CreateOutgoing(row("0xa", 1, "key-a"));
  ASSERT_TRUE(a) << a.error().Text();
  auto b = m->CreateOutgoing(row("0xb", 2, ""));
  ASSERT_TRUE(b) << b.error().Text();
  auto c = m->CreateOutgoing(row("0xc", 3, ""));  // two rows without a key: no collision
  ASSERT_TRUE(c) << c.error().Text();
  auto taken = m->CreateOutgoing(row("0xd", 4, "key-a"));
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().Is(db::ErrRefusedData)) << taken.error().Text();
  EXPECT_EQ(summary().Count, 3);
  const auto oldest = summary().OldestCreatedAt;
  ASSERT_TRUE(oldest);
  // Stored to the second: read back within a second of when the row was made.
  EXPECT_LT(std::chrono::abs(*oldest - made), std::chrono::seconds(2));

  auto pending = m->PendingOutgoing("transfer_native", "0xcheckout");
  ASSERT_TRUE(pending && *pending);
  EXPECT_EQ((*pending)->Txhash, "0xa");
  auto other = m->PendingOutgoing("withdraw_native", "0xcheckout");
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);

  // Settled once: the second settlement of the same row changes nothing.
  auto first = m->SettleOutgoing(*a, "ok", "", "21000", 12);
  ASSERT_TRUE(first && *first);
  auto second = m->SettleOutgoing(*a, "failed", "late", "1", 13);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  // Dropped stays open (it may still be mined) and holds requests back as pending does.
  ASSERT_FALSE(m->MarkOutgoingOpen(*b, "dropped", "unknown to the node"));
  ASSERT_FALSE(m->SetOutgoingAnswer(*a, 200, "{\"Status\":\"ok\"}"));

  auto byKey = m->OutgoingByKey("key-a");
  ASSERT_TRUE(byKey && *byKey);
  EXPECT_EQ((*byKey)->Status, "ok");
  EXPECT_EQ((*byKey)->GasFee, "21000");
  EXPECT_EQ((*byKey)->BlockNumber, 12);
  EXPECT_EQ((*byKey)->AnswerStatus, 200);
  EXPECT_EQ((*byKey)->Answer, "{\"Status\":\"ok\"}");
  EXPECT_EQ((*byKey)->Nonce, 1u);
  EXPECT_EQ((*byKey)->GasPrice, "7");
  auto none = m->OutgoingByKey("key-z");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  pending = m->PendingOutgoing("transfer_native", "0xcheckout");
  ASSERT_TRUE(pending && *pending);
  EXPECT_EQ((*pending)->Txhash, "0xb");
  EXPECT_EQ((*pending)->Status, "dropped");
  auto open = m->OpenOutgoing(10);
  ASSERT_TRUE(open);
  ASSERT_EQ(open->size(), 2u);
  EXPECT_EQ((*open)[0].Status, "dropped");
  EXPECT_EQ((*open)[1].Status, "pending");
  // A dropped row is settled when the chain decides after all.
  EXPECT_EQ(summary().Count, 2);  // dropped is still open
  auto replaced = m->SettleOutgoing(*b, "replaced", "nonce 2 was used", "", std::nullopt);
  ASSERT_TRUE(replaced && *replaced);
  EXPECT_EQ(summary().Count, 1);
  // The outcome's rows are found by the transaction's hash, in any of the three tables.
  auto before = m->OutcomeRowsStored("0xa");
  ASSERT_TRUE(before);
  EXPECT_FALSE(*before);
  ASSERT_FALSE(m->CreateCostRecord({"Transfer_Native", "0xa", "21000"}));
  auto after = m->OutcomeRowsStored("0xa");
  ASSERT_TRUE(after);
  EXPECT_TRUE(*after);
  auto all = m->ListOutgoing(false, 10);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].Txhash, "0xc");  // newest first
  EXPECT_EQ((*all)[1].Status, "replaced");
  EXPECT_FALSE((*all)[1].BlockNumber);
}

db::OutgoingTransaction OpenTransfer(std::string hash) {
  return db::OutgoingTransaction{.Kind = "transfer_native",
                                 .FromAddress = "0xcheckout",
                                 .ToAddress = "0xpayee",
                                 .TokenType = "ETH",
                                 .Amount = "5",
                                 .CostMethod = "Transfer_Native",
                                 .Nonce = 1,
                                 .Txhash = std::move(hash),
                                 .GasPrice = "7",
                                 .Status = "pending"};
}

db::OutcomeRows RowsOf(const std::string& hash) {
  return db::OutcomeRows{
      .transfer = db::Transfer{.CallAddress = "0xcheckout",
                               .ToAddress = "0xpayee",
                               .TokenType = "ETH",
                               .Value = "5",
                               .Txhash = hash,
                               .Status = "ok",
                               .GasFee = "21000"},
      .cost = db::Cost{.Method = "Transfer_Native", .Txhash = hash, .GasFee = "21000"}};
}

// A row is settled together with the rows of its outcome: a crash between the two leaves
// neither (the row stays open for the reconciliation), and of settlers that race exactly one
// stores the rows.
TEST(OutgoingTransactions, SettlingStoresTheOutcomeRowsInTheSameTransaction) {
  REQUIRE_TEST_DB();
  TestDatabase t;
  auto m = t.Manager();
  ASSERT_TRUE(m);
  auto id = m->CreateOutgoing(OpenTransfer("0xs1"));
  ASSERT_TRUE(id) << id.error().Text();

  const util::Error crash = util::NewError("killed between settling and storing");
  m->SetSettleHook([&] { return util::Error(crash); });
  auto crashed = m->SettleOutgoing(*id, "ok", "", "21000", 5, RowsOf("0xs1"));
  ASSERT_FALSE(crashed);
  EXPECT_TRUE(crashed.error().Is(crash)) << crashed.error().Text();
  m->SetSettleHook(nullptr);
  EXPECT_EQ(t.Count("outgoing_transactions", "Txhash = '0xs1' AND Status = 'pending'"), 1);
  EXPECT_EQ(t.Count("transfers", "Txhash = '0xs1'"), 0);
  EXPECT_EQ(t.Count("costs", "Txhash = '0xs1'"), 0);

  // The reconciliation's turn: settled with both rows; a later settler stores nothing.
  auto settled = m->SettleOutgoing(*id, "ok", "", "21000", 5, RowsOf("0xs1"));
  ASSERT_TRUE(settled && *settled);
  auto late = m->SettleOutgoing(*id, "ok", "", "21000", 5, RowsOf("0xs1"));
  ASSERT_TRUE(late);
  EXPECT_FALSE(*late);
  EXPECT_EQ(t.Count("outgoing_transactions", "Txhash = '0xs1' AND Status = 'ok'"), 1);
  EXPECT_EQ(t.Count("transfers", "Txhash = '0xs1' AND Status = 'ok' AND GasFee = '21000'"), 1);
  EXPECT_EQ(t.Count("costs", "Txhash = '0xs1' AND Method = 'Transfer_Native'"), 1);

  // Settlers racing on many rows (a handler and a reconciliation pass, on two connections).
  constexpr int kRows = 20;
  std::vector<uint64_t> ids;
  for (int i = 0; i < kRows; ++i) {
    auto made = m->CreateOutgoing(OpenTransfer(fmt::format("0xr{}", i)));
    ASSERT_TRUE(made) << made.error().Text();
    ids.push_back(*made);
  }
  std::atomic<int> won{0};
  auto settle = [&] {
    for (int i = 0; i < kRows; ++i) {
      auto r = m->SettleOutgoing(ids[static_cast<size_t>(i)], "ok", "", "21000", 6,
                                 RowsOf(fmt::format("0xr{}", i)));
      EXPECT_TRUE(r) << r.error().Text();
      if (r && *r) ++won;
    }
  };
  std::thread a(settle), b(settle);
  a.join();
  b.join();
  EXPECT_EQ(won.load(), kRows);
  EXPECT_EQ(t.Count("transfers", "Txhash LIKE '0xr%'"), kRows);
  EXPECT_EQ(t.Count("costs", "Txhash LIKE '0xr%'"), kRows);
}

// A payout callback is stored with the settling of its row, once whoever settles (a crash before
// the commit stores none, racing settlers one), due at once; its attempts move it on until it is
// delivered or given up, and an administrator makes it due again.
TEST(PayoutCallbacks, StoredWithTheOutcomeOnceAndDeliveredOrGivenUp) {
  using namespace std::chrono_literals;
  REQUIRE_TEST_DB();
  TestDatabase t;
  auto m = t.Manager();
  ASSERT_TRUE(m);
  auto rowsWithPayout = [](const std::string& hash, uint64_t id) {
    auto rows = RowsOf(hash);
    rows.payout = db::PayoutCallback{.OutgoingId = id, .Members = R"({"tx_hash":")" + hash + "\"}"};
    return rows;
  };
  auto a = m->CreateOutgoing(OpenTransfer("0xp1"));
  auto b = m->CreateOutgoing(OpenTransfer("0xp2"));
  ASSERT_TRUE(a && b);
  m->SetSettleHook([] { return util::NewError("killed before the commit"); });
  ASSERT_FALSE(m->SettleOutgoing(*a, "ok", "", "21000", 5, rowsWithPayout("0xp1", *a)));
  m->SetSettleHook(nullptr);
  EXPECT_EQ(t.Count("payout_callbacks"), 0);
  std::thread other(
      [&] { (void)m->SettleOutgoing(*a, "ok", "", "21000", 5, rowsWithPayout("0xp1", *a)); });
  (void)m->SettleOutgoing(*a, "ok", "", "21000", 5, rowsWithPayout("0xp1", *a));
  other.join();
  ASSERT_TRUE(m->SettleOutgoing(
      *b, "replaced", "nonce", "", std::nullopt,
      db::OutcomeRows{.payout = db::PayoutCallback{.OutgoingId = *b, .Members = "{}"}}));
  EXPECT_EQ(t.Count("payout_callbacks"), 2);
  EXPECT_EQ(t.Count("payout_callbacks", fmt::format("OutgoingId = {}", *a)), 1);

  const auto now = std::chrono::system_clock::now();
  auto due = m->DuePayoutCallbacks(now + 1s, 10);
  ASSERT_TRUE(due);
  ASSERT_EQ(due->size(), 2u);
  EXPECT_EQ((*due)[0].OutgoingId, *a);
  EXPECT_EQ((*due)[0].Members, R"({"tx_hash":"0xp1"})");
  EXPECT_EQ((*due)[0].Attempts, 0);

  // a: failed once (tried again in a minute), then delivered. b: given up.
  ASSERT_FALSE(m->MarkPayoutCallback((*due)[0].Id, false, now + 60s, "connection refused"));
  ASSERT_FALSE(m->MarkPayoutCallback((*due)[1].Id, false, std::nullopt, "answered 503"));
  due = m->DuePayoutCallbacks(now + 1s, 10);
  ASSERT_TRUE(due);
  EXPECT_TRUE(due->empty());
  auto counted = m->CountUndeliveredPayoutCallbacks();
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->Pending, 1);
  EXPECT_EQ(counted->GivenUp, 1);
  due = m->DuePayoutCallbacks(now + 61s, 10);
  ASSERT_TRUE(due);
  ASSERT_EQ(due->size(), 1u);
  EXPECT_EQ(due->front().Attempts, 1);
  EXPECT_EQ(due->front().LastError, "connection refused");
  ASSERT_FALSE(m->MarkPayoutCallback(due->front().Id, true, std::nullopt, ""));

  struct Listing {
    db::DeliveryState state;
    std::vector<uint64_t> ledgerIds;  // newest first
  };
  for (const auto& l :
       {Listing{db::DeliveryState::Any, {*b, *a}}, Listing{db::DeliveryState::Delivered, {*a}},
        Listing{db::DeliveryState::GivenUp, {*b}}, Listing{db::DeliveryState::Undelivered, {*b}},
        Listing{db::DeliveryState::Pending, {}}}) {
    auto listed = m->ListPayoutCallbacks(l.state, {});
    ASSERT_TRUE(listed);
    std::vector<uint64_t> ids;
    for (const auto& p : *listed) ids.push_back(p.OutgoingId);
    EXPECT_EQ(ids, l.ledgerIds) << static_cast<int>(l.state);
  }
  auto delivered = m->ListPayoutCallbacks(db::DeliveryState::Delivered, {});
  ASSERT_TRUE(delivered && delivered->size() == 1);
  EXPECT_EQ(delivered->front().Attempts, 2);
  EXPECT_TRUE(delivered->front().DeliveredAt.has_value());

  // Made due again: the given-up one by scope, the delivered one by its ledger row.
  auto again = m->RedeliverGivenUpPayouts(now, 10);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 1);
  auto one = m->RedeliverPayoutCallback(*a, now);
  ASSERT_TRUE(one);
  EXPECT_TRUE(*one);
  auto none = m->RedeliverPayoutCallback(*b + 100, now);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  due = m->DuePayoutCallbacks(now + 1s, 10);
  ASSERT_TRUE(due);
  EXPECT_EQ(due->size(), 2u);
}

// Rows settled without their outcome's rows (by an earlier version) are found and repaired
// once, even by two repairs at the same time; a reverted deployment has none to repair.
TEST(OutgoingTransactions, SettledRowsWithoutTheirOutcomeRowsAreRepairedOnce) {
  REQUIRE_TEST_DB();
  TestDatabase t;
  auto m = t.Manager();
  ASSERT_TRUE(m);
  auto bare = m->CreateOutgoing(OpenTransfer("0xbare"));
  auto whole = m->CreateOutgoing(OpenTransfer("0xwhole"));
  auto deploy = OpenTransfer("0xdeploy");
  deploy.Kind = "deploy";
  auto failedDeploy = m->CreateOutgoing(deploy);
  ASSERT_TRUE(bare && whole && failedDeploy);
  ASSERT_TRUE(m->SettleOutgoing(*bare, "ok", "", "21000", 5));  // no rows
  ASSERT_TRUE(m->SettleOutgoing(*whole, "ok", "", "21000", 5, RowsOf("0xwhole")));
  ASSERT_TRUE(m->SettleOutgoing(*failedDeploy, "failed", "reverted", "21000", 5));

  auto found = m->SettledWithoutRows(10);
  ASSERT_TRUE(found) << found.error().Text();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].Txhash, "0xbare");

  std::atomic<int> stored{0};
  auto repair = [&] {
    auto r = m->RepairOutcomeRows(*bare, RowsOf("0xbare"));
    EXPECT_TRUE(r) << r.error().Text();
    if (r && *r) ++stored;
  };
  std::thread a(repair), b(repair);
  a.join();
  b.join();
  EXPECT_EQ(stored.load(), 1);
  EXPECT_EQ(t.Count("transfers", "Txhash = '0xbare'"), 1);
  EXPECT_EQ(t.Count("costs", "Txhash = '0xbare'"), 1);
  found = m->SettledWithoutRows(10);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
}

// The endpoint a row's transaction went through is read back as stored, and rows stored without
// one (or before the column was there) read back empty: they are asked of any endpoint.
TEST(OutgoingTransactions, TheEndpointARowWasSentThroughIsKept) {
  REQUIRE_TEST_DB();
  TestDatabase t;
  auto m = t.Manager();
  ASSERT_TRUE(m);
  const struct {
    std::string hash;
    std::string endpoint;
  } cases[] = {{"0xe1", "ws://user:secret@node-a:8546/path?x=1"}, {"0xe2", ""}};
  for (const auto& c : cases) {
    auto row = OpenTransfer(c.hash);
    row.Endpoint = c.endpoint;
    ASSERT_TRUE(m->CreateOutgoing(row));
  }
  auto open = m->OpenOutgoing(10);
  ASSERT_TRUE(open) << open.error().Text();
  ASSERT_EQ(open->size(), 2u);
  for (const auto& c : cases) {
    auto it = std::find_if(open->begin(), open->end(),
                           [&](const db::OutgoingTransaction& r) { return r.Txhash == c.hash; });
    ASSERT_NE(it, open->end()) << c.hash;
    EXPECT_EQ(it->Endpoint, c.endpoint) << c.hash;
    auto byId = m->OutgoingById(it->Id);
    ASSERT_TRUE(byId && *byId);
    EXPECT_EQ((*byId)->Endpoint, c.endpoint) << c.hash;
  }
  EXPECT_EQ(t.Count("outgoing_transactions", "Txhash = '0xe2' AND Endpoint IS NULL"), 1);

  // A table of an earlier version has no such column: it is added, and its rows have none.
  ASSERT_FALSE(t.Pool().ExecText("ALTER TABLE outgoing_transactions DROP COLUMN Endpoint"));
  auto again = t.Manager();
  ASSERT_TRUE(again);
  EXPECT_EQ(ColumnType(t, "outgoing_transactions", "Endpoint"), "varchar(512)");
  auto older = again->OpenOutgoing(10);
  ASSERT_TRUE(older) << older.error().Text();
  ASSERT_EQ(older->size(), 2u);
  for (const auto& r : *older) EXPECT_EQ(r.Endpoint, "") << r.Txhash;
}

// Rows of an outcome stored apart by an earlier version, which may have stopped between two of
// them: a settled row that has its transfer but no cost is found and gets the cost, and an open
// row settled later gets the rows it lacks; no row is stored twice.
TEST(OutgoingTransactions, AnOutcomeStoredInPartGetsTheRowsItLacks) {
  REQUIRE_TEST_DB();
  TestDatabase t;
  auto m = t.Manager();
  ASSERT_TRUE(m);
  auto settled = m->CreateOutgoing(OpenTransfer("0xpart"));
  auto open = m->CreateOutgoing(OpenTransfer("0xopen"));
  ASSERT_TRUE(settled && open);
  db::OutcomeRows transferOnly = RowsOf("0xpart");
  transferOnly.cost.reset();
  ASSERT_TRUE(m->SettleOutgoing(*settled, "ok", "", "21000", 5, transferOnly));
  ASSERT_FALSE(m->CreateTransferRecord(*RowsOf("0xopen").transfer));

  auto found = m->SettledWithoutRows(10);
  ASSERT_TRUE(found) << found.error().Text();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].Txhash, "0xpart");
  auto repaired = m->RepairOutcomeRows(*settled, RowsOf("0xpart"));
  ASSERT_TRUE(repaired) << repaired.error().Text();
  EXPECT_TRUE(*repaired);
  repaired = m->RepairOutcomeRows(*settled, RowsOf("0xpart"));
  ASSERT_TRUE(repaired) << repaired.error().Text();
  EXPECT_FALSE(*repaired);
  found = m->SettledWithoutRows(10);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());

  auto late = m->SettleOutgoing(*open, "ok", "", "21000", 6, RowsOf("0xopen"));
  ASSERT_TRUE(late) << late.error().Text();
  EXPECT_TRUE(*late);
  for (const char* hash : {"0xpart", "0xopen"}) {
    SCOPED_TRACE(hash);
    EXPECT_EQ(t.Count("transfers", fmt::format("Txhash = '{}'", hash)), 1);
    EXPECT_EQ(t.Count("costs", fmt::format("Txhash = '{}' AND Method = 'Transfer_Native'", hash)),
              1);
    EXPECT_EQ(
        t.Count("outgoing_transactions", fmt::format("Txhash = '{}' AND Status = 'ok'", hash)), 1);
  }
}

// Existing rows of one hash are kept: the table goes without the unique index until they are
// sorted out, and gets it at the next start after that.
TEST(Schema, OutcomeRowsGetTheirUniqueHashOnlyWithoutDuplicates) {
  REQUIRE_TEST_DB();
  TestDatabase t;
  ASSERT_TRUE(t.Manager());
  ASSERT_FALSE(t.Pool().ExecText("DROP INDEX `uni_costs_Txhash` ON `costs`"));
  ASSERT_FALSE(t.Pool().ExecText(
      "INSERT INTO costs (Method, Txhash, GasFee) VALUES ('Deploy', '0xd', '1'), ('Deploy', "
      "'0xd', '1')"));
  ASSERT_TRUE(t.Manager());
  EXPECT_THAT(Schema(t)["costs"], Not(HasSubstr("uni_costs_Txhash")));
  EXPECT_EQ(t.Count("costs", "Txhash = '0xd'"), 2);
  ASSERT_FALSE(t.Pool().ExecText("DELETE FROM costs WHERE Txhash = '0xd' LIMIT 1"));
  ASSERT_TRUE(t.Manager());
  EXPECT_THAT(Schema(t)["costs"], HasSubstr("UNIQUE KEY `uni_costs_Txhash` (`Txhash`)"));
}

TEST(Records, ValueLongerThanItsColumnFailsAndWritesNothing) {
  REQUIRE_TEST_DB();
  TestDatabase t;
  // Even a server whose default mode is lenient must refuse rather than cut the value short.
  ASSERT_FALSE(t.Pool().ExecText("SET GLOBAL sql_mode = ''"));
  auto m = t.Manager();
  // Put back before the result is asserted, because the setting belongs to the whole server and a
  // failed ASSERT would leave it changed. A session copies the global mode when it connects, so
  // the manager has to be built between the two statements.
  ASSERT_FALSE(t.Pool().ExecText("SET GLOBAL sql_mode = DEFAULT"));
  ASSERT_TRUE(m);
  // One character over the 128 of Txhash and Value. Column widths count characters, not bytes, and
  // the emoji text below has the same number of them.
  std::string longText(129, 'x');
  std::string longEmoji;
  for (int i = 0; i < 129; ++i) longEmoji += "🦊";
  struct Case {
    std::string name;
    std::string table;
    util::Error want;
    std::function<util::Error()> run;
  };
  // Each value overruns its column by a small margin, for example a 33-character token type for
  // 32, a 513-character URL for 512 or a 65-character method for 64. `want` is the error the
  // operation itself returns: transfers share theirs with withdrawals, and cost records share
  // theirs with deposits.
  std::vector<Case> cases = {
      {"deposit", "depositions", db::ErrCantCreateDeposition,
       [&] {
         // A user id of any length fits (it is the depositor's to choose); a token type does not.
         auto d = Deposit("0x1");
         d.TokenType = std::string(33, 't') + longEmoji;
         return m->CreateDepositRecord(d);
       }},
      {"check-create", "depositions", db::ErrCantCreateDeposition,
       [&] { return m->CheckCreateDepositRecord(Deposit(longText)); }},
      {"contract", "contracts", db::ErrCantCreateContract,
       [&] { return m->CreateContract(MakeContract("0x1", std::string(65, 's'), db::BigInt(1))); }},
      {"endpoint", "endpoints", db::ErrCantCreateEndpoint,
       [&] { return m->CreateEthEndpoint({.URL = std::string(513, 'u'), .Status = "ok"}); }},
      {"transfer", "transfers", db::ErrCantCreateWithdrawal,
       [&] {
         return m->CreateTransferRecord(
             {"0xc", "0xt", std::string(33, 't'), "1", "0xh", "", "", ""});
       }},
      {"withdrawal", "withdrawals", db::ErrCantCreateWithdrawal,
       [&] {
         return m->CreateWithdrawRecord({"0xc", "0xt", "ETH", longText, "0xh", "", "", "", false});
       }},
      {"cost", "costs", db::ErrCantCreateDeposition,
       [&] {
         return m->CreateCostRecord({std::string(65, 'm'), "0xh", "1"});
       }},
  };
  for (const auto& c : cases) {
    auto err = c.run();
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(err.Is(c.want)) << c.name << ": " << err.Text();
    // Makes sure the refusal is about length. Another failure of the same operation would carry
    // the same outer error.
    EXPECT_THAT(err.Text(), HasSubstr("Data too long")) << c.name;
    EXPECT_EQ(t.Count(c.table), 0) << c.name;
  }
  // A status too long for its column leaves the stored row as it was.
  ASSERT_FALSE(m->CreateEthEndpoint({.URL = "ws://a", .Status = "ok"}));
  auto upd =
      m->UpdateEthEndpoint({.URL = "ws://a", .Status = std::string(257, 's'), .Alive = false});
  EXPECT_TRUE(upd.Is(db::ErrCantUpdateEndpoint));
  // Alive stays 1 although the update asked for false: the row is saved as a whole or not at all.
  EXPECT_EQ(t.Count("endpoints", "Status = 'ok' AND Alive = 1"), 1);
}

// ---- time, diagnostics, closing ----

TEST(Times, WrittenInLocalTime) {
  REQUIRE_TEST_DB();
  const char* oldTz = std::getenv("TZ");
  // A copy, because setenv may overwrite the memory that getenv pointed to. After this, `oldTz` is
  // tested for null and not read.
  std::string saved = oldTz ? oldTz : "";
  setenv("TZ", "CST-8", 1);  // UTC+8, no zone database needed
  // The C library picks up the changed variable here. This comes before the manager is built, so
  // that every time it writes uses the new zone.
  tzset();
  TestDatabase t;
  auto m = t.Manager();
  ASSERT_TRUE(m);
  ASSERT_FALSE(m->CreateCostRecord({"deploy", "0x1", "1"}));
  // Read back as seconds since the epoch, taking the stored wall-clock time as UTC+8.
  auto rows = t.Pool().Query(
      "SELECT TIMESTAMPDIFF(SECOND, '1970-01-01 00:00:00', CONVERT_TZ(created_at, '+08:00', "
      "'+00:00')) FROM costs");
  std::time_t now = std::time(nullptr);
  // Restores the zone before the asserts below, which may leave the test. An unset variable is
  // unset again, because an empty TZ is not the same as none.
  if (oldTz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  ASSERT_TRUE(rows && rows->size() == 1);
  double stored = std::stod(rows->front().String(0));
  // A time written in UTC would be off by eight hours, 28800 seconds, far outside the tolerance of
  // 5.
  EXPECT_NEAR(stored, static_cast<double>(now), 5.0);
}

TEST(Diagnostics, FailedStatementsWithTextButNeverValues) {
  REQUIRE_TEST_DB();
  TestDatabase t;
  auto m = t.Manager();
  ASSERT_TRUE(m);
  // The diagnostics go to stdout. The three calls below are a lookup that finds nothing, an insert
  // that works and the same insert refused as a duplicate, and the text of each value is
  // distinctive enough to search for.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(m->GetContract("secret-service-7f3a"));
  ASSERT_FALSE(m->CreateDepositRecord(Deposit("0xsecret-hash-91c2")));
  EXPECT_TRUE(m->CreateDepositRecord(Deposit("0xsecret-hash-91c2")));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("ERROR sql: record not found"));
  // The failed statement is printed with its placeholder, which is enough to identify it without
  // showing the value bound to it.
  EXPECT_THAT(out, HasSubstr("FROM `contracts` WHERE `ServiceName` = ?"));
  EXPECT_THAT(out, HasSubstr("INSERT INTO `depositions`"));
  EXPECT_THAT(out, Not(HasSubstr("secret-service-7f3a")));
  // The server's duplicate-key message names the value: the line keeps the key, not the value.
  EXPECT_THAT(
      out, HasSubstr("Error 1062 (23000): Duplicate entry '?' for key 'uni_depositions_OrderId'"));
  EXPECT_THAT(out, Not(HasSubstr("secret-hash")));
  if (const char* password = testdb::Env("COFFER_TEST_DB_PASSWORD")) {
    EXPECT_THAT(out, Not(HasSubstr(password)));
  }
}

TEST(Close, IdempotentAndLaterOperationsFail) {
  REQUIRE_TEST_DB();
  TestDatabase t;
  auto m = t.Manager();
  ASSERT_TRUE(m);
  m->Close();
  m->Close();
  auto err = m->CreateDepositRecord(Deposit("0x1"));
  EXPECT_TRUE(err.Is(db::ErrCantCreateDeposition));
  // Both parts must be recognisable: which operation failed, and that the cause is the closed
  // database.
  EXPECT_TRUE(err.Is(sql::ErrClosed));
  EXPECT_EQ(err.Text(), "can not create deposit record\nsql: database is closed");
  auto check = m->CheckDepositRecord("0x1");
  ASSERT_FALSE(check);
  // The check returns the bare cause with no operation error around it, so it is compared
  // directly. The operations below are recognised by their own errors.
  EXPECT_EQ(check.error(), sql::ErrClosed);
  EXPECT_TRUE(m->GetContract("x").error().Is(db::ErrNoServingContract));
  EXPECT_TRUE(m->DumpServingContract().error().Is(db::ErrCantDumpServingContract));
  EXPECT_TRUE(
      m->UpdateServingContractBlockNum("0x1", db::BigInt(1)).Is(db::ErrCantUpdateServingContract));
  EXPECT_TRUE(m->DumpEthEndpoint().error().Is(db::ErrCantDumpEndpoint));
  EXPECT_TRUE(m->UpdateEthEndpoint({.URL = "ws://a"}).Is(db::ErrCantUpdateEndpoint));
  EXPECT_TRUE(m->CheckCreateDepositRecord(Deposit("0x1")).Is(db::ErrCantCreateDeposition));
  // Counted through the test database's own pool, which the manager's Close does not touch.
  EXPECT_EQ(t.Count("depositions"), 0);
}

// The lease's own store, as a standby opens it, makes the leases table and nothing else: the
// tables the active instance works with are left to it, and are made or brought up to date
// only by the manager of an instance that holds the lease.
TEST(Schema, TheLeaseStoreMakesOnlyTheLeasesTable) {
  REQUIRE_TEST_DB();
  TestDatabase t;
  auto tables = [&] {
    auto rows = t.Pool().Query(
        "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
        "ORDER BY TABLE_NAME");
    std::vector<std::string> out;
    if (!rows) {
      ADD_FAILURE() << rows.error().Text();
      return out;
    }
    for (const auto& r : *rows) out.push_back(r.String(0));
    // In byte order, as the expected list is sorted: the server's collation orders '_' apart.
    std::sort(out.begin(), out.end());
    return out;
  };
  auto store = db::NewLeaseStore(t.Settings());
  ASSERT_TRUE(store) << store.error().Text();
  EXPECT_EQ(tables(), std::vector<std::string>{"leases"});
  auto seen = (*store)->ReadLease();
  ASSERT_TRUE(seen) << seen.error().Text();
  ASSERT_TRUE((*store)->TakeLease(*seen, "a").value_or(false));
  EXPECT_EQ(tables(), std::vector<std::string>{"leases"});

  ASSERT_TRUE(t.Manager());
  auto all = kTables;
  all.push_back("leases");
  std::sort(all.begin(), all.end());
  EXPECT_EQ(tables(), all);
}

// Every write the active instance makes is refused under a term taken over since, and changes
// nothing of its table; the term in force makes the same write.
TEST(Fence, EveryWriteOfATermTakenOverIsRefusedAndChangesNothing) {
  REQUIRE_TEST_DB();
  TestDatabase t;
  auto setup = t.Manager();
  ASSERT_TRUE(setup);
  // What the writes work on, stored before any lease is taken (unfenced).
  ASSERT_FALSE(setup->CreateContract({.Address = "0xc", .ServiceName = "svc", .Status = "ok"}));
  ASSERT_FALSE(setup->CreateEthEndpoint({.URL = "ws://a", .Status = "ok"}));
  db::Deposition first = Deposit("0xd0");
  first.BlockNumber = 5;
  first.BlockHash = "0xb5";
  first.LogIndex = 0;
  auto stored = setup->RecordDeposit(first);
  ASSERT_TRUE(stored) << stored.error().Text();
  const std::string orderId = stored->Row.OrderId;
  auto outgoing = [](std::string hash) {
    return db::OutgoingTransaction{.Kind = "withdraw_native",
                                   .FromAddress = "0xmain",
                                   .ToAddress = "0xpayee",
                                   .TokenType = "ETH",
                                   .Amount = "5",
                                   .Nonce = 1,
                                   .Txhash = std::move(hash),
                                   .Status = "pending"};
  };
  auto toSettle = setup->CreateOutgoing(outgoing("0xo1"));
  auto toMove = setup->CreateOutgoing(outgoing("0xo2"));
  auto toRepair = setup->CreateOutgoing(outgoing("0xo3"));
  ASSERT_TRUE(toSettle && toMove && toRepair);
  ASSERT_TRUE(setup->SettleOutgoing(*toRepair, "ok", "", "21", 9).value_or(false));
  // Two payout callbacks: one that fails and is given up, one that is delivered.
  auto paidOut = setup->CreateOutgoing(outgoing("0xo5"));
  auto givenUp = setup->CreateOutgoing(outgoing("0xo6"));
  ASSERT_TRUE(paidOut && givenUp);
  for (uint64_t id : {*paidOut, *givenUp})
    ASSERT_TRUE(
        setup
            ->SettleOutgoing(id, "ok", "", "21", 9,
                             {.payout = db::PayoutCallback{.OutgoingId = id, .Members = "{}"}})
            .value_or(false));
  auto payouts =
      setup->DuePayoutCallbacks(std::chrono::system_clock::now() + std::chrono::hours(1), 10);
  ASSERT_TRUE(payouts && payouts->size() == 2);
  const uint64_t payoutId = payouts->front().Id;
  ASSERT_FALSE(setup->MarkPayoutCallback(payouts->back().Id, false, std::nullopt, "refused"));
  ASSERT_TRUE(setup
                  ->KeepRefusedDeposit({.Txhash = "0xr", .Event = "{}", .Reason = "too long"},
                                       std::chrono::system_clock::now())
                  .value_or(false));
  auto refused = setup->RefusedDepositsDue(std::chrono::system_clock::now(), 0, 10);
  ASSERT_TRUE(refused && refused->size() == 1);
  const uint64_t refusedId = refused->front().Id;

  auto old = t.Manager();
  auto now = t.Manager();
  ASSERT_TRUE(old && now);
  auto seen = old->ReadLease();
  ASSERT_TRUE(seen);
  ASSERT_TRUE(old->TakeLease(*seen, "old").value_or(false));
  old->Fence(seen->Term + 1);
  auto taken = now->ReadLease();
  ASSERT_TRUE(taken);
  ASSERT_TRUE(now->TakeLease(*taken, "new").value_or(false));
  now->Fence(taken->Term + 1);

  auto errorOf = [](const auto& result) {
    return result ? util::Error() : util::Error(result.error());
  };
  const db::Withdrawal withdrawal{.CallAddress = "0xmain", .Txhash = "0xw", .Successed = true};
  struct Case {
    std::string name;
    std::string table;  // where it writes
    std::function<util::Error(db::DBManager&)> write;
  };
  const std::vector<Case> cases = {
      {"a deployment's contract row", "contracts",
       [](db::DBManager& m) {
         return m.CreateContract({.Address = "0xc2", .ServiceName = "svc2", .Status = "ok"});
       }},
      {"a contract's progress", "contracts",
       [](db::DBManager& m) { return m.UpdateServingContractBlockNum("0xc", db::BigInt(9)); }},
      {"a deployment's endpoint row", "endpoints",
       [](db::DBManager& m) { return m.CreateEthEndpoint({.URL = "ws://b", .Status = "ok"}); }},
      {"an endpoint's state", "endpoints",
       [](db::DBManager& m) {
         return m.UpdateEthEndpoint({.URL = "ws://a", .Status = "down", .Alive = true});
       }},
      {"one deposit (a recharge)", "depositions",
       [&](db::DBManager& m) { return errorOf(m.RecordDeposit(Deposit("0xd1"))); }},
      {"one deposit without a look-up", "depositions",
       [](db::DBManager& m) { return m.CreateDepositRecord(Deposit("0xd2")); }},
      {"a batch of deposits", "depositions",
       [&](db::DBManager& m) { return errorOf(m.RecordDeposits({Deposit("0xd3")})); }},
      {"a callback failed", "depositions",
       [&](db::DBManager& m) {
         return m.MarkCallbackFailed(orderId, std::chrono::system_clock::now(), "refused");
       }},
      {"a callback delivered", "depositions",
       [&](db::DBManager& m) { return m.MarkCallbackDelivered(orderId); }},
      {"a callback sent again", "depositions",
       [&](db::DBManager& m) {
         return errorOf(m.RedeliverCallback(orderId, std::chrono::system_clock::now()));
       }},
      {"a deposit marked to check", "depositions",
       [&](db::DBManager& m) {
         return errorOf(
             m.MarkTransactionToCheck("0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359", "0xd0"));
       }},
      {"a refused deposit kept", "refused_deposits",
       [&](db::DBManager& m) {
         return errorOf(m.KeepRefusedDeposit({.Txhash = "0xr2", .Event = "{}", .Reason = "x"},
                                             std::chrono::system_clock::now()));
       }},
      {"a refused deposit tried", "refused_deposits",
       [&](db::DBManager& m) {
         return m.MarkRefusedDepositTried(refusedId, std::chrono::system_clock::now(), "again");
       }},
      {"a refused deposit resolved", "refused_deposits",
       [&](db::DBManager& m) { return m.MarkRefusedDepositResolved(refusedId); }},
      {"a ledger row", "outgoing_transactions",
       [&](db::DBManager& m) { return errorOf(m.CreateOutgoing(outgoing("0xo4"))); }},
      {"a ledger row's state while open", "outgoing_transactions",
       [&](db::DBManager& m) { return m.MarkOutgoingOpen(*toMove, "dropped", "unknown"); }},
      {"a ledger row's answer", "outgoing_transactions",
       [&](db::DBManager& m) { return m.SetOutgoingAnswer(*toMove, 202, "pending"); }},
      {"a ledger row settled with its outcome", "outgoing_transactions",
       [&](db::DBManager& m) {
         return errorOf(m.SettleOutgoing(*toSettle, "ok", "", "21", 10,
                                         {.withdrawal = db::Withdrawal{.Txhash = "0xo1"}}));
       }},
      {"a settled row's outcome repaired", "withdrawals",
       [&](db::DBManager& m) {
         return errorOf(
             m.RepairOutcomeRows(*toRepair, {.withdrawal = db::Withdrawal{.Txhash = "0xo3"}}));
       }},
      {"a withdrawal row", "withdrawals",
       [&](db::DBManager& m) { return m.CreateWithdrawRecord(withdrawal); }},
      {"a transfer row", "transfers",
       [](db::DBManager& m) { return m.CreateTransferRecord({.Txhash = "0xt"}); }},
      {"a cost row", "costs",
       [](db::DBManager& m) { return m.CreateCostRecord({.Method = "Deploy", .Txhash = "0xk"}); }},
      {"a payout callback failed", "payout_callbacks",
       [&](db::DBManager& m) {
         return m.MarkPayoutCallback(payoutId, false, std::chrono::system_clock::now(), "down");
       }},
      {"a payout callback delivered", "payout_callbacks",
       [&](db::DBManager& m) { return m.MarkPayoutCallback(payoutId, true, std::nullopt, ""); }},
      {"a payout callback sent again", "payout_callbacks",
       [&](db::DBManager& m) {
         return errorOf(m.RedeliverPayoutCallback(*paidOut, std::chrono::system_clock::now()));
       }},
      {"given-up payout callbacks sent again", "payout_callbacks",
       [&](db::DBManager& m) {
         return errorOf(m.RedeliverGivenUpPayouts(std::chrono::system_clock::now(), 10));
       }},
  };
  auto checksum = [&](const std::string& table) {
    auto rows = t.Pool().Query("CHECKSUM TABLE " + sql::QuoteIdent(table));
    if (!rows || rows->empty()) {
      ADD_FAILURE() << table;
      return std::string();
    }
    return rows->front().String(1);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = checksum(c.table);
    auto refusedWrite = c.write(*old);
    EXPECT_TRUE(refusedWrite.Is(db::ErrFenced)) << refusedWrite.Text();
    EXPECT_EQ(checksum(c.table), before);
    auto written = c.write(*now);
    EXPECT_FALSE(written) << written.Text();
    EXPECT_NE(checksum(c.table), before);
  }
}

}  // namespace
