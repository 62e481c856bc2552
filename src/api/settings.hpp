#pragma once
// What the route tables read of the settings, copied once by their owner (main) from the loaded
// settings, so no route table reaches the process-wide settings.
#include "monitoring/monitoring.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace api {

struct Settings {
  // The only host name the admin server answers to (server.admin_api_address).
  std::string adminAddress;
  // Live admin keys one client address may hold (security.keys_per_client; 0: no limit) and a
  // key's lifetime (security.expire_time), the window of that limit.
  int64_t keysPerClient = 0;
  std::chrono::nanoseconds keyLifetime{};
  // Requests one client address may have in progress on the user server, and start a minute
  // (0: no limit).
  int64_t userRequestsPerClient = 0;
  int64_t userRequestsPerClientPerMinute = 0;
  // /healthz and /metrics: served at all, on a server of their own (monitoring.port set) rather
  // than on the admin server, and the lag in blocks a healthy contract may have.
  bool monitoringEnabled = true;
  bool monitoringApart = false;
  uint64_t maxLagBlocks = 0;
  // The native balances in wei (decimal) under which the main and the checkout wallet run dry.
  std::string mainWalletMinBalance = "0";
  std::string checkoutWalletMinBalance = "0";
  // The instance's part among instances sharing the database (its lease), shown by /healthz and
  // /metrics; empty for a single instance. Set by the owner of the lease.
  std::function<monitoring::Role()> role;

  // The values of the loaded settings (config::LoadConfig has run).
  static Settings FromConfig();
};

}  // namespace api
