/*
 * Reads the test server's coordinates from the environment, creates a database there over an
 * administrative connection, and opens a second pool bound to it. Tests either query that pool
 * directly or hand the same coordinates to the database layer through its settings. A test has to
 * check that the server is configured before building the fixture, since the address is assembled
 * from variables assumed to be set. Setup errors are recorded as test failures, not thrown.
 */
#pragma once
// A throw-away database on the test server named by COFFER_TEST_DB_* (scripts/test starts
// one). Each TestDatabase has a unique name and is dropped when it goes out of scope.
#include "db/db.hpp"
#include "sql/sql.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace testdb {

// A variable set to an empty string counts as unset, so callers test only for null.
inline const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

inline bool ServerAvailable() {
  return Env("COFFER_TEST_DB_HOST") && Env("COFFER_TEST_DB_PORT");
}

// A macro because GTEST_SKIP returns from the enclosing function: use it directly in the test body
// or SetUp, before any TestDatabase.
#define REQUIRE_TEST_DB()                                                         \
  do {                                                                            \
    if (!::testdb::ServerAvailable()) GTEST_SKIP() << "COFFER_TEST_DB_* not set"; \
  } while (0)

inline std::string TcpAddress() {
  return std::string(Env("COFFER_TEST_DB_HOST")) + ":" + Env("COFFER_TEST_DB_PORT");
}

// The default empty name connects without selecting a database, which the constructor needs before
// its own exists.
inline sql::Options ServerOptions(std::string database = {}) {
  return sql::Options{
      .network = "tcp",
      .address = TcpAddress(),
      .user = Env("COFFER_TEST_DB_USER") ? Env("COFFER_TEST_DB_USER") : "",
      .password = Env("COFFER_TEST_DB_PASSWORD") ? Env("COFFER_TEST_DB_PASSWORD") : "",
      .database = std::move(database)};
}

class TestDatabase {
 public:
  TestDatabase() {
    static std::atomic<int> counter{0};
    // The process id separates parallel test binaries, the counter separates fixtures within one:
    // process 812 starts with coffer_t812_0_.
    name_ = "coffer_t" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" +
            std::to_string(std::rand() % 100000);
    auto admin = sql::Pool::Open(ServerOptions());
    if (!admin) {
      ADD_FAILURE() << "cannot reach the test server: " << admin.error().Text();
      return;
    }
    admin_ = *admin;
    auto err =
        admin_->ExecText("CREATE DATABASE " + sql::QuoteIdent(name_) + " CHARACTER SET utf8mb4");
    EXPECT_FALSE(err) << err.Text();
    auto pool = sql::Pool::Open(ServerOptions(name_));
    if (!pool) {
      ADD_FAILURE() << pool.error().Text();
      return;
    }
    pool_ = *pool;
  }
  ~TestDatabase() {
    if (pool_) pool_->Close();
    // Each database has a fresh name on a throw-away server: one left behind harms nothing.
    if (admin_) (void)admin_->ExecText("DROP DATABASE IF EXISTS " + sql::QuoteIdent(name_));
  }

  const std::string& Name() const { return name_; }
  // A pool on this database for checks behind the manager's back.
  sql::Pool& Pool() { return *pool_; }

  db::Settings Settings(
      std::string mainWallet = "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266") const {
    auto o = ServerOptions(name_);
    return db::Settings{.network = o.network,
                        .path = o.address,
                        .account = o.user,
                        .password = o.password,
                        .schema = name_,
                        .mainWallet = std::move(mainWallet)};
  }

  std::shared_ptr<db::DBManager> Manager() {
    auto m = db::New(Settings());
    if (!m) {
      ADD_FAILURE() << m.error().Text();
      return nullptr;
    }
    return *m;
  }

  // The condition is pasted in as raw SQL; only the table name is quoted. A failed query gives -1,
  // which no real count can equal.
  int64_t Count(const std::string& table, const std::string& where = "1=1") {
    auto rows = pool_->Query("SELECT COUNT(*) FROM " + sql::QuoteIdent(table) + " WHERE " + where);
    if (!rows) {
      ADD_FAILURE() << rows.error().Text();
      return -1;
    }
    return rows->front().Int(0);
  }

 private:
  std::string name_;
  std::shared_ptr<sql::Pool> admin_;
  std::shared_ptr<sql::Pool> pool_;
};

}  // namespace testdb
