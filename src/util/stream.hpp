#pragma once
// Stream<T>: the items of one subscription, then how it ended. Recv gives the next item, the
// error that ended the stream, or its clean end (Next<T> tells the three apart), so a reader
// selects over one queue instead of an item queue and a separate error queue.
//
// A stream is either fed (a producer calls Send, then Fail or Close) or pumped: Pump turns a
// source with a Recv of its own (an eth::rpc::Subscription, or another stream) into a stream
// whose Recv pulls the next raw value and decodes it on the reader's thread, so no thread
// stands between the source's queue and the reader.
//
// Stream is a handle: copies share one stream. A waiting Recv ends with ctx; that is a failed
// wait, not the stream's end (a later Recv goes on where it left off).
#include "util/channel.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace util {

// One outcome of Stream<T>::Recv: an item, an error (the stream's end, or the reader's context
// ending the wait), or the clean end. Nodiscard: dropping one drops its item.
template <class T>
class [[nodiscard]] Next {
 public:
  static Next Item(T item) { return Next(std::move(item), {}); }
  static Next Failure(Error err) { return Next(std::nullopt, std::move(err)); }
  static Next End() { return Next(std::nullopt, {}); }

  bool HasItem() const { return item_.has_value(); }
  bool Failed() const { return !item_ && err_; }
  bool Ended() const { return !item_ && !err_; }
  explicit operator bool() const { return HasItem(); }

  T& operator*() { return *item_; }
  const T& operator*() const { return *item_; }
  T* operator->() { return &*item_; }
  const T* operator->() const { return &*item_; }
  // The error of a failed outcome; empty otherwise.
  const Error& Err() const { return err_; }

 private:
  Next(std::optional<T> item, Error err) : item_(std::move(item)), err_(std::move(err)) {}
  std::optional<T> item_;
  Error err_;
};

// What a pump's decode step makes of one raw value: an item, nothing (skip it), or an error
// (the stream ends with it and the source is stopped).
template <class T>
using Decoded = Result<std::optional<T>>;

template <class T>
class Stream {
 public:
  // A fed stream buffering up to capacity items (0: each Send waits for the reader).
  explicit Stream(size_t capacity = 0) : s_(std::make_shared<State>(capacity)) {}

  // ---- the producer's side (fed streams) ----
  // None once the item is taken or buffered; ErrChannelClosed once the stream has ended (the
  // item was not delivered), or ctx.Err().
  Error Send(const Context& ctx, T item) const { return s_->items.Send(ctx, std::move(item)); }
  // Ends the stream with err after the items already buffered. The first end stands.
  void Fail(Error err) const { s_->Finish(std::move(err)); }

  // ---- either side ----
  // Ends the stream cleanly (a reader's stop, or a producer's last word): a waiting Send
  // fails, a waiting Recv wakes; buffered items are still handed out. A pumped stream stops
  // its source. Idempotent.
  void Close() const { s_->Finish({}); }
  bool Closed() const { return s_->items.Closed(); }

  // ---- the reader's side ----
  // The next item; then the end, repeated for every later call; or ctx.Err() as a failure
  // when ctx ended the wait.
  Next<T> Recv(const Context& ctx) const { return s_->Recv(ctx); }
  // An item when one is ready now, without waiting: buffered in a fed stream, or already
  // received by a pumped stream's source (when the source offers TryRecv; otherwise none).
  std::optional<T> TryRecv() const { return s_->TryRecv(); }
  // Items received and not yet taken: buffered in a fed stream, or queued in a pumped stream's
  // source (when the source offers Queued; otherwise 0).
  size_t Queued() const { return s_->pull ? s_->queued() : s_->items.Size(); }

  // The one pump (see the top of the file). source is shared with the stream; its Recv(ctx)
  // answers Result<Raw> (an error once it ended, as eth::rpc::Subscription does) or Next<Raw>
  // (another stream); stop(source) ends it and is called once, when the stream is closed or
  // ends. decode(raw) gives Decoded<T>. A source error after Close is a clean end.
  template <class Source, class Decode, class Stop>
  static Stream Pump(std::shared_ptr<Source> source, Decode decode, Stop stop) {
    Stream out(0);
    auto& s = *out.s_;
    // Both pulls hold a decoder of their own: a copy here, and the original moved into the
    // second only once the first has its copy.
    s.pull = [source, decode](const Context& ctx) -> Next<T> {
      for (;;) {
        auto raw = source->Recv(ctx);
        if (!PulledItem(raw)) return Next<T>::Failure(PulledError(raw));
        Decoded<T> item = decode(*raw);
        if (!item) return Next<T>::Failure(item.error());
        if (*item) return Next<T>::Item(std::move(**item));
      }
    };
    if constexpr (requires(Source & src) { src.TryRecv(); }) {
      s.tryPull = [source, decode = std::move(decode)]() -> std::optional<Decoded<T>> {
        for (;;) {
          auto raw = source->TryRecv();
          if (!raw) return std::nullopt;
          Decoded<T> item = decode(*raw);
          if (!item || *item) return item;
        }
      };
    }
    if constexpr (requires(Source & src) { src.Queued(); }) {
      s.queued = [source] { return static_cast<size_t>(source->Queued()); };
    } else {
      s.queued = [] { return size_t{0}; };
    }
    s.stop = [source, stop = std::move(stop)] { stop(*source); };
    return out;
  }

  // A pump over this stream: each item decoded on the reader's thread; closing the new stream
  // closes this one.
  template <class U, class Decode>
  Stream<U> Map(Decode decode) const {
    return Stream<U>::Pump(std::make_shared<Stream>(*this), std::move(decode),
                           [](Stream& in) { in.Close(); });
  }

 private:
  template <class>
  friend class Stream;

  struct State {
    explicit State(size_t capacity) : items(capacity) {}
    Channel<T> items;
    // Set by Pump: Recv pulls from the source instead of the channel.
    std::function<Next<T>(const Context&)> pull;
    // Set by Pump when the source can be read without waiting: the next decoded value it holds
    // (none when it holds nothing), and how many raw values it holds.
    std::function<std::optional<Decoded<T>>()> tryPull;
    std::function<size_t()> queued;
    std::function<void()> stop;

    std::mutex mu;
    std::mutex pullMu;  // one pull at a time: the source's order is the stream's order
    bool ended = false;
    Error end;

    void Finish(Error err) {
      std::function<void()> stopSource;
      {
        std::lock_guard g(mu);
        if (ended) return;
        ended = true;
        end = std::move(err);
        stopSource = std::move(stop);
      }
      items.Close();
      if (stopSource) stopSource();
    }

    Next<T> Ended() {
      std::lock_guard g(mu);
      return end ? Next<T>::Failure(end) : Next<T>::End();
    }

    std::optional<T> TryRecv() {
      if (!pull) return items.TryRecv();
      if (!tryPull) return std::nullopt;
      {
        std::lock_guard g(mu);
        if (ended) return std::nullopt;
      }
      std::lock_guard p(pullMu);
      auto got = tryPull();
      if (!got) return std::nullopt;
      if (!*got) {
        Finish(got->error());  // the next Recv reports it
        return std::nullopt;
      }
      return std::move(**got);
    }

    Next<T> Recv(const Context& ctx) {
      if (!pull) {
        auto item = items.Recv(ctx);
        if (item) return Next<T>::Item(std::move(*item));
        if (item.error() != ErrChannelClosed) return Next<T>::Failure(item.error());
        return Ended();
      }
      {
        std::lock_guard g(mu);
        if (ended) return end ? Next<T>::Failure(end) : Next<T>::End();
      }
      std::lock_guard p(pullMu);
      Next<T> got = pull(ctx);
      if (got.HasItem()) return got;
      // The wait ended with the reader's context: the source goes on.
      if (ctx.Done() && (got.Err() == ctx.Err() || got.Err().Is(ctx.Err())))
        return Next<T>::Failure(ctx.Err());
      Finish(got.Err());  // no effect after Close: the clean end stands
      return Ended();
    }
  };

  template <class R>
  static bool PulledItem(const R& r) {
    return r.has_value();
  }
  template <class R>
  static bool PulledItem(const Next<R>& r) {
    return r.HasItem();
  }
  template <class R>
  static Error PulledError(const R& r) {
    return r.error();
  }
  template <class R>
  static Error PulledError(const Next<R>& r) {
    return r.Err();
  }

  std::shared_ptr<State> s_;
};

}  // namespace util
