#include "api/userAPI.hpp"

#include "api/monitoringRoutes.hpp"
#include "api/routes.hpp"
#include "service/service.hpp"

namespace api {

namespace {
constexpr std::string_view kUserGroup = "/api/user";
constexpr std::string_view kRecharge = "/recharge";
}  // namespace

UserAPI NewUserAPI(std::shared_ptr<net::Engine> eng, std::shared_ptr<::service::Service> service) {
  return UserAPI(std::move(eng), std::move(service));
}

std::shared_ptr<net::Engine> UserAPI::Handler() {
  engine->Use(net::Logger());
  engine->Use(CountRequests("user"));
  engine->Use(net::Recovery());
  auto user = engine->Group(kUserGroup);
  if (!service) return engine;  // a table without a service answers 404 to everything
  user.POST(kRecharge, [svc = service](net::Context& c) { svc->Recharge(c); });
  return engine;
}

std::vector<RouteSpec> UserRoutes() {
  std::string recharge(kUserGroup);
  recharge += kRecharge;
  std::vector<RouteSpec> routes;
  routes.push_back({"POST", std::move(recharge)});
  return routes;
}

}  // namespace api
