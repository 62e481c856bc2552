#pragma once
// Every setting of the process. Init() registers the defaults and finds the executable's
// directory; LoadConfig() reads config.json from that directory (creating it with all defaults
// when it is missing), fills the values below, imports or unseals the three secrets (Key.dat,
// CW.dat, MW.dat), the optional admin secret (Admin.dat) and webhook secrets (Webhook.dat), and
// writes the completed
// config.json back.
//
// The values are read through accessor functions named after the settings, e.g.
// config::dbPath(), config::chainID(), config::securityExpireTime(). They are filled on the main
// thread before any other task starts and are read-only afterwards, so any thread may read them
// without locking.
//
// The three salts that seal the secret files come from the installation, through the
// environment variables named below (raw bytes); they are never written to config.json or to a
// log. A start that must read or write a sealed file whose salt is missing stops.
#include "serviceLogger/serviceLogger.hpp"
#include "util/error.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace config {

inline constexpr const char* kCallbackKeySaltEnv = "COFFER_CALLBACK_KEY_SALT";
inline constexpr const char* kCheckoutWalletSaltEnv = "COFFER_CHECKOUT_WALLET_SALT";
inline constexpr const char* kMainWalletSaltEnv = "COFFER_MAIN_WALLET_SALT";
// Seals Admin.dat; needed only when an admin secret is set.
inline constexpr const char* kAdminSecretSaltEnv = "COFFER_ADMIN_SECRET_SALT";
// Seals Webhook.dat; needed only when webhook secrets are set.
inline constexpr const char* kWebhookSecretSaltEnv = "COFFER_WEBHOOK_SECRET_SALT";

// Fewest characters of the callback key and of the admin secret.
inline constexpr size_t kMinSecretLength = 16;
// Webhook secrets: "whsec_" and the base64 of this many random bytes; at most two at once (the
// new and the old during a rotation).
inline constexpr size_t kMinWebhookKeyBytes = 24;
inline constexpr size_t kMaxWebhookKeyBytes = 64;
inline constexpr size_t kMaxWebhookSecrets = 2;
// The chain id of the local development stack, the only one release mode lets the public
// development keys sign on.
inline constexpr uint64_t kLocalChainID = 31337;

// "no config file": config.json was missing and has just been written with the defaults.
extern const util::Error ErrNoConfigFile;

// Registers every default and computes execDirPath and the sealed-file paths, logging where
// they are. Call first thing in main. dir replaces the executable's directory (tests only);
// without it the directory of /proc/self/exe is used, and failing to find it stops the process.
// Calling Init again starts over with defaults only.
void Init(std::optional<std::string> dir = std::nullopt);

// Reads config.json and fills every value. Returns none, or ErrNoConfigFile after creating a
// default file. Stops the process (exit status 1, message on the standard log) when the file
// cannot be read or parsed, a secret cannot be imported or unsealed, a needed salt is missing,
// the callback key or admin secret is shorter than kMinSecretLength, config.json cannot be
// rewritten after a secret was imported from it (the secret would stay there in clear), or in
// release mode when a sealed wallet's address differs from config.json's or a wallet holds a
// public development key on a chain other than kLocalChainID.
util::Error LoadConfig();

// Writes config.json beside the executable: sorted lower-case members, two-space indentation,
// unknown members kept, mode 0600 (it holds the database password). Replaces the file
// atomically, so a failed write never leaves a damaged file behind.
util::Error SaveConfig();

struct LogLevelResult {
  serviceLogger::LogLevel bits;  // 0 when not found
  bool found;
};
// logger.level looked up in logLevelMap() (exact match, case included).
LogLevelResult LogLevel();

// "ALL" 15, "NORMAL" 14, "WARNERROR" 12.
const std::map<std::string, serviceLogger::LogLevel>& logLevelMap();

// Paths.
const std::string& execDirPath();
const std::string& callbackKeyStorePath();     // execDirPath + "/Key.dat"
const std::string& checkoutWalletStorePath();  // execDirPath + "/CW.dat"
const std::string& mainWalletStorePath();      // execDirPath + "/MW.dat"
const std::string& adminSecretStorePath();     // execDirPath + "/Admin.dat"
const std::string& webhookSecretStorePath();   // execDirPath + "/Webhook.dat"

// callback.*
const std::string& callbackPath();
// callback.payout_path: where the outcomes of withdrawals and transfers are posted; empty: nowhere.
const std::string& callbackPayoutPath();
const std::string& callbackKey();  // the key in force (imported or unsealed)
std::chrono::nanoseconds callbackClientTimeout();
// Callbacks are delivered by this many workers (at least one).
int64_t callbackDeliveryWorkers();
// An undelivered callback is tried again until this long after its deposit was stored.
std::chrono::nanoseconds callbackRedeliveryHorizon();
// Pauses before the second, third, ... attempt of an undelivered callback; the last repeats.
const std::vector<std::chrono::nanoseconds>& callbackRedeliveryPauses();
// When set, an answer outside 200-299 counts as not delivered (500-599, 408 and 429 never do).
bool callbackRequireSuccessStatus();
// The webhook secrets in force, newest first ("whsec_..." each; imported from
// callback.webhook_secrets or unsealed from Webhook.dat); empty: callbacks carry no webhook
// headers.
const std::vector<std::string>& callbackWebhookSecrets();
// The HMAC key of a webhook secret: the bytes its base64 part encodes. None when the text is
// not "whsec_" followed by canonical base64 of kMinWebhookKeyBytes to kMaxWebhookKeyBytes bytes.
std::optional<std::string> WebhookSecretKey(std::string_view secret);
// monitoring.*: /healthz and /metrics on the admin server (on unless set to false), and how
// many blocks a contract's progress may trail its node's head before /healthz answers 503.
bool monitoringEnabled();
uint64_t monitoringMaxLagBlocks();
// monitoring.address and monitoring.port: where /healthz and /metrics are served on a server of
// their own. An empty port (the default) keeps them on the admin server.
const std::string& monitoringAddress();
const std::string& monitoringPort();
// monitoring.main_wallet_min_balance and monitoring.checkout_wallet_min_balance: the native
// balance in wei (decimal digits) under which a wallet counts as running dry; 0: never.
const std::string& monitoringMainWalletMinBalance();
const std::string& monitoringCheckoutWalletMinBalance();
// chain.*
uint64_t chainID();
// Blocks on top of a deposit's block before it is recorded (0: at inclusion).
uint64_t chainConfirmations();
// Blocks the deposit scan goes back and scans again when the chain no longer has the block it
// scanned last (a reorganisation).
uint64_t chainReorgDepth();
const std::string& gastokenName();
const std::string& usdtContractAddress();
const std::string& wethContractAddress();
// Time limit of one node call whose context has no earlier deadline ("60s").
std::chrono::nanoseconds rpc_timeout();
// Pause between two reconciliations of the open outgoing transactions with the chain.
std::chrono::nanoseconds ledgerReconcileInterval();
// Blocks that must follow the use of an open transaction's nonce by another transaction,
// without its receipt, before it counts as replaced (6).
uint64_t ledgerReplacedAfterBlocks();
// "auto" (fee-market transactions where the latest block has a base fee), "legacy" or "1559".
const std::string& chainFeeMarket();
// The most a fee-market transaction offers as priority fee, decimal wei ("2000000000").
const std::string& chainMaxPriorityFee();
// How long a request waits for its transaction's receipt before it answers 202 pending ("2m").
std::chrono::nanoseconds ledgerReceiptWait();
// Blocks a sent transaction may go without a receipt before it is sent again with the same
// nonce and raised fees (3).
uint64_t ledgerResendAfterBlocks();
// ha.enabled: this instance shares the database with others and writes only while it holds the
// lease; ha.instance: its name in the lease (empty: the host's name); ha.lease: how long a
// lease lasts without a renewal.
bool haEnabled();
const std::string& haInstance();
std::chrono::nanoseconds haLease();
// Blocks per log query of the block road, the widest its window gets (100; at least 1).
uint64_t chainScanWindow();
// The highest gas price in wei a transaction may pay, as decimal digits (1000 gwei; at least 1).
const std::string& chainMaxGasPrice();
// checkoutWallet.* (values in force, imported or unsealed)
const std::string& checkoutWallet();
const std::string& checkoutWalletPrivateKey();
// db.*
const std::string& dbPath();
const std::string& dbAccount();
const std::string& dbPassword();
const std::string& dbSchema();
const std::string& deNetwork();
// logger.*
const std::string& routerLogFileName();
const std::string& serviceLogFileName();
const std::string& adminAPILogFileName();
const std::string& userAPILogFileName();
const std::string& logLevel();
// mainwallet.* (values in force, imported or unsealed)
const std::string& mainWallet();
const std::string& mainWalletPrivateKey();
// security.*
// The secret admin proofs are made with instead of the callback key; empty when none is set
// (security.admin_secret imported into Admin.dat).
const std::string& adminSecret();
int64_t securityConcurrency();
std::chrono::nanoseconds securityExpireTime();
// Admin keys one client address may hold within security.expiretime (50; 0: no limit).
int64_t securityKeysPerClient();
// True for the development keys anyone can read (anvil's default accounts), with or without 0x,
// in either case.
bool IsDevelopmentKey(std::string_view privateKey);
// server.*
const std::string& mode();
const std::string& user_api_port();
const std::string& admin_api_port();
// The address each server listens on: an IP address or a host name; "0.0.0.0" (or "::") is
// every interface. The user server's default is every interface, the admin server's 127.0.0.1.
const std::string& user_api_address();
const std::string& admin_api_address();
// Most request handlers running at once on each server (64), and most open connections of each
// server (4096; the start lowers it when the descriptor limit cannot hold both servers' share).
int64_t handler_threads();
int64_t max_connections();
// Node requests a minute each endpoint gives recharges, apart from the trackers' budget (60; at
// least 1), and the longest a recharge waits for one ("5s").
int64_t rechargeNodeRequestsPerMinute();
std::chrono::nanoseconds rechargeBudgetWait();
// Requests of one client address on the user server: at once (8) and a minute (60); 0: no limit.
int64_t userRequestsPerClient();
int64_t userRequestsPerClientPerMinute();

}  // namespace config
