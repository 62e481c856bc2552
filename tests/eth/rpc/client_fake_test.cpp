// The client against a scripted WebSocket peer: the faults a real node rarely shows on demand
// (broken answers, late answers, lost frames, floods, dial failures).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <filesystem>

#include <fmt/format.h>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "eth/rpc/client.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace json = boost::json;
using tcp = boost::asio::ip::tcp;
using eth::rpc::Client;
using namespace std::chrono_literals;

namespace {

// WithTimeout returns a pair, and the cancel half is dropped here, so such a context ends at its
// deadline and in no other way.
util::Context Timeout(std::chrono::milliseconds d) {
  return util::WithTimeout(util::Context::Background(), d).first;
}

// One frame the fake sends; drop closes the TCP connection without a close frame instead.
struct Frame {
  // Not sent when drop is set.
  std::string text;
  bool binary = false;
  bool drop = false;
};

// resultJson is pasted in as raw JSON, so a string result has to bring its own quotes: Answer(7,
// "\"fine\"") gives {"jsonrpc":"2.0","id":7,"result":"fine"}, while Answer(7, "42") gives a
// number. The doubled braces are fmt's escape for literal ones.
std::string Answer(uint64_t id, std::string_view resultJson) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{}}})", id, resultJson);
}

// A WebSocket peer on 127.0.0.1 that serves one connection at a time and answers each request
// with whatever its handler returns.
class FakeNode {
 public:
  using Handler = std::function<std::vector<Frame>(const json::object& request)>;

  // Binding to port 0 lets the system pick a free port, so tests can run side by side. The
  // acceptor is already listening when the constructor returns, so a client may dial at once, even
  // before the server thread reaches accept.
  explicit FakeNode(Handler h)
      : handler_(std::move(h)), acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    // Started last, once the port is known and the members Serve uses are built.
    thread_ = std::thread([this] { Serve(); });
  }
  // The flag is set before the sockets are woken: a thread leaving a session then sees it and
  // stops, and one blocked in accept gets an error and returns. The join must come before the
  // members are destroyed, because Serve uses them until it ends.
  ~FakeNode() {
    // Wake the blocking accept and read with shutdown(2); the server thread owns the sockets.
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    {
      // Serve clears sessionFd_ under this same lock before it closes the socket, so the
      // descriptor shut down here is still the session's and not a reused number.
      std::lock_guard lock(mu_);
      if (sessionFd_ >= 0) ::shutdown(sessionFd_, SHUT_RDWR);
    }
    thread_.join();
  }

  std::string URL() const { return fmt::format("ws://127.0.0.1:{}/", port_); }
  // Counts accepted TCP connections, including ones whose WebSocket handshake then fails. Tests
  // use it to tell whether the client kept its connection or dialled again.
  int Connections() const { return connections_; }
  // Returns a copy taken under the lock, since the server thread may be appending at the same
  // moment. Methods appear in the order the requests were read, across connections.
  std::vector<std::string> Methods() const {
    std::lock_guard lock(mu_);
    return methods_;
  }

 private:
  // The outer loop takes one connection after another, the inner one reads a request, records it
  // and writes the handler's frames before it reads the next. Requests on a connection are
  // therefore handled strictly in order, which several tests rely on.
  void Serve() {
    while (!stopping_) {
      tcp::socket sock(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(sock, ec);
      if (ec) return;
      ++connections_;
      {
        std::lock_guard lock(mu_);
        // Published before the socket is moved into the stream; the move keeps the same native
        // descriptor, so the destructor can still wake a read blocked on it.
        sessionFd_ = sock.native_handle();
      }
      {
        websocket::stream<tcp::socket> ws(std::move(sock));
        // A peer that does not speak WebSocket, such as a TLS client, leaves an error in ec. The
        // read loop is then skipped and the node goes back to accepting.
        ws.accept(ec);
        while (!ec) {
          beast::flat_buffer buf;
          ws.read(buf, ec);
          if (ec) break;
          auto req = json::parse(beast::buffers_to_string(buf.data())).as_object();
          {
            std::lock_guard lock(mu_);
            // Recorded before the handler runs, so a test can see that a request arrived even when
            // it is never answered.
            methods_.emplace_back(req.at("method").as_string());
          }
          for (auto& f : handler_(req)) {
            if (f.drop) {
              ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
              // shutdown has just overwritten ec, with success in the normal case. Setting an
              // error here is what ends the read loop, after which the socket is closed without a
              // close frame.
              ec = asio::error::eof;
              break;
            }
            ws.binary(f.binary);
            ws.write(asio::buffer(f.text), ec);
            if (ec) break;
          }
        }
        std::lock_guard lock(mu_);
        // Runs while ws is still alive: lock is declared after ws, so it is released first and the
        // socket is closed afterwards.
        sessionFd_ = -1;
      }
    }
  }

  // Called on the server thread. State that a handler shares with the test body needs a lock of
  // its own and has to be declared before the node, so that it outlives the join in the
  // destructor.
  Handler handler_;
  // Declared before acceptor_, which is built from it.
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  // Guards sessionFd_ and methods_.
  mutable std::mutex mu_;
  // The open session's descriptor, or -1 between sessions.
  int sessionFd_ = -1;
  std::vector<std::string> methods_;
  std::thread thread_;
};

uint64_t IdOf(const json::object& req) {
  return req.at("id").to_number<uint64_t>();
}

// Answers "good" with its id; "hostile" with the frame under test.
struct HostileCase {
  std::string name;
  // An empty frame stands for dropping the connection instead of answering.
  std::string frame;  // "$ID" is replaced by the request's id
  bool binary;
  const util::Error* want;  // nullptr: success
};

TEST(ClientFake, HostileAnswersBecomeErrors) {
  // The brackets balance, so the text is well-formed JSON and its depth of 5000 is the one thing
  // to object to.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  const std::vector<HostileCase> cases = {
      {"not JSON", "this is not json", false, &eth::rpc::ErrInvalidAnswer},
      {"array", "[1,2,3]", false, &eth::rpc::ErrInvalidAnswer},
      {"deeply nested", deep, false, &eth::rpc::ErrInvalidAnswer},
      {"string id", R"({"jsonrpc":"2.0","id":"$ID","result":1})", false,
       &eth::rpc::ErrInvalidAnswer},
      {"huge id", R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"result":1})", false,
       &eth::rpc::ErrInvalidAnswer},
      {"negative id", R"({"jsonrpc":"2.0","id":-1,"result":1})", false,
       &eth::rpc::ErrInvalidAnswer},
      {"fractional id", R"({"jsonrpc":"2.0","id":1.5,"result":1})", false,
       &eth::rpc::ErrInvalidAnswer},
      {"no result, no error", R"({"jsonrpc":"2.0","id":$ID})", false, &eth::rpc::ErrInvalidAnswer},
      {"error is a text", R"({"jsonrpc":"2.0","id":$ID,"error":"boom"})", false,
       &eth::rpc::ErrInvalidAnswer},
      {"error code is a text", R"({"jsonrpc":"2.0","id":$ID,"error":{"code":"x","message":"m"}})",
       false, &eth::rpc::ErrInvalidAnswer},
      {"error without message", R"({"jsonrpc":"2.0","id":$ID,"error":{"code":1}})", false,
       &eth::rpc::ErrInvalidAnswer},
      {"error without id",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})", false,
       &eth::rpc::ErrInvalidAnswer},
      {"neither answer nor notification", R"({"jsonrpc":"2.0"})", false,
       &eth::rpc::ErrInvalidAnswer},
      {"malformed notification",
       R"({"jsonrpc":"2.0","method":"eth_subscription","params":{"result":1}})", false,
       &eth::rpc::ErrInvalidAnswer},
      {"dropped connection", "", false, &eth::rpc::ErrConnectionLost},
      {"null result", R"({"jsonrpc":"2.0","id":$ID,"result":null})", false, nullptr},
      {"binary frame", R"({"jsonrpc":"2.0","id":$ID,"result":null})", true, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new node and client for each case, so no case inherits a connection that an earlier frame
    // has upset.
    FakeNode node([&](const json::object& req) -> std::vector<Frame> {
      uint64_t id = IdOf(req);
      if (req.at("method") == "good") return {{Answer(id, "\"fine\"")}};
      if (tc.frame.empty()) return {{.drop = true}};
      std::string f = tc.frame;
      // Only the first $ID is replaced, and the quotes around it stay: with request id 7 the
      // "string id" case sends "id":"7", a string where the client sent a number. Frames without
      // the placeholder go out unchanged.
      if (auto at = f.find("$ID"); at != std::string::npos) f.replace(at, 3, std::to_string(id));
      return {{f, tc.binary}};
    });
    auto c = Client::Dial(Timeout(5s), node.URL());
    ASSERT_TRUE(c) << c.error().Text();
    // Several of these frames name no usable id, yet the waiting call must still end with the
    // expected error. If the client merely skipped such a frame, the call would run into its 5 s
    // deadline and report that instead.
    auto r = (*c)->Call(Timeout(5s), "hostile", {});
    if (tc.want) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(*tc.want)) << r.error().Text();
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_TRUE(r->is_null());
    }
    // Whatever happened, the client still works (dialling again when it had to).
    auto ok = (*c)->Call(Timeout(5s), "good", {});
    ASSERT_TRUE(ok) << ok.error().Text();
    EXPECT_EQ(*ok, json::value("fine"));
  }
}

TEST(ClientFake, NodeErrorKeepsCodeAndData) {
  FakeNode node([](const json::object& req) -> std::vector<Frame> {
    // The doubled braces are fmt escapes, so the four closing ones send two. The code, message and
    // data must come through as sent.
    return {{fmt::format(
        R"({{"jsonrpc":"2.0","id":{},"error":{{"code":3,"message":"execution reverted","data":"0x08c379a0"}}}})",
        IdOf(req))}};
  });
  auto c = Client::Dial(Timeout(5s), node.URL());
  ASSERT_TRUE(c) << c.error().Text();
  // Call turns the node's error object into an error whose text is the message. Request, used
  // below, succeeds and hands over the object itself, which is where code and data can be read.
  auto r = (*c)->Call(Timeout(5s), "eth_call", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "execution reverted");
  EXPECT_TRUE(r.error().Is(eth::rpc::ErrNode));
  auto raw = (*c)->Request(Timeout(5s), "eth_call", {});
  ASSERT_TRUE(raw) << raw.error().Text();
  ASSERT_TRUE(raw->error);
  EXPECT_EQ(raw->error->code, 3);
  EXPECT_EQ(raw->error->data, json::value("0x08c379a0"));
}

// A call's write gate is asked once the connection is open, right before the request is
// written: a refusal ends the call with its error and nothing reaches the node, the same
// connection serves the next call, and a gate that passes lets the call through.
TEST(ClientFake, AWriteGateThatRefusesKeepsTheRequestOffTheWire) {
  FakeNode node([](const json::object& req) -> std::vector<Frame> {
    return {{fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":"0x1"}})", IdOf(req))}};
  });
  auto c = Client::Dial(Timeout(5s), node.URL());
  ASSERT_TRUE(c) << c.error().Text();
  util::Error lost = util::NewError("lease lost");
  int asked = 0;
  auto refusing = eth::rpc::WithWriteGate(Timeout(5s), [&] {
    ++asked;
    return lost;
  });
  auto r = (*c)->Call(refusing, "eth_sendRawTransaction", {"0x00"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(eth::rpc::ErrNotWritten)) << r.error().Text();
  EXPECT_TRUE(r.error().Is(lost)) << r.error().Text();
  EXPECT_EQ(asked, 1);
  auto passing = eth::rpc::WithWriteGate(Timeout(5s), [&] {
    ++asked;
    return util::Error();
  });
  EXPECT_TRUE((*c)->Call(passing, "eth_chainId", {}));
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(node.Methods(), std::vector<std::string>{"eth_chainId"});
  EXPECT_EQ(node.Connections(), 1);
}

// An answer over the size limit fails the call it answers and nothing else: a call waiting
// on the same connection and a live subscription go on, and no new connection is dialled.
// Only one far past the limit (kOversizeFactor times) is not read through.
TEST(ClientFake, OversizedAnswerFailsOnlyItsCall) {
  constexpr size_t kLimit = 4096;
  struct Case {
    std::string name;
    std::string frame;  // $ID: the "big" request's id; $PAD: the filler
    size_t pad;
    bool answersCall;            // else "big" is answered normally after the frame
    const util::Error* callErr;  // the "big" call's error; nullptr: it succeeds
    const util::Error* subErr;   // the subscription's end; nullptr: it lives on
    bool connectionSurvives;
  };
  // The pads of 8192 exceed the 4096 limit without coming near the cut-off for skipping. The last
  // pad alone is one byte more than kLimit times the factor, so that frame costs the connection.
  // The second case puts an inner id of 0 ahead of the real one: the client has to pick the outer
  // id to fail the right call.
  const Case cases[] = {
      {"id before the result", R"({"jsonrpc":"2.0","id":$ID,"result":"$PAD"})", 8192, true,
       &eth::rpc::ErrAnswerTooLarge, nullptr, true},
      {"id after the result, an inner id first",
       R"({"jsonrpc":"2.0","result":[{"id":0,"data":"$PAD"}],"id":$ID})", 8192, true,
       &eth::rpc::ErrAnswerTooLarge, nullptr, true},
      {"error object with large data",
       R"({"jsonrpc":"2.0","id":$ID,"error":{"code":-32000,"message":"m","data":"$PAD"}})", 8192,
       true, &eth::rpc::ErrAnswerTooLarge, nullptr, true},
      {"notification for the subscription",
       R"({"jsonrpc":"2.0","method":"eth_subscription","params":{"result":"$PAD","subscription":"0xs1"}})",
       8192, false, nullptr, &eth::rpc::ErrAnswerTooLarge, true},
      {"far past the limit", R"({"jsonrpc":"2.0","id":$ID,"result":"$PAD"})",
       kLimit * eth::rpc::Options::kOversizeFactor + 1, true, &eth::rpc::ErrConnectionLost,
       &eth::rpc::ErrConnectionLost, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // These three are shared with the handler on the server thread, and mu guards them. They are
    // declared before node so that they outlive its thread.
    std::mutex mu;
    std::optional<uint64_t> held;
    size_t bigBytes = 0;
    FakeNode node([&](const json::object& req) -> std::vector<Frame> {
      const uint64_t id = IdOf(req);
      const auto& method = req.at("method");
      if (method == "eth_subscribe") return {{Answer(id, "\"0xs1\"")}};
      std::lock_guard lock(mu);
      if (method == "slow") {
        // The slow call stays unanswered until "big" arrives, so it is pending on the connection
        // while the oversized frame goes by.
        held = id;
        return {};
      }
      if (method != "big") return {{Answer(id, "\"fine\"")}};
      std::string f = tc.frame;
      f.replace(f.find("$PAD"), 4, std::string(tc.pad, 'x'));
      if (auto at = f.find("$ID"); at != std::string::npos) f.replace(at, 3, std::to_string(id));
      // Measured after both substitutions, so it is the exact size the error text must report.
      // With a one-digit id the first case is 36 + 8192 = 8228 bytes.
      bigBytes = f.size();
      // The order matters: the oversized frame goes first, so whatever follows proves that the
      // client read past it and found the next frame. The late answer checks the waiting call, and
      // the notification with result 7 checks the subscription.
      std::vector<Frame> out = {{f}};
      // An oversized notification answers no call, so "big" needs a normal answer or it would wait
      // for its deadline.
      if (!tc.answersCall) out.push_back({Answer(id, "\"fine\"")});
      if (held) out.push_back({Answer(*held, "\"late\"")});
      out.push_back(
          {R"({"jsonrpc":"2.0","method":"eth_subscription","params":{"subscription":"0xs1","result":7}})"});
      return out;
    });
    eth::rpc::Options opt;
    opt.maxMessageBytes = kLimit;
    auto c = Client::Dial(Timeout(5s), node.URL(), opt);
    ASSERT_TRUE(c) << c.error().Text();
    auto sub = (*c)->Subscribe(Timeout(5s), {"newHeads"});
    ASSERT_TRUE(sub) << sub.error().Text();

    // Starts as a failure, so a success seen below can only have come from the call.
    util::Result<json::value> slow = util::Fail(util::ErrCanceled);
    std::thread waiting([&] { slow = (*c)->Call(Timeout(5s), "slow", {}); });
    // Waits up to about a second until the node has read both eth_subscribe and "slow". If "big"
    // got there first, held would still be empty and nothing would ever answer the slow call.
    for (int i = 0; i < 500 && node.Methods().size() < 2; ++i) std::this_thread::sleep_for(2ms);
    auto big = (*c)->Call(Timeout(5s), "big", {});
    // Joined before slow is read, and before an ASSERT can return from the test with the thread
    // still joinable, which would terminate the process.
    waiting.join();

    if (tc.callErr) {
      ASSERT_FALSE(big);
      EXPECT_TRUE(big.error().Is(*tc.callErr)) << big.error().Text();
      // bigBytes was written on the server thread under this mutex.
      std::lock_guard lock(mu);
      if (*tc.callErr == eth::rpc::ErrAnswerTooLarge) {
        EXPECT_EQ(big.error().Text(),
                  fmt::format("rpc: answer too large: {} bytes, over the limit of 4096", bigBytes));
      }
    } else {
      ASSERT_TRUE(big) << big.error().Text();
      EXPECT_EQ(*big, json::value("fine"));
    }
    // A live subscription yields the 7 sent after the large frame; an ended one yields the error
    // that ended it.
    auto note = (*sub)->Recv(Timeout(5s));
    if (tc.subErr) {
      ASSERT_FALSE(note);
      EXPECT_TRUE(note.error().Is(*tc.subErr)) << note.error().Text();
    } else {
      ASSERT_TRUE(note) << note.error().Text();
      EXPECT_EQ(*note, json::value(7));
    }
    if (tc.connectionSurvives) {
      ASSERT_TRUE(slow) << slow.error().Text();
      EXPECT_EQ(*slow, json::value("late"));
    }
    auto next = (*c)->Call(Timeout(5s), "small", {});
    ASSERT_TRUE(next) << next.error().Text();
    EXPECT_EQ(*next, json::value("fine"));
    // Two connections mean that "small" had to dial again after the loss; one means the original
    // was kept throughout.
    EXPECT_EQ(node.Connections(), tc.connectionSurvives ? 1 : 2);
  }
}

// A call gives up when its context ends; the answer that comes later is dropped and the
// next call still gets its own answer.
TEST(ClientFake, DeadlineAndCancelDropLateAnswers) {
  std::mutex mu;
  std::vector<uint64_t> held;
  FakeNode node([&](const json::object& req) -> std::vector<Frame> {
    std::lock_guard lock(mu);
    if (req.at("method") == "slow") {
      held.push_back(IdOf(req));
      return {};
    }
    std::vector<Frame> out;
    out.reserve(held.size() + 1);
    for (auto id : held) out.push_back({Answer(id, "\"late\"")});
    held.clear();
    out.push_back({Answer(IdOf(req), "\"mine\"")});
    return out;
  });
  auto c = Client::Dial(Timeout(5s), node.URL());
  ASSERT_TRUE(c) << c.error().Text();

  auto t0 = std::chrono::steady_clock::now();
  auto r = (*c)->Call(Timeout(200ms), "slow", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), util::ErrDeadlineExceeded);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

  auto [ctx, cancel] = util::WithCancel(util::Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  r = (*c)->Call(ctx, "slow", {});
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), util::ErrCanceled);

  // An already ended context: no request at all.
  auto before = node.Methods().size();
  r = (*c)->Call(ctx, "slow", {});
  EXPECT_EQ(r.error(), util::ErrCanceled);

  auto mine = (*c)->Call(Timeout(5s), "next", {});
  ASSERT_TRUE(mine) << mine.error().Text();
  EXPECT_EQ(*mine, json::value("mine"));
  EXPECT_EQ(node.Methods().size(), before + 1);
}

TEST(ClientFake, SwallowedAnswerEndsAtTheCallTimeLimit) {
  // A node that loses one answer while the connection stays up: without a deadline of its own
  // the caller would wait forever. Each method is swallowed once, then answered.
  struct Case {
    std::string name;
    // With 0 here the process default applies, as the second case shows.
    std::chrono::milliseconds option;   // Options::callTimeout
    std::chrono::milliseconds process;  // SetDefaultCallTimeout (0: left alone)
    bool subscribe;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"call, client limit", 300ms, 0ms, false, "rpc: no answer to eth_blockNumber within 300ms"},
      {"call, process default", 0ms, 400ms, false,
       "rpc: no answer to eth_blockNumber within 400ms"},
      {"subscribe, client limit", 300ms, 0ms, true, "rpc: no answer to eth_subscribe within 300ms"},
  };
  // The default is process-wide and would leak into other tests, so it is saved here and put back
  // after each measured call.
  const auto saved = eth::rpc::DefaultCallTimeout();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::mutex mu;
    std::set<std::string> swallowed;
    FakeNode node([&](const json::object& req) -> std::vector<Frame> {
      std::string method(req.at("method").as_string());
      std::lock_guard lock(mu);
      // insert reports true the first time a method is seen, and that request gets no answer. The
      // repeat finds the name already there and is answered, so the second call below succeeds.
      if (swallowed.insert(method).second) return {};
      return {{Answer(IdOf(req), method == "eth_subscribe" ? "\"0x1\"" : "\"0x10\"")}};
    });
    if (tc.process.count() > 0) eth::rpc::SetDefaultCallTimeout(tc.process);
    eth::rpc::Options opt;
    opt.callTimeout = tc.option;
    auto c = Client::Dial(Timeout(5s), node.URL(), opt);
    ASSERT_TRUE(c) << c.error().Text();

    const auto t0 = std::chrono::steady_clock::now();
    util::Error err;
    if (tc.subscribe) {
      // Background has no deadline, which leaves the client's own limit as the thing that can end
      // this wait.
      auto sub = (*c)->Subscribe(util::Context::Background(), json::array{"newHeads"});
      ASSERT_FALSE(sub);
      err = sub.error();
    } else {
      auto r = (*c)->Call(util::Context::Background(), "eth_blockNumber", {});
      ASSERT_FALSE(r);
      err = r.error();
    }
    const auto took = std::chrono::steady_clock::now() - t0;
    eth::rpc::SetDefaultCallTimeout(saved);
    EXPECT_TRUE(err.Is(eth::rpc::ErrTimeout)) << err.Text();
    EXPECT_EQ(err.Text(), tc.text);
    // Shows that the call really waited: the limits are 300 and 400 ms, and 250 leaves some slack
    // for timing.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 5s);

    // The same connection answers the next call.
    if (tc.subscribe) {
      auto sub = (*c)->Subscribe(util::Context::Background(), json::array{"newHeads"});
      EXPECT_TRUE(sub) << sub.error().Text();
    } else {
      auto r = (*c)->Call(util::Context::Background(), "eth_blockNumber", {});
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, json::value("0x10"));
    }
    // A timed-out call gives up alone; the connection is neither closed nor replaced.
    EXPECT_EQ(node.Connections(), 1);
  }
  // A caller whose own deadline comes first gets its own error, as before.
  FakeNode silent([](const json::object&) -> std::vector<Frame> { return {}; });
  auto c = Client::Dial(Timeout(5s), silent.URL());
  ASSERT_TRUE(c) << c.error().Text();
  auto r = (*c)->Call(Timeout(200ms), "eth_blockNumber", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), util::ErrDeadlineExceeded);
}

TEST(ClientFake, SubscriptionOrderUnknownIdsAndOverflow) {
  FakeNode node([](const json::object& req) -> std::vector<Frame> {
    auto note = [](std::string_view sub, int n) {
      return Frame{fmt::format(
          R"({{"jsonrpc":"2.0","method":"eth_subscription","params":{{"subscription":"{}","result":{}}}}})",
          sub, n)};
    };
    if (req.at("method") == "eth_subscribe") {
      // Twenty notifications follow right behind the answer, alternating 0 to 9 for this
      // subscription with 100 to 109 for another, so they can arrive before Subscribe has returned
      // to its caller.
      std::vector<Frame> out = {{Answer(IdOf(req), "\"0xs1\"")}};
      for (int i = 0; i < 10; ++i) {
        out.push_back(note("0xs1", i));
        out.push_back(note("0xother", 100 + i));  // not ours: ignored
      }
      return out;
    }
    return {{Answer(IdOf(req), "true")}};
  });
  eth::rpc::Options opt;
  // The queue holds 0 to 3, and the fifth own notification, 4, overflows it. The foreign ones must
  // not count: if they did, 0, 100, 1, 101 would fill it and the values read below would differ.
  opt.maxQueuedNotifications = 4;
  auto c = Client::Dial(Timeout(5s), node.URL(), opt);
  ASSERT_TRUE(c) << c.error().Text();
  auto sub = (*c)->Subscribe(Timeout(5s), {"newHeads"});
  ASSERT_TRUE(sub) << sub.error().Text();
  EXPECT_EQ((*sub)->ID(), "0xs1");
  // Nobody reads: after four the subscription gives up instead of growing without bound.
  EXPECT_TRUE((*sub)->Wait(Timeout(5s)).Is(eth::rpc::ErrSubscriptionOverflow));
  for (int i = 0; i < 4; ++i) {
    // What was queued before the overflow is still delivered in order; the error comes once the
    // queue is empty.
    auto v = (*sub)->Recv(Timeout(5s));
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ(*v, json::value(i));
  }
  auto end = (*sub)->Recv(Timeout(5s));
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(eth::rpc::ErrSubscriptionOverflow));
  // The node was told to drop it; the connection stays usable.
  EXPECT_TRUE((*c)->Call(Timeout(5s), "ping", {}));
  // Read after the ping was answered, because the node handles a connection's requests in order:
  // an unsubscribe sent before the ping is in the list by now.
  auto methods = node.Methods();
  EXPECT_NE(std::find(methods.begin(), methods.end(), "eth_unsubscribe"), methods.end());
}

TEST(ClientFake, SubscribeAnswerMustBeAnID) {
  // 42 is a valid JSON-RPC result, but a number and not the string a subscription id must be.
  FakeNode node(
      [](const json::object& req) -> std::vector<Frame> { return {{Answer(IdOf(req), "42")}}; });
  auto c = Client::Dial(Timeout(5s), node.URL());
  ASSERT_TRUE(c) << c.error().Text();
  auto sub = (*c)->Subscribe(Timeout(5s), {"newHeads"});
  ASSERT_FALSE(sub);
  EXPECT_TRUE(sub.error().Is(eth::rpc::ErrInvalidAnswer)) << sub.error().Text();
}

TEST(ClientFake, InvalidURLs) {
  // Each must be refused as a URL, not as a failed dial. Among them are a missing or foreign
  // scheme, an empty host, ports outside 1 to 65535, a port with trailing text, user info, an
  // unclosed IPv6 bracket and a space in the host.
  for (std::string url :
       {"", "127.0.0.1:8545", "http://127.0.0.1:8545", "ws://", "ws://:80", "ws://host:0",
        "ws://host:99999", "ws://host:8a", "ws://user@host", "ws://[::1", "ws://ho st/"}) {
    auto c = Client::Dial(Timeout(1s), url);
    ASSERT_FALSE(c) << url;
    EXPECT_TRUE(c.error().Is(eth::rpc::ErrInvalidURL)) << url << ": " << c.error().Text();
  }
}

TEST(ClientFake, DialFailures) {
  // Nothing listens on a port just freed.
  int port;
  {
    // The inner scope closes the acceptor, which frees the port before the dial.
    asio::io_context ioc;
    tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  // The upper-case scheme must be accepted too, otherwise this would fail with ErrInvalidURL and
  // not ErrDial.
  auto refused = Client::Dial(Timeout(5s), fmt::format("WS://127.0.0.1:{}", port));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(eth::rpc::ErrDial)) << refused.error().Text();

  // A peer that takes the TCP connection but never answers the handshake.
  asio::io_context ioc;
  // It listens but never calls accept. The kernel still completes the TCP connection from its
  // backlog, so the client gets through connect and hangs waiting for the handshake reply.
  tcp::acceptor silent(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  eth::rpc::Options opt;
  // Far shorter than the 10 s context, so the client's own dial limit fires and the error is
  // ErrDial. The next dial reverses this: the context ends first and its own error comes back.
  opt.dialTimeout = 300ms;
  auto t0 = std::chrono::steady_clock::now();
  auto hung = Client::Dial(Timeout(10s),
                           fmt::format("ws://127.0.0.1:{}", silent.local_endpoint().port()), opt);
  ASSERT_FALSE(hung);
  EXPECT_TRUE(hung.error().Is(eth::rpc::ErrDial)) << hung.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  // The caller's own deadline is honoured while dialling.
  auto mine = Client::Dial(Timeout(200ms),
                           fmt::format("ws://127.0.0.1:{}", silent.local_endpoint().port()));
  ASSERT_FALSE(mine);
  EXPECT_EQ(mine.error(), util::ErrDeadlineExceeded);

  // TLS to a peer that does not speak it.
  FakeNode plain(
      [](const json::object& req) -> std::vector<Frame> { return {{Answer(IdOf(req), "1")}}; });
  auto tls = Client::Dial(Timeout(5s), "wss" + plain.URL().substr(2));
  ASSERT_FALSE(tls);
  EXPECT_TRUE(tls.error().Is(eth::rpc::ErrDial)) << tls.error().Text();

  // A name nobody answers for (the .invalid domain never resolves).
  auto unknown = Client::Dial(Timeout(30s), "ws://no-such-node.invalid:8545");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(eth::rpc::ErrDial)) << unknown.error().Text();
}

// A name is looked up on a thread that ends with the answer; the connection keeps one thread.
TEST(ClientFake, DialByNameKeepsOneThread) {
  FakeNode node(
      [](const json::object& req) -> std::vector<Frame> { return {{Answer(IdOf(req), "1")}}; });
  auto url = node.URL();
  url.replace(url.find("127.0.0.1"), 9, "localhost");
  // On Linux /proc/self/task has one entry per thread of the process.
  auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                         std::filesystem::directory_iterator{});
  };
  const auto ctx = Timeout(10s);  // the process's deadline thread is running before the count
  // Taken after the node has started, so its server thread is in both counts.
  const auto before = threads();
  auto c = Client::Dial(ctx, url);
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_TRUE((*c)->Call(Timeout(5s), "eth_chainId", json::array{}));
  // The one extra thread is the connection's; a lookup thread that was still around would make it
  // two.
  EXPECT_EQ(threads() - before, 1);
}

}  // namespace
