#include "util/stream.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace util {
namespace {
using namespace std::chrono_literals;

const Error ErrLost = NewError("lost");

// What a reader saw: items as their numbers, then "error:<text>", "end" or "cancelled".
std::vector<std::string> Drain(const Stream<int>& s, const Context& ctx, size_t most = 10) {
  std::vector<std::string> seen;
  for (size_t i = 0; i < most; ++i) {
    Next<int> n = s.Recv(ctx);
    if (n) {
      seen.push_back(std::to_string(*n));
      continue;
    }
    if (ctx.Done()) {
      seen.push_back("cancelled");
    } else if (n.Failed()) {
      seen.push_back("error:" + n.Err().Text());
    } else {
      seen.push_back("end");
    }
    break;
  }
  return seen;
}

// Fed streams: what the producer does, and what the reader sees, the end repeated.
TEST(Stream, FedOutcomes) {
  struct Case {
    const char* name;
    std::function<void(const Stream<int>&, CancelFunc cancel)> act;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"items then error",
       [](const Stream<int>& s, CancelFunc) {
         EXPECT_FALSE(s.Send(Context::Background(), 1));
         EXPECT_FALSE(s.Send(Context::Background(), 2));
         s.Fail(ErrLost);
         s.Close();  // the first end stands
       },
       {"1", "2", "error:lost"}},
      {"items then clean end",
       [](const Stream<int>& s, CancelFunc) {
         EXPECT_FALSE(s.Send(Context::Background(), 1));
         s.Close();
         s.Fail(ErrLost);
         EXPECT_EQ(s.Send(Context::Background(), 2), ErrChannelClosed);
       },
       {"1", "end"}},
      {"ctx ends the wait, not the stream",
       [](const Stream<int>&, CancelFunc cancel) { cancel(); },
       {"cancelled"}},
  };
  for (const auto& c : cases) {
    Stream<int> s(4);
    auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
    c.act(s, cancel);
    EXPECT_EQ(Drain(s, ctx), c.want) << c.name;
    if (c.want.back() == "cancelled") {
      EXPECT_FALSE(s.Closed()) << c.name;
      continue;
    }
    // Asked again, the end is the same.
    auto again = s.Recv(Context::Background());
    EXPECT_FALSE(again.HasItem()) << c.name;
    EXPECT_EQ(again.Failed(), c.want.back() != "end") << c.name;
  }
}

TEST(Stream, CloseWakesAWaitingReaderAndAWaitingSender) {
  Stream<int> s(0);
  std::thread reader(
      [&] { EXPECT_EQ(Drain(s, Context::Background()), std::vector<std::string>{"end"}); });
  std::this_thread::sleep_for(30ms);
  s.Close();
  reader.join();

  Stream<int> full(0);
  std::thread sender([&] { EXPECT_EQ(full.Send(Context::Background(), 1), ErrChannelClosed); });
  std::this_thread::sleep_for(30ms);
  full.Close();
  sender.join();
  EXPECT_TRUE(full.Recv(Context::Background()).Ended());  // the withdrawn item is not handed out
}

// A source like eth::rpc::Subscription: queued values, then its end as an error.
struct Source {
  std::deque<std::string> queue;
  Error end;
  int stops = 0;
  Result<std::string> Recv(const Context& ctx) {
    if (!queue.empty()) {
      auto v = queue.front();
      queue.pop_front();
      return v;
    }
    if (end) return Fail(end);
    ctx.Wait();  // live and empty: waits for the reader's context
    return Fail(ctx.Err());
  }
};

const Error ErrBad = NewError("bad value");

Stream<int> PumpOf(std::shared_ptr<Source> src) {
  return Stream<int>::Pump(
      src,
      [](const std::string& raw) -> Decoded<int> {
        if (raw == "skip") return std::optional<int>();
        if (raw == "bad") return Fail(ErrBad);
        return std::optional<int>(std::stoi(raw));
      },
      [](Source& s) {
        ++s.stops;
        if (!s.end) s.end = NewError("unsubscribed");
      });
}

TEST(Stream, PumpDecodesOnTheReadersThread) {
  struct Case {
    const char* name;
    std::deque<std::string> queue;
    Error end;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"decoded, skipped, then the source's end",
       {"1", "skip", "2"},
       ErrLost,
       {"1", "2", "error:lost"}},
      {"a value that does not decode ends it", {"1", "bad", "3"}, {}, {"1", "error:bad value"}},
      {"ctx ends the wait on a live source", {"4"}, {}, {"4", "cancelled"}},
  };
  for (const auto& c : cases) {
    auto src = std::make_shared<Source>();
    src->queue = c.queue;
    src->end = c.end;
    Stream<int> s = PumpOf(src);
    auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
    EXPECT_EQ(Drain(s, ctx), c.want) << c.name;
    // The source is stopped once when the stream ended, and not when only the wait did.
    EXPECT_EQ(src->stops, c.want.back() == "cancelled" ? 0 : 1) << c.name;
    s.Close();
    EXPECT_EQ(src->stops, 1) << c.name;
  }
}

// A source that can also be read without waiting, as eth::rpc::Subscription can.
struct PollableSource : Source {
  std::optional<std::string> TryRecv() {
    if (queue.empty()) return std::nullopt;
    auto v = queue.front();
    queue.pop_front();
    return v;
  }
};

// A decoder that carries state (here a unit to append) must reach both ways of reading: the
// waiting Recv and the polling TryRecv each decode with it, whichever is used first.
TEST(Stream, PumpDecodesWithTheSameDecoderWhenPolled) {
  auto src = std::make_shared<PollableSource>();
  src->queue = {"1", "2", "3"};
  Stream<std::string> s = Stream<std::string>::Pump(
      src,
      [unit = std::string(" wei")](const std::string& raw) -> Decoded<std::string> {
        return std::optional<std::string>(raw + unit);
      },
      [](PollableSource& p) { p.end = NewError("unsubscribed"); });
  auto polled = s.TryRecv();
  ASSERT_TRUE(polled.has_value());
  EXPECT_EQ(*polled, "1 wei");
  auto waited = s.Recv(Context::Background());
  ASSERT_TRUE(waited.HasItem());
  EXPECT_EQ(*waited, "2 wei");
  polled = s.TryRecv();
  ASSERT_TRUE(polled.has_value());
  EXPECT_EQ(*polled, "3 wei");
  EXPECT_FALSE(s.TryRecv().has_value());  // drained: nothing without waiting
  s.Close();
}

TEST(Stream, ClosedPumpEndsCleanlyAndMapChains) {
  auto src = std::make_shared<Source>();
  src->queue = {"5", "6"};
  Stream<int> s = PumpOf(src);
  Stream<std::string> words = s.Map<std::string>([](int v) -> Decoded<std::string> {
    if (v == 5) return std::optional<std::string>();  // skipped
    return std::optional<std::string>("n" + std::to_string(v));
  });
  auto first = words.Recv(Context::Background());
  ASSERT_TRUE(first.HasItem());
  EXPECT_EQ(*first, "n6");
  words.Close();  // closes the stream under it, which stops the source
  EXPECT_EQ(src->stops, 1);
  EXPECT_TRUE(words.Recv(Context::Background()).Ended());
  EXPECT_TRUE(s.Recv(Context::Background()).Ended());  // "unsubscribed" after Close is clean
}

}  // namespace
}  // namespace util
