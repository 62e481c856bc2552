// The coffer process itself: a copy of the built binary runs in a throw-away directory (its
// settings file lives beside the executable), is talked to over HTTP and interrupted.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/test_database.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using testsupport::FreeListenPort;
using testsupport::ReadWhole;

// One coffer process in its own directory.
class Coffer {
 public:
  Coffer() {
    // mkdtemp writes the chosen name over the six X's, so the template has to be a writable array
    // and not a string literal.
    char tmpl[] = "/tmp/coffer-process.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fs::copy_file(COFFER_BINARY, dir_ / "coffer");
  }
  // A failed ASSERT leaves a test early, perhaps with the child still running. Wait sets pid_ to
  // -1 once it has collected the child, so a positive pid_ here means one is left to kill and
  // collect. That happens before the directory is removed and before database_, destroyed after
  // this body, goes away under a live process.
  ~Coffer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    // The overload taking an error_code does not throw, which matters in a destructor, where an
    // escaping exception would end the whole test program.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  const fs::path& Dir() const { return dir_; }

  // A complete configuration: secrets to import, free ports, the given mode and level.
  void WriteConfig(const std::string& mode, const std::string& level,
                   const std::string& adminLog = "adminAPI.log",
                   const std::string& routerLog = "router.log", bool reachableDatabase = true) {
    // Each call picks new ports and keeps them in the public fields, so the tests talk to the same
    // ports that the settings file names.
    userPort = FreeListenPort();
    adminPort = FreeListenPort();
    // This entry points at port 1 on loopback and stays as it is when the caller asks for an
    // unreachable database or there is no test server. Otherwise the four members path, account,
    // password and schema are replaced below; network stays.
    boost::json::object db{{"network", "tcp"},
                           {"path", "127.0.0.1:1"},
                           {"account", "coffer"},
                           {"password", "x"},
                           {"schema", "coffer"}};
    if (reachableDatabase && testdb::ServerAvailable()) {
      // Owned by this object, so the schema outlives a stop and a second Start. Calling
      // WriteConfig again would replace it with a new one.
      database_ = std::make_unique<testdb::TestDatabase>();
      auto s = database_->Settings();
      db["path"] = s.path;
      db["account"] = s.account;
      db["password"] = s.password;
      db["schema"] = s.schema;
    }
    boost::json::object cfg{
        {"callback", {{"key", "process-test-callback-key"}, {"path", "http://127.0.0.1:1/cb"}}},
        {"chain", {{"chainid", 31337}, {"gastoken", "ETH"}}},
        {"mainwallet",
         {{"address", "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266"},
          {"privatekey", "ac034d73c4336f31b131912e0cae383cb29339e0898d84b14b75a5d3b34f9cc7"}}},
        {"checkoutwallet",
         {{"address", "0x70997970C51812dc3A010C7d01b50e0d17dc79C8"},
          {"privatekey", "59c48b242c7b49ba04e5133edc93b6dd7e2eda2f10f252fc0c4c54614391785d"}}},
        {"db", db},
        {"logger", {{"level", level}, {"admin_api", adminLog}, {"router", routerLog}}},
        {"server",
         {{"mode", mode},
          {"user_api_port", std::to_string(userPort)},
          {"admin_api_port", std::to_string(adminPort)}}},
    };
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // file is complete before Start can run.
    std::ofstream(dir_ / "config.json") << boost::json::serialize(cfg);
  }

  // Sets one member of config.json (after WriteConfig).
  void Set(const std::string& section, const std::string& key, boost::json::value value) {
    auto cfg = boost::json::parse(ReadWhole(dir_ / "config.json")).as_object();
    // A section that WriteConfig does not write, such as monitoring, is created empty first,
    // because as_object below throws on a value that is not an object.
    if (!cfg.contains(section)) cfg[section] = boost::json::object();
    cfg[section].as_object()[key] = std::move(value);
    std::ofstream(dir_ / "config.json", std::ios::trunc) << boost::json::serialize(cfg);
  }

  // May be called again on the same object to restart with the same directory, settings and
  // database, but only after Wait has collected the earlier process: pid_ remembers just one.
  void Start() {
    pid_ = testsupport::SpawnIn(dir_, dir_ / "coffer", dir_ / "stdout.txt", dir_ / "stderr.txt");
  }

  // Exit status, or -1 when the process is still running after the limit (then it is killed).
  int Wait(std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // waitpid has no time limit of its own, so it is asked without blocking every 20 ms until the
    // deadline.
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Once collected, the number may be given to another process, so it is forgotten here and
        // the destructor sends no signal to it.
        pid_ = -1;
        // A death by signal is reported the way shells do it, as 128 plus the signal number:
        // SIGINT (2) gives 130. It therefore cannot be mistaken for the statuses 0 and 1 that the
        // tests expect.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

  // Valid only between Start and the Wait that collects the process. Outside that span pid_ is -1,
  // which kill takes to mean every process the caller may signal.
  void Interrupt() { ::kill(pid_, SIGINT); }
  pid_t Pid() const { return pid_; }

  // Polls until both servers answer; false when they never do.
  bool WaitUntilServing(std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      // Status 0 stands for no answer at all. Any HTTP status counts as serving, a 404 included,
      // so the path asked for does not matter.
      if (nettest::Do(userPort, "GET", "/").status != 0 &&
          nettest::Do(adminPort, "GET", "/").status != 0)
        return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Both files are read anew on each call, so a test can poll them while the process is still
  // writing.
  std::string Stdout() const { return ReadWhole(dir_ / "stdout.txt"); }
  std::string Stderr() const { return ReadWhole(dir_ / "stderr.txt"); }

  // Both are 0 until WriteConfig has chosen them.
  uint16_t userPort = 0;
  uint16_t adminPort = 0;

  // The throw-away database of this process; null without a test server.
  testdb::TestDatabase* Database() { return database_.get(); }

 private:
  std::unique_ptr<testdb::TestDatabase> database_;
  fs::path dir_;
  pid_t pid_ = -1;
};

// The search goes on one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa". The texts counted here do not overlap themselves.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// Group 1 is the zone and group 2 the mode, which is why the tests read m[2]. The mode is captured
// as written, so "RELEASE" and "Release" stay distinct.
const std::regex kBanner(
    R"(^----------------StartAt:\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) with mode:([^\n]*)----------------\n)");

TEST(Process, EmptyDirectoryWritesDefaultConfigAndStops) {
  // No WriteConfig here: the directory holds nothing but the binary, and no database is needed
  // because the process stops before it would use one.
  Coffer p;
  p.Start();
  EXPECT_EQ(p.Wait(30s), 1);
  EXPECT_THAT(p.Stderr(), HasSubstr("ERROR:failed to init config no config file\n"));
  auto cfg = boost::json::parse(ReadWhole(p.Dir() / "config.json")).as_object();
  EXPECT_EQ(cfg["server"].as_object()["mode"], "?");
  EXPECT_EQ(cfg["server"].as_object()["user_api_port"], "8080");
  // No router log shows that the process stopped before it opened its log files.
  EXPECT_FALSE(fs::exists(p.Dir() / "router.log"));
}

TEST(Process, ServesBothPortsAndShutsDownInOrderOnInterrupt) {
  REQUIRE_TEST_DB();
  Coffer p;
  p.WriteConfig("Release", "all");  // a level outside the map logs everything
  p.Start();
  ASSERT_TRUE(p.WaitUntilServing(30s)) << p.Stderr();

  // Both servers answer unknown paths with 404, each only for its own group.
  for (auto [port, path] :
       {std::pair{p.userPort, "/api/admin/secret"}, std::pair{p.adminPort, "/api/user/recharge"},
        std::pair{p.adminPort, "/api/admin/secret"}}) {
    auto r = nettest::Do(port, "POST", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found");
  }

  const auto interruptedAt = std::chrono::steady_clock::now();
  p.Interrupt();
  EXPECT_EQ(p.Wait(30s), 0);
  // Runs from the signal until Wait has collected the process, so it covers the whole shutdown
  // plus at most a polling pause or so.
  const auto took = std::chrono::steady_clock::now() - interruptedAt;
  EXPECT_GT(took, 6s);
  EXPECT_LT(took, 20s);

  const auto err = p.Stderr();
  EXPECT_THAT(err, HasSubstr("Initialize logger setting...\n"));
  EXPECT_THAT(err, HasSubstr("Starting admin service...\n"));
  EXPECT_THAT(err, Not(HasSubstr("WARNING!")));
  EXPECT_THAT(err, Not(HasSubstr("can't shutdown in time")));
  const auto closing = err.find("get close signal, server is closing...");
  ASSERT_NE(closing, std::string::npos) << err;
  EXPECT_THAT(err, HasSubstr("get close signal, admin service is closing..."));
  EXPECT_THAT(err, HasSubstr("get close signal, user service is closing..."));
  EXPECT_GT(err.find("Service Shutdown...\n"), closing);

  // Banners only in the files; every later line in the file and on standard output.
  const auto out = p.Stdout();
  EXPECT_THAT(out, Not(HasSubstr("StartAt:")));
  EXPECT_THAT(out, HasSubstr(" INFO : main.main(): Starting user service...\n"));
  for (const auto* name : {"router.log", "adminAPI.log", "UserAPI.log"}) {
    SCOPED_TRACE(name);
    const auto path = p.Dir() / name;
    ASSERT_TRUE(fs::exists(path));
    // Exactly mode 0600. The mask perms::all is 0777 and drops the set-id and sticky bits, so only
    // the nine permission bits are compared.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    std::smatch m;
    const auto text = ReadWhole(path);
    ASSERT_TRUE(std::regex_search(text, m, kBanner)) << text;
    EXPECT_EQ(m[2], "Release");
  }
  const auto routerLog = ReadWhole(p.Dir() / "router.log");
  // The router writes each request line to its file and to standard output, so both must hold the
  // same number.
  EXPECT_EQ(count(routerLog, "| 404 |"), count(out, "| 404 |"));
  // At least three, for the three requests above; the polls of WaitUntilServing can add more.
  EXPECT_GE(count(routerLog, "| 404 |"), 3u);
  EXPECT_THAT(routerLog, HasSubstr("\"/api/user/recharge\""));
  EXPECT_THAT(routerLog, Not(HasSubstr("NET-debug")));  // release mode: no route diagnostics
  EXPECT_THAT(ReadWhole(p.Dir() / "UserAPI.log"),
              HasSubstr("main.main(): Starting user service..."));

  // A second start appends to the same files.
  p.Start();
  ASSERT_TRUE(p.WaitUntilServing(30s)) << p.Stderr();
  p.Interrupt();
  EXPECT_EQ(p.Wait(30s), 0);
  // One banner for each start: a log truncated by the second start would hold one.
  EXPECT_EQ(count(ReadWhole(p.Dir() / "router.log"), "StartAt:"), 2u);
}

TEST(Process, DevelopmentModeWarnsSixteenTimes) {
  REQUIRE_TEST_DB();
  Coffer p;
  p.WriteConfig("RELEASE", "WARNERROR");  // only the exact spellings give release mode
  p.Start();
  ASSERT_TRUE(p.WaitUntilServing(30s)) << p.Stderr();
  // Sixteen warnings one second apart span 15 seconds, so 17 leaves room for the last one before
  // the interrupt.
  std::this_thread::sleep_for(17s);
  p.Interrupt();
  EXPECT_EQ(p.Wait(30s), 0);

  const auto err = p.Stderr();
  const std::string warning =
      "WARNING! Service is not set by 'release' mode, Security module may not working\n";
  EXPECT_EQ(count(err, warning), 16u);
  // One second apart: the first and the last are about 15 seconds apart.
  std::regex line(R"((\d\d):(\d\d):(\d\d) WARNING!)");
  // Each time stamp becomes its second of the day, so that two of them can be subtracted.
  std::vector<int> seconds;
  for (std::sregex_iterator it(err.begin(), err.end(), line), end; it != end; ++it)
    seconds.push_back(std::stoi((*it)[1]) * 3600 + std::stoi((*it)[2]) * 60 + std::stoi((*it)[3]));
  ASSERT_EQ(seconds.size(), 16u);
  // Adding a day before the modulo keeps the difference right across midnight: from 23:59:50
  // (86390) to 00:00:05 (5) it is 5 - 86390 + 86400 = 15. The bound is 14, not 15, because the
  // stamps carry whole seconds.
  EXPECT_GE((seconds.back() - seconds.front() + 86400) % 86400, 14);
  // At WARNERROR the user server's Info line is not written; the router prints its routes.
  EXPECT_THAT(p.Stdout(), Not(HasSubstr("Starting user service...")));
  EXPECT_THAT(ReadWhole(p.Dir() / "router.log"), HasSubstr("NET-debug"));
  std::smatch m;
  const auto adminLog = ReadWhole(p.Dir() / "adminAPI.log");
  ASSERT_TRUE(std::regex_search(adminLog, m, kBanner));
  EXPECT_EQ(m[2], "RELEASE");
}

TEST(Process, StartUpFailuresStopWithStatusOne) {
  REQUIRE_TEST_DB();
  struct Case {
    std::string name;
    std::string adminLog, routerLog;
    bool occupyUserPort;
    std::string message;
  };
  // The log cases name a directory that is not created, so opening the file fails. Each case
  // changes one thing from a working configuration, which ties the message to that cause.
  const std::vector<Case> cases = {
      {"admin log", "missing-dir/admin.log", "router.log", false,
       "err,can't init AdminAPI Log File open missing-dir/admin.log: No such file or directory"},
      {"router log", "adminAPI.log", "missing-dir/router.log", false,
       "ERROR:failed to open router log file missing-dir/router.log"},
      {"port in use", "adminAPI.log", "router.log", true, "ERROR:failed to init the user service "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Coffer p;
    p.WriteConfig("release", "NORMAL", tc.adminLog, tc.routerLog);
    int blocker = -1;
    if (tc.occupyUserPort) {
      // An IPv6 socket with IPV6_V6ONLY off takes the port for IPv4 as well, so the service finds
      // it in use whichever family it binds. It must be bound before Start and stay open until
      // Wait returns, or the port would be free again.
      blocker = ::socket(AF_INET6, SOCK_STREAM, 0);
      int off = 0;
      ::setsockopt(blocker, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      sa.sin6_addr = in6addr_any;
      sa.sin6_port = htons(p.userPort);
      ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
      ::listen(blocker, 1);
    }
    p.Start();
    EXPECT_EQ(p.Wait(30s), 1);
    if (blocker >= 0) ::close(blocker);
    EXPECT_THAT(p.Stderr(), HasSubstr(tc.message));
    // This line belongs to the orderly shutdown, which a failed start does not reach.
    EXPECT_THAT(p.Stderr(), Not(HasSubstr("Service Shutdown...")));
  }
}

}  // namespace

namespace {

TEST(Process, InterruptDuringStartUpStillEndsInOrder) {
  REQUIRE_TEST_DB();
  Coffer p;
  p.WriteConfig("release", "NORMAL");
  p.Start();
  // Interrupt as soon as the process has its handler in place, before the servers listen.
  const auto end = std::chrono::steady_clock::now() + 30s;
  // The deadline keeps the test from hanging if the line does not appear; the interrupt is then
  // sent anyway and the checks below decide.
  while (p.Stderr().find("loadCallbackKeyByFile...") == std::string::npos &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(1ms);
  p.Interrupt();
  // 0 and not 130: SIGINT's default action would have ended the process by signal, which Wait
  // reports as 128 + 2.
  EXPECT_EQ(p.Wait(30s), 0);
  const auto err = p.Stderr();
  EXPECT_THAT(err, HasSubstr("get close signal, server is closing..."));
  EXPECT_THAT(err, HasSubstr("Service Shutdown...\n"));
  EXPECT_THAT(err, Not(HasSubstr("ERROR:failed to init")));
}

}  // namespace

namespace {

// Describes the whole schema as one text, so that two states compare with a plain ==. The tables
// come in name order, since without ORDER BY the server may return them in any order. A failed
// query puts its error into the text instead of stopping the test.
std::string SchemaText(testdb::TestDatabase& database) {
  std::string text;
  auto tables = database.Pool().Query(
      "SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE() "
      "ORDER BY table_name");
  if (!tables) return "error: " + tables.error().Text();
  for (const auto& row : *tables) {
    // A table name cannot be bound as a statement parameter, so it is quoted into the text. The
    // answer has the name in column 0 and the CREATE statement in column 1.
    auto create = database.Pool().Query("SHOW CREATE TABLE " + sql::QuoteIdent(row.String(0)));
    text += create ? create->front().String(1) : "error: " + create.error().Text();
    text += "\n";
  }
  return text;
}

TEST(Process, FirstStartCreatesTheTablesAndTheSecondLeavesThemAlone) {
  REQUIRE_TEST_DB();
  Coffer p;
  p.WriteConfig("release", "NORMAL");
  p.Start();
  ASSERT_TRUE(p.WaitUntilServing(60s)) << p.Stderr();
  auto tables = p.Database()->Pool().Query(
      "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE()");
  ASSERT_TRUE(tables) << tables.error().Text();
  // A table added to or dropped from the schema changes this number.
  EXPECT_EQ(tables->front().Int(0),
            11);  // leases, outgoing_transaction_hashes and payout_callbacks among them
  // Taken while the process serves, hence after the tables were created; the second start is
  // compared with it.
  const std::string first = SchemaText(*p.Database());
  EXPECT_THAT(p.Stderr(), HasSubstr("Initialize database..."));
  EXPECT_THAT(p.Stderr(), HasSubstr("Database connection OK!"));
  p.Interrupt();
  ASSERT_EQ(p.Wait(30s), 0);
  EXPECT_THAT(p.Stderr(), HasSubstr("INFO:close database connection"));

  p.Start();
  ASSERT_TRUE(p.WaitUntilServing(60s)) << p.Stderr();
  EXPECT_EQ(SchemaText(*p.Database()), first);
  p.Interrupt();
  EXPECT_EQ(p.Wait(30s), 0);
}

TEST(Process, UnreachableDatabaseStopsBeforeAnythingElse) {
  Coffer p;
  p.WriteConfig("release", "NORMAL", "adminAPI.log", "router.log", /*reachableDatabase=*/false);
  p.Start();
  EXPECT_EQ(p.Wait(60s), 1);
  EXPECT_THAT(p.Stderr(), HasSubstr("ERROR:failed to connect to database "));
  // Neither the logger's message nor its file exists, so the database is tried before the logs are
  // set up.
  EXPECT_THAT(p.Stderr(), Not(HasSubstr("Initialize logger setting...")));
  EXPECT_FALSE(fs::exists(p.Dir() / "router.log"));
}

}  // namespace

namespace {

// The process's threads: (name, is the main thread).
std::vector<std::pair<std::string, bool>> Threads(pid_t pid) {
  std::vector<std::pair<std::string, bool>> out;
  // Linux lists one directory for each thread here, named by its thread id. The main thread's id
  // equals the process id, which is how it is told apart below.
  const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
  std::error_code ec;
  // With the error_code, a process that has already gone gives an empty list instead of an
  // exception.
  for (const auto& e : fs::directory_iterator(tasks, ec)) {
    std::string name = ReadWhole(e.path() / "comm");
    // The kernel ends the name in comm with a newline, which would spoil the comparison with a
    // plain name.
    if (!name.empty() && name.back() == '\n') name.pop_back();
    out.emplace_back(name, e.path().filename() == std::to_string(pid));
  }
  return out;
}

// Clients that cost a server a connection each and would, on a thread-per-connection server,
// cost a thread each: a normal client still gets its answer at once, the thread count stays
// small, and every thread carries a name.
TEST(Process, IdleAndSlowClientsCannotStopTheServers) {
  REQUIRE_TEST_DB();
  constexpr int kIdle = 1000, kSlow = 200;
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // The soft limit is raised to the hard one before Start, because a child inherits its parent's
  // limits and the server needs a descriptor for each of these connections as well.
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  // 2 * 1000 idle clients (1000 for each server), 200 slow ones shared between them and 200 to
  // spare for other files: 2400 descriptors.
  if (lim.rlim_cur < 2 * kIdle + kSlow + 200)
    GTEST_SKIP() << "the descriptor limit " << lim.rlim_cur << " cannot hold the clients";

  Coffer p;
  p.WriteConfig("release", "NORMAL");
  p.Start();
  ASSERT_TRUE(p.WaitUntilServing(60s)) << p.Stderr();
  // The baseline is taken once both servers answer, so their standing threads are in it and only
  // growth caused by the clients counts.
  const size_t threadsBefore = Threads(p.Pid()).size();

  std::vector<std::unique_ptr<nettest::RawConn>> idle;
  for (uint16_t port : {p.userPort, p.adminPort}) {
    for (int i = 0; i < kIdle; ++i) {
      // These connect and send nothing.
      idle.push_back(std::make_unique<nettest::RawConn>(port));
      ASSERT_TRUE(idle.back()->Connected()) << i;
    }
  }
  // Slow-header clients: half a header, then one more byte now and then.
  std::vector<std::unique_ptr<nettest::RawConn>> slow;
  for (int i = 0; i < kSlow; ++i) {
    // Odd numbers go to the admin server and even ones to the user server, 100 each.
    slow.push_back(std::make_unique<nettest::RawConn>(i % 2 ? p.adminPort : p.userPort));
    ASSERT_TRUE(slow.back()->Connected());
    // The header line is left open and the blank line that ends a request head is not sent, so the
    // server has to go on waiting for the rest.
    slow.back()->Send("POST /api/user/recharge HTTP/1.1\r\nX-Slow: ");
  }
  std::atomic<bool> dripping = true;
  // Until the join below, the checks are EXPECT and not ASSERT: an ASSERT would return with this
  // thread still joinable, and the destructor of std::thread would then end the test program. The
  // slow list must also stay unchanged while the thread walks it.
  std::thread drip([&] {
    while (dripping) {
      for (auto& c : slow) c->Send("x");
      std::this_thread::sleep_for(200ms);
    }
  });
  std::this_thread::sleep_for(1s);

  for (uint16_t port : {p.userPort, p.adminPort}) {
    SCOPED_TRACE(port);
    const auto start = std::chrono::steady_clock::now();
    auto r = nettest::Do(port, "GET", "/nothing-here");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found");
  }
  // Counted while all the clients are still connected, before the dripping stops.
  const auto threads = Threads(p.Pid());
  dripping = false;
  drip.join();
  int status = 0;
  // With WNOHANG, 0 means that the child exists and has not ended.
  EXPECT_EQ(::waitpid(p.Pid(), &status, WNOHANG), 0) << "the process must still run";
  // A handful of I/O and handler threads, not one per connection.
  EXPECT_LT(threads.size(), threadsBefore + 20) << threads.size() << " threads";
  for (const auto& [name, isMain] : threads) {
    if (!isMain) {
      // On Linux a new thread starts with the name of the one that created it, so a thread nobody
      // named would show the program's name, like the main thread.
      EXPECT_NE(name, "coffer") << "a thread without a name of its own";
    }
  }

  // The clients go before the interrupt, so the shutdown checked below does not have to deal with
  // them.
  idle.clear();
  slow.clear();
  p.Interrupt();
  EXPECT_EQ(p.Wait(30s), 0);
  EXPECT_THAT(p.Stderr(), Not(HasSubstr("can't shutdown in time")));
}

}  // namespace

namespace {

// The local addresses of the sockets listening on port, from /proc/net/tcp and /proc/net/tcp6.
std::vector<std::string> ListeningOn(uint16_t port) {
  std::vector<std::string> out;
  // A socket bound to an IPv6 address, even one that also accepts IPv4, is listed in the second
  // table only, so both are read.
  for (const auto* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(ReadWhole(table));
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const auto colon = local.find(':');
      // State 0A is LISTEN; established connections on the same port have other states and are
      // passed over. The port is in hexadecimal: a local field of 0100007F:1F90 is port 8080.
      if (state != "0A" || colon == std::string::npos ||
          std::stoul(local.substr(colon + 1), nullptr, 16) != port)
        continue;
      // The address as the kernel prints it: 32-bit words in the machine's byte order.
      const std::string hex = local.substr(0, colon);
      char text[INET6_ADDRSTRLEN] = {};
      if (hex.size() == 8) {
        in_addr a{};
        a.s_addr = static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
        ::inet_ntop(AF_INET, &a, text, sizeof text);
      } else {
        in6_addr a{};
        // The 32 digits of an IPv6 address are four such words. Each is parsed and copied on its
        // own: on a little-endian machine the last word of ::1 appears as 01000000 and gives the
        // bytes 00 00 00 01.
        for (size_t i = 0; i < 4; ++i) {
          const auto word = static_cast<uint32_t>(std::stoul(hex.substr(8 * i, 8), nullptr, 16));
          std::memcpy(a.s6_addr + 4 * i, &word, 4);
        }
        ::inet_ntop(AF_INET6, &a, text, sizeof text);
      }
      out.emplace_back(text);
    }
  }
  return out;
}

// With the default addresses the admin server listens on loopback only and the user server on
// every interface; the admin server answers a request naming a foreign host with 421.
TEST(Process, AdminServerIsPrivateByDefaultAndRefusesForeignHosts) {
  REQUIRE_TEST_DB();
  Coffer p;
  p.WriteConfig("release", "NORMAL");
  p.Start();
  ASSERT_TRUE(p.WaitUntilServing(30s)) << p.Stderr();

  EXPECT_EQ(ListeningOn(p.adminPort), std::vector<std::string>{"127.0.0.1"});
  const auto user = ListeningOn(p.userPort);
  ASSERT_EQ(user.size(), 1u);
  // Either wildcard is accepted, as the server may listen with an IPv4 or an IPv6 socket.
  EXPECT_TRUE(user[0] == "0.0.0.0" || user[0] == "::") << user[0];
  // A machine with no address besides loopback skips these two checks; the listening addresses
  // above still cover the rule.
  if (const std::string other = nettest::NonLoopbackIPv4(); !other.empty()) {
    EXPECT_FALSE(nettest::CanConnect(other, p.adminPort)) << other;
    EXPECT_TRUE(nettest::CanConnect(other, p.userPort)) << other;
  }

  const std::string port = std::to_string(p.adminPort);
  const std::vector<std::pair<std::string, int>> hosts = {
      {"127.0.0.1:" + port, 200}, {"localhost:" + port, 200},    {"10.1.2.3", 200},
      {"[::1]:" + port, 200},     {"evil.example:" + port, 421}, {"evil.example", 421},
  };
  for (const auto& [host, status] : hosts) {
    // The connection goes to the admin port in each case; just the Host header changes.
    auto r = nettest::DoAs(host, p.adminPort, "GET", "/metrics");
    EXPECT_EQ(r.status, status) << host;
    if (status == 421) {
      EXPECT_EQ(r.body,
                "421 Misdirected Request: the Host header must name this server by its IP address");
    }
  }
  // The user server's clients come through a proxy under the public name: no such check.
  EXPECT_EQ(nettest::DoAs("pay.example.com", p.userPort, "GET", "/nothing").status, 404);
}

// monitoring.port set: /healthz and /metrics on a server of their own (for any Host), the admin
// API not there and monitoring no longer on the admin server.
TEST(Process, MonitoringOnItsOwnPort) {
  REQUIRE_TEST_DB();
  Coffer p;
  p.WriteConfig("release", "NORMAL");
  // Chosen after WriteConfig, and written to the settings before Start, which is when the process
  // gets to read them.
  const uint16_t monitorPort = FreeListenPort();
  p.Set("monitoring", "port", boost::json::string(std::to_string(monitorPort)));
  p.Start();
  ASSERT_TRUE(p.WaitUntilServing(30s)) << p.Stderr();
  const auto end = std::chrono::steady_clock::now() + 10s;
  // WaitUntilServing asks only the user and admin servers, so the monitoring server needs a wait
  // of its own. If it does not answer within 10 seconds, the loop ends and the checks below fail.
  while (nettest::Do(monitorPort, "GET", "/metrics").status == 0 &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(100ms);

  EXPECT_EQ(ListeningOn(monitorPort), std::vector<std::string>{"127.0.0.1"});
  // A name that is no IP address, which the admin server would answer with 421.
  auto health = nettest::DoAs("prometheus.internal", monitorPort, "GET", "/healthz");
  EXPECT_EQ(health.status, 200) << health.body;
  EXPECT_THAT(health.body, HasSubstr(R"("database":{"ok":true})"));
  auto metrics = nettest::DoAs("prometheus.internal", monitorPort, "GET", "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_THAT(metrics.body, HasSubstr("coffer_database_up 1"));
  EXPECT_THAT(metrics.body, HasSubstr(R"(server="monitoring")"));
  EXPECT_EQ(nettest::Do(monitorPort, "GET", "/api/admin/secret").status, 404);
  EXPECT_EQ(nettest::Do(p.adminPort, "GET", "/healthz").status, 404);
  EXPECT_EQ(nettest::Do(p.adminPort, "GET", "/metrics").status, 404);

  p.Interrupt();
  EXPECT_EQ(p.Wait(30s), 0);
  EXPECT_THAT(p.Stderr(), HasSubstr("get close signal, monitoring service is closing..."));
  EXPECT_THAT(p.Stderr(), Not(HasSubstr("can't shutdown in time")));
}

}  // namespace
