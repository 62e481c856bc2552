#include "service/settings.hpp"

#include "config/config.hpp"

namespace service {

namespace {

std::vector<std::string> WebhookKeys() {
  std::vector<std::string> keys;
  for (const auto& secret : config::callbackWebhookSecrets())
    if (auto key = config::WebhookSecretKey(secret)) keys.push_back(std::move(*key));
  return keys;
}

}  // namespace

Settings Settings::FromConfig() {
  const auto level = config::LogLevel();
  return Settings{
      .mode = config::mode(),
      .serviceLogFile = config::serviceLogFileName(),
      .logLevel = level.found ? level.bits : serviceLogger::LogLevelAll,
      .chainID = config::chainID(),
      .confirmations = config::chainConfirmations(),
      .scanWindow = config::chainScanWindow(),
      .reorgDepth = config::chainReorgDepth(),
      .nodeCallTimeout =
          std::chrono::duration_cast<std::chrono::milliseconds>(config::rpcTimeout()),
      .gasToken = config::gastokenName(),
      .usdtContract = config::usdtContractAddress(),
      .wethContract = config::wethContractAddress(),
      .mainWallet = config::mainWallet(),
      .mainWalletPrivateKey = config::mainWalletPrivateKey(),
      .checkoutWallet = config::checkoutWallet(),
      .checkoutWalletPrivateKey = config::checkoutWalletPrivateKey(),
      .callbackURL = config::callbackPath(),
      .payoutURL = config::callbackPayoutPath(),
      .callbackKey = config::callbackKey(),
      .callbackTimeout = config::callbackClientTimeout(),
      .callbackWorkers = config::callbackDeliveryWorkers(),
      .callbackHorizon = config::callbackRedeliveryHorizon(),
      .callbackPauses = config::callbackRedeliveryPauses(),
      .callbackRequireSuccessStatus = config::callbackRequireSuccessStatus(),
      .webhookKeys = WebhookKeys(),
      .rechargeRequestsPerMinute = config::rechargeNodeRequestsPerMinute(),
      .rechargeBudgetWait = config::rechargeBudgetWait(),
      .ledgerReconcileInterval = config::ledgerReconcileInterval(),
      .ledgerReplacedAfterBlocks = config::ledgerReplacedAfterBlocks(),
      .ledgerResendAfterBlocks = config::ledgerResendAfterBlocks(),
      .maxGasPrice = config::chainMaxGasPrice(),
  };
}

}  // namespace service
