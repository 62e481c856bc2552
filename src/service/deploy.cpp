// Contract deployment and endpoint registration.
#include "service/service.hpp"

namespace service {

void Service::ADMIN_DeployContract(net::Context& c) {
  c.String(501, "not implemented");
}

void Service::ADMIN_CreateEndpoint(net::Context& c) {
  c.String(501, "not implemented");
}

}  // namespace service
