#include "api/adminAPI.hpp"

#include "api/monitoringRoutes.hpp"
#include "api/routes.hpp"
#include "net/clientLimit.hpp"
#include "net/hostCheck.hpp"
#include "service/service.hpp"

#include <fmt/format.h>

#include <chrono>

namespace api {

namespace {

using S = ::service::Service;

struct AdminRoute {
  std::string_view method;
  std::string_view path;  // inside the "/api/admin" group
  void (S::*handler)(net::Context&);
};

constexpr std::string_view kAdminGroup = "/api/admin";

constexpr AdminRoute kAdminRoutes[] = {
    {"GET", "/secret", &S::ADMIN_Security},
    {"POST", "/deploy", &S::ADMIN_DeployContract},
    {"POST", "/addendpoint", &S::ADMIN_CreateEndpoint},
    {"POST", "/withdraw/native", &S::ADMIN_WithdrawNativeToken},
    {"POST", "/withdraw/erc20", &S::ADMIN_WithdrawERC20},
    {"POST", "/transfer/native", &S::ADMIN_TransferNativeToken},
    {"POST", "/transfer/erc20", &S::ADMIN_TransferERC20},
    {"POST", "/balance/:tokenType", &S::ADMIN_QueryBalance},
    {"POST", "/outgoing", &S::ADMIN_Outgoing},
    {"POST", "/outgoing/speedup", &S::ADMIN_OutgoingSpeedUp},
    {"POST", "/outgoing/cancel", &S::ADMIN_OutgoingCancel},
    {"POST", "/deposits", &S::ADMIN_Deposits},
    {"POST", "/callbacks", &S::ADMIN_Callbacks},
    {"POST", "/callbacks/redeliver", &S::ADMIN_Redeliver},
    {"POST", "/payout_callbacks", &S::ADMIN_PayoutCallbacks},
    {"POST", "/payout_callbacks/redeliver", &S::ADMIN_RedeliverPayout},
    {"POST", "/payments", &S::ADMIN_Payments},
};

// The key request, limited per client address: one address holds at most
// security.keys_per_client of the live keys, so it cannot take every key and keep the other
// administrators out. Only issued keys count.
net::HandlerFunc LimitKeysPerClient(net::HandlerFunc next, const Settings& settings) {
  const int64_t most = settings.keysPerClient;
  if (most <= 0) return next;
  auto window =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(settings.keyLifetime);
  if (window <= window.zero()) window = std::chrono::seconds(1);
  auto limiter = std::make_shared<net::ClientLimiter>(
      net::ClientLimits{.maxPerWindow = size_t(most), .window = window});
  return [limiter, next = std::move(next), most](net::Context& c) {
    const std::string client = c.ClientIP();
    const auto a = limiter->Admit(client);
    if (!a) {
      c.Header("Retry-After", std::to_string(a.retryAfter.count()));
      c.String(429, fmt::format("ERROR: {} admin keys were issued to your address within their "
                                "lifetime, the most one address may hold; try again once one "
                                "expires",
                                most));
      return;
    }
    next(c);
    if (c.StatusCode() != 200) limiter->TakeBack(client);
  };
}

}  // namespace

adminAPI NewAdminAPI(std::shared_ptr<net::Engine> eng, std::shared_ptr<::service::Service> service,
                     Settings settings, std::shared_ptr<monitoring::Counters> counters) {
  return adminAPI(std::move(eng), std::move(service), std::move(settings), std::move(counters));
}

std::shared_ptr<net::Engine> adminAPI::Handler() {
  engine->Use(net::LoggerWithWriter(engine->Out()));
  engine->Use(CountRequests("admin", counters_));
  engine->Use(net::RecoveryWithWriter(engine->Err()));
  // Against DNS rebinding: a browser led here by a foreign name is refused.
  engine->Use(net::RefuseForeignHosts(settings_.adminAddress));
  auto admin = engine->Group(kAdminGroup);
  if (!service) return engine;  // a table without a service answers 404 to everything
  if (!settings_.monitoringApart) InstallMonitoring(*engine, service, settings_, counters_);
  for (const auto& r : kAdminRoutes) {
    net::HandlerFunc handle = [svc = service, h = r.handler](net::Context& c) { ((*svc).*h)(c); };
    if (r.handler == &S::ADMIN_Security) handle = LimitKeysPerClient(std::move(handle), settings_);
    admin.Handle(r.method, r.path, std::move(handle));
  }
  return engine;
}

std::vector<RouteSpec> AdminRoutes() {
  std::vector<RouteSpec> out;
  for (const auto& r : kAdminRoutes)
    out.push_back({std::string(r.method), std::string(kAdminGroup) + std::string(r.path)});
  for (const auto& r : MonitoringRoutes()) out.push_back(r);
  return out;
}

}  // namespace api
