// The router and server over real loopback sockets.
#include "net/server.hpp"
#include "net/hostCheck.hpp"
#include "net/router.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>

#include <fmt/format.h>

#include <filesystem>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "support/http_client.hpp"

using namespace std::chrono_literals;
using nettest::Do;
using nettest::DoAs;
using nettest::RawConn;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Collects writer output from any thread.
struct Capture {
  // Guards text: the writer appends from whichever thread logs, while the test body reads through
  // Get.
  std::mutex mu;
  std::string text;
  // The returned callable keeps a pointer to this Capture, so the Capture has to outlive whatever
  // may still write through it. Tests that hand one to a server declare it before the server, so
  // that it is destroyed after it.
  net::Writer Writer() {
    return [this](std::string_view s) {
      std::lock_guard lock(mu);
      text.append(s);
    };
  }
  // Returns a copy taken under the lock. Tests use that to note the length before a step and later
  // look only at what was added after it.
  std::string Get() {
    std::lock_guard lock(mu);
    return text;
  }
};

// A gate that handlers wait on until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  // Never set back to false, so a gate works once: a handler that arrives after Open passes
  // straight through.
  bool open = false;
  // Counts arrivals and is not lowered when a handler leaves, so it tells how many have ever
  // reached the gate, not how many are blocked now.
  int waiting = 0;
  // Counts itself in before blocking and wakes everyone on cv, because WaitForWaiters sleeps on
  // the same condition variable and has to see the new count.
  void Wait() {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    // The predicate is needed beyond spurious wakeups: another handler's arrival also notifies cv
    // while the gate is still shut.
    cv.wait(lock, [&] { return open; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  // Lets a test go on once n handlers are known to be running. Gives up after 10 s and returns
  // false, so a handler that never starts fails the test's assertion instead of hanging it.
  bool WaitForWaiters(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return waiting >= n; });
  }
  int Waiting() {
    std::lock_guard lock(mu);
    return waiting;
  }
};

// Names of this process's threads, as ps -L shows them.
std::vector<std::string> ThreadNames() {
  // Linux keeps one directory per thread under /proc/self/task, with the thread's name in its comm
  // file. The result is empty if the directory cannot be opened, and a thread that ends between
  // listing and reading leaves an empty name.
  std::vector<std::string> names;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return names;
  while (auto* e = ::readdir(d)) {
    // Skips "." and ".."; the thread directories are named by number.
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(in, name);
    names.push_back(name);
  }
  ::closedir(d);
  return names;
}

// Compares whole names. Linux holds at most 15 characters of a thread name, so the names looked
// for must fit: "http-req:" with a five-digit port is 14 characters, "http-io:" with one is 13.
long CountNamed(const std::string& name) {
  auto names = ThreadNames();
  return std::count(names.begin(), names.end(), name);
}

// Polls cond every 10 ms for up to limit.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds limit = 10s) {
  // The limit is checked only between calls of cond, so a slow cond can run past it.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last try after the deadline, so a condition that came true during the final sleep still
  // counts, and a zero limit still checks once.
  return cond();
}

// A server on a free loopback port serving one engine on a background thread.
class Running {
 public:
  // Listens in the constructor and serves on another thread. Once the constructor returns, Port
  // holds the real port chosen for ":0" and clients may connect even if Serve has not begun, since
  // the system queues their connections on the listening socket.
  explicit Running(std::shared_ptr<net::Engine> engine, net::BaseContextFunc base = {},
                   std::string addr = "127.0.0.1:0", net::ServerOptions options = {})
      : server(std::move(addr), std::move(engine), std::move(base), options) {
    auto err = server.Listen();
    EXPECT_FALSE(err) << err.Text();
    serveResult = std::async(std::launch::async, [this] { return server.Serve(); });
  }
  // Ends the server before the members go. A handler still blocked after 5 s turns into a test
  // failure here, so tests that hold handlers at a gate open it before this object is destroyed.
  ~Running() {
    auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), 5s);
    if (auto err = server.Shutdown(ctx)) ADD_FAILURE() << "shutdown: " << err.Text();
    cancel();
    // A test that already took the result with get() leaves the future without a state, and
    // waiting on such a future is undefined behaviour; hence the check.
    if (serveResult.valid()) serveResult.wait();
  }
  uint16_t Port() const { return server.Port(); }

  // Declared before serveResult, so it is destroyed after it: the background task uses this server
  // until the future has finished.
  net::Server server;
  std::future<util::Error> serveResult;
};

// The mode and the default writers are process-wide, so the fixture sets them for each test and
// puts them back. Release mode keeps route registrations out of the log, which lets tests count
// its lines exactly.
class NetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net::SetMode(net::Mode::Release);
    net::SetDefaultWriter(log.Writer());
    net::SetDefaultErrorWriter(errLog.Writer());
  }
  void TearDown() override {
    // The installed writers point into log and errLog, which die with the fixture, so they are
    // replaced first. Servers local to a test body are already gone by now.
    net::SetDefaultWriter({});
    net::SetDefaultErrorWriter({});
    net::SetMode(net::Mode::Debug);
  }
  Capture log, errLog;
};

// Answers with the matched pattern, not the requested path, followed by the decoded parameters, so
// the body shows which route won. A POST to /api/admin/balance/usdt gives "POST
// /api/admin/balance/:tokenType tokenType=usdt".
void Echo(net::Context& c) {
  std::string out = c.Method() + " " + c.FullPath();
  for (const auto& p : c.Params()) out += " " + p.key + "=" + p.value;
  c.String(200, out);
}

TEST_F(NetTest, RoutesGroupsAndParameters) {
  auto eng = net::New();
  eng->Use(net::Logger());
  eng->Use(net::Recovery());
  auto admin = eng->Group("/api/admin");
  admin.GET("/secret", Echo);
  admin.POST("/deploy", Echo);
  admin.POST("/balance/:tokenType", Echo);
  admin.POST("/balance/native", Echo);
  admin.POST("/withdraw/erc20", Echo);
  // The group object here is a temporary; the route stays registered with the engine after it is
  // gone.
  eng->Group("/api/user").POST("/recharge", Echo);
  eng->GET("/healthz", Echo);
  Running srv(eng);

  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  // The table fixes the matching rules. Decoding comes before the path is split, so
  // withdraw%2Ferc20 reaches the two-segment route. An empty segment does not fill a parameter, a
  // trailing or doubled slash makes another path, the query takes no part, and a known path with
  // the wrong method is answered 404 like an unknown one.
  const std::vector<Case> cases = {
      {"GET", "/api/admin/secret", 200, "GET /api/admin/secret"},
      {"GET", "/api/admin/secret?x=1", 200, "GET /api/admin/secret"},
      {"POST", "/api/admin/secret", 404, "404 page not found"},
      {"GET", "/api/admin/secret/", 404, "404 page not found"},
      {"POST", "/api/admin/deploy", 200, "POST /api/admin/deploy"},
      {"POST", "/api/admin/balance/usdt", 200, "POST /api/admin/balance/:tokenType tokenType=usdt"},
      {"POST", "/api/admin/balance/we%20th", 200,
       "POST /api/admin/balance/:tokenType tokenType=we th"},
      // A literal segment wins over a parameter.
      {"POST", "/api/admin/balance/native", 200, "POST /api/admin/balance/native"},
      {"POST", "/api/admin/balance/", 404, "404 page not found"},
      {"POST", "/api/admin/balance/usdt/x", 404, "404 page not found"},
      {"GET", "/api/admin/balance/usdt", 404, "404 page not found"},
      {"POST", "/api/admin/withdraw/erc20", 200, "POST /api/admin/withdraw/erc20"},
      {"POST", "/api/admin//withdraw/erc20", 404, "404 page not found"},
      // Paths match byte for byte after decoding: another letter case is another path, and an
      // escaped character is the character.
      {"POST", "/api/admin/Deploy", 404, "404 page not found"},
      {"POST", "/API/admin/deploy", 404, "404 page not found"},
      {"POST", "/api/admin/withdraw%2Ferc20", 200, "POST /api/admin/withdraw/erc20"},
      {"POST", "/api/admin/%64eploy", 200, "POST /api/admin/deploy"},
      {"POST", "/api/admin/deploy%00", 404, "404 page not found"},
      {"PUT", "/api/admin/deploy", 404, "404 page not found"},
      {"POST", "/api/user/recharge", 200, "POST /api/user/recharge"},
      {"POST", "/api/user/recharge/extra", 404, "404 page not found"},
      {"GET", "/", 404, "404 page not found"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    auto r = Do(srv.Port(), tc.method, tc.target);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, tc.body);
    // Checked for the 404 answers too: the not-found text is sent with the same content type as a
    // handler's string.
    EXPECT_THAT(r.head, HasSubstr("Content-Type: text/plain; charset=utf-8"));
  }
  // Every request, routed or not, left one log line with status, client, method and path.
  auto text = log.Get();
  // The exact count relies on a request's log line being written before its answer reaches the
  // client, as Do returns when the answer is in.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), long(cases.size()));
  EXPECT_THAT(text, HasSubstr("| 404 |"));
  EXPECT_THAT(text, HasSubstr("127.0.0.1 | POST    \"/api/admin/balance/usdt\""));
  EXPECT_THAT(text, HasSubstr("| 200 |"));
  EXPECT_THAT(text, HasSubstr("\"/api/admin/secret?x=1\""));
  // The engine lists every route it serves, registered through a group or on itself.
  using Listed = std::pair<std::string, std::string>;
  // ElementsAre compares in order, so this pins the list to registration order across groups and
  // the engine itself. A route added above needs its entry at the same place here.
  EXPECT_THAT(eng->Routes(),
              ElementsAre(Listed{"GET", "/api/admin/secret"}, Listed{"POST", "/api/admin/deploy"},
                          Listed{"POST", "/api/admin/balance/:tokenType"},
                          Listed{"POST", "/api/admin/balance/native"},
                          Listed{"POST", "/api/admin/withdraw/erc20"},
                          Listed{"POST", "/api/user/recharge"}, Listed{"GET", "/healthz"}));
}

TEST_F(NetTest, RequestAccessorsAndWriters) {
  auto eng = net::New();
  eng->POST("/echo", [](net::Context& c) {
    // Asks for "x-custom" while the client sends "X-Custom", so header lookup has to ignore case.
    // The address is expected without its port.
    c.Header("X-Seen", c.GetHeader("x-custom") + "|" + c.ClientIP());
    // JSON sends the given text as it is; the concatenation yields valid JSON because the test
    // body "hello" has nothing that would need escaping.
    c.JSON(201, "{\"body\":\"" + c.Body() + "\"}");
  });
  eng->GET("/status", [](net::Context& c) { c.Status(204); });
  Running srv(eng);
  auto r = Do(srv.Port(), "POST", "/echo", "hello", "X-Custom: abc\r\n");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "{\"body\":\"hello\"}");
  EXPECT_THAT(r.head, HasSubstr("Content-Type: application/json; charset=utf-8"));
  EXPECT_THAT(r.head, HasSubstr("X-Seen: abc|127.0.0.1"));
  EXPECT_EQ(Do(srv.Port(), "GET", "/status").status, 204);
}

TEST_F(NetTest, MiddlewareOrderAndAbort) {
  auto eng = net::New();
  std::mutex mu;
  std::vector<std::string> trace;
  // Handlers run on the server's threads, so the trace is appended under a lock.
  auto mark = [&](std::string s) {
    std::lock_guard lock(mu);
    trace.push_back(std::move(s));
  };
  eng->Use([&](net::Context& c) {
    mark("outer-in");
    // Runs the rest of the chain and returns when it is done, which is why "outer-out" comes after
    // "handler". The group's middleware does not call Next, and the chain still goes on after it.
    c.Next();
    mark("outer-out");
  });
  auto g = eng->Group("/g", {[&](net::Context& c) {
                        mark("group");
                        // Aborting skips what has not started yet, here the handler. Middleware
                        // already inside Next still gets control back, so "outer-out" appears in
                        // the refused trace as well.
                        if (c.GetHeader("X-Deny") == "1") c.AbortWithStatus(403);
                      }});
  g.GET("/h", [&](net::Context& c) {
    mark("handler");
    c.String(200, "ok");
  });
  Running srv(eng);

  EXPECT_EQ(Do(srv.Port(), "GET", "/g/h").status, 200);
  // The full trace, "outer-out" included, is expected once the client has its answer: the answer
  // goes out after the whole chain has returned.
  EXPECT_EQ(trace, (std::vector<std::string>{"outer-in", "group", "handler", "outer-out"}));
  // Cleared so that the next request's trace is compared on its own.
  trace.clear();
  EXPECT_EQ(Do(srv.Port(), "GET", "/g/h", {}, "X-Deny: 1\r\n").status, 403);
  EXPECT_EQ(trace, (std::vector<std::string>{"outer-in", "group", "outer-out"}));
  trace.clear();
  // Unmatched routes run the engine's middleware but not the group's.
  EXPECT_EQ(Do(srv.Port(), "GET", "/g/none").status, 404);
  EXPECT_EQ(trace, (std::vector<std::string>{"outer-in", "outer-out"}));
}

TEST_F(NetTest, RecoveryAnswers500AndServerKeepsServing) {
  auto eng = net::New();
  // Logger comes before Recovery so that it wraps it. Recovery turns the exception into a 500
  // further in, and Logger then sees an ordinary return with that status, which the last check
  // looks for.
  eng->Use(net::Logger());
  eng->Use(net::Recovery());
  eng->GET("/boom", [](net::Context& c) {
    // Text written before the throw must not reach the client: the answer expected below is a 500
    // with an empty body, so Recovery has to discard what the handler had prepared.
    c.String(200, "half written");
    throw std::runtime_error("handler exploded");
  });
  eng->GET("/ok", [](net::Context& c) { c.String(200, "fine"); });
  Running srv(eng);

  // Repeated, with a good request after each failure, to show that a throwing handler costs the
  // server no thread for good.
  for (int i = 0; i < 3; ++i) {
    // The report names the request, and this header checks that the credential it carries is kept
    // out of it.
    auto r = Do(srv.Port(), "GET", "/boom", {}, "Authorization: Bearer secret-token\r\n");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(Do(srv.Port(), "GET", "/ok").body, "fine");
  }
  auto report = errLog.Get();
  EXPECT_THAT(report, HasSubstr("handler exploded"));
  EXPECT_THAT(report, HasSubstr("GET /boom"));
  EXPECT_THAT(report, ::testing::Not(HasSubstr("secret-token")));
  EXPECT_THAT(log.Get(), HasSubstr("| 500 |"));
}

// The fault is told on the server's diagnostics sink: the one its owner installed, else the
// router's error writer; never straight on standard error.
TEST_F(NetTest, HandlerThrowingWithoutRecoveryDropsOnlyItsConnection) {
  for (const bool installed : {true, false}) {
    SCOPED_TRACE(installed ? "installed sink" : "default error writer");
    // Declared ahead of the server that writes to it, so it is still there while the server shuts
    // down at the end of the round.
    Capture sink;
    net::ServerOptions opt;
    if (installed) opt.diagnostics = sink.Writer();
    Capture& told = installed ? sink : errLog;
    // Only text added after this point belongs to the round; errLog may be shared with whatever
    // ran earlier in the test.
    const auto before = told.Get().size();
    auto eng = net::New();
    eng->GET("/boom", [](net::Context&) { throw std::runtime_error("no recovery here"); });
    eng->GET("/ok", [](net::Context& c) { c.String(200, "fine"); });
    Running srv(eng, {}, "127.0.0.1:0", opt);
    // Status 0 stands for no answer at all: without Recovery nothing turns the exception into a
    // response, and the connection is simply dropped.
    EXPECT_EQ(Do(srv.Port(), "GET", "/boom").status, 0);
    EXPECT_EQ(Do(srv.Port(), "GET", "/ok").body, "fine");
    const std::string line = told.Get().substr(before);
    EXPECT_THAT(line, HasSubstr("http: panic serving 127.0.0.1:"));
    EXPECT_THAT(line, HasSubstr(": no recovery here\n"));
  }
}

TEST_F(NetTest, OversizedBodyIsRefusedBeforeItIsRead) {
  auto eng = net::New();
  // Atomic because the handler counts on a server thread while the test reads. It must stay 0
  // until a body within the limit arrives.
  std::atomic<int> calls = 0;
  eng->POST("/len", [&](net::Context& c) {
    ++calls;
    c.String(200, std::to_string(c.Body().size()));
  });
  Running srv(eng);

  {
    // Only the header is sent: the answer must come without waiting for the 2 MiB body.
    RawConn conn(srv.Port());
    // 2097152 is 2 MiB. The refusal has to come from Content-Length alone, since the body never
    // follows.
    conn.Send("POST /len HTTP/1.1\r\nHost: t\r\nContent-Length: 2097152\r\n\r\n");
    auto r = nettest::ParseReply(conn.ReadAll());
    EXPECT_EQ(r.status, 413);
  }
  {
    // A chunked body gives no length up front; it is cut off once it passes the limit.
    RawConn conn(srv.Port());
    conn.Send("POST /len HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n");
    std::string chunk(size_t{64} * 1024, 'x');
    bool sent = true;
    // "10000" is the chunk size in hexadecimal, 65536 bytes, matching the 64 KiB string. Twenty
    // such chunks offer 1310720 bytes, which has to be above the limit. A failed send ends the
    // loop, because the server may answer and close before the client is done.
    for (int i = 0; i < 20 && sent; ++i) sent = conn.Send("10000\r\n" + chunk + "\r\n");
    auto r = nettest::ParseReply(conn.ReadAll());
    EXPECT_EQ(r.status, 413);
  }
  EXPECT_EQ(calls.load(), 0);
  // Exactly the limit is accepted, and the server still serves.
  std::string body(net::kMaxBodyBytes, 'a');
  // The limit is inclusive: a body of exactly kMaxBodyBytes reaches the handler, which reports its
  // full size.
  auto r = Do(srv.Port(), "POST", "/len", body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::to_string(net::kMaxBodyBytes));
}

TEST_F(NetTest, MalformedRequestsGet400AndServerKeepsServing) {
  auto eng = net::New();
  eng->GET("/ok", [](net::Context& c) { c.String(200, "fine"); });
  Running srv(eng);
  // One fault per entry: the request line, the protocol version, a header without a colon, a
  // length that is not a number, a broken percent escape, and a target that does not begin with a
  // slash. They are all refused with 400 before routing.
  const std::vector<std::string> garbage = {
      "GARBAGE\r\n\r\n",
      "GET /ok HTTP/9.9\r\n\r\n",
      "GET /ok HTTP/1.1\r\nBad Header Line\r\n\r\n",
      "POST /ok HTTP/1.1\r\nHost: t\r\nContent-Length: abc\r\n\r\n",
      "GET /bad%zz HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET noslash HTTP/1.1\r\nHost: t\r\n\r\n",
  };
  for (const auto& g : garbage) {
    SCOPED_TRACE(g);
    RawConn conn(srv.Port());
    conn.Send(g);
    // ReadAll goes on until the connection ends, so this also needs the server to close after a
    // malformed request rather than wait for another.
    EXPECT_EQ(nettest::ParseReply(conn.ReadAll()).status, 400);
  }
  {
    RawConn conn(srv.Port());
    // A header of 100 KiB is well formed but too large, and so has its own status, 431 instead of
    // 400.
    conn.Send("GET /ok HTTP/1.1\r\nX-Big: " + std::string(size_t{100} * 1024, 'h') + "\r\n\r\n");
    EXPECT_EQ(nettest::ParseReply(conn.ReadAll()).status, 431);
  }
  {
    // A peer that hangs up halfway gets nothing and harms nobody.
    RawConn conn(srv.Port());
    conn.Send("GET /ok HTTP/1.1\r\nHo");
  }
  EXPECT_EQ(Do(srv.Port(), "GET", "/ok").body, "fine");
}

TEST_F(NetTest, KeepAliveAndExpectContinue) {
  auto eng = net::New();
  eng->POST("/len", [](net::Context& c) { c.String(200, std::to_string(c.Body().size())); });
  Running srv(eng);
  RawConn conn(srv.Port());
  for (int i = 0; i < 3; ++i) {
    conn.Send("POST /len HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc");
    // ReadResponse takes one answer and leaves the connection open, which ReadAll would not. The
    // three rounds show that no bytes of one request or answer leak into the next.
    auto r = nettest::ParseReply(conn.ReadResponse());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "3");
  }
  // A HEAD answer carries no body, so the next answer on the connection is read intact.
  conn.Send("HEAD /len HTTP/1.1\r\nHost: t\r\n\r\n");
  // The route exists for POST only, so HEAD gets a 404. The argument tells the reader to expect no
  // body; otherwise it could wait for bytes that a HEAD answer only announces.
  auto head = conn.ReadResponse(true);
  EXPECT_THAT(head, HasSubstr("404 Not Found"));
  EXPECT_THAT(head, ::testing::EndsWith("\r\n\r\n"));
  conn.Send("POST /len HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  // The interim 100 has to arrive before the body is sent. A server that waited for the body first
  // would leave both sides waiting.
  EXPECT_EQ(nettest::ParseReply(conn.ReadResponse()).status, 100);
  conn.Send("abcd");
  EXPECT_EQ(nettest::ParseReply(conn.ReadResponse()).body, "4");
}

TEST_F(NetTest, ConcurrentSlowRequestsDoNotStallOthers) {
  auto eng = net::New();
  Gate gate;
  eng->GET("/slow", [&](net::Context& c) {
    gate.Wait();
    c.String(200, "slow");
  });
  eng->GET("/fast", [](net::Context& c) { c.String(200, "fast"); });
  Running srv(eng);

  // Must stay below the default number of handler threads: these six hold one each, and the fast
  // request needs another one while they do.
  constexpr int kSlow = 6;
  std::vector<std::future<nettest::Reply>> slow;
  for (int i = 0; i < kSlow; ++i)
    slow.push_back(std::async(std::launch::async, [&] { return Do(srv.Port(), "GET", "/slow"); }));
  // All slow handlers are blocked at the same time, and a fast one still gets through.
  ASSERT_TRUE(gate.WaitForWaiters(kSlow));
  // Sent while the gate is still shut, so its answer proves that it did not queue behind the slow
  // ones.
  EXPECT_EQ(Do(srv.Port(), "GET", "/fast").body, "fast");
  gate.Open();
  for (auto& f : slow) EXPECT_EQ(f.get().body, "slow");
}

TEST_F(NetTest, GracefulShutdownWaitsForRequestInFlight) {
  auto eng = net::New();
  Gate gate;
  eng->GET("/slow", [&](net::Context& c) {
    gate.Wait();
    c.String(200, "finished");
  });
  Running srv(eng);
  RawConn idle(srv.Port());  // an idle keep-alive connection must not hold the shutdown up
  ASSERT_TRUE(idle.Connected());

  auto inflight = std::async(std::launch::async, [&] { return Do(srv.Port(), "GET", "/slow"); });
  // Shutdown must not begin before the request is inside its handler, otherwise there would be no
  // running request for it to wait for.
  ASSERT_TRUE(gate.WaitForWaiters(1));

  auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), 10s);
  // Shutdown blocks until the request is finished, so it runs on a thread of its own while the
  // test looks at the state in between.
  auto shutdown = std::async(std::launch::async,
                             [&, shutdownCtx = ctx] { return srv.server.Shutdown(shutdownCtx); });
  // Serving ends at once; new connections are refused while the request is still running.
  ASSERT_EQ(srv.serveResult.wait_for(5s), std::future_status::ready);
  // Taking the result empties the future; the destructor of Running checks for that before it
  // waits.
  EXPECT_EQ(srv.serveResult.get(), net::ErrServerClosed);
  EXPECT_FALSE(RawConn(srv.Port()).Connected());
  // Still pending after 200 ms, although serving has ended: it is the handler at the gate that
  // holds it.
  EXPECT_EQ(shutdown.wait_for(200ms), std::future_status::timeout);

  gate.Open();
  auto r = inflight.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "finished");
  // An empty error means that everything drained before the 10 s deadline.
  EXPECT_FALSE(shutdown.get());
  EXPECT_EQ(idle.ReadAll(), "");  // closed by the server
  cancel();
}

TEST_F(NetTest, GracefulShutdownHonoursItsDeadline) {
  auto eng = net::New();
  Gate gate;
  eng->GET("/stuck", [&](net::Context& c) {
    gate.Wait();
    c.String(200, "late");
  });
  Running srv(eng);
  auto inflight = std::async(std::launch::async, [&] { return Do(srv.Port(), "GET", "/stuck"); });
  ASSERT_TRUE(gate.WaitForWaiters(1));

  // The handler is still at the gate, so the shutdown cannot finish and has to give up after 300
  // ms with the context's own error.
  auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), 300ms);
  const auto start = std::chrono::steady_clock::now();
  auto err = srv.server.Shutdown(ctx);
  EXPECT_EQ(err, util::ErrDeadlineExceeded);
  // Far above 300 ms to allow for a slow machine, yet low enough to show that the call did not
  // wait for the handler.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  cancel();
  // The request still completes afterwards.
  gate.Open();
  // Giving up on the wait does not cut the request off: its client still gets the answer. The gate
  // is open by now, so the second Shutdown in the destructor of Running finishes without an error.
  EXPECT_EQ(inflight.get().body, "late");
}

TEST_F(NetTest, RequestContextDerivesFromBaseContext) {
  auto [root, cancelRoot] = util::WithCancel(util::Context::Background());
  const util::ContextKey key(std::string("marker"));
  // Derived from the cancellable root, so a request context made from it carries the marker value
  // and is also cancelled when the root is.
  auto base = util::WithValue(root, key, std::string("from-base"));
  auto eng = net::New();
  Gate gate;
  eng->GET("/wait", [&](net::Context& c) {
    auto v = c.Ctx().Value(key);
    gate.Wait();
    c.Ctx().Wait();  // ends when the root is cancelled
    c.String(200, std::any_cast<std::string>(v) + " " + c.Ctx().Err().Text());
  });
  Running srv(eng, [base] { return base; });
  auto inflight = std::async(std::launch::async, [&] { return Do(srv.Port(), "GET", "/wait"); });
  // Waits until the handler has read the value from its context, so the cancellation below meets a
  // request that is already running.
  ASSERT_TRUE(gate.WaitForWaiters(1));
  gate.Open();
  cancelRoot();
  // The body joins both proofs: the value came down from the base context, and so did the
  // cancellation.
  EXPECT_EQ(inflight.get().body, "from-base context canceled");
}

TEST_F(NetTest, ServeErrorsAndShutdownBeforeServe) {
  auto eng = net::New();
  Running first(eng, {}, ":0");  // all interfaces
  ASSERT_NE(first.Port(), 0);
  EXPECT_EQ(Do(first.Port(), "GET", "/").status, 404);

  // The port is taken: Serve reports an error that is not "server closed".
  net::Server second("127.0.0.1:" + std::to_string(first.Port()), eng);
  // Serve is called without a Listen before it, so it has to bind by itself, and it reports the
  // failure as its result.
  auto err = second.Serve();
  ASSERT_TRUE(err);
  EXPECT_NE(err, net::ErrServerClosed);
  EXPECT_THAT(err.Text(), HasSubstr("bind"));

  // A port that is not a number is an error from Serve as well, not an exception or an abort.
  EXPECT_TRUE(net::Server(":notaport", eng).Serve());

  // Shut down before it ever served: Serve ends quietly at once.
  net::Server third("127.0.0.1:0", eng);
  EXPECT_FALSE(third.Shutdown(util::Context::Background()));
  // The earlier Shutdown is remembered: Serve returns ErrServerClosed instead of starting to
  // accept, so a stop that comes before the start is not lost.
  EXPECT_EQ(third.Serve(), net::ErrServerClosed);
}

// The guard against DNS rebinding: a request naming a foreign host is refused before any
// handler runs; one naming the server by an IP address (or localhost, on loopback) is served.
TEST_F(NetTest, ForeignHostsAreRefusedAddressesAccepted) {
  struct Case {
    std::string_view bound, host;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1:8888", true},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "10.0.0.5:8888", true},  // any IP address: no browser rebinds those
      {"127.0.0.1", "[::1]:8888", true},
      {"127.0.0.1", "[fe80::1]", true},
      {"127.0.0.1", "localhost:8888", true},
      {"127.0.0.1", "LocalHost", true},
      {"::1", "localhost", true},
      {"[::1]", "localhost:1", true},
      {"0.0.0.0", "localhost:8888", true},
      {"localhost", "localhost:8888", true},
      {"10.0.0.5", "10.0.0.5:8888", true},
      {"127.0.0.1", "", true},                // no Host header: not a browser
      {"10.0.0.5", "localhost:8888", false},  // the server is not on loopback
      {"127.0.0.1", "evil.example", false},
      {"127.0.0.1", "evil.example:8888", false},
      {"0.0.0.0", "evil.example", false},
      {"127.0.0.1", "127.0.0.1.nip.io", false},
      {"127.0.0.1", "2130706433", false},
      {"127.0.0.1", "[evil.example]:8888", false},
      {"127.0.0.1", "127.0.0.1:http", false},
      {"127.0.0.1", "::1", false},  // an IPv6 address without its brackets
      {"127.0.0.1", ":8888", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(net::HostAllowed(c.host, c.bound), c.allowed) << c.bound << " / " << c.host;

  auto eng = net::New();
  std::atomic<int> ran = 0;
  eng->Use(net::RefuseForeignHosts("127.0.0.1"));
  eng->GET("/x", [&](net::Context& c) {
    ++ran;
    c.String(200, "ok");
  });
  Running s(eng);
  // The second path has no route. It gets 421 and not 404, because the engine's middleware runs
  // for unmatched requests too, so a foreign host cannot find out which paths exist.
  for (std::string_view path : {"/x", "/nothing-here"}) {
    // The connection goes to loopback as usual; only the Host header names the foreign site, as it
    // would after rebinding.
    auto refused = DoAs("evil.example", s.Port(), "GET", path);
    EXPECT_EQ(refused.status, 421) << path;
    EXPECT_EQ(refused.body, net::kForeignHostText) << path;
  }
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(Do(s.Port(), "GET", "/x").status, 200);
  EXPECT_EQ(DoAs("localhost:" + std::to_string(s.Port()), s.Port(), "GET", "/x").body, "ok");
  // Two handler runs, from the two accepted requests just above; the refused ones added none.
  EXPECT_EQ(ran, 2);
}

// The bind-address settings as server addresses; a server on loopback is not reachable on the
// machine's other addresses, one on every interface is.
TEST_F(NetTest, ListenAddressesOfTheBindSettings) {
  // Left the configured address, right what the server is given for port 8888. The wildcard and
  // empty settings lose their host part, localhost becomes the IPv4 loopback address, and IPv6
  // addresses get brackets if they have none, so the port's colon stays unambiguous.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"0.0.0.0", ":8888"},
      {"", ":8888"},
      {"::", ":8888"},
      {"127.0.0.1", "127.0.0.1:8888"},
      {"localhost", "127.0.0.1:8888"},
      {"::1", "[::1]:8888"},
      {"[::1]", "[::1]:8888"},
      {"10.0.0.5", "10.0.0.5:8888"},
  };
  for (const auto& [address, want] : cases) EXPECT_EQ(net::ListenAddress(address, "8888"), want);

  auto eng = net::New();
  // Port "0" lets the system choose a free port; Port() then gives the real one.
  Running loopback(eng, {}, net::ListenAddress("127.0.0.1", "0"));
  Running every(eng, {}, net::ListenAddress("0.0.0.0", "0"));
  EXPECT_TRUE(nettest::CanConnect("127.0.0.1", loopback.Port()));
  EXPECT_TRUE(nettest::CanConnect("127.0.0.1", every.Port()));
  const std::string other = nettest::NonLoopbackIPv4();
  // Skips only the comparison that needs a second address; the loopback checks above have already
  // run.
  if (other.empty()) GTEST_SKIP() << "this machine has no address but loopback";
  EXPECT_FALSE(nettest::CanConnect(other, loopback.Port())) << other;
  EXPECT_TRUE(nettest::CanConnect(other, every.Port())) << other;
}

TEST_F(NetTest, DebugModePrintsRouteRegistrations) {
  Capture out;
  net::SetDefaultWriter(out.Writer());
  // Set before the engine is made and its routes are added: it is registration that prints, and no
  // server is started here.
  net::SetMode(net::Mode::Debug);
  {
    auto eng = net::New();
    eng->Group("/api/admin").POST("/balance/:tokenType", Echo);
  }
  EXPECT_THAT(out.Get(), HasSubstr("POST"));
  EXPECT_THAT(out.Get(), HasSubstr("/api/admin/balance/:tokenType"));
  net::SetMode(net::Mode::Release);
  // In Release mode the same kind of registration must add nothing, so the output is compared with
  // this copy as a whole.
  const auto before = out.Get();
  {
    auto eng = net::New();
    eng->GET("/x", Echo);
  }
  EXPECT_EQ(out.Get(), before);
}

TEST_F(NetTest, DuplicateRouteEndsTheProcess) {
  // In this style the death test starts the test program afresh for the child instead of only
  // forking, which matters in a process that has started threads. The group "/" and the path "x"
  // join to "/x", the route that is already there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto eng = net::New();
        eng->GET("/x", Echo);
        eng->Group("/").GET("x", Echo);
      },
      "registered twice");
}

TEST_F(NetTest, HandlersRunOnABoundedPoolOfNamedThreads) {
  auto eng = net::New();
  Gate gate;
  eng->GET("/slow", [&](net::Context& c) {
    gate.Wait();
    c.String(200, "slow");
  });
  net::ServerOptions opt;
  opt.ioThreads = 2;
  // Five requests against three threads: three reach the gate and two have to queue.
  opt.handlerThreads = 3;
  Running srv(eng, {}, "127.0.0.1:0", opt);
  const std::string port = std::to_string(srv.Port());

  std::vector<std::future<nettest::Reply>> slow;
  for (int i = 0; i < 5; ++i)
    slow.push_back(std::async(std::launch::async, [&] { return Do(srv.Port(), "GET", "/slow"); }));
  // Three handlers run; the other two requests wait for a free handler thread.
  ASSERT_TRUE(gate.WaitForWaiters(3));
  // Time for a fourth handler to show itself if the pool were not bounded; without the pause the
  // next check could pass too early.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(gate.Waiting(), 3);
  // The port in the name tells this server's threads from those of any other in the process.
  EXPECT_EQ(CountNamed("http-req:" + port), 3);
  EXPECT_EQ(CountNamed("http-io:" + port), 2);
  gate.Open();
  for (auto& f : slow) EXPECT_EQ(f.get().body, "slow");
  // Still three after the queue was worked off: the pool neither grew for the waiting requests nor
  // lost threads when they ended.
  EXPECT_EQ(CountNamed("http-req:" + port), 3);
}

TEST_F(NetTest, ConnectionsBeyondTheBoundAreClosedAtOnce) {
  auto eng = net::New();
  eng->GET("/ok", [](net::Context& c) { c.String(200, "fine"); });
  net::ServerOptions opt;
  opt.maxConnections = 3;
  Running srv(eng, {}, "127.0.0.1:0", opt);

  std::vector<std::unique_ptr<RawConn>> idle;
  // Held by pointer so that a single connection can be closed later by dropping its element.
  for (int i = 0; i < 3; ++i) idle.push_back(std::make_unique<RawConn>(srv.Port()));
  // The server counts a connection when it accepts it, which may be after the client's connect has
  // returned, so the count is polled.
  ASSERT_TRUE(Eventually([&] { return srv.server.OpenConnections() == 3; }));

  // The fourth is accepted by the system and closed by the server without an answer.
  RawConn extra(srv.Port(), 5);
  ASSERT_TRUE(extra.Connected());
  // The client would give up reading after 5 s by itself. An end within 3 s therefore shows that
  // the server closed the connection.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(extra.ReadAll(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(srv.server.OpenConnections(), 3u);

  // Room again once one of them leaves.
  idle.pop_back();
  // The server needs a moment to notice the close. Sending the next request before that could find
  // it still full.
  ASSERT_TRUE(Eventually([&] { return srv.server.OpenConnections() == 2; }));
  EXPECT_EQ(Do(srv.Port(), "GET", "/ok").body, "fine");
}

TEST_F(NetTest, StalledConnectionsAreClosedAfterTheirTimeLimit) {
  auto eng = net::New();
  eng->POST("/len", [](net::Context& c) { c.String(200, std::to_string(c.Body().size())); });
  net::ServerOptions opt;
  // Three separate limits, equally short: for the header, for the body once the header is in, and
  // for a kept-alive connection between requests.
  opt.readHeaderTimeout = 300ms;
  opt.readBodyTimeout = 300ms;
  opt.idleTimeout = 300ms;
  Running srv(eng, {}, "127.0.0.1:0", opt);

  struct Case {
    std::string name;
    std::vector<std::string> sends;  // one every 100 ms
    int answers;                     // complete answers before the close
  };
  const std::string drip(12, 'x');
  std::vector<std::string> slowHeader = {"POST /len HTTP/1.1\r\nX-Slow: "};
  // Thirteen pieces at 100 ms apart take about 1.3 s, well beyond the 300 ms allowed for a header.
  for (char c : drip) slowHeader.emplace_back(1, c);  // still sending when the limit passes
  const std::vector<Case> cases = {
      {"nothing sent", {}, 0},
      {"half a header", {"POST /len HTTP/1.1\r\nHo"}, 0},
      {"a header dripped byte by byte", slowHeader, 0},
      {"half a body", {"POST /len HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"}, 0},
      {"idle after an answer", {"POST /len HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\n\r\na"}, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawConn conn(srv.Port(), 10);
    ASSERT_TRUE(conn.Connected());
    const auto start = std::chrono::steady_clock::now();
    for (const auto& piece : tc.sends) {
      // A failed send means that the server has closed already, which is what the dripping case
      // aims at.
      if (!conn.Send(piece)) break;
      std::this_thread::sleep_for(100ms);
    }
    const std::string got = conn.ReadAll();
    const auto took = std::chrono::steady_clock::now() - start;
    // Compares only whether any line came back, so answers has to be 0 or 1 in the table.
    EXPECT_EQ(long(std::count(got.begin(), got.end(), '\n') > 0), long(tc.answers)) << got;
    // Slightly under the 300 ms limit to leave room for timer differences; it rules out a
    // connection that was closed at once.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 8s);  // the receive limit is 10 s: the server closed it
  }
  // The server still serves.
  EXPECT_EQ(Do(srv.Port(), "POST", "/len", "abcd").body, "4");
}

TEST_F(NetTest, ControlBytesFromTheClientAreEscapedInLogs) {
  auto eng = net::New();
  eng->Use(net::Logger());
  eng->Use(net::Recovery());
  // The parameter ends up in the exception's message, so client bytes reach the error report by
  // two ways: the request path and the text of the error.
  eng->GET("/boom/:what",
           [](net::Context& c) { throw std::runtime_error("bad thing: " + c.Param("what")); });
  Running srv(eng);
  // encoded is what the client sends in the URL; shown is the visible escape expected in the log
  // in place of the decoded byte.
  struct Case {
    std::string name, encoded, shown;
  };
  const std::vector<Case> cases = {
      {"newline", "%0a", "\\n"},
      {"carriage return", "%0d", "\\r"},
      {"escape", "%1b[31m", "\\x1b[31m"},
      {"nul", "%00", "\\x00"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Both logs grow over the cases, so the length before a request marks where its own output
    // starts.
    const auto before = log.Get();
    const auto errBefore = errLog.Get();
    // A forged line would start right after the control byte.
    const std::string target = "/x" + tc.encoded + "[NET]%20forged";
    EXPECT_EQ(Do(srv.Port(), "GET", target).status, 404);
    const auto line = log.Get().substr(before.size());
    // The one newline is the end of the log line itself. With "%0a" sent unescaped there would be
    // two, and the second line would begin with the forged "[NET]".
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    EXPECT_THAT(line, HasSubstr("\"/x" + tc.shown + "[NET] forged\"\n")) << line;

    EXPECT_EQ(Do(srv.Port(), "GET", "/boom/a" + tc.encoded + "b").status, 500);
    const auto report = errLog.Get().substr(errBefore.size());
    EXPECT_THAT(report, HasSubstr("GET /boom/a" + tc.shown + "b\n"));
    // what() is a C string: a NUL ends the message there.
    EXPECT_THAT(report, HasSubstr("bad thing: a" +
                                  (tc.encoded == "%00" ? std::string(" (") : tc.shown + "b")));
    // The report has line breaks of its own, but everything else must be printable ASCII, so no
    // terminal control sequence can come through.
    for (char c : report) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7f)) << int(c);
  }
}

TEST_F(NetTest, RunningOutOfDescriptorsIsSurvived) {
  auto eng = net::New();
  eng->GET("/ok", [](net::Context& c) { c.String(200, "fine"); });
  Running srv(eng);
  // Shows that the server works before the limit is lowered, so a failure at the end can be put
  // down to the shortage.
  ASSERT_EQ(Do(srv.Port(), "GET", "/ok").body, "fine");

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  long open = 0;
  // Counts the descriptors in use now, including the one that the listing itself holds open.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) (void)e, ++open;
  rlimit tight = saved;
  // Leaves room for about six more. Only the soft limit is lowered; the hard one stays, so the
  // process may raise the soft limit again without privileges.
  tight.rlim_cur = rlim_t(open + 6);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // Clients take what is left, so the server's accept finds no descriptor (EMFILE) while the
  // system keeps queueing the connections.
  std::vector<std::unique_ptr<RawConn>> clients;
  // Client and server share this process and its limit: a connection takes one descriptor for the
  // client's end and one more when it is accepted. Twelve clients are thus more than enough to use
  // up the room.
  for (int i = 0; i < 12; ++i) clients.push_back(std::make_unique<RawConn>(srv.Port(), 2));
  std::this_thread::sleep_for(300ms);
  // Put back before anything else is opened, since the limit holds for the whole test process and
  // not just for the server.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  clients.clear();
  // The server is still there and accepts again once descriptors are free.
  EXPECT_TRUE(Eventually([&] { return Do(srv.Port(), "GET", "/ok").body == "fine"; }, 10s));
}

TEST_F(NetTest, ClientLimiterCountsEachAddressApart) {
  // What a client is counted under.
  const struct {
    const char* address;
    const char* key;
  } keys[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"::ffff:10.0.0.1", "10.0.0.1"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"no address", "no address"},
  };
  // An IPv4 address counts by itself, also when written as an IPv6-mapped one. Other IPv6
  // addresses are cut to their first 64 bits, as one client commonly has a whole /64 to choose
  // from. Text that is no address is its own key.
  for (const auto& k : keys) EXPECT_EQ(net::ClientKey(k.address), k.key) << k.address;

  using Refusal = net::ClientLimiter::Refusal;
  {
    net::ClientLimiter inProgress(net::ClientLimits{.maxInProgress = 2});
    EXPECT_TRUE(inProgress.Admit("10.0.0.1"));
    EXPECT_TRUE(inProgress.Admit("::ffff:10.0.0.1"));  // the same client
    auto third = inProgress.Admit("10.0.0.1");
    EXPECT_EQ(third.refusal, Refusal::InProgress);
    EXPECT_EQ(third.retryAfter, 1s);
    EXPECT_TRUE(inProgress.Admit("10.0.0.2"));
    // An admitted request has to be matched by one Done. This one frees a place, which the next
    // Admit takes again.
    inProgress.Done("10.0.0.1");
    EXPECT_TRUE(inProgress.Admit("10.0.0.1"));
    for (const char* a : {"10.0.0.1", "10.0.0.1", "10.0.0.2"}) inProgress.Done(a);
    EXPECT_EQ(inProgress.Tracked(), 0u);  // nothing in progress: forgotten
  }
  {
    net::ClientLimiter window(net::ClientLimits{.maxPerWindow = 2, .window = 400ms});
    EXPECT_TRUE(window.Admit("2001:db8::1"));
    EXPECT_TRUE(window.Admit("2001:db8::2"));  // the same /64
    auto third = window.Admit("2001:db8::3");
    EXPECT_EQ(third.refusal, Refusal::Window);
    // At most 400 ms of the window are left, but the advice is a full second, as the Retry-After
    // header counts in whole seconds.
    EXPECT_EQ(third.retryAfter, 1s);
    EXPECT_TRUE(window.Admit("2001:db9::1"));
    // Lowers the count from two to one. The next request brings it back to two, and the one after
    // that is refused again.
    window.TakeBack("2001:db8::1");  // used nothing: room for one more
    EXPECT_TRUE(window.Admit("2001:db8::1"));
    EXPECT_FALSE(window.Admit("2001:db8::1"));
    // Longer than the 400 ms window, so the earlier requests no longer count.
    std::this_thread::sleep_for(450ms);
    EXPECT_TRUE(window.Admit("2001:db8::1"));
  }
  {
    // Peers from everywhere never grow the table without bound.
    net::ClientLimiter many(net::ClientLimits{.maxPerWindow = 5}, 100);
    // Spreads i over the last three parts of the address, so the 20000 clients are all different;
    // 19999 becomes 10.0.78.31.
    for (int i = 0; i < 20000; ++i)
      EXPECT_TRUE(many.Admit(fmt::format("10.{}.{}.{}", i >> 16, (i >> 8) & 255, i & 255)));
    // The 100 given above is not a strict cap on the table. What is checked is that it stays at
    // 1024 entries or fewer after 20000 clients, and that none of them was turned away.
    EXPECT_LE(many.Tracked(), 1024u);
  }
}

// Limits per client address: requests in progress at once and a window; a refused request is
// answered 429 without reaching a handler, and other addresses are served meanwhile.
TEST_F(NetTest, ClientLimitsAnswer429PerAddress) {
  auto eng = net::New();
  Gate gate;
  std::atomic<int> handled = 0;
  eng->GET("/hold", [&](net::Context& c) {
    ++handled;
    gate.Wait();
    c.String(200, "held");
  });
  eng->GET("/ok", [&](net::Context& c) {
    ++handled;
    c.String(200, "fine");
  });
  {
    net::ServerOptions opt;
    opt.perClient.maxInProgress = 1;
    Running srv(eng, {}, "127.0.0.1:0", opt);
    auto held = std::async(std::launch::async, [&] {
      return nettest::DoFrom("127.0.0.1", srv.Port(), "GET", "/hold");
    });
    // The first request must be inside its handler, and so counted as in progress, before the
    // second one is sent.
    ASSERT_TRUE(gate.WaitForWaiters(1));
    // Another path from the same address is refused as well: the limit belongs to the client, not
    // to the route.
    auto refused = nettest::DoFrom("127.0.0.1", srv.Port(), "GET", "/ok");
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.body,
              "429 Too Many Requests: 1 requests from your address are in progress already; wait "
              "for their answers");
    EXPECT_THAT(refused.head, HasSubstr("Retry-After: 1"));
    EXPECT_EQ(nettest::DoFrom("127.0.0.2", srv.Port(), "GET", "/ok").body, "fine");
    gate.Open();
    EXPECT_EQ(held.get().body, "held");
    EXPECT_EQ(nettest::DoFrom("127.0.0.1", srv.Port(), "GET", "/ok").body, "fine");
    EXPECT_EQ(handled.load(), 3);
  }
  {
    net::ServerOptions opt;
    // A fresh server with fresh counts; it leaves the window at its default length, which the
    // refusal text calls a minute.
    opt.perClient.maxPerWindow = 2;
    Running srv(eng, {}, "127.0.0.1:0", opt);
    EXPECT_EQ(nettest::DoFrom("127.0.0.3", srv.Port(), "GET", "/ok").status, 200);
    EXPECT_EQ(nettest::DoFrom("127.0.0.3", srv.Port(), "GET", "/ok").status, 200);
    auto refused = nettest::DoFrom("127.0.0.3", srv.Port(), "GET", "/ok");
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.body,
              "429 Too Many Requests: more than 2 requests from your address in a minute");
    EXPECT_EQ(nettest::DoFrom("127.0.0.4", srv.Port(), "GET", "/ok").status, 200);
  }
}

TEST_F(NetTest, BodyAndHeaderLimitsFollowTheOptions) {
  auto eng = net::New();
  eng->POST("/len", [](net::Context& c) { c.String(200, std::to_string(c.Body().size())); });
  net::ServerOptions opt;
  opt.maxBodyBytes = 100;
  opt.maxHeaderBytes = 1024;
  Running srv(eng, {}, "127.0.0.1:0", opt);
  // Both sides of the body limit: 100 bytes are accepted and 101 are refused.
  EXPECT_EQ(Do(srv.Port(), "POST", "/len", std::string(100, 'a')).body, "100");
  EXPECT_EQ(Do(srv.Port(), "POST", "/len", std::string(101, 'a')).status, 413);
  EXPECT_EQ(Do(srv.Port(), "POST", "/len", "", "X-Big: " + std::string(2000, 'b') + "\r\n").status,
            431);
}

// A client that closes its connection ends its request: a running handler sees its context
// cancelled, and one still waiting for a handler thread never runs. A client that sends its
// next request early is still answered both.
TEST_F(NetTest, ARequestWhoseClientLeftIsCancelled) {
  auto eng = net::New();
  Gate gate;
  std::mutex mu;
  std::vector<std::string> outcomes;
  eng->GET("/hold", [&](net::Context& c) {
    gate.Wait();
    c.String(200, "held");
  });
  eng->GET("/wait", [&](net::Context& c) {
    // Returns early with an error when the context is cancelled, so "slept" in outcomes would mean
    // that the client's leaving went unnoticed for 20 s.
    util::Error err = c.Ctx().SleepFor(20s);
    std::lock_guard lock(mu);
    outcomes.push_back(err ? err.Text() : "slept");
    c.String(200, "waited");
  });
  std::atomic<int> counted = 0;
  eng->GET("/count", [&](net::Context& c) { c.String(200, std::to_string(++counted)); });
  net::ServerOptions opt;
  // With a single handler thread, a request sent while /hold is running is certain to queue.
  opt.handlerThreads = 1;
  Running srv(eng, {}, "127.0.0.1:0", opt);

  {
    RawConn conn(srv.Port());
    conn.Send(nettest::RequestText("GET", "/wait"));
    // Gives the request time to enter its handler. If the client left sooner, the request might
    // never run and outcomes would stay empty.
    std::this_thread::sleep_for(200ms);
  }  // closed
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return !outcomes.empty();
  }));
  EXPECT_EQ(outcomes.front(), "context canceled");

  // The only handler thread is held; a request queued behind it is left by its client.
  auto held = std::async(std::launch::async, [&] { return Do(srv.Port(), "GET", "/hold"); });
  ASSERT_TRUE(gate.WaitForWaiters(1));
  {
    RawConn conn(srv.Port());
    conn.Send(nettest::RequestText("GET", "/count"));
    std::this_thread::sleep_for(200ms);
  }
  // Time for the server to notice that the client has gone while its request is still queued; only
  // then is the thread set free.
  std::this_thread::sleep_for(200ms);
  gate.Open();
  EXPECT_EQ(held.get().body, "held");
  // The counter rises before it is sent, so "1" proves that the abandoned /count never ran;
  // otherwise this would be "2".
  EXPECT_EQ(Do(srv.Port(), "GET", "/count").body, "1");

  // Two requests in one write on a kept-alive connection: both answered, in order.
  RawConn conn(srv.Port());
  // The second request is already there while the first is being handled. Those early bytes must
  // be kept for the next turn and not be taken for a client that left.
  conn.Send("GET /count HTTP/1.1\r\nHost: t\r\n\r\nGET /count HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(nettest::ParseReply(conn.ReadResponse()).body, "2");
  EXPECT_EQ(nettest::ParseReply(conn.ReadResponse()).body, "3");
}

}  // namespace
