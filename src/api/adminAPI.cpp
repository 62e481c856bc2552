#include "api/adminAPI.hpp"

#include "api/monitoringRoutes.hpp"
#include "api/routes.hpp"
#include "net/clientLimit.hpp"
#include "net/hostCheck.hpp"
#include "service/request.hpp"
#include "service/service.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace api {

namespace {

using S = ::service::Service;

constexpr std::string_view kAdminGroup = "/api/admin";

// The key request: the one admin route served without a proof.
constexpr std::string_view kKeyRequestMethod = "GET";
constexpr std::string_view kKeyRequestPath = "/secret";

// Every other admin route: its body is read with the route's members and the one-time key and
// proof (Key, Value), and the handler runs only once the proof has passed. Adding a route is one
// entry here.
struct KeyedRoute {
  std::string_view method;
  std::string_view path;  // inside the "/api/admin" group
  void (S::*handler)(net::Context&, const ::service::RequestBody&);
  std::vector<std::string_view> members;  // string members, besides Key and Value
  std::vector<std::string_view> integers = {};
};

const std::vector<KeyedRoute>& KeyedRoutes() {
  // The deposits and the undelivered callbacks are one listing.
  static const std::vector<std::string_view> depositListing = {
      "Txhash", "UserAccount", "ContractAddress", "ServiceName", "Since",
      "Until",  "Delivery",    "Chain",           "Cursor"};
  static const std::vector<KeyedRoute> routes = {
      {"POST",
       "/deploy",
       &S::ADMIN_DeployContract,
       {"ServiceName", "Description", "IdempotencyKey"}},
      {"POST", "/addendpoint", &S::ADMIN_CreateEndpoint, {"URL"}},
      {"POST",
       "/withdraw/native",
       &S::ADMIN_WithdrawNativeToken,
       {"ServiceName", "ContractAddress", "Amount", "IdempotencyKey"}},
      {"POST",
       "/withdraw/erc20",
       &S::ADMIN_WithdrawERC20,
       {"ServiceName", "ContractAddress", "Amount", "TokenType", "IdempotencyKey"}},
      {"POST",
       "/transfer/native",
       &S::ADMIN_TransferNativeToken,
       {"ToAddress", "Amount", "IdempotencyKey"},
       {"Timeout"}},
      {"POST",
       "/transfer/erc20",
       &S::ADMIN_TransferERC20,
       {"ToAddress", "Amount", "TokenType", "IdempotencyKey"},
       {"Timeout"}},
      {"POST", "/balance/:tokenType", &S::ADMIN_QueryBalance, {"ServiceName", "ContractAddress"}},
      {"POST", "/outgoing", &S::ADMIN_Outgoing, {"Status"}, {"Limit"}},
      {"POST", "/outgoing/speedup", &S::ADMIN_OutgoingSpeedUp, {"MaxGasPrice"}, {"Id"}},
      {"POST", "/outgoing/cancel", &S::ADMIN_OutgoingCancel, {"MaxGasPrice"}, {"Id"}},
      {"POST", "/deposits", &S::ADMIN_Deposits, depositListing, {"Limit"}},
      {"POST", "/callbacks", &S::ADMIN_Callbacks, depositListing, {"Limit"}},
      {"POST", "/callbacks/redeliver", &S::ADMIN_Redeliver, {"OrderId", "Scope"}, {"Limit"}},
      {"POST", "/payout_callbacks", &S::ADMIN_PayoutCallbacks, {"Delivery", "Cursor"}, {"Limit"}},
      {"POST",
       "/payout_callbacks/redeliver",
       &S::ADMIN_RedeliverPayout,
       {"LedgerId", "Scope"},
       {"Limit"}},
      {"POST",
       "/payments",
       &S::ADMIN_Payments,
       {"Source", "Kind", "Status", "Txhash", "ContractAddress", "ServiceName", "Since", "Until",
        "Cursor"},
       {"Limit"}},
  };
  return routes;
}

// The guard of a keyed route. A body that cannot be read is answered 400 before its proof is
// looked at, so its key stays usable; a missing or wrong proof is answered 404 with nothing
// else, logged by nobody but the request logger.
net::HandlerFunc RequireProof(std::shared_ptr<S> svc, const KeyedRoute& route) {
  // Members match without regard to letter case: a route member named like the key or its proof
  // would hand the proof to the handler as its own value. Such a table never serves.
  for (auto name : route.members) {
    for (auto reserved : {"Key", "Value"}) {
      if (!util::EqualIgnoringCase(name, reserved)) continue;
      fmt::print(stderr, "admin route {} {}: member {} is the proof's own\n", route.method,
                 route.path, name);
      std::abort();
    }
  }
  std::vector<std::string_view> members = route.members;
  members.insert(members.end(), {"Key", "Value"});
  return [svc = std::move(svc), handler = route.handler, members = std::move(members),
          integers = route.integers](net::Context& c) {
    auto req = ::service::RequestBody::Read(c, members, integers);
    if (!req) return;
    if (!svc->AdminKeys().SecurityProcess((*req)["Key"], (*req)["Value"])) {
      c.String(404, "");
      return;
    }
    ((*svc).*handler)(c, *req);
  };
}

// The key request, limited per client address: one address holds at most
// security.keys_per_client of the live keys, so it cannot take every key and keep the other
// administrators out. Only issued keys count.
net::HandlerFunc LimitKeysPerClient(net::HandlerFunc next, const Settings& settings) {
  const int64_t most = settings.keysPerClient;
  // Zero or less turns the limit off. The test has to come before the cast to size_t below, where
  // -1 would become a huge limit.
  if (most <= 0) return next;
  auto window =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(settings.keyLifetime);
  if (window <= window.zero()) window = std::chrono::seconds(1);
  // Shared so that copies of the returned handler count against the same limiter.
  auto limiter = std::make_shared<net::ClientLimiter>(
      net::ClientLimits{.maxPerWindow = size_t(most), .window = window});
  return [limiter, next = std::move(next), most](net::Context& c) {
    const std::string client = c.ClientIP();
    // The slot is taken before the handler runs and given back below unless the answer was 200.
    // With a limit of 2, a failed request between two issued keys uses up nothing, and the fourth
    // request gets 429.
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

// Every route the admin server serves, registered here and nowhere else: the route listing
// below reads them back from an engine, so a route added here, through the table or not, is
// one the API document and the proof tests are checked against.
void InstallRoutes(net::Engine& engine, const std::shared_ptr<S>& service, const Settings& settings,
                   const std::shared_ptr<monitoring::Counters>& counters) {
  if (!settings.monitoringApart) InstallMonitoring(engine, service, settings, counters);
  auto admin = engine.Group(kAdminGroup);
  admin.Handle(
      kKeyRequestMethod, kKeyRequestPath,
      LimitKeysPerClient([svc = service](net::Context& c) { svc->ADMIN_Security(c); }, settings));
  for (const auto& r : KeyedRoutes()) admin.Handle(r.method, r.path, RequireProof(service, r));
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
  if (!service) return engine;  // a table without a service answers 404 to everything
  InstallRoutes(*engine, service, settings_, counters_);
  return engine;
}

std::vector<RouteSpec> AdminRoutes() {
  // Installed on an engine that never serves (its handlers are never called, so no service is
  // needed), with monitoring on and on the admin port.
  const auto quiet = [](std::string_view) {};
  net::Engine engine(net::EngineOptions{.mode = net::Mode::Release, .out = quiet, .err = quiet});
  Settings settings;
  settings.monitoringEnabled = true;
  settings.monitoringApart = false;
  InstallRoutes(engine, nullptr, settings, std::make_shared<monitoring::Counters>());
  std::vector<RouteSpec> out;
  for (auto& [method, pattern] : engine.Routes()) out.push_back({method, pattern});
  return out;
}

}  // namespace api
