#pragma once
// The deposit listener: holds the deposit trackers of all served contracts, starts each one
// under a cancellation context of its own and hands each the two process-wide queues drained
// by the service's consumer, so every road sends there directly (see docs/design/deposit-road.md;
// the shutdown order is written above listenServe). Trackers can join while
// it runs. Also the one-off lookup of a single deposit by transaction hash.
#include "depositListener/dataModel/dataModel.hpp"
#include "depositListener/depositTrackingOperator/depositTrackingOperator.hpp"
#include "ethClientWithRateLimit/backends.hpp"
#include "util/channel.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/thread.hpp"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace depositListener {

using Tracker = depositTrackingOperator::Operator;

extern const util::Error ErrAlreadyListening;        // "already listening"
extern const util::Error ErrOperatorAlreadyExitst;   // "operator already exists"
extern const util::Error ErrUnknownContractAddress;  // "unknown contract address"
// A join or a second ListenALL while the listener is not serving: before ListenALL succeeded
// ("listener not started") or after its context ended ("listener stopped").
extern const util::Error ErrListenerNotStarted;
extern const util::Error ErrListenerStopped;

// One tracker's error as it reached the listener; ContractAddress is EIP-55 text.
struct ErrorInContract {
  std::string ContractAddress;
  util::Error Err;
};

// Deposits the merged queue holds ahead of the consumer: a block pass hands a whole window over
// while the consumer commits the previous batch, so a catch-up is recorded in batches of this
// size rather than one deposit per commit. The block road's progress still waits for each
// deposit's acknowledgement, given only once it is stored.
inline constexpr size_t kMergedEventsCapacity = 256;

// The receiving ends of the merged queues. Events is closed once every joined tracker's roads
// have ended after the ListenALL context ended; Errs is never closed.
struct ListenAllRes {
  std::shared_ptr<util::Channel<dataModel::DepositEvent>> Events;
  std::shared_ptr<util::Channel<ErrorInContract>> Errs;
};

class Listener {
 public:
  explicit Listener(const std::vector<std::shared_ptr<Tracker>>& trackers);
  // Waits for the serving loop (which waits for the trackers): end the ListenALL context first.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Registers one more tracker; ErrOperatorAlreadyExitst when its address is registered.
  util::Error AddOperator(std::shared_ptr<Tracker> tracker);

  // Refreshes every tracker's top deposit number (the first failure is returned and nothing is
  // started), makes the merged queues, starts the serving loop under ctx and joins every
  // tracker (a failed join is logged and skipped). Once only: later calls answer
  // ErrAlreadyListening.
  util::Result<ListenAllRes> ListenALL(const util::Context& ctx);

  // Starts listening to one registered tracker, synchronously through the serving loop:
  // ErrUnknownContractAddress (not registered), ErrAlreadyListening (joined already), the
  // tracker's Listen error, ErrListenerNotStarted / ErrListenerStopped (no serving loop).
  util::Error JoinListening(std::shared_ptr<Tracker> tracker);

  // Stops listening to the tracker registered under the address (any letter case, optional
  // "0x") and unregisters it, so it may be added and joined again later. An address that is not
  // registered (or not an address) gives ErrUnknownContractAddress. A tracker that was
  // registered but never joined is simply unregistered.
  util::Error RemoveOperator(std::string_view contractAddress);

  // The registered tracker under the address, if any.
  std::shared_ptr<Tracker> Operator(std::string_view contractAddress) const;

 private:
  // A join or a leave of one tracker.
  struct Request {
    bool leave = false;
    std::shared_ptr<Tracker> tracker;
  };
  struct listeningOp {
    util::CancelFunc subCtxCancelFn;
  };

  util::Error joinLocked(const std::shared_ptr<Tracker>& tracker);
  void listenServe(util::Context ctx);

  mutable std::shared_ptr<std::shared_mutex> lock_;
  std::map<std::string, std::shared_ptr<Tracker>> ops_;
  std::shared_ptr<util::Channel<dataModel::DepositEvent>> allEventChan_;
  std::shared_ptr<util::Channel<ErrorInContract>> allErrChan_;
  // Join and leave requests share one hand-over queue; the answer to a join comes back on
  // joinListenErrChan_.
  std::shared_ptr<util::Channel<Request>> requests_;
  std::shared_ptr<util::Channel<util::Error>> joinListenErrChan_;

  // Serving state: set by ListenALL; serving_ ends when the serving loop has left.
  std::mutex stateMu_;
  bool started_ = false;
  util::Context serving_;
  util::CancelFunc servingDone_;
  util::Thread loop_;
};

// Always succeeds. Trackers are keyed by their checksummed contract address; a later tracker
// with the same address replaces an earlier one.
util::Result<std::shared_ptr<Listener>> NewWithDepositTrackingOperator(
    const std::vector<std::shared_ptr<Tracker>>& trackers);

// Looks one transaction up and returns every deposited log in it as a DepositEvent, in receipt
// order (fails with ErrEventLogNotFound when it holds none). The hash text
// is read leniently: optional "0x", two hex digits per byte (an odd count as if a "0" led),
// stopping at the first pair that is not hex; the last 32 bytes are kept, fewer fill the hash
// from its end. The emitting contract is not checked: callers must.
util::Result<std::vector<dataModel::DepositEvent>> QueryDepositByTxHash(
    const util::Context& ctx, ethClientWithRateLimit::TransactionReader& reader,
    std::string_view txHash);

// The lenient hash reading used by QueryDepositByTxHash.
eth::Hash LenientHash(std::string_view text);

}  // namespace depositListener

template <>
struct fmt::formatter<depositListener::ErrorInContract> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const depositListener::ErrorInContract& e, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{{ContractAddress:{} Err:{}}}", e.ContractAddress, e.Err);
  }
};
