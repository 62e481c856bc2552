#include "api/adminAPI.hpp"

#include "api/monitoringRoutes.hpp"
#include "api/routes.hpp"
#include "service/service.hpp"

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
};

}  // namespace

adminAPI NewAdminAPI(std::shared_ptr<net::Engine> eng,
                     std::shared_ptr<::service::Service> service) {
  return adminAPI(std::move(eng), std::move(service));
}

std::shared_ptr<net::Engine> adminAPI::Handler() {
  engine->Use(net::Logger());
  engine->Use(CountRequests("admin"));
  engine->Use(net::Recovery());
  auto admin = engine->Group(kAdminGroup);
  if (!service) return engine;  // a table without a service answers 404 to everything
  InstallMonitoring(*engine, service);
  for (const auto& r : kAdminRoutes) {
    admin.Handle(r.method, r.path,
                 [svc = service, h = r.handler](net::Context& c) { ((*svc).*h)(c); });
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
