#pragma once
// The admin server's route table: request logging, crash recovery and the "/api/admin" group.
#include "api/settings.hpp"
#include "monitoring/monitoring.hpp"
#include "net/router.hpp"

#include <memory>

namespace service {
class Service;
}

namespace api {

class adminAPI {
 public:
  adminAPI(std::shared_ptr<net::Engine> eng, std::shared_ptr<::service::Service> svc,
           Settings settings, std::shared_ptr<monitoring::Counters> counters)
      : engine(std::move(eng)),
        service(std::move(svc)),
        settings_(std::move(settings)),
        counters_(std::move(counters)) {}

  // Installs the middleware and routes on the engine and returns it as the request handler.
  std::shared_ptr<net::Engine> Handler();

 private:
  std::shared_ptr<net::Engine> engine;
  std::shared_ptr<::service::Service> service;
  Settings settings_;
  std::shared_ptr<monitoring::Counters> counters_;
};

adminAPI NewAdminAPI(std::shared_ptr<net::Engine> eng, std::shared_ptr<::service::Service> service,
                     Settings settings, std::shared_ptr<monitoring::Counters> counters);

}  // namespace api
