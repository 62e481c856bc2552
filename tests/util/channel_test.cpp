/*
 * Exercises the channel from several threads, covering unbuffered hand-off, buffering,
 * cancellation, closing and load. Send returns an error value, so a false result means success,
 * while Recv returns either an item or an error. Blocking calls take a context that bounds the
 * wait, and short sleeps give another thread time to block first.
 */
#include "util/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

namespace util {
namespace {
using namespace std::chrono_literals;

TEST(Channel, RendezvousSendWaitsForTheReceiver) {
  Channel<int> ch(0);
  std::atomic<bool> sent = false;
  std::thread sender([&] {
    EXPECT_FALSE(ch.Send(Context::Background(), 7));
    sent = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(sent);  // nobody has taken it yet
  auto got = ch.Recv(Context::Background());
  sender.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 7);
  EXPECT_TRUE(sent);
}

TEST(Channel, BufferedSendReturnsUntilFull) {
  Channel<int> ch(2);
  EXPECT_FALSE(ch.Send(Context::Background(), 1));
  EXPECT_FALSE(ch.Send(Context::Background(), 2));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  // Both slots are taken and nobody receives, so this send can only end through the 30ms deadline.
  EXPECT_EQ(ch.Send(ctx, 3), ErrDeadlineExceeded);
  EXPECT_EQ(*ch.Recv(Context::Background()), 1);
  EXPECT_EQ(*ch.Recv(Context::Background()), 2);
  EXPECT_FALSE(ch.TryRecv());  // the refused item was not queued
  cancel();
}

TEST(Channel, CancelledRendezvousSendWithdrawsItsItem) {
  Channel<int> ch(0);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  EXPECT_EQ(ch.Send(ctx, 1), ErrCanceled);
  t.join();
  // Had the cancelled send left its item behind, this would return 1.
  EXPECT_FALSE(ch.TryRecv());
}

TEST(Channel, CloseWakesBlockedSendersAndReceivers) {
  Channel<int> ch(0);
  std::thread receiver(
      [&] { EXPECT_EQ(ch.Recv(Context::Background()).error(), ErrChannelClosed); });
  // Gives the receiver time to block, so that Close has to wake it rather than merely be seen on
  // entry.
  std::this_thread::sleep_for(20ms);
  ch.Close();
  receiver.join();
  EXPECT_EQ(ch.Send(Context::Background(), 1), ErrChannelClosed);
}

TEST(Channel, ClosedBufferedChannelDrainsFirst) {
  Channel<int> ch(4);
  ASSERT_FALSE(ch.Send(Context::Background(), 1));
  ch.Close();
  EXPECT_EQ(*ch.Recv(Context::Background()), 1);
  EXPECT_EQ(ch.Recv(Context::Background()).error(), ErrChannelClosed);
}

TEST(Channel, RecvGivesUpWithTheContext) {
  Channel<int> ch(0);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  EXPECT_EQ(ch.Recv(ctx).error(), ErrDeadlineExceeded);
  cancel();
}

TEST(Channel, ManyProducersManyConsumersLoseAndDuplicateNothing) {
  for (size_t capacity : {0u, 1u, 16u}) {
    Channel<int> ch(capacity);
    constexpr int kProducers = 4, kPerProducer = 500;
    std::vector<std::thread> threads;
    std::atomic<long> sum = 0;
    std::atomic<int> count = 0;
    // p is captured by value because the loop changes it while earlier threads still run.
    for (int p = 0; p < kProducers; ++p)
      threads.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i)
          EXPECT_FALSE(ch.Send(Context::Background(), p * kPerProducer + i));
      });
    std::vector<std::thread> consumers;
    for (int c = 0; c < 3; ++c)
      consumers.emplace_back([&] {
        // Ends on the first error, which after Close comes only once buffered items are drained.
        while (auto v = ch.Recv(Context::Background())) {
          sum += *v;
          ++count;
        }
      });
    // Producers must finish before Close, since a send on a closed channel fails.
    for (auto& t : threads) t.join();
    // Rendezvous: every Send has returned, so every item was taken; buffered: drain on close.
    ch.Close();
    for (auto& t : consumers) t.join();
    constexpr int n = kProducers * kPerProducer;
    EXPECT_EQ(count, n) << "capacity " << capacity;
    // Producer p sends p * 500 to p * 500 + 499, so together they send 0 to 1999 once each, giving
    // 2000 * 1999 / 2 = 1999000. The sum can expose a loss that a duplicate hides from the count.
    EXPECT_EQ(sum, long(n) * (n - 1) / 2) << "capacity " << capacity;
  }
}

}  // namespace
}  // namespace util
