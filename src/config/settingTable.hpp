#pragma once
// The one table of settings. Each entry gives a setting's accessor, its kind, its name in
// config.json, its default (as written into a fresh config.json) and what it accepts; from it
// come the defaults, the reading and checking of config.json and the accessors in config.hpp.
// Adding a setting is one entry here and one row in the settings table of docs/operations.md (a
// test holds the two together). How: docs/design/settings.md.
//
// X(accessor, kind, name, default, accepts)
//   kind     Text      any JSON scalar, read as its text (a number or true/false as written)
//            Count     a whole number from 0 (uint64_t): a JSON number or its digits as a text
//            Int       a whole number (int64_t), likewise
//            Duration  "90s", "1m30s", "1.5h", or a number of nanoseconds (JSON or bare digits)
//            Flag      JSON true or false
//            Wei       decimal digits (a text or a JSON number) below 10^77
//            Pauses    durations above 0s separated by commas; empty: the default list
//   accepts  Accepts() with AtLeast(n), Unit("blocks"), OneOf("a|b|c"), Placeholder() (reads
//            "?" and "" as 0, as the untouched default "?" has always meant) and Secret() (a
//            refused value is not written to the log)
// A value that cannot be read as its kind or is out of range stops the start, naming the
// setting, the value and what it accepts.
//
// Names are matched without regard to case; config.json is written in lower case.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace config {

enum class Kind { Text, Count, Int, Duration, Flag, Wei, Pauses };

// What a setting accepts beyond its kind.
struct Accepts {
  bool hasMin = false;
  int64_t min = 0;  // nanoseconds for a duration
  std::string_view unit;
  std::string_view choices;  // "a|b|c"; empty: any text
  bool placeholder = false;
  bool secret = false;

  constexpr Accepts AtLeast(int64_t n) const {
    Accepts a = *this;
    a.hasMin = true;
    a.min = n;
    return a;
  }
  constexpr Accepts AtLeast(std::chrono::nanoseconds d) const { return AtLeast(d.count()); }
  constexpr Accepts Unit(std::string_view u) const {
    Accepts a = *this;
    a.unit = u;
    return a;
  }
  constexpr Accepts OneOf(std::string_view c) const {
    Accepts a = *this;
    a.choices = c;
    return a;
  }
  constexpr Accepts Placeholder() const {
    Accepts a = *this;
    a.placeholder = true;
    return a;
  }
  constexpr Accepts Secret() const {
    Accepts a = *this;
    a.secret = true;
    return a;
  }
};

// clang-format off
#define COFFER_SETTINGS(X) \
  /* callback.* */ \
  X(callbackPath, Text, "callback.path", "", Accepts()) \
  /* Where the outcomes of withdrawals and transfers are posted; empty: nowhere. */ \
  X(callbackPayoutPath, Text, "callback.payout_path", "", Accepts()) \
  /* Time limit of one callback request; zero would let a client that never answers hold a \
     delivery worker for ever. */ \
  X(callbackClientTimeout, Duration, "callback.clienttimeout", int64_t{60'000'000'000}, \
    Accepts().AtLeast(std::chrono::milliseconds(1))) \
  /* Callbacks are delivered by this many workers. */ \
  X(callbackDeliveryWorkers, Int, "callback.delivery_workers", int64_t{8}, \
    Accepts().Unit("workers").AtLeast(1)) \
  /* An undelivered callback is tried again until this long after its deposit was stored. */ \
  X(callbackRedeliveryHorizon, Duration, "callback.redelivery_horizon", "72h", \
    Accepts().AtLeast(0)) \
  /* Pauses before the second, third, ... attempt of an undelivered callback; the last \
     repeats. */ \
  X(callbackRedeliveryPauses, Pauses, "callback.redelivery_pauses", "10s,1m,5m,10m", Accepts()) \
  /* When set, an answer outside 200-299 counts as not delivered (500-599, 408 and 429 never \
     do). */ \
  X(callbackRequireSuccessStatus, Flag, "callback.require_success_status", false, Accepts()) \
  /* chain.* */ \
  X(chainID, Count, "chain.chainid", "?", Accepts().Placeholder()) \
  /* Blocks on top of a deposit's block before it is recorded (0: at inclusion). */ \
  X(chainConfirmations, Count, "chain.confirmations", int64_t{0}, Accepts().Unit("blocks")) \
  /* Blocks the deposit scan goes back and scans again when the chain no longer has the block \
     it scanned last (a reorganisation). */ \
  X(chainReorgDepth, Count, "chain.reorg_depth", int64_t{128}, Accepts().Unit("blocks")) \
  X(gastokenName, Text, "chain.gastoken", "?", Accepts()) \
  X(usdtContractAddress, Text, "chain.usdt_contract_address", "?", Accepts()) \
  X(wethContractAddress, Text, "chain.weth_contract_address", "?", Accepts()) \
  /* Time limit of one node call whose context has no earlier deadline; the calls count whole \
     milliseconds, and under 1ms would read as the 60s default. */ \
  X(rpcTimeout, Duration, "chain.rpc_timeout", "60s", \
    Accepts().AtLeast(std::chrono::milliseconds(1))) \
  /* Blocks per log query of the block road, the widest its window gets. */ \
  X(chainScanWindow, Count, "chain.scan_window", int64_t{100}, \
    Accepts().Unit("blocks").AtLeast(1)) \
  /* The highest gas price in wei a transaction may pay. */ \
  X(chainMaxGasPrice, Wei, "chain.max_gas_price", "1000000000000", Accepts().AtLeast(1)) \
  /* "auto" (fee-market transactions where the latest block has a base fee), "legacy" or \
     "1559". */ \
  X(chainFeeMarket, Text, "chain.fee_market", "auto", Accepts().OneOf("auto|legacy|1559")) \
  /* The most a fee-market transaction offers as priority fee, in wei. */ \
  X(chainMaxPriorityFee, Wei, "chain.max_priority_fee", "2000000000", Accepts()) \
  /* db.* */ \
  X(dbPath, Text, "db.path", "?", Accepts()) \
  X(dbAccount, Text, "db.account", "?", Accepts()) \
  X(dbPassword, Text, "db.password", "?", Accepts().Secret()) \
  X(dbSchema, Text, "db.schema", "?", Accepts()) \
  X(deNetwork, Text, "db.network", "?", Accepts()) \
  /* ha.enabled: this instance shares the database with others and writes only while it holds \
     the lease; ha.instance: its name in the lease (empty: the host's name); ha.lease: how long \
     a lease lasts without a renewal (at least 2s when ha.enabled). */ \
  X(haEnabled, Flag, "ha.enabled", false, Accepts()) \
  X(haInstance, Text, "ha.instance", "", Accepts()) \
  X(haLease, Duration, "ha.lease", "10s", Accepts().AtLeast(0)) \
  /* ledger.*: the pause between two reconciliations of the open outgoing transactions with \
     the chain; blocks that must follow the use of an open transaction's nonce by another \
     transaction, without its receipt, before it counts as replaced; how long a request waits \
     for its transaction's receipt before it answers 202 pending; blocks a sent transaction may \
     go without a receipt before it is sent again with the same nonce and raised fees. */ \
  X(ledgerReconcileInterval, Duration, "ledger.reconcile_interval", "1m", \
    Accepts().AtLeast(std::chrono::nanoseconds(1))) \
  /* At 0 a receipt a lagging backend has not seen yet would make a mined payment "replaced", \
     free to be made again. */ \
  X(ledgerReplacedAfterBlocks, Count, "ledger.replaced_after_blocks", int64_t{6}, \
    Accepts().Unit("blocks").AtLeast(1)) \
  X(ledgerReceiptWait, Duration, "ledger.receipt_wait", "2m", \
    Accepts().AtLeast(std::chrono::seconds(1))) \
  X(ledgerResendAfterBlocks, Count, "ledger.resend_after_blocks", int64_t{3}, \
    Accepts().Unit("blocks").AtLeast(1)) \
  /* logger.* */ \
  X(routerLogFileName, Text, "logger.router", "router.log", Accepts()) \
  X(serviceLogFileName, Text, "logger.service", "service.log", Accepts()) \
  X(adminAPILogFileName, Text, "logger.admin_api", "adminAPI.log", Accepts()) \
  X(userAPILogFileName, Text, "logger.user_api", "UserAPI.log", Accepts()) \
  /* A name of logLevelMap(); any other logs everything. */ \
  X(logLevel, Text, "logger.level", "NORMAL", Accepts()) \
  /* monitoring.*: /healthz and /metrics on the admin server, and how many blocks a contract's \
     progress may trail its node's head before /healthz answers 503; where they are served on a \
     server of their own (an empty port keeps them on the admin server); the native balance in \
     wei under which a wallet counts as running dry (0: never). */ \
  X(monitoringEnabled, Flag, "monitoring.enabled", true, Accepts()) \
  X(monitoringMaxLagBlocks, Count, "monitoring.max_lag_blocks", int64_t{20}, \
    Accepts().Unit("blocks")) \
  X(monitoringAddress, Text, "monitoring.address", "127.0.0.1", Accepts()) \
  X(monitoringPort, Text, "monitoring.port", "", Accepts()) \
  X(monitoringMainWalletMinBalance, Wei, "monitoring.main_wallet_min_balance", \
    "100000000000000000", Accepts()) \
  X(monitoringCheckoutWalletMinBalance, Wei, "monitoring.checkout_wallet_min_balance", \
    "100000000000000000", Accepts()) \
  /* security.*: live admin keys at most, a key's lifetime, and the keys one client address may \
     hold within that lifetime (0: no limit). */ \
  X(securityConcurrency, Int, "security.concurrency", int64_t{100}, \
    Accepts().Unit("keys").AtLeast(0)) \
  X(securityExpireTime, Duration, "security.expiretime", "60s", Accepts().AtLeast(0)) \
  X(securityKeysPerClient, Int, "security.keys_per_client", int64_t{50}, \
    Accepts().Unit("keys").AtLeast(0)) \
  /* server.*: "release" or "Release" (IsReleaseMode below), anything else is development; \
     the servers' ports and the address each listens on (an IP address or a host name; \
     "0.0.0.0" or "::" is every interface). */ \
  X(mode, Text, "server.mode", "?", Accepts()) \
  X(userAPIPort, Text, "server.user_api_port", "8080", Accepts()) \
  X(adminAPIPort, Text, "server.admin_api_port", "8888", Accepts()) \
  X(userAPIAddress, Text, "server.user_api_address", "0.0.0.0", Accepts()) \
  X(adminAPIAddress, Text, "server.admin_api_address", "127.0.0.1", Accepts()) \
  /* Most request handlers running at once on each server, and most open connections of each \
     server (the start lowers it when the descriptor limit cannot hold both servers' share). */ \
  X(handlerThreads, Int, "server.handler_threads", int64_t{64}, \
    Accepts().Unit("handlers").AtLeast(1)) \
  X(maxConnections, Int, "server.max_connections", int64_t{4096}, \
    Accepts().Unit("connections").AtLeast(1)) \
  /* Node requests a minute each endpoint gives recharges, apart from the trackers' budget, \
     and the longest a recharge waits for one. */ \
  X(rechargeNodeRequestsPerMinute, Int, "server.recharge_node_requests_per_minute", \
    int64_t{60}, Accepts().AtLeast(1)) \
  X(rechargeBudgetWait, Duration, "server.recharge_budget_wait", "5s", Accepts().AtLeast(0)) \
  /* Requests of one client address on the user server: at once and a minute; 0: no limit. */ \
  X(userRequestsPerClient, Int, "server.user_api_requests_per_client", int64_t{8}, \
    Accepts().Unit("requests").AtLeast(0)) \
  X(userRequestsPerClientPerMinute, Int, "server.user_api_requests_per_client_per_minute", \
    int64_t{60}, Accepts().Unit("requests").AtLeast(0))

// The import slots: a secret (or a wallet's address with its key) typed here is sealed into its
// file at the next start and blanked; their values in force come from the sealed files, read by
// their own loaders in config.cpp, with the accessors declared in config.hpp.
// X(name, default)
#define COFFER_IMPORT_SLOTS(X) \
  X("callback.key", "") \
  X("callback.webhook_secrets", "") \
  X("checkoutwallet.address", "") \
  X("checkoutwallet.privatekey", "") \
  X("mainwallet.address", "") \
  X("mainwallet.privatekey", "") \
  X("security.admin_secret", "")
// clang-format on

// Whether server.mode names release mode; every other text is development mode. The start's
// checks of release mode and the service's mode both ask this, so they cannot disagree.
constexpr bool IsReleaseMode(std::string_view mode) {
  return mode == "release" || mode == "Release";
}

template <Kind>
struct ValueOfKind;
template <>
struct ValueOfKind<Kind::Text> {
  using type = std::string;
};
template <>
struct ValueOfKind<Kind::Count> {
  using type = uint64_t;
};
template <>
struct ValueOfKind<Kind::Int> {
  using type = int64_t;
};
template <>
struct ValueOfKind<Kind::Duration> {
  using type = std::chrono::nanoseconds;
};
template <>
struct ValueOfKind<Kind::Flag> {
  using type = bool;
};
template <>
struct ValueOfKind<Kind::Wei> {
  using type = std::string;
};
template <>
struct ValueOfKind<Kind::Pauses> {
  using type = std::vector<std::chrono::nanoseconds>;
};

template <Kind K>
using SettingValue = typename ValueOfKind<K>::type;
// Small values are returned by value, texts and lists by reference.
template <Kind K>
using SettingResult = std::conditional_t<std::is_trivially_copyable_v<SettingValue<K>>,
                                         SettingValue<K>, const SettingValue<K>&>;

// One row of the table, for the tests that hold it against the documentation.
struct SettingInfo {
  std::string_view name;
  Kind kind;
  bool importSlot;
  std::string defaultJSON;  // the default as written into config.json
  std::string accepted;     // what a refusal says is accepted: "a whole number, at least 1"
};
const std::vector<SettingInfo>& SettingTable();

}  // namespace config
