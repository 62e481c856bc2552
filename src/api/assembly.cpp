#include "api/assembly.hpp"

#include "api/adminAPI.hpp"
#include "api/userAPI.hpp"

namespace api {

std::expected<RouteTables, AssemblyFailure> Assemble(const util::Context& root,
                                                     service::ServeModeType mode) {
  (void)root;
  (void)mode;
  // The database and the service are brought up here; until then the tables have no service.
  std::shared_ptr<service::Service> svc;

  RouteTables tables;
  tables.admin = [svc](std::shared_ptr<net::Engine> eng) {
    return NewAdminAPI(std::move(eng), svc).Handler();
  };
  tables.user = [svc](std::shared_ptr<net::Engine> eng) {
    return NewUserAPI(std::move(eng), svc).Handler();
  };
  return tables;
}

}  // namespace api
