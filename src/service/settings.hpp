#pragma once
// What the service reads of the settings, copied once from the loaded settings by its owner
// (main) and handed to the service, so no handler reaches the process-wide settings.
#include "serviceLogger/serviceLogger.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace service {

struct Settings {
  std::string mode;            // server.mode, as the log banners print it
  std::string serviceLogFile;  // logger.service
  serviceLogger::LogLevel logLevel = serviceLogger::LogLevelAll;
  // chain.*
  uint64_t chainID = 0;
  uint64_t confirmations = 0;
  uint64_t scanWindow = 0;
  uint64_t reorgDepth = 0;
  std::chrono::milliseconds nodeCallTimeout{0};  // rpc_timeout: one node call's time limit
  std::string gasToken;
  std::string usdtContract;
  std::string wethContract;
  // The wallets' addresses, and the private keys the service makes its wallets of (cleared
  // once the wallets exist).
  std::string mainWallet;
  std::string mainWalletPrivateKey;
  std::string checkoutWallet;
  std::string checkoutWalletPrivateKey;
  // callback.*
  std::string callbackURL;
  std::string payoutURL;  // callback.payout_path; empty: outcomes are not called back
  std::string callbackKey;
  std::chrono::nanoseconds callbackTimeout{};
  int64_t callbackWorkers = 1;
  std::chrono::nanoseconds callbackHorizon{};
  std::vector<std::chrono::nanoseconds> callbackPauses;
  bool callbackRequireSuccessStatus = false;
  // The HMAC keys of callback.webhook_secrets, newest first (none: no webhook headers).
  std::vector<std::string> webhookKeys;
  // recharges and the ledger
  int64_t rechargeRequestsPerMinute = 60;
  std::chrono::nanoseconds rechargeBudgetWait{};
  std::chrono::nanoseconds ledgerReconcileInterval{};
  uint64_t ledgerReplacedAfterBlocks = 6;  // ledger.replaced_after_blocks
  uint64_t ledgerResendAfterBlocks = 3;    // ledger.resend_after_blocks
  // chain.max_gas_price: replacements raise their fees up to it (decimal wei).
  std::string maxGasPrice = "1000000000000";

  // The values of the loaded settings (config::LoadConfig has run).
  static Settings FromConfig();
};

}  // namespace service
