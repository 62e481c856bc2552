// Payments from the checkout wallet.
#include "service/service.hpp"

namespace service {

void Service::ADMIN_TransferNativeToken(net::Context& c) {
  c.String(501, "not implemented");
}

void Service::ADMIN_TransferERC20(net::Context& c) {
  c.String(501, "not implemented");
}

}  // namespace service
