#include "api/adminAPI.hpp"

#include "service/service.hpp"

namespace api {

adminAPI NewAdminAPI(std::shared_ptr<net::Engine> eng,
                     std::shared_ptr<::service::Service> service) {
  return adminAPI(std::move(eng), std::move(service));
}

std::shared_ptr<net::Engine> adminAPI::Handler() {
  engine->Use(net::Logger());
  engine->Use(net::Recovery());
  auto admin = engine->Group("/api/admin");
  if (!service) return engine;  // a table without a service answers 404 to everything
  auto route = [svc = service](void (::service::Service::*handler)(net::Context&)) {
    return [svc, handler](net::Context& c) { ((*svc).*handler)(c); };
  };
  using S = ::service::Service;
  admin.GET("/secret", route(&S::ADMIN_Security));
  admin.POST("/deploy", route(&S::ADMIN_DeployContract));
  admin.POST("/addendpoint", route(&S::ADMIN_CreateEndpoint));
  admin.POST("/withdraw/native", route(&S::ADMIN_WithdrawNativeToken));
  admin.POST("/withdraw/erc20", route(&S::ADMIN_WithdrawERC20));
  admin.POST("/transfer/native", route(&S::ADMIN_TransferNativeToken));
  admin.POST("/transfer/erc20", route(&S::ADMIN_TransferERC20));
  admin.POST("/balance/:tokenType", route(&S::ADMIN_QueryBalance));
  return engine;
}

}  // namespace api
