/*
 * Opens the database, builds the service on it, and wraps that service in one closure per server,
 * which installs the routes once a fresh engine is passed in. The first step that fails ends the
 * sequence with its message and error. The route closures own the service together and share one
 * set of counters. StandbyTables gives the same shape with neither service nor database behind it.
 */
#include "api/assembly.hpp"

#include "api/adminAPI.hpp"
#include "api/monitoringRoutes.hpp"
#include "api/userAPI.hpp"
#include "db/db.hpp"
#include "serviceLogger/serviceLogger.hpp"

namespace api {

std::expected<RouteTables, AssemblyFailure> Assemble(const util::Context& root,
                                                     service::ServeModeType mode,
                                                     service::Dependencies deps, Settings settings,
                                                     std::shared_ptr<db::DBManager> database) {
  // Settled before deps is moved into NewService below, so the service and the route tables count
  // into the same object.
  if (!deps.counters) deps.counters = std::make_shared<monitoring::Counters>();
  const std::shared_ptr<monitoring::Counters> counters = deps.counters;
  auto& stdLog = serviceLogger::StdLog();

  stdLog.Println("Initialize database...");
  auto dbm = database ? util::Result<std::shared_ptr<db::DBManager>>(database) : db::New();
  if (!dbm)
    return std::unexpected(AssemblyFailure{"ERROR:failed to connect to database", dbm.error()});
  stdLog.Println("Database connection OK!");

  stdLog.Println("Initialize ERC20 service...");
  auto svc = service::NewService(root, *dbm, mode, std::move(deps));
  if (!svc)
    return std::unexpected(AssemblyFailure{"ERROR:failed to init the ERC20 service", svc.error()});
  stdLog.Println("ERC20 service OK!");

  RouteTables tables;
  tables.admin = [svc = *svc, settings, counters](std::shared_ptr<net::Engine> eng) {
    return NewAdminAPI(std::move(eng), svc, settings, counters).Handler();
  };
  tables.user = [svc = *svc, counters](std::shared_ptr<net::Engine> eng) {
    return NewUserAPI(std::move(eng), svc, counters).Handler();
  };
  // Left as an empty std::function otherwise, which throws when called: test it first.
  if (settings.monitoringApart) {
    tables.monitoring = [svc = *svc, settings, counters](std::shared_ptr<net::Engine> eng) {
      return MonitoringHandler(std::move(eng), svc, settings, counters);
    };
  }
  // Not an owner: the service goes with the route tables.
  tables.closeDatabase = [manager = *dbm, service = std::weak_ptr<service::Service>(*svc)](
                             const util::Context& bound) {
    // lock() gives null once the last owner of the service is gone; the wait is then skipped and
    // the database still closed. Deliveries finish before Close because marking them needs the
    // connection.
    if (auto s = service.lock(); s && !s->FinishDeliveries(bound))
      serviceLogger::StdLog().Println(
          "WARN: callbacks still in flight at the stop: sent again after the restart");
    serviceLogger::StdLog().Println("INFO:close database connection");
    manager->Close();
  };
  return tables;
}

RouteTables StandbyTables(const Settings& settings,
                          std::shared_ptr<monitoring::Counters> counters) {
  RouteTables tables;
  // With no monitoring server, the admin server of a standby answers the monitoring paths; the
  // user server never does.
  tables.admin = [settings, counters](std::shared_ptr<net::Engine> eng) {
    return StandbyHandler(std::move(eng), "admin", !settings.monitoringApart, settings, counters);
  };
  tables.user = [settings, counters](std::shared_ptr<net::Engine> eng) {
    return StandbyHandler(std::move(eng), "user", false, settings, counters);
  };
  if (settings.monitoringApart) {
    tables.monitoring = [settings, counters](std::shared_ptr<net::Engine> eng) {
      return StandbyHandler(std::move(eng), "monitoring", true, settings, counters);
    };
  }
  tables.closeDatabase = [](const util::Context&) {};
  return tables;
}

}  // namespace api
