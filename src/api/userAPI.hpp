#pragma once
// The user server's route table: request logging, crash recovery and the "/api/user" group.
#include "net/router.hpp"

#include <memory>

namespace service {
class Service;
}

namespace api {

class UserAPI {
 public:
  UserAPI(std::shared_ptr<net::Engine> eng, std::shared_ptr<::service::Service> service)
      : engine(std::move(eng)), service(std::move(service)) {}

  // Installs the middleware and routes on the engine and returns it as the request handler.
  std::shared_ptr<net::Engine> Handler();

 private:
  std::shared_ptr<net::Engine> engine;
  std::shared_ptr<::service::Service> service;
};

UserAPI NewUserAPI(std::shared_ptr<net::Engine> eng, std::shared_ptr<::service::Service> service);

}  // namespace api
