#pragma once
// The user server's route table: request logging, crash recovery and the "/api/user" group.
#include "api/settings.hpp"
#include "monitoring/monitoring.hpp"
#include "net/router.hpp"
#include "net/server.hpp"

#include <memory>

namespace service {
class Service;
}

namespace api {

class UserAPI {
 public:
  UserAPI(std::shared_ptr<net::Engine> eng, std::shared_ptr<::service::Service> svc,
          std::shared_ptr<monitoring::Counters> counters)
      : engine(std::move(eng)), service(std::move(svc)), counters_(std::move(counters)) {}

  // Installs the middleware and routes on the engine and returns it as the request handler.
  std::shared_ptr<net::Engine> Handler();

 private:
  std::shared_ptr<net::Engine> engine;
  std::shared_ptr<::service::Service> service;
  std::shared_ptr<monitoring::Counters> counters_;
};

UserAPI NewUserAPI(std::shared_ptr<net::Engine> eng, std::shared_ptr<::service::Service> service,
                   std::shared_ptr<monitoring::Counters> counters);

// The user server's options: base with the small body and header a recharge needs and the
// limits per client address from the settings.
net::ServerOptions UserServerOptions(net::ServerOptions base, const Settings& settings);
// Largest request body and header on the user server: a recharge is a transaction hash.
inline constexpr size_t kUserMaxBodyBytes = size_t{4} * 1024;
inline constexpr size_t kUserMaxHeaderBytes = size_t{16} * 1024;

}  // namespace api
