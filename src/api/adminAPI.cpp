#include "api/adminAPI.hpp"

namespace api {

adminAPI NewAdminAPI(std::shared_ptr<net::Engine> eng,
                     std::shared_ptr<::service::Service> service) {
  return adminAPI(std::move(eng), std::move(service));
}

std::shared_ptr<net::Engine> adminAPI::Handler() {
  engine->Use(net::Logger());
  engine->Use(net::Recovery());
  [[maybe_unused]] auto admin = engine->Group("/api/admin");
  // Admin routes are registered on this group.
  return engine;
}

}  // namespace api
