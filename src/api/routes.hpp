#pragma once
// The routes each server registers once its service is assembled (monitoring switched on), as
// full paths with ":name" parameters: the API documents and the admin proof tests are checked
// against these. Each list is read back from an engine the server's routes are installed on, so
// it cannot miss a route the server serves.
#include <string>
#include <vector>

namespace api {

struct RouteSpec {
  std::string method;
  std::string path;
};

std::vector<RouteSpec> AdminRoutes();
std::vector<RouteSpec> UserRoutes();
std::vector<RouteSpec> MonitoringRoutes();

}  // namespace api
