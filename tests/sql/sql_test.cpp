// The sql layer: type comparison for migrations, diagnostics, and typed values through a real
// server (tests needing the server skip without COFFER_TEST_DB_*).
#include "sql/sql.hpp"
#include "sql/diagnostics.hpp"
#include "sql/migrate.hpp"

#include "support/test_database.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Both spellings go through NormalizeType and only the results are compared, so the normal form
// itself is not pinned. Pairs that differ in integer display width, alias or letter case must
// meet; a difference in precision, length, signedness or base type must survive, as with
// datetime(3) against datetime.
TEST(NormalizeType, MatchesWhatTheServerReportsBack) {
  struct Case {
    std::string declared, reported;
    bool same;
  };
  for (const auto& c : std::vector<Case>{{"bigint unsigned", "bigint(20) unsigned", true},
                                         {"boolean", "tinyint(1)", true},
                                         {"datetime(3)", "datetime(3)", true},
                                         {"datetime(3)", "datetime", false},
                                         {"varchar(64)", "VARCHAR(64)", true},
                                         {"varchar(128)", "varchar(16)", false},
                                         {"bigint unsigned", "bigint(20)", false},
                                         {"int", "int(11)", true},
                                         {"varchar(64)", "text", false}}) {
    EXPECT_EQ(sql::NormalizeType(c.declared) == sql::NormalizeType(c.reported), c.same)
        << c.declared << " vs " << c.reported;
  }
}

TEST(Diagnostics, ValuesQuotedByTheServerAreBlanked) {
  struct Case {
    std::string error, want;
  };
  // Only quoted data becomes '?'. In the first case 'secret' is blanked while the key name
  // 'uni_t_c', quoted in the same message, stays; column names and the host address stay as well.
  for (const auto& c : std::vector<Case>{
           {"Error 1062 (23000): Duplicate entry 'secret' for key 'uni_t_c'",
            "Duplicate entry '?' for key 'uni_t_c'"},
           {"Error 1366 (22007): Incorrect string value: '\\xF0\\x9F' for column `d`.`t`.`c` at "
            "row 1",
            "Incorrect string value: '?' for column"},
           {"Error 1406 (22001): Data too long for column 'UserAccount' at row 1",
            "Data too long for column 'UserAccount' at row 1"},
           {"Error 2002 (HY000): Can't connect to server on '127.0.0.1' (111)",
            "Can't connect to server on '127.0.0.1' (111)"},
       }) {
    // GoogleTest allows one stdout capture at a time, so each one is read back before the next
    // begins. A capture per case also keeps one case's output from satisfying another's checks.
    testing::internal::CaptureStdout();
    sql::Report("INSERT INTO t VALUES (?)", std::chrono::milliseconds(1), util::NewError(c.error));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr(c.want));
    EXPECT_THAT(out, HasSubstr("ERROR sql: "));
    EXPECT_THAT(out, HasSubstr("INSERT INTO t VALUES (?)"));
    EXPECT_THAT(out, Not(HasSubstr("secret")));
    // The error text holds the escape as plain characters, a backslash followed by xF0, so this
    // looks for those letters and not for the raw byte.
    EXPECT_THAT(out, Not(HasSubstr("xF0")));
  }
  // Without an error only the duration decides: 199 ms leaves no trace of the statement, 250 ms
  // gives a warning with the time to three decimals.
  testing::internal::CaptureStdout();
  sql::Report("SELECT 1", std::chrono::milliseconds(199), {});
  sql::Report("SELECT 2", std::chrono::milliseconds(250), {});
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, Not(HasSubstr("SELECT 1")));
  EXPECT_THAT(out, HasSubstr("WARN  sql: slow statement >= 200ms [250.000ms] SELECT 2"));
}

TEST(Pool, TypedValuesRoundTrip) {
  REQUIRE_TEST_DB();
  testdb::TestDatabase t;
  auto& p = t.Pool();
  // ExecText returns the error itself, so false means success here, the reverse of Exec and Query,
  // whose results are true when they worked.
  ASSERT_FALSE(p.ExecText(
      "CREATE TABLE v (id bigint unsigned AUTO_INCREMENT PRIMARY KEY, i bigint, u bigint unsigned, "
      "b boolean, s varchar(32), big mediumtext, d datetime(3), f double) CHARSET=utf8mb4"));
  // The column is datetime(3), so the clock is cut to milliseconds first; finer digits would be
  // lost in storage and the equality check below would fail.
  auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  // 200 * 1024 is 204800 bytes, more than the 65535 a text column holds, hence mediumtext. The
  // distinct first and last characters expose a value put together in the wrong order.
  std::string big(size_t{200} * 1024, 'z');  // larger than any read buffer
  big[0] = 'A';
  big.back() = 'Z';
  // Six values for seven columns, as f is a literal in the statement. The extremes show that the
  // sign is carried properly: the largest uint64_t does not fit a signed bigint.
  sql::Value args[] = {std::numeric_limits<int64_t>::min(),
                       std::numeric_limits<uint64_t>::max(),
                       true,
                       std::string_view("x"),
                       std::string_view(big),
                       now};
  auto res = p.Exec("INSERT INTO v (i, u, b, s, big, d, f) VALUES (?,?,?,?,?,?, 1.5)", args);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->affectedRows, 1u);
  EXPECT_EQ(res->lastInsertId, 1u);
  sql::Value nulls[] = {nullptr, nullptr};
  // The second row takes id 2. The columns not named, d among them, default to NULL, which the
  // TimeAt check on this row relies on.
  ASSERT_TRUE(p.Exec("INSERT INTO v (i, s) VALUES (?, ?)", nulls));

  // The order of this list fixes the indexes used below, from 0 for id to 7 for f.
  auto rows = p.Query("SELECT id, i, u, b, s, big, d, f FROM v ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 2u);
  const auto& r = (*rows)[0];
  EXPECT_EQ(r.Uint(0), 1u);
  EXPECT_EQ(r.Int(1), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(r.Uint(2), std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE(r.Bool(3));
  EXPECT_EQ(r.String(4), "x");
  EXPECT_EQ(r.String(5), big);
  ASSERT_TRUE(r.TimeAt(6));
  EXPECT_EQ(*r.TimeAt(6), now);
  EXPECT_EQ(r.String(7), "1.5");
  const auto& n = (*rows)[1];
  EXPECT_TRUE(n.IsNull(1));
  EXPECT_TRUE(n.IsNull(4));
  // A NULL reads as an empty string, so only IsNull tells the two apart.
  EXPECT_EQ(n.String(4), "");
  EXPECT_FALSE(n.TimeAt(6));

  // The wrong number of arguments is refused before anything runs.
  sql::Value one[] = {int64_t{1}};
  EXPECT_FALSE(p.Exec("INSERT INTO v (i, s) VALUES (?, ?)", one));

  // The 1 left in the argument array is reused as the bound: id > 1 matches the second row alone.
  auto first = p.First("SELECT id FROM v WHERE id > ?", one);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Uint(0), 2u);
  sql::Value none[] = {uint64_t{99}};
  // Both ids are below 99. Finding no row is an error of its own here, not an empty row.
  EXPECT_EQ(p.First("SELECT id FROM v WHERE id > ?", none).error(), sql::ErrRecordNotFound);
}

TEST(Pool, TransactionsCommitAndRollBack) {
  REQUIRE_TEST_DB();
  testdb::TestDatabase t;
  auto& p = t.Pool();
  // InnoDB is named because an engine without transactions would keep the second insert, and the
  // count below would be 2.
  ASSERT_FALSE(p.ExecText("CREATE TABLE x (id int PRIMARY KEY) ENGINE=InnoDB"));
  {
    auto tx = p.Begin();
    ASSERT_TRUE(tx);
    sql::Value a[] = {int64_t{1}};
    ASSERT_TRUE(tx->Exec("INSERT INTO x VALUES (?)", a));
    // Commit returns an error, so false is success; the second call must report one.
    ASSERT_FALSE(tx->Commit());
    EXPECT_TRUE(tx->Commit());  // already finished
  }
  {
    auto tx = p.Begin();
    ASSERT_TRUE(tx);
    sql::Value b[] = {int64_t{2}};
    ASSERT_TRUE(tx->Exec("INSERT INTO x VALUES (?)", b));
    // Dropped without a commit: rolled back.
  }
  EXPECT_EQ(t.Count("x"), 1);
  // A second Close must do no harm, and later calls answer ErrClosed.
  p.Close();
  p.Close();
  EXPECT_EQ(p.Begin().error(), sql::ErrClosed);
  EXPECT_EQ(p.Exec("SELECT 1").error(), sql::ErrClosed);
}

// A failure the same values would meet again carries ErrRefusedData; one that may pass on a
// later try (the connection, a lock, the pool) does not. Each case is provoked on the server.
TEST(Pool, RefusedDataIsToldFromFailuresThatMayPass) {
  REQUIRE_TEST_DB();
  testdb::TestDatabase t;
  auto& p = t.Pool();
  // Left empty, so that the pid of 99 used below has no parent row.
  ASSERT_FALSE(p.ExecText("CREATE TABLE parent (id int PRIMARY KEY) ENGINE=InnoDB"));
  // Each column is shaped for a case below: nine characters against varchar(8), 300 against a
  // tinyint's 127, needed with no default. The length and range errors depend on strict SQL mode;
  // otherwise the server would shorten or clip the value and the insert would succeed.
  ASSERT_FALSE(p.ExecText(
      "CREATE TABLE r (id int PRIMARY KEY, name varchar(8) CHARACTER SET latin1 NOT NULL, "
      "uniq varchar(16) UNIQUE, small tinyint, needed int NOT NULL, d datetime, n int CHECK (n >= "
      "0), pid int, FOREIGN KEY (pid) REFERENCES parent (id)) ENGINE=InnoDB"));
  // The one row the cases collide with, by id 1 and by 'dup'; the lock wait below also fights over
  // it.
  ASSERT_FALSE(p.ExecText("INSERT INTO r (id, name, uniq, needed) VALUES (1, 'a', 'dup', 1)"));

  struct Case {
    const char* name;
    std::string stmt;
    std::vector<sql::Value> args;
    std::string code;  // the server's error number, to prove the case provoked it
    bool refused;
  };
  const std::string emoji = "\xF0\x9F\xA6\x8A";
  // The column list is left open so that a case can add its own column before closing it.
  const std::string insert = "INSERT INTO r (id, name, needed";
  // Every insert must fail, so id 2 stays free and the cases do not depend on each other. The
  // check constraint's 4025 is MariaDB's number; MySQL uses another. The last two fail for the
  // statement or the schema, not for the values, and so are not refused data.
  const std::vector<Case> cases = {
      {"string its charset cannot hold",
       insert + ") VALUES (2, ?, 1)",
       {std::string_view(emoji)},
       "1366",
       true},
      {"string its charset cannot be compared with",
       "UPDATE r SET needed = 2 WHERE name = ?",
       {std::string_view(emoji)},
       "1267",
       true},
      {"too long", insert + ") VALUES (2, ?, 1)", {std::string_view("123456789")}, "1406", true},
      {"duplicate key",
       insert + ", uniq) VALUES (2, 'b', 1, ?)",
       {std::string_view("dup")},
       "1062",
       true},
      {"duplicate primary key", insert + ") VALUES (?, 'b', 1)", {int64_t{1}}, "1062", true},
      {"out of range", insert + ", small) VALUES (2, 'b', 1, ?)", {int64_t{300}}, "1264", true},
      {"null into not null", insert + ") VALUES (2, ?, 1)", {nullptr}, "1048", true},
      {"no default",
       "INSERT INTO r (id, name) VALUES (2, ?)",
       {std::string_view("b")},
       "1364",
       true},
      {"not a date",
       insert + ", d) VALUES (2, 'b', 1, ?)",
       {std::string_view("2020-13-45")},
       "1292",
       true},
      {"not a number",
       insert + ", n) VALUES (2, 'b', 1, ?)",
       {std::string_view("12abc")},
       "1265",
       true},
      {"check constraint", insert + ", n) VALUES (2, 'b', 1, ?)", {int64_t{-1}}, "4025", true},
      {"foreign key", insert + ", pid) VALUES (2, 'b', 1, ?)", {int64_t{99}}, "1452", true},
      {"syntax", "INSERT INTO r VALUES (", {}, "1064", false},
      {"no such table", "INSERT INTO missing VALUES (?)", {int64_t{1}}, "1146", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = p.Exec(c.stmt, c.args);
    ASSERT_FALSE(res);
    // The space after the code makes the whole number match, not just its first digits.
    EXPECT_THAT(res.error().Text(), ::testing::StartsWith("Error " + c.code + " "));
    EXPECT_EQ(res.error().Is(sql::ErrRefusedData), c.refused) << res.error().Text();
  }
  EXPECT_EQ(t.Count("r"), 1);

  {
    SCOPED_TRACE("lock wait");
    auto holder = p.Begin();
    ASSERT_TRUE(holder);
    // The uncommitted update keeps the row locked until holder leaves this block.
    ASSERT_TRUE(holder->Exec("UPDATE r SET n = 5 WHERE id = 1"));
    auto waiter = p.Begin();
    ASSERT_TRUE(waiter);
    // Both transactions run on this one thread, so holder cannot let go while waiter waits. One
    // second replaces the server's own, usually much longer, timeout.
    ASSERT_TRUE(waiter->Exec("SET SESSION innodb_lock_wait_timeout = 1"));
    auto res = waiter->Exec("UPDATE r SET n = 6 WHERE id = 1");
    ASSERT_FALSE(res);
    EXPECT_THAT(res.error().Text(), ::testing::StartsWith("Error 1205 "));
    EXPECT_FALSE(res.error().Is(sql::ErrRefusedData));
  }
  {
    SCOPED_TRACE("connection killed");
    auto tx = p.Begin();
    ASSERT_TRUE(tx);
    // Asked inside tx, this names the connection tx holds. The KILL then goes through the pool, so
    // it is not sent by the connection it ends.
    auto id = tx->First("SELECT CONNECTION_ID()");
    ASSERT_TRUE(id);
    ASSERT_FALSE(p.ExecText("KILL " + std::to_string(id->Uint(0))));
    auto res = tx->Query("SELECT 1");
    ASSERT_FALSE(res);
    EXPECT_FALSE(res.error().Is(sql::ErrRefusedData)) << res.error().Text();
  }
  p.Close();
  // This row lacks name and needed, so a server would refuse it for its data. An error without
  // that mark shows the closed pool answered first.
  auto closed = p.Exec("INSERT INTO r (id) VALUES (3)");
  ASSERT_FALSE(closed);
  EXPECT_FALSE(closed.error().Is(sql::ErrRefusedData));
}

}  // namespace
