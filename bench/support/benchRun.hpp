#pragma once
// What the process benchmarks share: command-line sizes, medians and spreads, a process's
// threads, memory and CPU time read from /proc, and the test database server they record into.
#include "db/db.hpp"
#include "sql/sql.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace benchsupport {

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// --name value or --name=value; every name must be one the benchmark declared.
class Options {
 public:
  Options(int argc, char** argv, std::map<std::string, std::string> defaults)
      : values_(std::move(defaults)) {
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      if (a == "--help" || a == "-h") {
        std::printf("options (defaults):\n");
        for (const auto& [k, v] : values_) std::printf("  --%s %s\n", k.c_str(), v.c_str());
        std::exit(0);
      }
      if (!a.starts_with("--")) throw std::runtime_error("unexpected argument " + a);
      a = a.substr(2);
      std::string value;
      if (auto eq = a.find('='); eq != std::string::npos) {
        value = a.substr(eq + 1);
        a = a.substr(0, eq);
      } else if (i + 1 < argc) {
        value = argv[++i];
      } else {
        throw std::runtime_error("--" + a + " needs a value");
      }
      if (!values_.contains(a)) throw std::runtime_error("unknown option --" + a);
      values_[a] = value;
    }
  }
  std::string Text(const std::string& name) const { return values_.at(name); }
  long Int(const std::string& name) const { return std::stol(values_.at(name)); }
  std::string Summary() const {
    std::string s;
    for (const auto& [k, v] : values_) s.append(" --").append(k).append(" ").append(v);
    return s;
  }

 private:
  std::map<std::string, std::string> values_;
};

// Sorted copies: the median, the p-th percentile (nearest rank), min and max.
inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size()));
  return v[std::min(i, v.size() - 1)];
}
inline double Median(const std::vector<double>& v) {
  return Percentile(v, 50);
}
inline double Min(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}
inline double Max(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}
// "median (min..max)" with the given precision.
inline std::string Spread(const std::vector<double>& v, int precision = 1) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%.*f (%.*f..%.*f)", precision, Median(v), precision, Min(v),
                precision, Max(v));
  return buf;
}
inline std::string Ratio(double a, double b) {
  char buf[32];
  if (b == 0) return "n/a";
  std::snprintf(buf, sizeof buf, "%.2f", a / b);
  return buf;
}

// ---- a process seen from outside (/proc/<pid>) ----

inline long ProcStatusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  return -1;
}
inline long ThreadsOf(pid_t pid) {
  return ProcStatusField(pid, "Threads");
}
inline long RssKbOf(pid_t pid) {
  return ProcStatusField(pid, "VmRSS");
}
// User plus system CPU time in seconds (fields 14 and 15 of /proc/<pid>/stat).
inline double CpuSecondsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces: count fields after its closing parenthesis (field 2).
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string f;
  unsigned long utime = 0, stime = 0;
  for (int field = 3; rest >> f; ++field) {
    if (field == 14) utime = std::stoul(f);
    if (field == 15) {
      stime = std::stoul(f);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// ---- the database server of COFFER_TEST_DB_* ----

inline sql::Options TestServer() {
  if (Env("COFFER_TEST_DB_HOST").empty())
    throw std::runtime_error("set COFFER_TEST_DB_* (source scripts/lib.sh; start_mariadb)");
  return sql::Options{.network = "tcp",
                      .address = Env("COFFER_TEST_DB_HOST") + ":" + Env("COFFER_TEST_DB_PORT"),
                      .user = Env("COFFER_TEST_DB_USER"),
                      .password = Env("COFFER_TEST_DB_PASSWORD")};
}

inline sql::Options On(sql::Options server, const std::string& database) {
  server.database = database;
  return server;
}

// innodb_flush_log_at_trx_commit of the running server: 1 flushes the log at every commit (as a
// production server does), 2 writes it at every commit and flushes once a second.
inline void SetFlushAtCommit(const sql::Options& server, int value) {
  auto admin = sql::Pool::Open(server);
  if (!admin) throw std::runtime_error("server: " + admin.error().Text());
  if (auto e = (*admin)->ExecText("SET GLOBAL innodb_flush_log_at_trx_commit = " +
                                  std::to_string(value)))
    throw std::runtime_error("flush setting: " + e.Text());
  (*admin)->Close();
}

inline std::string FlushLabel(int value) {
  return value == 1 ? "flush at every commit (innodb_flush_log_at_trx_commit=1, as production)"
                    : "RELAXED: log flushed once a second (innodb_flush_log_at_trx_commit=" +
                          std::to_string(value) + ")";
}

// A fresh database with the program's tables, made by the program's own migration.
inline db::Settings FreshDatabase(const sql::Options& server, const std::string& name,
                                  const std::string& mainWallet) {
  auto admin = sql::Pool::Open(server);
  if (!admin) throw std::runtime_error("server: " + admin.error().Text());
  if (auto e = (*admin)->ExecText("DROP DATABASE IF EXISTS " + sql::QuoteIdent(name)))
    throw std::runtime_error("drop: " + e.Text());
  if (auto e =
          (*admin)->ExecText("CREATE DATABASE " + sql::QuoteIdent(name) + " CHARACTER SET utf8mb4"))
    throw std::runtime_error("create: " + e.Text());
  (*admin)->Close();
  return db::Settings{.network = "tcp",
                      .path = server.address,
                      .account = server.user,
                      .password = server.password,
                      .schema = name,
                      .mainWallet = mainWallet};
}

inline void DropDatabase(const sql::Options& server, const std::string& name) {
  auto admin = sql::Pool::Open(server);
  if (!admin) return;
  (void)(*admin)->ExecText("DROP DATABASE IF EXISTS " + sql::QuoteIdent(name));
  (*admin)->Close();
}

}  // namespace benchsupport
