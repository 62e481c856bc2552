// Calls per second of eth_blockNumber through one shared client connection from 1, 4 and 16
// threads, beside a baseline in the same run: raw single-threaded WebSocket round trips with
// Beast (no multiplexing, no matching, no waiting threads). Both against one local anvil.
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <memory>
#include <stdexcept>

#include "eth/rpc/client.hpp"
#include "support/anvil.hpp"

namespace {

testsupport::Anvil& Node() {
  static testsupport::Anvil node;
  return node;
}

eth::rpc::Client& Shared() {
  static std::shared_ptr<eth::rpc::Client> client = [] {
    auto c = eth::rpc::Client::Dial(util::Context::Background(), Node().WsUrl());
    if (!c) throw std::runtime_error(c.error().Text());
    return *c;
  }();
  return *client;
}

void BM_RawBeastRoundTrip(benchmark::State& state) {
  namespace beast = boost::beast;
  using tcp = boost::asio::ip::tcp;
  boost::asio::io_context ioc;
  tcp::resolver resolver(ioc);
  beast::websocket::stream<tcp::socket> ws(ioc);
  boost::asio::connect(ws.next_layer(),
                       resolver.resolve("127.0.0.1", std::to_string(Node().Port())));
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.handshake(fmt::format("127.0.0.1:{}", Node().Port()), "/");
  ws.text(true);
  uint64_t id = 0;
  beast::flat_buffer buf;
  for (auto _ : state) {
    auto req =
        fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"eth_blockNumber","params":[]}})", ++id);
    ws.write(boost::asio::buffer(req));
    buf.clear();
    ws.read(buf);
    // Parse like a real caller would, so the comparison is about transport and matching.
    auto v = boost::json::parse(beast::buffers_to_string(buf.data()));
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
  boost::system::error_code ec;  // anvil may drop the TCP connection without a close reply
  ws.close(beast::websocket::close_code::normal, ec);
}
BENCHMARK(BM_RawBeastRoundTrip)->UseRealTime();

void BM_SharedClientBlockNumber(benchmark::State& state) {
  auto& client = Shared();
  auto ctx = util::Context::Background();
  for (auto _ : state) {
    auto r = client.Call(ctx, "eth_blockNumber", {});
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SharedClientBlockNumber)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
