#pragma once
// The routes each server registers once its service is assembled (monitoring switched on), as
// full paths with ":name" parameters: the API documents are checked against these.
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
