/*
 * Gathers the config accessors' values into one Settings snapshot for the route tables.
 */
#include "api/settings.hpp"

#include "config/config.hpp"

namespace api {

// Leaves role empty, so the lease's owner must set it afterwards. monitoringApart also depends on
// the monitoring switch: a port of "9090" with monitoring off still gives false.
Settings Settings::FromConfig() {
  return Settings{
      .adminAddress = config::adminAPIAddress(),
      .keysPerClient = config::securityKeysPerClient(),
      .keyLifetime = config::securityExpireTime(),
      .userRequestsPerClient = config::userRequestsPerClient(),
      .userRequestsPerClientPerMinute = config::userRequestsPerClientPerMinute(),
      .monitoringEnabled = config::monitoringEnabled(),
      .monitoringApart = config::monitoringEnabled() && !config::monitoringPort().empty(),
      .maxLagBlocks = config::monitoringMaxLagBlocks(),
      .mainWalletMinBalance = config::monitoringMainWalletMinBalance(),
      .checkoutWalletMinBalance = config::monitoringCheckoutWalletMinBalance(),
  };
}

}  // namespace api
