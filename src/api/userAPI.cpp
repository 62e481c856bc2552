#include "api/userAPI.hpp"

namespace api {

UserAPI NewUserAPI(std::shared_ptr<net::Engine> eng, std::shared_ptr<::service::Service> service) {
  return UserAPI(std::move(eng), std::move(service));
}

std::shared_ptr<net::Engine> UserAPI::Handler() {
  engine->Use(net::Logger());
  engine->Use(net::Recovery());
  [[maybe_unused]] auto user = engine->Group("/api/user");
  // User routes are registered on this group.
  return engine;
}

}  // namespace api
