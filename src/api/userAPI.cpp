#include "api/userAPI.hpp"

#include "service/service.hpp"

namespace api {

UserAPI NewUserAPI(std::shared_ptr<net::Engine> eng, std::shared_ptr<::service::Service> service) {
  return UserAPI(std::move(eng), std::move(service));
}

std::shared_ptr<net::Engine> UserAPI::Handler() {
  engine->Use(net::Logger());
  engine->Use(net::Recovery());
  auto user = engine->Group("/api/user");
  if (!service) return engine;  // a table without a service answers 404 to everything
  user.POST("/recharge", [svc = service](net::Context& c) { svc->Recharge(c); });
  return engine;
}

}  // namespace api
