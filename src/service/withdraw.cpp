// Withdrawals from a served contract into the checkout wallet.
#include "service/service.hpp"

namespace service {

void Service::ADMIN_WithdrawNativeToken(net::Context& c) {
  c.String(501, "not implemented");
}

void Service::ADMIN_WithdrawERC20(net::Context& c) {
  c.String(501, "not implemented");
}

}  // namespace service
