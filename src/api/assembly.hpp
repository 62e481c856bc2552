#pragma once
// The start-up assembly: everything the HTTP servers need, brought up under the root context.
// It hands back one route table per server; each installs itself on the fresh engine the
// server creates for it.
#include "api/settings.hpp"
#include "net/router.hpp"
#include "service/serve_mode.hpp"
#include "service/service.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace api {

// Installs a route table on eng and returns the engine as the request handler.
using RouteTable = std::function<std::shared_ptr<net::Engine>(std::shared_ptr<net::Engine> eng)>;

struct RouteTables {
  RouteTable admin;
  RouteTable user;
  // The monitoring server's table; empty when /healthz and /metrics are on the admin server.
  RouteTable monitoring;
  // Closes the database: the caller runs it once both servers have finished their shutdown,
  // so requests in flight can still write their rows; the callbacks in flight are given until
  // bound ends to finish and mark their deliveries first.
  std::function<void(const util::Context& bound)> closeDatabase;
};

// A failure that ends the start-up: message and error go on one line of the standard log.
struct AssemblyFailure {
  std::string message;
  util::Error err;
};

// deps: what the owner made for the service (its settings, the admin key gate, the counters);
// settings: what the route tables read; database: the service's database, opened here when
// none is given.
std::expected<RouteTables, AssemblyFailure> Assemble(
    const util::Context& root, service::ServeModeType mode, service::Dependencies deps,
    Settings settings, std::shared_ptr<db::DBManager> database = nullptr);

// The route tables of a standby (StandbyHandler on each server); closeDatabase does nothing.
RouteTables StandbyTables(const Settings& settings, std::shared_ptr<monitoring::Counters> counters);

}  // namespace api
