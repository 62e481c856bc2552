#pragma once
// A small MySQL/MariaDB layer: a thread-safe connection pool, prepared statements (values are
// always bound, never spliced into SQL text), typed rows and transactions. The client library
// stays inside sql.cpp.
#include "util/error.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sql {

// A first-row lookup that matched nothing.
extern const util::Error ErrRecordNotFound;  // "record not found"
// Any use of a pool after Close().
extern const util::Error ErrClosed;  // "sql: database is closed"
// Joined (Is) into a server error that refuses the statement's values themselves: a string its
// column's character set cannot hold, a value too long or out of range, a duplicate key, a
// missing value, a failed check or foreign key. The same values would be refused again; a lost
// connection, a lock wait, a deadlock or a closed pool would not, and do not carry it. The
// error's text stays the server's.
extern const util::Error ErrRefusedData;  // "sql: the database refused the data"
// Joined (Is) into the failure of a statement larger than the server takes in one packet (its
// max_allowed_packet), together with ErrRefusedData: the same values are too large again. Such
// a statement is refused before it is sent when its size is known to exceed the limit; the
// server's own refusal (1153, or the connection closed under it) is told apart too.
extern const util::Error ErrTooLarge;  // "sql: the statement is larger than the server takes"

using Time = std::chrono::system_clock::time_point;

// A bound statement parameter. Text is borrowed for the duration of the call. Times are sent
// as the process's local wall-clock time (datetime columns carry no zone).
using Value = std::variant<std::nullptr_t, bool, int64_t, uint64_t, std::string_view, Time>;

struct Options {
  std::string network;   // "tcp" or "unix"
  std::string address;   // host:port for tcp, socket path for unix
  std::string user;      // empty: no user part
  std::string password;  // empty: none
  std::string database;  // empty: none selected
  size_t maxIdle = 4;    // idle connections kept for reuse
};

// One result row. Cells are read with the accessor for the expected type; a NULL cell reads
// as the type's zero value (IsNull tells them apart).
class Row {
 public:
  using Cell = std::variant<std::monostate, int64_t, uint64_t, double, std::string, Time>;

  size_t Size() const { return cells_.size(); }
  bool IsNull(size_t i) const { return std::holds_alternative<std::monostate>(cells_.at(i)); }
  std::string String(size_t i) const;
  int64_t Int(size_t i) const;
  uint64_t Uint(size_t i) const;
  bool Bool(size_t i) const { return Int(i) != 0; }
  std::optional<Time> TimeAt(size_t i) const;

  std::vector<Cell>& Cells() { return cells_; }

 private:
  std::vector<Cell> cells_;
};

struct ExecResult {
  uint64_t affectedRows = 0;
  uint64_t lastInsertId = 0;
};

// The bytes one execution of stmt with args sends the server in one packet, as the server's
// max_allowed_packet counts them (the larger of the prepare and the execute packets).
size_t StatementBytes(std::string_view stmt, std::span<const Value> args);

class Pool;
struct Conn;

// Statements on one pooled connection inside a transaction. Destroying an unfinished
// transaction rolls it back.
class Tx {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  ~Tx();

  util::Result<ExecResult> Exec(std::string_view stmt, std::span<const Value> args = {});
  util::Result<std::vector<Row>> Query(std::string_view stmt, std::span<const Value> args = {});
  // The first row, or ErrRecordNotFound (reported as a failed statement).
  util::Result<Row> First(std::string_view stmt, std::span<const Value> args = {});
  util::Error Commit();
  util::Error Rollback();
  // The most bytes (StatementBytes) a statement of this transaction may take.
  size_t MaxStatementBytes() const;

 private:
  friend class Pool;
  Tx(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn);
  util::Error Finish(const char* stmt);
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Opens the pool and one first connection, so an unreachable server is reported here.
  static util::Result<std::shared_ptr<Pool>> Open(const Options& options);
  ~Pool();

  // Prepared statement with bound parameters (one round trip after the first use on a
  // connection: statements are cached per connection).
  util::Result<ExecResult> Exec(std::string_view stmt, std::span<const Value> args = {});
  util::Result<std::vector<Row>> Query(std::string_view stmt, std::span<const Value> args = {});
  util::Result<Row> First(std::string_view stmt, std::span<const Value> args = {});
  // Plain text statement for DDL and other statements that carry no value.
  util::Error ExecText(std::string_view stmt);
  util::Result<Tx> Begin();
  // The most bytes (StatementBytes) a statement may take: the server's max_allowed_packet as
  // the pool's newest connection read it.
  size_t MaxStatementBytes() const;

  // Closes idle connections at once and busy ones when they come back; idempotent.
  void Close();
  bool Closed() const;

 private:
  friend class Tx;
  struct Impl;
  explicit Pool(std::unique_ptr<Impl> impl);
  // An idle connection when there is one (*reused is then true), else a new one.
  util::Result<std::unique_ptr<Conn>> Acquire(bool* reused = nullptr);
  // Runs fn on a pooled connection; a failure that shows an idle connection had died is
  // retried once on a fresh one.
  template <class F>
  util::Error WithConn(std::string_view stmt, F&& fn);
  void Release(std::unique_ptr<Conn> conn);
  std::unique_ptr<Impl> impl_;
};

// Quotes an identifier from the program's own declarations (table, column, index names).
std::string QuoteIdent(std::string_view name);

}  // namespace sql
