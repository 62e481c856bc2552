#pragma once
// The system's handle on one chain node: the WebSocket connection, the rate-limited client
// built on it, the endpoint's settings and the wallet that operates through it. Connect turns a
// configuration into a live operator after checking the URL and, when one is configured, the
// node's chain id.
#include "eth/types.hpp"
#include "ethClientWithRateLimit/config.hpp"
#include "ethClientWithRateLimit/ethClientWithRateLimit.hpp"
#include "monitoring/monitoring.hpp"
#include "transactionSender/transactionSender.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/url.hpp"
#include "wallet/wallet.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace eth::rpc {
class Client;
}

namespace ethOperator {

extern const util::Error ErrURLInvalid;     // "URL is invalid"
extern const util::Error ErrURLNotWS;       // "URL is not websocket"
extern const util::Error ErrConnectFailed;  // "Connect failed"
// "ChainID not match"; the same value as the sender's, which refuses the same fault.
extern const util::Error& ErrChainIDNotMatch;
extern const util::Error ErrClientNotReady;         // "Client not ready" (not the client's)
extern const util::Error ErrOperatingWalletNotSet;  // "wallet not set"
extern const util::Error ErrInvalidArguments;       // "invalid arguments"
extern const util::Error ErrInvalidAddress;         // "invalid address"
extern const util::Error ErrInvalidHash;            // "invalid hash"
// Matched by every URL syntax error; the text of such an error is
// `parse "<url>": <what is wrong>`.
extern const util::Error ErrURLSyntax;

// Endpoint settings. The With operations store a value and return the same record, so calls
// chain; getters return copies.
class Config {
 public:
  static Config DefaultConfig() { return Config(); }

  Config& WithURL(std::string url);
  Config& WithSpecifiedChainID(uint64_t chainID);
  Config& WithNativeTokenSymbol(std::string symbol);
  Config& WithECConfig(ethClientWithRateLimit::Config ecConfig);
  // The sender the operator's transactions go through (the process-wide one when none is
  // given), and the time limit of one node call (eth::rpc::DefaultCallTimeout() when zero).
  Config& WithSender(std::shared_ptr<transactionSender::TransactionSender> sender);
  Config& WithCallTimeout(std::chrono::milliseconds limit);
  // The counters the client's node calls and budget waits are added to (none: not counted).
  Config& WithCounters(std::shared_ptr<monitoring::Counters> counters);

  std::string URL() const { return url_; }
  // Before Connect: the chain id the node must report, if any. In a connected operator: the
  // node's chain id.
  std::optional<uint64_t> ChainID() const { return chainID_; }
  std::string NativeTokenSymbol() const { return nativeTokenSymbol_; }
  // A deep copy of the client settings (the default client settings when absent).
  ethClientWithRateLimit::Config ECConfig() const;
  transactionSender::TransactionSender& Sender() const;
  std::chrono::milliseconds CallTimeout() const { return callTimeout_; }
  const std::shared_ptr<monitoring::Counters>& Counters() const { return counters_; }

  Config Clone() const { return *this; }
  // The URL must parse and its scheme (compared in lower case) must be ws or wss:
  //   unparseable:     join(parser error, ErrURLInvalid)
  //   other scheme:    join(ErrURLNotWS, ErrURLInvalid)
  util::Error Validate() const;
  // The URL split into its parts once it passes Validate (its error otherwise).
  util::Result<util::URL> ValidURL() const;

 private:
  std::optional<ethClientWithRateLimit::Config> ecConfig_;
  std::string url_;
  std::optional<uint64_t> chainID_;
  std::string nativeTokenSymbol_;
  std::shared_ptr<transactionSender::TransactionSender> sender_;
  std::chrono::milliseconds callTimeout_{0};
  std::shared_ptr<monitoring::Counters> counters_;
};

inline Config DefaultConfig() {
  return Config::DefaultConfig();
}
// Clone of an absent record: the default one.
inline Config CloneConfig(const Config* config) {
  return config ? config->Clone() : DefaultConfig();
}

// A strict generic-syntax parse (scheme ":" ["//" authority] path ["?" query] ["#" fragment]):
// no control characters, well-formed percent escapes, a scheme of letters, digits, "+", "-"
// and "." starting with a letter, a host of URL host characters or a bracketed IPv6 literal,
// a decimal port. A ws or wss URL must name a host. Errors match ErrURLSyntax.
util::Result<util::URL> ParseURL(std::string_view url);

class Operator {
 public:
  Operator(std::shared_ptr<eth::rpc::Client> rpcClient,
           std::shared_ptr<ethClientWithRateLimit::Client> ethClient, ethOperator::Config config,
           std::shared_ptr<const wallet::Wallet> operatingWallet);
  Operator(const Operator&) = delete;
  Operator& operator=(const Operator&) = delete;

  // ErrClientNotReady without a client, ErrOperatingWalletNotSet without a wallet, else the
  // configuration's Validate.
  util::Error Validate() const;

  const std::shared_ptr<ethClientWithRateLimit::Client>& EthClient() const { return ethClient; }
  const std::shared_ptr<const wallet::Wallet>& OperatingWallet() const { return operatingWallet; }
  // A copy of the operator's settings; its ChainID() is the node's chain id.
  ethOperator::Config Config() const { return config.Clone(); }
  // The sender of the operator's transactions.
  transactionSender::TransactionSender& Sender() const { return config.Sender(); }
  // Closes the node connection; later node calls fail.
  void Close();

  // Sends amount (absent: zero) of the native token from useWallet (not necessarily the
  // operating wallet) to the address written in toAddress, through this operator's client and
  // its sender. A malformed address gives a result whose only set
  // field is Err = join(ErrInvalidArguments, ErrInvalidAddress), and nothing is queued.
  transactionSender::TransactResult Transfer(const util::Context& ctx,
                                             std::shared_ptr<const wallet::Wallet> useWallet,
                                             std::string_view toAddress,
                                             std::optional<eth::BigInt> amount);

  // Busy mark: Connect sets it to false; the service skips busy operators when it picks one
  // to deploy a contract.
  std::atomic<bool> Occupied{false};

 private:
  std::shared_ptr<eth::rpc::Client> rpcClient;
  std::shared_ptr<ethClientWithRateLimit::Client> ethClient;
  ethOperator::Config config;
  std::shared_ptr<const wallet::Wallet> operatingWallet;
};

// Checks the configuration (a clone; the caller's is never changed), dials the URL (not bound
// to ctx; the dial has its own time limit), builds the rate-limited client with the clone's
// client settings and asks the node for its chain id through it (bounded by ctx). Errors:
// the Validate error; ErrOperatingWalletNotSet; join(dial error, ErrConnectFailed);
// join(chain id error, ErrConnectFailed); ErrChainIDNotMatch.
util::Result<std::shared_ptr<Operator>> Connect(
    const util::Context& ctx, const Config& config,
    std::shared_ptr<const wallet::Wallet> operatingWallet);

}  // namespace ethOperator
