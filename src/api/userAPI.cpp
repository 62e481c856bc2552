#include "api/userAPI.hpp"

#include "api/monitoringRoutes.hpp"
#include "api/routes.hpp"
#include "service/service.hpp"

#include <algorithm>
#include <chrono>

namespace api {

namespace {
constexpr std::string_view kUserGroup = "/api/user";
constexpr std::string_view kRecharge = "/recharge";

// Every route the user server serves, registered here and nowhere else: UserRoutes() reads them
// back from an engine, so the API document is checked against what is served.
void InstallRoutes(net::Engine& engine, const std::shared_ptr<::service::Service>& service) {
  auto user = engine.Group(kUserGroup);
  user.POST(kRecharge, [svc = service](net::Context& c) { svc->Recharge(c); });
}
}  // namespace

UserAPI NewUserAPI(std::shared_ptr<net::Engine> eng, std::shared_ptr<::service::Service> service,
                   std::shared_ptr<monitoring::Counters> counters) {
  return UserAPI(std::move(eng), std::move(service), std::move(counters));
}

std::shared_ptr<net::Engine> UserAPI::Handler() {
  engine->Use(net::LoggerWithWriter(engine->Out()));
  engine->Use(CountRequests("user", counters_));
  engine->Use(net::RecoveryWithWriter(engine->Err()));
  if (!service) return engine;  // a table without a service answers 404 to everything
  InstallRoutes(*engine, service);
  return engine;
}

net::ServerOptions UserServerOptions(net::ServerOptions base, const Settings& settings) {
  base.maxBodyBytes = kUserMaxBodyBytes;
  base.maxHeaderBytes = kUserMaxHeaderBytes;
  // Negative settings become 0, no limit, before the cast: -1 cast straight to size_t would be a
  // huge number.
  base.perClient.maxInProgress = size_t(std::max<int64_t>(settings.userRequestsPerClient, 0));
  base.perClient.maxPerWindow =
      size_t(std::max<int64_t>(settings.userRequestsPerClientPerMinute, 0));
  base.perClient.window = std::chrono::minutes(1);
  return base;
}

std::vector<RouteSpec> UserRoutes() {
  // Installed on an engine that never serves: its handlers are never called.
  const auto quiet = [](std::string_view) {};
  net::Engine engine(net::EngineOptions{.mode = net::Mode::Release, .out = quiet, .err = quiet});
  InstallRoutes(engine, nullptr);
  std::vector<RouteSpec> routes;
  for (auto& [method, pattern] : engine.Routes()) routes.push_back({method, pattern});
  return routes;
}

}  // namespace api
