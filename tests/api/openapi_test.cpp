// docs/openapi.yaml describes exactly the routes the two servers register.
#include "api/routes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>

namespace {

// (METHOD, path with ":name" parameters) of every operation under "paths:". The document keeps
// paths at two spaces of indentation and methods at four.
std::set<std::string> DocumentedRoutes(const std::string& file) {
  std::ifstream in(file);
  EXPECT_TRUE(in) << file;
  std::set<std::string> out;
  std::string line, path;
  bool inPaths = false;
  static const std::regex pathLine(R"(^  (/[^:]*):\s*$)");
  static const std::regex methodLine(R"(^    (get|post|put|delete|patch):\s*$)");
  while (std::getline(in, line)) {
    if (line == "paths:") {
      inPaths = true;
      continue;
    }
    if (!inPaths) continue;
    if (!line.empty() && line[0] != ' ' && line[0] != '#') break;  // the next top-level key
    std::smatch m;
    if (std::regex_match(line, m, pathLine)) {
      path = std::regex_replace(m[1].str(), std::regex(R"(\{([^}]+)\})"), ":$1");
    } else if (std::regex_match(line, m, methodLine)) {
      std::string method = m[1].str();
      for (auto& ch : method) ch = char(std::toupper(static_cast<unsigned char>(ch)));
      out.insert(method + " " + path);
    }
  }
  return out;
}

TEST(OpenAPI, PathsAreTheRoutersRoutes) {
  std::set<std::string> routes;
  for (const auto& list : {api::AdminRoutes(), api::UserRoutes()})
    for (const auto& r : list) EXPECT_TRUE(routes.insert(r.method + " " + r.path).second);
  const auto documented = DocumentedRoutes(std::string(COFFER_SOURCE_DIR) + "/docs/openapi.yaml");
  EXPECT_EQ(documented, routes);
  EXPECT_THAT(routes, ::testing::Contains("POST /api/admin/balance/:tokenType"));
  EXPECT_THAT(routes, ::testing::Contains("GET /healthz"));
}

}  // namespace
