#include "api/assembly.hpp"

#include "api/adminAPI.hpp"
#include "api/userAPI.hpp"
#include "db/db.hpp"
#include "serviceLogger/serviceLogger.hpp"

#include <thread>

namespace api {

std::expected<RouteTables, AssemblyFailure> Assemble(const util::Context& root,
                                                     service::ServeModeType mode) {
  (void)mode;
  auto& stdLog = serviceLogger::StdLog();

  stdLog.Println("Initialize database...");
  auto dbm = db::New();
  if (!dbm)
    return std::unexpected(AssemblyFailure{"ERROR:failed to connect to database", dbm.error()});

  // The database closes as soon as shutdown begins; requests still in flight then get its error.
  std::thread([root, manager = *dbm] {
    root.Wait();
    serviceLogger::StdLog().Println("INFO:close database connection");
    manager->Close();
  }).detach();
  stdLog.Println("Database connection OK!");

  // The service is assembled here; until then the tables have no service.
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
