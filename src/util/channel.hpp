#pragma once
// Channel<T>: a hand-over queue between threads. Capacity 0 is a rendezvous (Send returns only
// once a receiver has taken the item); capacity N buffers up to N items. Send and Recv give up
// when their context ends or the channel is closed, and never lose an item: an item whose
// Send failed was not delivered.
#include "util/context.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace util {

// "channel closed"
extern const Error ErrChannelClosed;

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity = 0) : s_(std::make_shared<State>()) { s_->capacity = capacity; }

  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  size_t Capacity() const { return s_->capacity; }
  // Items waiting to be taken now (buffered, or offered by waiting senders).
  size_t Size() const {
    std::lock_guard lock(s_->mu);
    return s_->items.size();
  }

  // none once the item is taken (rendezvous) or buffered; ErrChannelClosed or ctx.Err() when
  // it was not delivered.
  Error Send(const Context& ctx, T item) {
    auto& s = *s_;
    auto sub = WakeOnDone(ctx);
    std::unique_lock lock(s.mu);
    if (s.capacity > 0) {
      s.cv.wait(lock, [&] { return s.closed || s.items.size() < s.capacity || ctx.Done(); });
      if (s.closed) return ErrChannelClosed;
      if (ctx.Done()) return ctx.Err();
      s.items.push_back({std::move(item), 0});
      s.cv.notify_all();
      return {};
    }
    if (s.closed) return ErrChannelClosed;
    if (ctx.Done()) return ctx.Err();
    const uint64_t ticket = ++s.lastTicket;
    s.items.push_back({std::move(item), ticket});
    s.cv.notify_all();
    s.cv.wait(lock, [&] { return s.taken >= ticket || s.closed || ctx.Done(); });
    if (s.taken >= ticket) return {};
    // Not taken: withdraw the offer so that no receiver gets an item the sender gave up on.
    std::erase_if(s.items, [&](const Slot& x) { return x.ticket == ticket; });
    return s.closed ? ErrChannelClosed : ctx.Err();
  }

  // Buffers the item only when there is room now (buffered channels; a rendezvous never has).
  bool TrySend(T item) {
    std::lock_guard lock(s_->mu);
    if (s_->closed || s_->items.size() >= s_->capacity) return false;
    s_->items.push_back({std::move(item), 0});
    s_->cv.notify_all();
    return true;
  }

  // The next item; ErrChannelClosed once the channel is closed and drained, or ctx.Err().
  Result<T> Recv(const Context& ctx) {
    auto& s = *s_;
    auto sub = WakeOnDone(ctx);
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return !s.items.empty() || s.closed || ctx.Done(); });
    if (!s.items.empty() && !ctx.Done()) return TakeLocked();
    if (ctx.Done()) return Fail(ctx.Err());
    return Fail(ErrChannelClosed);
  }

  // Takes an item only when one is ready now.
  std::optional<T> TryRecv() {
    std::lock_guard lock(s_->mu);
    if (s_->items.empty()) return std::nullopt;
    return TakeLocked();
  }

  // Wakes every waiter; later Sends fail; Recv drains what is buffered, then fails.
  void Close() {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    s_->cv.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(s_->mu);
    return s_->closed;
  }

 private:
  struct Slot {
    T item;
    uint64_t ticket;  // 0 for buffered items; rendezvous offers wait for their ticket
  };
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Slot> items;
    size_t capacity = 0;
    bool closed = false;
    uint64_t lastTicket = 0;
    uint64_t taken = 0;
  };

  T TakeLocked() {
    auto& s = *s_;
    Slot slot = std::move(s.items.front());
    s.items.pop_front();
    if (slot.ticket) s.taken = slot.ticket;
    s.cv.notify_all();
    return std::move(slot.item);
  }

  DoneSubscription WakeOnDone(const Context& ctx) {
    std::weak_ptr<State> weak = s_;
    return ctx.OnDone([weak] {
      if (auto s = weak.lock()) {
        std::lock_guard lock(s->mu);
        s->cv.notify_all();
      }
    });
  }

  std::shared_ptr<State> s_;
};

}  // namespace util
