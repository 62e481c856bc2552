/*
 * Connects to an Ethereum node and builds the Operator that sends native transfers through it.
 * Connect checks the URL and the wallet, dials, wraps the connection in a rate-limited client and
 * asks for the chain id before it hands out an Operator. After a successful dial, each of its
 * error returns closes the connection first. Transfer checks its arguments and leaves the sending
 * to Sender(), while Close shuts down the client and the connection.
 */
#include "ethOperator/ethOperator.hpp"

#include "contextWithLogger/contextWithLogger.hpp"
#include "eth/rpc/client.hpp"
#include "ethClientWithRateLimit/chainClient.hpp"
#include "monitoring/monitoring.hpp"
#include "util/text.hpp"

namespace ethOperator {

const util::Error ErrURLInvalid = util::NewError("URL is invalid");
const util::Error ErrURLNotWS = util::NewError("URL is not websocket");
const util::Error ErrConnectFailed = util::NewError("Connect failed");
// A reference to the sender's constant, so both names mean one object. Binding it also does not
// depend on which source file's globals are initialised first, as a copy would.
const util::Error& ErrChainIDNotMatch = transactionSender::ErrChainIDNotMatch;
// A separate constant from the one of the same name and text in ethClientWithRateLimit;
// Operator::Validate returns this one.
const util::Error ErrClientNotReady = util::NewError("Client not ready");
const util::Error ErrOperatingWalletNotSet = util::NewError("wallet not set");
const util::Error ErrInvalidArguments = util::NewError("invalid arguments");
const util::Error ErrInvalidAddress = util::NewError("invalid address");
const util::Error ErrInvalidHash = util::NewError("invalid hash");
const util::Error ErrURLSyntax = util::NewError("malformed URL");

namespace {

// The endpoint's client reports its calls and budget waits to the process's counters.
class CountingObserver final : public ethClientWithRateLimit::CallObserver {
 public:
  // The pointer must not be null, since the methods below use it unchecked. Connect creates the
  // observer only when the configuration has counters.
  explicit CountingObserver(std::shared_ptr<monitoring::Counters> counters)
      : counters_(std::move(counters)) {}
  void NodeCall(std::string_view label, bool ok) const override { counters_->NodeCall(label, ok); }
  void BudgetWait(std::string_view label, double seconds) const override {
    counters_->BudgetWait(label, seconds);
  }

 private:
  std::shared_ptr<monitoring::Counters> counters_;
};

}  // namespace

// Stores its arguments unchecked, so null pointers are accepted here and only Validate reports a
// missing client or wallet.
Operator::Operator(std::shared_ptr<eth::rpc::Client> rpc,
                   std::shared_ptr<ethClientWithRateLimit::Client> limitedClient,
                   ethOperator::Config settings, std::shared_ptr<const wallet::Wallet> signer)
    : rpcClient(std::move(rpc)),
      ethClient(std::move(limitedClient)),
      config(std::move(settings)),
      operatingWallet(std::move(signer)) {}

util::Result<std::shared_ptr<Operator>> Connect(
    const util::Context& ctx, const Config& config,
    std::shared_ptr<const wallet::Wallet> operatingWallet) {
  auto log = contextWithLogger::GetLogger(ctx);
  log->Debug("connecting to ethereum node and start operator");
  Config cfg = config.Clone();
  // The URL is split here once; the dial below uses these parts.
  const auto url = cfg.ValidURL();
  if (!url) {
    const util::Error& err = url.error();
    // The log gets the error text with the URL redacted, because a node URL can carry credentials.
    log->Error("config.Validate error:",
               util::WrapError(util::RedactURLIn(err.Text(), cfg.URL()), err));
    return util::Fail(err);
  }
  if (!operatingWallet) {
    log->Error("operatingWallet is nil");
    return util::Fail(ErrOperatingWalletNotSet);
  }
  log->Debugf("connecting to ethereum node: {}", util::RedactURL(cfg.URL()));

  // The connection outlives this call, so the caller's context does not bound the dial; the
  // dial has its own time limit.
  eth::rpc::Options rpcOptions;
  rpcOptions.callTimeout = cfg.CallTimeout();
  auto rpc = eth::rpc::Client::Dial(util::Context::Background(), cfg.URL(), *url, rpcOptions);
  if (!rpc) {
    log->Error("rpc.Dial error: ", rpc.error());
    return util::Fail(util::Join(rpc.error(), ErrConnectFailed));
  }
  // The chain client and the Operator built below share this one connection.
  auto chain = std::make_shared<ethClientWithRateLimit::ChainClient>(*rpc);
  auto ecConfig = cfg.ECConfig().WithMetricsLabel(cfg.URL());
  // Without counters no observer is set, and the client's call reporting does nothing.
  if (cfg.Counters())
    ecConfig.WithCallObserver(std::make_shared<const CountingObserver>(cfg.Counters()));
  auto client = ethClientWithRateLimit::New(chain, std::move(ecConfig));
  if (!client) {
    (*rpc)->Close();
    return util::Fail(util::Join(client.error(), ErrConnectFailed));
  }

  log->Debug("testing connection with eth.chainId");
  // The first request over the new connection. It goes through the limited client, so it spends a
  // token, and unlike the dial it is bound by the caller's ctx: a cancelled caller or a failed
  // token wait ends Connect here.
  auto chainID = (*client)->ChainID(ctx);
  if (!chainID) {
    (*rpc)->Close();
    return util::Fail(util::Join(chainID.error(), ErrConnectFailed));
  }
  log->Debug("chainID: ", eth::ToDecimal(*chainID));
  // Without a configured id any chain is accepted. With 1 configured and 5 answered, the
  // connection is closed and ErrChainIDNotMatch returned without ErrConnectFailed, since the node
  // was reached.
  if (auto want = cfg.ChainID(); want && *chainID != eth::BigInt(static_cast<int64_t>(*want))) {
    log->Error("chainID not match");
    (*rpc)->Close();
    return util::Fail(ErrChainIDNotMatch);
  }

  // Keeps the low 64 bits so that the conversion below is in range: an id of 5 stays 5, and 2^64 +
  // 5 would also give 5. The comparison above uses the full number.
  const eth::BigInt low = *chainID & eth::BigInt(std::numeric_limits<uint64_t>::max());
  cfg.WithSpecifiedChainID(low.convert_to<uint64_t>());
  // Read now because cfg is moved into the Operator on the next line.
  const bool noSymbol = cfg.NativeTokenSymbol().empty();
  auto op = std::make_shared<Operator>(*rpc, *client, std::move(cfg), std::move(operatingWallet));
  if (noSymbol) log->Warn("NativeTokenSymbol not set");
  op->Occupied.store(false);
  log->Debug("connected to ethereum node");
  return op;
}

// Reports the first problem found, so a missing client hides a missing wallet. It looks only at
// local state and does not contact the node.
util::Error Operator::Validate() const {
  if (!ethClient) return ErrClientNotReady;
  if (!operatingWallet) return ErrOperatingWalletNotSet;
  return config.Validate();
}

// Either pointer may be null. In an Operator from Connect both calls reach the same connection,
// first through the chain client and then directly.
void Operator::Close() {
  if (ethClient) ethClient->Close();
  if (rpcClient) rpcClient->Close();
}

// Signs with useWallet and not with the Operator's own operatingWallet. Refused arguments give a
// result in which only Err is set, and nothing is sent.
transactionSender::TransactResult Operator::Transfer(
    const util::Context& ctx, std::shared_ptr<const wallet::Wallet> useWallet,
    std::string_view toAddress, std::optional<eth::BigInt> amount) {
  auto log = contextWithLogger::GetLogger(ctx);
  if (!useWallet) {
    // Nothing can be signed; refuse instead of failing deep inside the sender.
    log->Error("Transfer error:", ErrInvalidArguments, ErrOperatingWalletNotSet);
    return {.Err = util::Join(ErrInvalidArguments, ErrOperatingWalletNotSet)};
  }
  log->Debugf("Transfer Native from: {}, to: {}, amount: {}", useWallet->Address().Hex(), toAddress,
              amount ? eth::ToDecimal(*amount) : std::string("<nil>"));
  // Parsed before the sender is involved, so a malformed address costs no node request.
  auto to = eth::Address::FromHex(toAddress);
  if (!to) {
    log->Error("Transfer error:", ErrInvalidArguments, ErrInvalidAddress);
    return {.Err = util::Join(ErrInvalidArguments, ErrInvalidAddress)};
  }
  // useWallet is moved away here, so the log line that reads its address has to come earlier. An
  // absent amount is passed on as absent and not turned into zero.
  auto result = Sender().SendTx(ctx, ethClient, std::move(useWallet), *to, std::move(amount), {});
  log->Debugf("Transfer txResult: {}", result);
  return result;
}

}  // namespace ethOperator
