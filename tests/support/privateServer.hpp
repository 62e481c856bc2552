#pragma once
// A MariaDB server of the test's own (private_mariadb.sh), so a test can stop it under a
// running process or manager and start it again; the shared test server is never disturbed.
// Its port is taken below the range of outgoing connections, so none can land on it while the
// server is down.
#include "db/db.hpp"
#include "sql/sql.hpp"
#include "support/anvil.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#ifndef PRIVATE_MARIADB_SCRIPT
#error "PRIVATE_MARIADB_SCRIPT must name tests/db/private_mariadb.sh"
#endif

namespace testdb {

class PrivateServer {
 public:
  // A server whose Settings name schema; with createSchema the database is made here too.
  explicit PrivateServer(std::string schema, bool createSchema = true)
      : port_(testsupport::FreeListenPort()), schema_(std::move(schema)) {
    char tmpl[] = "/tmp/coffer-private-db.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ok_ = Run("init " + dir_ + " " + std::to_string(port_) + " " + password_);
    if (ok_ && createSchema) {
      auto admin = sql::Pool::Open(Admin());
      ok_ = admin && !(*admin)->ExecText("CREATE DATABASE " + sql::QuoteIdent(schema_));
      if (admin) (*admin)->Close();
    }
  }
  ~PrivateServer() {
    Stop();
    std::filesystem::remove_all(dir_);
  }
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;

  bool Ok() const { return ok_; }
  bool Start() { return Run("start " + dir_ + " " + std::to_string(port_)); }
  bool Stop() { return Run("stop " + dir_); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  db::Settings Settings() const {
    return db::Settings{.network = "tcp",
                        .path = Address(),
                        .account = "coffer",
                        .password = password_,
                        .schema = schema_,
                        .mainWallet = std::string(testsupport::kDevAddresses[0])};
  }
  // The server without a default database, as its administrator.
  sql::Options Admin() const {
    return sql::Options{
        .network = "tcp", .address = Address(), .user = "coffer", .password = password_};
  }

 private:
  static bool Run(const std::string& args) {
    std::string command = PRIVATE_MARIADB_SCRIPT;
    command += ' ';
    command += args;
    return std::system(command.c_str()) == 0;
  }
  int port_;
  std::string schema_;
  std::string dir_;
  std::string password_ = "private-db-pw";
  bool ok_ = false;
};

}  // namespace testdb
