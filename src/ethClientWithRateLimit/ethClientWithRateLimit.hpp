#pragma once
// Client: the rate-limited node client of one chain endpoint. It wraps a connected
// ChainClient and offers the same operations; the throttled ones first take a token from the
// client's bucket (sized in requests per minute by Config), the rest pass straight through.
// One Client is shared by every thread that works with its endpoint.
#include "async/task.hpp"
#include "ethClientWithRateLimit/backends.hpp"
#include "ethClientWithRateLimit/chainClient.hpp"
#include "ethClientWithRateLimit/config.hpp"
#include "ethClientWithRateLimit/rateLimiter.hpp"

#include <memory>
#include <optional>

namespace ethClientWithRateLimit {

// "Client not ready"
extern const util::Error ErrClientNotReady;
// "rate: no request token within the wait limit": the client's budget has no token for the call
// within Config::MaxWait. The node was not contacted.
extern const util::Error ErrBudgetSpent;

struct BalanceAtRes {
  std::optional<eth::BigInt> Balance;  // absent on failure
  util::Error Err;
};

struct EstimateGasRes {
  uint64_t Gas = 0;
  util::Error Err;
};

// Transactor options (who sends and what fees the sender offers) are the chain's own record.
using TransactOpts = eth::TransactOpts;

// Always held by shared_ptr (New); an asynchronous operation keeps its client alive until it
// has finished.
class Client : public TransactBackend,
               public ContractBackend,
               public TransactionReader,
               public std::enable_shared_from_this<Client> {
 public:
  // The error is always empty. The client keeps a clone of config (absent: the default) and
  // builds a token bucket when it carries a request budget. chainClient may be null; such a
  // client fails Validate and every operation with ErrClientNotReady.
  static util::Result<std::shared_ptr<Client>> New(
      std::shared_ptr<ethClientWithRateLimit::ChainClient> chainClient,
      const std::optional<ethClientWithRateLimit::Config>& config);

  // A deep copy of the client's configuration.
  ethClientWithRateLimit::Config Config() const { return config_.Clone(); }
  // Wraps ErrClientNotReady when the client holds no chain client.
  util::Error Validate() const;
  const std::shared_ptr<ethClientWithRateLimit::ChainClient>& ChainClient() const {
    return chainClient_;
  }

  // Every node call of nodeCalls.hpp, forwarded to the chain client. A Throttled one takes one
  // token first; when that wait fails its error is returned and the node is not contacted. An
  // Unthrottled one (a log subscription among them) passes straight through.
#define COFFER_CLIENT_CALL(name, result, params, args, limit) result name params;
  COFFER_NODE_CALLS(COFFER_CLIENT_CALL)
#undef COFFER_CLIENT_CALL
  // Closes the connection.
  void Close();

  // ---- additions ----
  // BalanceAt at the latest block (throttled through BalanceAt).
  util::Result<eth::BigInt> BalanceAtLatest(const util::Context& ctx, const eth::Address& account);
  // Each runs the synchronous operation on a worker thread, which waits for the bucket there.
  async::Task<BalanceAtRes> BalanceAtAsync(const util::Context& ctx, const eth::Address& account,
                                           std::optional<uint64_t> number);
  async::Task<BalanceAtRes> BalanceAtLatestAsync(const util::Context& ctx,
                                                 const eth::Address& account);
  async::Task<EstimateGasRes> EstimateGasAsync(const util::Context& ctx, const eth::CallMsg& msg);
  // Estimates tx as sent by opts.From with opts' fee caps (gas and gas price left unset).
  async::Task<EstimateGasRes> EstimateGasWithTransactOptAsync(const util::Context& ctx,
                                                              const TransactOpts& opts,
                                                              const eth::LegacyTx& tx);
  async::Task<util::Error> SendTransactionAsync(const util::Context& ctx,
                                                const eth::SignedLegacyTx& tx);

 private:
  Client(std::shared_ptr<ethClientWithRateLimit::ChainClient> chainClient,
         ethClientWithRateLimit::Config config);
  // With a bucket waits for one token (at most Config::MaxWait); without one returns at once.
  util::Error waitRate(const util::Context& ctx);
  // One node call as every one is made: the chain client checked, a token taken when the call
  // is Throttled, the call counted with its outcome.
  template <class Result, class Call>
  Result forward(const util::Context& ctx, NodeCallLimit limit, Call&& call);
  // Reports one call that reached the node to the configured observer.
  void reportCall(bool ok) const;

  std::shared_ptr<ethClientWithRateLimit::ChainClient> chainClient_;
  std::unique_ptr<TokenBucket> rateLimiter_;  // only with a request budget
  const ethClientWithRateLimit::Config config_;
};

// The same as Client::New.
inline util::Result<std::shared_ptr<Client>> New(std::shared_ptr<ChainClient> chainClient,
                                                 const std::optional<Config>& config) {
  return Client::New(std::move(chainClient), config);
}

}  // namespace ethClientWithRateLimit
