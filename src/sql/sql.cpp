#include "sql/sql.hpp"

#include "sql/cluster.hpp"
#include "sql/diagnostics.hpp"
#include "util/clock.hpp"
#include "util/url.hpp"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>

namespace sql {

const util::Error ErrRecordNotFound = util::NewError("record not found");
const util::Error ErrClosed = util::NewError("sql: database is closed");
const util::Error ErrRefusedData = util::NewError("sql: the database refused the data");
const util::Error ErrTooLarge =
    util::NewError("sql: the statement is larger than the server takes");
const util::Error ErrConflict =
    util::NewError("sql: the transaction met a conflict, nothing was kept");

namespace {

std::once_flag libraryInit;

void InitLibrary() {
  // The client library's set-up must not run in two threads at once, so the first connections of
  // concurrent callers wait here for a single call.
  std::call_once(libraryInit, [] { mysql_library_init(0, nullptr, nullptr); });
}

}  // namespace

bool BreaksConnection(unsigned code) {
  // ER_UNKNOWN_COM_ERROR is how a Galera node that has left the primary component refuses every
  // statement until it is back; another node may serve meanwhile.
  return (code >= 2000 && code < 3000) || code == ER_SERVER_SHUTDOWN ||
         code == ER_CONNECTION_KILLED || code == 4031 /* idle session disconnected */ ||
         code == ER_UNKNOWN_COM_ERROR;
}

namespace {

// The server rolled the whole transaction back, or never started it, for a reason of the moment.
bool Conflicts(unsigned code) {
  // ER_UNKNOWN_COM_ERROR also counts in BreaksConnection, so such a statement drops its
  // connection, moves the pool on to the next address and is then run again there.
  return code == ER_LOCK_DEADLOCK || code == ER_UNKNOWN_COM_ERROR;
}

// Server errors about the values a statement carries, which the same values meet again on
// every try. Everything else (the connection, locks, the server's state) may pass.
bool RefusesData(unsigned code) {
  // An error in this list carries ErrRefusedData, which tells a caller that sending the same
  // values again is of no use.
  switch (code) {
    case ER_DUP_KEY:
    case ER_DUP_ENTRY:
    case ER_DUP_UNIQUE:
    case ER_DUP_ENTRY_WITH_KEY_NAME:
    case ER_DUP_UNKNOWN_IN_INDEX:
    case ER_BAD_NULL_ERROR:
    case ER_WARN_NULL_TO_NOTNULL:
    case ER_NO_DEFAULT_FOR_FIELD:
    case ER_WARN_DATA_OUT_OF_RANGE:
    case ER_DATA_OUT_OF_RANGE:
    case WARN_DATA_TRUNCATED:
    case ER_TRUNCATED_WRONG_VALUE:
    case ER_TRUNCATED_WRONG_VALUE_FOR_FIELD:
    case ER_INVALID_CHARACTER_STRING:
    case ER_ILLEGAL_VALUE_FOR_TYPE:
    case ER_WRONG_VALUE_FOR_TYPE:
    case ER_DATA_TOO_LONG:
    case ER_NO_REFERENCED_ROW:
    case ER_NO_REFERENCED_ROW_2:
    case ER_CONSTRAINT_FAILED:
    // A value its column's character set cannot be compared with (an older latin1 column and a
    // user id beyond it): a look-up for the value fails as its insert would.
    case ER_CANT_AGGREGATE_2COLLATIONS:
    case ER_CANT_AGGREGATE_3COLLATIONS:
    case ER_CANT_AGGREGATE_NCOLLATIONS:
    case 3819:  // check constraint violated (MySQL's number)
      return true;
    default:
      return false;
  }
}

}  // namespace

// Bytes a statement may come short of the limit by and still be taken for too large when the
// server closes the connection under it: StatementBytes leaves out the packet's own header.
constexpr size_t kPacketSlack = 64;

bool FailedForSize(unsigned code, size_t bytes, size_t maxPacket) {
  if (code == ER_NET_PACKET_TOO_LARGE || code == CR_NET_PACKET_TOO_LARGE) return true;
  return (code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST) && maxPacket > 0 &&
         bytes + kPacketSlack > maxPacket;
}

namespace {

util::Error TooLarge(std::string text) {
  return util::WrapError(std::move(text), {ErrTooLarge, ErrRefusedData});
}

// The bytes of a length-encoded string of n bytes.
size_t LengthEncoded(size_t n) {
  if (n < 251) return 1 + n;
  if (n < (size_t{1} << 16)) return 3 + n;
  if (n < (size_t{1} << 24)) return 4 + n;
  return 9 + n;
}

}  // namespace

size_t StatementBytes(std::string_view stmt, std::span<const Value> args) {
  // COM_STMT_EXECUTE: command, statement id, flags, iteration count, NULL bitmap, "types
  // follow", a type per value, then the values.
  size_t execute = 1 + 4 + 1 + 4 + (args.size() + 7) / 8 + 1 + 2 * args.size();
  for (const Value& v : args) {
    execute += std::visit(
        [](const auto& x) -> size_t {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>)
            return 0;
          else if constexpr (std::is_same_v<T, std::string_view>)
            return LengthEncoded(x.size());
          else if constexpr (std::is_same_v<T, Time>)
            return 12;
          else
            return 8;
        },
        v);
  }
  return std::max(1 + stmt.size(), execute);
}

util::Error ErrorOf(unsigned code, std::string_view state, std::string_view message) {
  std::string text = fmt::format("Error {} ({}): {}", code, state, message);
  if (FailedForSize(code, 0, 0)) return TooLarge(std::move(text));
  if (RefusesData(code)) return util::WrapError(std::move(text), ErrRefusedData);
  if (Conflicts(code)) return util::WrapError(std::move(text), ErrConflict);
  return util::NewError(std::move(text));
}

namespace {

MYSQL_TIME ToMysqlTime(Time t) {
  using namespace std::chrono;
  // Rounded down, not towards zero, so the fraction is not negative for times before 1970 either:
  // one millisecond before the epoch gives second -1 and a rest of 999 milliseconds.
  auto ms = floor<milliseconds>(t);
  auto secs = floor<seconds>(ms);
  const std::tm tm = util::LocalTime(secs);
  MYSQL_TIME m{};
  m.year = static_cast<unsigned>(tm.tm_year + 1900);
  m.month = static_cast<unsigned>(tm.tm_mon + 1);
  m.day = static_cast<unsigned>(tm.tm_mday);
  m.hour = static_cast<unsigned>(tm.tm_hour);
  m.minute = static_cast<unsigned>(tm.tm_min);
  m.second = static_cast<unsigned>(tm.tm_sec);
  // The field counts microseconds, so a rest of 123 milliseconds is stored as 123000.
  m.second_part = static_cast<unsigned long>((ms - secs).count() * 1000);
  m.time_type = MYSQL_TIMESTAMP_DATETIME;
  return m;
}

std::optional<Time> FromMysqlTime(const MYSQL_TIME& m) {
  // The server's zero date, 0000-00-00, is no point in time, so it is answered as no value.
  if (m.year == 0 && m.month == 0 && m.day == 0) return std::nullopt;
  std::tm tm{};
  tm.tm_year = static_cast<int>(m.year) - 1900;
  tm.tm_mon = static_cast<int>(m.month) - 1;
  tm.tm_mday = static_cast<int>(m.day);
  tm.tm_hour = static_cast<int>(m.hour);
  tm.tm_min = static_cast<int>(m.minute);
  tm.tm_sec = static_cast<int>(m.second);
  // A negative value makes mktime find out by itself whether daylight saving time applied at that
  // local time. Zero would shift summer times by an hour.
  tm.tm_isdst = -1;
  time_t tt = mktime(&tm);
  return std::chrono::system_clock::from_time_t(tt) + std::chrono::microseconds(m.second_part);
}

// Tells which of a Stmt's buffer arrays holds a column's fetched value, and so how Run reads it
// back.
enum class ColumnKind { Int, Uint, Double, Time, Text };

// One prepared statement with its result buffers, reused for every execution.
struct Stmt {
  MYSQL_STMT* st = nullptr;
  unsigned long params = 0;
  // The vectors below run in parallel, one element per result column. The entries of result point
  // into the others, so after SetupResult none of them may grow or be reassigned; each fetch
  // overwrites their contents in place.
  std::vector<ColumnKind> kinds;
  std::vector<MYSQL_BIND> result;
  std::vector<int64_t> ints;
  std::vector<double> doubles;
  std::vector<MYSQL_TIME> times;
  std::vector<std::string> texts;
  std::vector<unsigned long> lengths;
  std::vector<my_bool> nulls;
  std::vector<my_bool> errors;

  ~Stmt() {
    if (st) mysql_stmt_close(st);
  }
};

// A column may declare a length of gigabytes, so the standing buffer is capped at 64 KiB, and Run
// reads a longer value separately.
constexpr size_t kMaxTextBuffer = size_t{64} * 1024;

void SetupResult(Stmt& s, MYSQL_RES* meta) {
  unsigned n = mysql_num_fields(meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  // All arrays get their final size before the loop takes the address of any element.
  s.kinds.resize(n);
  s.result.assign(n, MYSQL_BIND{});
  s.ints.assign(n, 0);
  s.doubles.assign(n, 0);
  s.times.assign(n, MYSQL_TIME{});
  s.texts.assign(n, std::string());
  s.lengths.assign(n, 0);
  s.nulls.assign(n, 0);
  s.errors.assign(n, 0);
  for (unsigned i = 0; i < n; ++i) {
    MYSQL_BIND& b = s.result[i];
    b.length = &s.lengths[i];
    b.is_null = &s.nulls[i];
    b.error = &s.errors[i];
    switch (fields[i].type) {
      case MYSQL_TYPE_TINY:
      case MYSQL_TYPE_SHORT:
      case MYSQL_TYPE_INT24:
      case MYSQL_TYPE_LONG:
      case MYSQL_TYPE_LONGLONG:
      case MYSQL_TYPE_YEAR: {
        bool isUnsigned = (fields[i].flags & UNSIGNED_FLAG) != 0;
        s.kinds[i] = isUnsigned ? ColumnKind::Uint : ColumnKind::Int;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &s.ints[i];
        // Signed and unsigned integers share the int64_t buffer. An unsigned 18446744073709551615
        // lies there as the bits of -1, and Run casts it back because the kind is Uint.
        b.is_unsigned = isUnsigned;
        break;
      }
      case MYSQL_TYPE_FLOAT:
      case MYSQL_TYPE_DOUBLE:
        s.kinds[i] = ColumnKind::Double;
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &s.doubles[i];
        break;
      case MYSQL_TYPE_DATE:
      case MYSQL_TYPE_DATETIME:
      case MYSQL_TYPE_TIMESTAMP:
        s.kinds[i] = ColumnKind::Time;
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &s.times[i];
        break;
      default: {
        // Every other type is fetched as text, decimals included. A SUM over integers thus arrives
        // as digits, which Row::Int and Row::Uint parse.
        s.kinds[i] = ColumnKind::Text;
        // The length is the largest size in bytes: a varchar(64) in utf8mb4 gives 256. A column
        // reported with length 0 still gets 16 bytes.
        size_t size = std::clamp<size_t>(fields[i].length, 16, kMaxTextBuffer);
        s.texts[i].resize(size);
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = s.texts[i].data();
        b.buffer_length = size;
        break;
      }
    }
  }
}

}  // namespace

struct Conn {
  MYSQL* my = nullptr;
  bool broken = false;   // BreaksConnection: the server or the link failed
  bool discard = false;  // in an unknown state: never handed to another caller
  size_t address = 0;    // which of the pool's addresses it is connected to
  size_t maxPacket = 0;  // the session's max_allowed_packet
  // A statement was too large: the pool's sessions are replaced, so that a limit raised on the
  // server since they opened (a session keeps the one it began with) is read anew.
  bool limitMet = false;
  // Lets the cache be searched with a string_view, without building a std::string for every
  // execution.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Keyed by the exact statement text and kept until the connection closes. Values belong in
  // placeholders, as each differing text would add another entry here and on the server.
  std::unordered_map<std::string, std::unique_ptr<Stmt>, Hash, std::equal_to<>> stmts;

  ~Conn() {
    // Statement handles must be closed while their connection is still open. Left to the member's
    // own destruction, they would be closed after mysql_close.
    stmts.clear();
    if (my) mysql_close(my);
  }

  util::Error ConnError() {
    unsigned code = mysql_errno(my);
    if (BreaksConnection(code)) broken = true;
    return ErrorOf(code, mysql_sqlstate(my), mysql_error(my));
  }
  util::Error StmtError(MYSQL_STMT* st) {
    unsigned code = mysql_stmt_errno(st);
    if (BreaksConnection(code)) broken = true;
    return ErrorOf(code, mysql_stmt_sqlstate(st), mysql_stmt_error(st));
  }
  // The failure of sending a statement of `bytes`: a lost connection near the limit is taken
  // for the server's refusal of its size.
  util::Error SendError(MYSQL_STMT* st, size_t bytes) {
    unsigned code = mysql_stmt_errno(st);
    if (!FailedForSize(code, bytes, maxPacket)) return StmtError(st);
    if (BreaksConnection(code)) broken = true;
    limitMet = true;
    return TooLarge(
        fmt::format("Error {} ({}): {} (a statement of {} bytes, max_allowed_packet {})", code,
                    mysql_stmt_sqlstate(st), mysql_stmt_error(st), bytes, maxPacket));
  }

  util::Result<Stmt*> Prepare(std::string_view text) {
    if (auto it = stmts.find(text); it != stmts.end()) return it->second.get();
    auto s = std::make_unique<Stmt>();
    s->st = mysql_stmt_init(my);
    if (!s->st) return util::Fail(ConnError());
    if (mysql_stmt_prepare(s->st, text.data(), text.size()) != 0)
      return util::Fail(SendError(s->st, 1 + text.size()));
    s->params = mysql_stmt_param_count(s->st);
    if (MYSQL_RES* meta = mysql_stmt_result_metadata(s->st)) {
      SetupResult(*s, meta);
      mysql_free_result(meta);
    }
    Stmt* raw = s.get();
    stmts.emplace(std::string(text), std::move(s));
    return raw;
  }

  // Runs one prepared statement; rows are collected when out is given (at most `limit`).
  util::Error Run(std::string_view text, std::span<const Value> args, std::vector<Row>* out,
                  ExecResult* res) {
    // Never sent when it cannot fit: the server would close the connection, and with it any
    // transaction it belongs to.
    const size_t bytes = StatementBytes(text, args);
    if (maxPacket > 0 && bytes > maxPacket) {
      limitMet = true;
      return TooLarge(fmt::format("sql: a statement of {} bytes exceeds max_allowed_packet {}",
                                  bytes, maxPacket));
    }
    auto prepared = Prepare(text);
    if (!prepared) return prepared.error();
    Stmt& s = **prepared;
    if (args.size() != s.params)
      return util::NewError(
          fmt::format("sql: expected {} arguments, got {}", s.params, args.size()));

    MYSQL_BIND binds[16];
    std::vector<MYSQL_BIND> bigBinds;
    MYSQL_BIND* b = binds;
    if (args.size() > std::size(binds)) {
      bigBinds.resize(args.size());
      b = bigBinds.data();
    }
    int64_t ints[16];
    MYSQL_TIME times[16];
    std::vector<int64_t> bigInts;
    std::vector<MYSQL_TIME> bigTimes;
    int64_t* iv = ints;
    MYSQL_TIME* tv = times;
    if (args.size() > 16) {
      bigInts.resize(args.size());
      bigTimes.resize(args.size());
      iv = bigInts.data();
      tv = bigTimes.data();
    }
    for (size_t i = 0; i < args.size(); ++i) {
      b[i] = MYSQL_BIND{};
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
              b[i].buffer_type = MYSQL_TYPE_NULL;
            } else if constexpr (std::is_same_v<T, bool>) {
              iv[i] = v ? 1 : 0;
              b[i].buffer_type = MYSQL_TYPE_LONGLONG;
              b[i].buffer = &iv[i];
            } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
              iv[i] = static_cast<int64_t>(v);
              b[i].buffer_type = MYSQL_TYPE_LONGLONG;
              b[i].buffer = &iv[i];
              b[i].is_unsigned = std::is_same_v<T, uint64_t>;
            } else if constexpr (std::is_same_v<T, std::string_view>) {
              b[i].buffer_type = MYSQL_TYPE_STRING;
              b[i].buffer = const_cast<char*>(v.data());
              b[i].buffer_length = v.size();
            } else {
              tv[i] = ToMysqlTime(v);
              b[i].buffer_type = MYSQL_TYPE_DATETIME;
              b[i].buffer = &tv[i];
            }
          },
          args[i]);
    }
    if (!args.empty() && mysql_stmt_bind_param(s.st, b) != 0) return StmtError(s.st);
    if (mysql_stmt_execute(s.st) != 0) return SendError(s.st, bytes);

    util::Error err;
    if (!s.result.empty()) {
      if (mysql_stmt_bind_result(s.st, s.result.data()) != 0) return StmtError(s.st);
      for (;;) {
        int rc = mysql_stmt_fetch(s.st);
        if (rc == MYSQL_NO_DATA) break;
        if (rc == 1) {
          err = StmtError(s.st);
          break;
        }
        if (!out) continue;
        Row& row = out->emplace_back();
        auto& cells = row.Cells();
        cells.resize(s.kinds.size());
        for (size_t c = 0; c < s.kinds.size(); ++c) {
          if (s.nulls[c]) continue;
          switch (s.kinds[c]) {
            case ColumnKind::Int:
              cells[c] = s.ints[c];
              break;
            case ColumnKind::Uint:
              cells[c] = static_cast<uint64_t>(s.ints[c]);
              break;
            case ColumnKind::Double:
              cells[c] = s.doubles[c];
              break;
            case ColumnKind::Time:
              if (auto t = FromMysqlTime(s.times[c])) cells[c] = *t;
              break;
            case ColumnKind::Text: {
              size_t len = s.lengths[c];
              if (len <= s.texts[c].size()) {
                cells[c] = std::string(s.texts[c].data(), len);
              } else {
                // Longer than the buffer: read the whole value by itself.
                std::string full(len, '\0');
                MYSQL_BIND one{};
                unsigned long got = 0;
                one.buffer_type = MYSQL_TYPE_STRING;
                one.buffer = full.data();
                one.buffer_length = len;
                one.length = &got;
                if (mysql_stmt_fetch_column(s.st, &one, static_cast<unsigned>(c), 0) != 0) {
                  err = StmtError(s.st);
                }
                cells[c] = std::move(full);
              }
              break;
            }
          }
        }
      }
      mysql_stmt_free_result(s.st);
    } else if (res) {
      res->affectedRows = mysql_stmt_affected_rows(s.st);
      res->lastInsertId = mysql_stmt_insert_id(s.st);
    }
    return err;
  }

  // The session's max_allowed_packet, which bounds every statement sent on it.
  util::Error ReadMaxPacket() {
    constexpr std::string_view query = "SELECT @@SESSION.max_allowed_packet";
    if (mysql_real_query(my, query.data(), query.size()) != 0) return ConnError();
    MYSQL_RES* r = mysql_store_result(my);
    if (!r) return ConnError();
    size_t value = 0;
    if (MYSQL_ROW row = mysql_fetch_row(r); row && row[0])
      std::from_chars(row[0], row[0] + std::strlen(row[0]), value);
    mysql_free_result(r);
    if (value == 0) return util::NewError("sql: the server did not tell its max_allowed_packet");
    maxPacket = value;
    return {};
  }

  util::Error RunText(std::string_view text) {
    // Goes out as plain text, with no placeholders and no entry in the statement cache.
    if (mysql_real_query(my, text.data(), text.size()) != 0) return ConnError();
    // Drain any result so the connection stays in sync.
    do {
      if (MYSQL_RES* r = mysql_store_result(my)) mysql_free_result(r);
    } while (mysql_next_result(my) == 0);
    // The loop ends both when there are no more results and when fetching the next one failed;
    // only the error number tells these apart.
    if (mysql_errno(my) != 0) return ConnError();
    return {};
  }
};

namespace {

// One connection to address (one entry of o's addresses). On failure *broken says whether it
// was the connection's (BreaksConnection) or the address could not be read at all.
util::Result<std::unique_ptr<Conn>> Connect(const Options& o, const std::string& address,
                                            bool* broken) {
  *broken = false;
  InitLibrary();
  auto c = std::make_unique<Conn>();
  c->my = mysql_init(nullptr);
  if (!c->my) return util::Fail(util::NewError("sql: out of memory"));
  const char* host = nullptr;
  const char* socket = nullptr;
  unsigned port = 0;
  std::string hostText;
  unsigned protocol;
  if (o.network == "unix") {
    protocol = MYSQL_PROTOCOL_SOCKET;
    socket = address.c_str();
    host = "localhost";
  } else if (o.network == "tcp" || o.network.empty()) {
    protocol = MYSQL_PROTOCOL_TCP;
    const util::HostPort hp = util::SplitHostPort(address);  // host, host:port, [v6]:port
    if (hp.unclosed) {
      *broken = true;
      return util::Fail(util::NewError(fmt::format("sql: bad address \"{}\"", address)));
    }
    hostText = hp.host;
    const std::string_view portText = hp.Port().value_or("");
    if (hostText.empty()) hostText = "127.0.0.1";
    port = 3306;
    if (!portText.empty()) {
      auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
      if (ec != std::errc() || p != portText.data() + portText.size() || port == 0 ||
          port > 65535) {
        *broken = true;
        return util::Fail(util::NewError(fmt::format("sql: bad port in address \"{}\"", address)));
      }
    }
    host = hostText.c_str();
  } else {
    return util::Fail(util::NewError(fmt::format("sql: unknown network \"{}\"", o.network)));
  }
  mysql_options(c->my, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(c->my, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  my_bool report = 1;
  mysql_options(c->my, MYSQL_REPORT_DATA_TRUNCATION, &report);
  // Every wait on the server is bounded: a server that stops answering is an error, not a hang.
  unsigned connectTimeout = 10, ioTimeout = 30;
  mysql_options(c->my, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
  mysql_options(c->my, MYSQL_OPT_READ_TIMEOUT, &ioTimeout);
  mysql_options(c->my, MYSQL_OPT_WRITE_TIMEOUT, &ioTimeout);
  if (!mysql_real_connect(c->my, host, o.user.empty() ? nullptr : o.user.c_str(),
                          o.password.empty() ? nullptr : o.password.c_str(),
                          o.database.empty() ? nullptr : o.database.c_str(), port, socket, 0)) {
    auto err = c->ConnError();
    *broken = c->broken;
    return util::Fail(err);
  }
  // A value that does not fit its column is an error, never silently cut short, whatever the
  // server's default mode.
  if (auto err = c->RunText("SET SESSION sql_mode = CONCAT_WS(',', NULLIF(@@SESSION.sql_mode, ''), "
                            "'STRICT_ALL_TABLES')")) {
    *broken = c->broken;
    return util::Fail(err);
  }
  if (auto err = c->ReadMaxPacket()) {
    *broken = c->broken;
    return util::Fail(err);
  }
  return c;
}

}  // namespace

// ---- Row ----

std::string Row::String(size_t i) const {
  // NULL and times both read as an empty text; times are read through TimeAt. Numbers are printed
  // in decimal, and an index beyond the last column throws std::out_of_range, as in the other
  // getters.
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>)
          return {};
        else if constexpr (std::is_same_v<T, std::string>)
          return v;
        else if constexpr (std::is_same_v<T, Time>)
          return {};
        else
          return fmt::format("{}", v);
      },
      cells_.at(i));
}

int64_t Row::Int(size_t i) const {
  const Cell& c = cells_.at(i);
  if (auto p = std::get_if<int64_t>(&c)) return *p;
  if (auto p = std::get_if<uint64_t>(&c)) return static_cast<int64_t>(*p);
  if (auto p = std::get_if<double>(&c)) return static_cast<int64_t>(*p);
  if (auto p = std::get_if<std::string>(&c)) {
    int64_t v = 0;
    // Parsing stops at the first character that does not fit, so "12.50" gives 12. Text that does
    // not start with a number, or one too large for int64_t, leaves v at 0.
    std::from_chars(p->data(), p->data() + p->size(), v);
    return v;
  }
  return 0;
}

uint64_t Row::Uint(size_t i) const {
  const Cell& c = cells_.at(i);
  if (auto p = std::get_if<uint64_t>(&c)) return *p;
  // Text is parsed here, not passed on to Int, so digits above the signed range keep their value:
  // "18446744073709551615" comes out whole, where Int would give 0.
  if (auto p = std::get_if<std::string>(&c)) {
    uint64_t v = 0;
    std::from_chars(p->data(), p->data() + p->size(), v);
    return v;
  }
  return static_cast<uint64_t>(Int(i));
}

// No value for NULL, for a zero date and for a column of another type.
std::optional<Time> Row::TimeAt(size_t i) const {
  if (auto p = std::get_if<Time>(&cells_.at(i))) return *p;
  return std::nullopt;
}

// ---- Pool ----

struct Pool::Impl {
  Options options;
  std::vector<std::string> addresses;  // at least one
  std::mutex mu;
  std::vector<std::unique_ptr<Conn>> idle;
  size_t current = 0;  // the address new connections go to
  bool closed = false;
  std::atomic<size_t> maxPacket{0};  // of the newest connection

  size_t Current() {
    std::lock_guard lk(mu);
    return current;
  }
  // A connection to address i broke: the next one goes to the next address, unless another
  // failure has moved on from i already. Called with mu held.
  void MoveOnFrom(size_t i) {
    if (i != current || addresses.size() < 2) return;
    current = (current + 1) % addresses.size();
    std::string line =
        fmt::format("{} WARN  sql: database {} failed, connecting to {} next\n",
                    util::LocalTimestamp(std::chrono::system_clock::now(), "%Y/%m/%d %H:%M:%S"),
                    addresses[i], addresses[current]);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  // A new connection: to the current address, or when that fails for a reason of the
  // connection, to the ones after it in turn, each once.
  util::Result<std::unique_ptr<Conn>> Connect() {
    size_t at = Current();
    for (size_t tried = 0;; ++tried) {
      bool broken = false;
      auto c = sql::Connect(options, addresses[at], &broken);
      if (c) {
        (*c)->address = at;
        maxPacket.store((*c)->maxPacket, std::memory_order_relaxed);
        return c;
      }
      if (!broken || tried + 1 >= addresses.size()) return c;
      {
        std::lock_guard lk(mu);
        MoveOnFrom(at);
        at = current;
      }
    }
  }
};

Pool::Pool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A Tx holds a shared_ptr to its pool, so the pool is not destroyed while a transaction is still
// open.
Pool::~Pool() {
  Close();
}

util::Result<std::vector<std::string>> Addresses(const Options& options) {
  // A socket path is taken whole, as it may itself contain a comma.
  if (options.network == "unix") return std::vector<std::string>{options.address};
  std::vector<std::string> out;
  std::string_view rest = options.address;
  // For example "a:1, b:2" gives a:1 and b:2, "a:1," is an error for the empty entry after the
  // comma, and an empty address gives one empty entry, so the list never comes out empty.
  for (;;) {
    const size_t comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    // A single address keeps its old reading: empty means the local default.
    if (entry.empty() && (comma != std::string_view::npos || !out.empty()))
      return util::Fail(
          util::NewError(fmt::format("sql: empty entry in address list \"{}\"", options.address)));
    out.emplace_back(entry);
    if (comma == std::string_view::npos) return out;
    rest.remove_prefix(comma + 1);
  }
}

util::Result<std::shared_ptr<Pool>> Pool::Open(const Options& options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  auto addresses = Addresses(options);
  if (!addresses) return util::Fail(addresses.error());
  impl->addresses = std::move(*addresses);
  // The first connection is made at once, so wrong settings show up here and not at the first
  // statement.
  auto first = impl->Connect();
  if (!first) return util::Fail(first.error());
  impl->idle.push_back(std::move(*first));
  // The pool must be owned by a shared_ptr, because Begin hands it to each Tx through
  // shared_from_this.
  return std::shared_ptr<Pool>(new Pool(std::move(impl)));
}

util::Result<std::unique_ptr<Conn>> Pool::Acquire(bool* reused) {
  if (reused) *reused = false;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->closed) return util::Fail(ErrClosed);
    if (!impl_->idle.empty()) {
      // The connection returned last is taken first. reused tells the caller that a failure may
      // only mean it died while idle.
      auto c = std::move(impl_->idle.back());
      impl_->idle.pop_back();
      if (reused) *reused = true;
      return c;
    }
  }
  // maxIdle limits the connections kept, not those open: with none idle, each caller gets a new
  // one. If the pool closes meanwhile, Release drops it.
  return impl_->Connect();
}

template <class F>
util::Error Pool::WithConn(std::string_view stmt, F&& run) {
  // An idle connection may have died since it was last used (server restart, idle time-out):
  // such a failure is the pool's, not the statement's, so the statement gets one more try on a
  // fresh connection. So does one too large for the limit an idle connection began with: the
  // server's may have been raised since. A statement (its own transaction) that met a conflict
  // was undone whole and is run again too, a few times.
  bool staleRetried = false;
  for (int conflicts = 0;;) {
    bool reused = false;
    auto conn = Acquire(&reused);
    if (!conn) {
      Report(stmt, {}, conn.error());
      return conn.error();
    }
    util::Error err = run(**conn);
    const bool stale = err && ((*conn)->broken || (*conn)->limitMet) && reused;
    Release(std::move(*conn));
    if (stale && !staleRetried) {
      staleRetried = true;
      continue;
    }
    if (err.Is(ErrConflict) && ++conflicts < kTransactionTries) continue;
    return err;
  }
}

void Pool::Release(std::unique_ptr<Conn> conn) {
  std::vector<std::unique_ptr<Conn>> drop;
  {
    std::lock_guard lk(impl_->mu);
    if (conn->broken) {
      // The server went away for this one; the idle ones most likely share its fate, and a
      // fresh connection costs little next to a failed statement.
      impl_->MoveOnFrom(conn->address);
      drop.swap(impl_->idle);
      drop.push_back(std::move(conn));
    } else if (conn->limitMet) {
      drop.swap(impl_->idle);
      drop.push_back(std::move(conn));
    } else if (conn->discard || impl_->closed || impl_->idle.size() >= impl_->options.maxIdle) {
      drop.push_back(std::move(conn));
    } else {
      impl_->idle.push_back(std::move(conn));
    }
  }
}

void Pool::Close() {
  // Declared before the lock, so it is destroyed after it and the connections are closed with mu
  // released. Those in use are not touched; Release drops them when they come back.
  std::vector<std::unique_ptr<Conn>> drop;
  std::lock_guard lk(impl_->mu);
  impl_->closed = true;
  drop.swap(impl_->idle);
}

size_t Pool::MaxStatementBytes() const {
  return impl_->maxPacket.load(std::memory_order_relaxed);
}

bool Pool::Closed() const {
  std::lock_guard lk(impl_->mu);
  return impl_->closed;
}

namespace {

template <class F>
util::Error Timed(std::string_view text, F&& run) {
  auto start = std::chrono::steady_clock::now();
  util::Error err = run();
  // Every try is timed and reported by itself, so one call can leave several lines.
  Report(text, std::chrono::steady_clock::now() - start, err);
  return err;
}

// Takes the first row and drops the others, which were all fetched, so a statement that can match
// many should limit itself. Finding no row is an error and is reported as one.
util::Result<Row> FirstOf(std::string_view text, util::Result<std::vector<Row>> rows) {
  if (!rows) return util::Fail(rows.error());
  if (rows->empty()) {
    Report(text, {}, ErrRecordNotFound);
    return util::Fail(ErrRecordNotFound);
  }
  return std::move(rows->front());
}

}  // namespace

util::Result<ExecResult> Pool::Exec(std::string_view stmt, std::span<const Value> args) {
  ExecResult res;
  util::Error err = WithConn(stmt, [&](Conn& c) {
    // Clears what an earlier try may have left.
    res = {};
    return Timed(stmt, [&] { return c.Run(stmt, args, nullptr, &res); });
  });
  if (err) return util::Fail(err);
  return res;
}

util::Result<std::vector<Row>> Pool::Query(std::string_view stmt, std::span<const Value> args) {
  std::vector<Row> rows;
  util::Error err = WithConn(stmt, [&](Conn& c) {
    rows.clear();
    return Timed(stmt, [&] { return c.Run(stmt, args, &rows, nullptr); });
  });
  if (err) return util::Fail(err);
  return rows;
}

util::Result<Row> Pool::First(std::string_view stmt, std::span<const Value> args) {
  return FirstOf(stmt, Query(stmt, args));
}

util::Error Pool::ExecText(std::string_view stmt) {
  return WithConn(stmt, [&](Conn& c) { return Timed(stmt, [&] { return c.RunText(stmt); }); });
}

util::Result<Tx> Pool::Begin() {
  constexpr std::string_view begin = "START TRANSACTION";
  // Not done through WithConn, because on success the connection stays with the Tx and is not
  // released. Nothing of the transaction has run yet, so one more try after a stale connection
  // loses nothing; a failure on a new connection is returned.
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    auto conn = Acquire(&reused);
    if (!conn) {
      Report(begin, {}, conn.error());
      return util::Fail(conn.error());
    }
    util::Error err = Timed(begin, [&] { return (*conn)->RunText(begin); });
    if (!err) return Tx(shared_from_this(), std::move(*conn));
    const bool stale = (*conn)->broken && reused;
    Release(std::move(*conn));
    if (!stale || attempt > 0) return util::Fail(err);
  }
}

// ---- Tx ----

Tx::Tx(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}
Tx::Tx(Tx&&) noexcept = default;
Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    // A failed rollback has already marked its connection to be discarded, not reused.
    if (conn_) (void)Rollback();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
  }
  return *this;
}
Tx::~Tx() {
  // A failed rollback has already marked its connection to be discarded, not reused.
  if (conn_) (void)Rollback();
}

util::Result<ExecResult> Tx::Exec(std::string_view stmt, std::span<const Value> args) {
  if (!conn_)
    return util::Fail(util::NewError("sql: transaction has already been committed or rolled back"));
  ExecResult res;
  // A failure is not retried here, since a new connection would lack the transaction's earlier
  // statements. Running it all again is up to Transact.
  util::Error err = Timed(stmt, [&] { return conn_->Run(stmt, args, nullptr, &res); });
  if (err) return util::Fail(err);
  return res;
}

util::Result<std::vector<Row>> Tx::Query(std::string_view stmt, std::span<const Value> args) {
  if (!conn_)
    return util::Fail(util::NewError("sql: transaction has already been committed or rolled back"));
  std::vector<Row> rows;
  util::Error err = Timed(stmt, [&] { return conn_->Run(stmt, args, &rows, nullptr); });
  if (err) return util::Fail(err);
  return rows;
}

util::Result<Row> Tx::First(std::string_view stmt, std::span<const Value> args) {
  return FirstOf(stmt, Query(stmt, args));
}

util::Error Tx::Finish(const char* stmt) {
  if (!conn_) return util::NewError("sql: transaction has already been committed or rolled back");
  util::Error err = Timed(stmt, [&] { return conn_->RunText(stmt); });
  // After a failed COMMIT or ROLLBACK the server may still have the transaction open, and the next
  // user of the connection would land inside it.
  if (err) conn_->discard = true;
  // This empties conn_ whether or not the statement succeeded, so later calls report that the
  // transaction is over and the destructor does nothing.
  pool_->Release(std::move(conn_));
  return err;
}

size_t Tx::MaxStatementBytes() const {
  return conn_ ? conn_->maxPacket : 0;
}

util::Error Tx::Commit() {
  return Finish("COMMIT");
}
util::Error Tx::Rollback() {
  return Finish("ROLLBACK");
}

util::Error Transact(Pool& pool, const std::function<util::Error(Tx&)>& fn) {
  for (int attempt = 1;; ++attempt) {
    auto tx = pool.Begin();
    if (!tx) return tx.error();
    // fn may run up to four times, so what it changes outside the database must bear repeating. It
    // must leave the commit to this function: had it ended the transaction itself, the Commit
    // below would return an error.
    util::Error err = fn(*tx);
    // A conflict may show up only at the commit, so its error goes through the same test.
    if (!err) err = tx->Commit();
    // Conflicts in tries 1 to 3 start over and the fourth is returned. Either way tx goes out of
    // scope first and rolls back whatever is still open.
    if (!err || !err.Is(ErrConflict) || attempt >= kTransactionTries) return err;
  }
}

std::string QuoteIdent(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    // A backtick inside the name is doubled, so it cannot end the quoting: a`b becomes `a``b`.
    // Names need this because placeholders can stand for values only.
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

}  // namespace sql
