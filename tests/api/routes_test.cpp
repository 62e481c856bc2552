// The route tables answer on their own group only; every request is logged by the router.
#include "api/adminAPI.hpp"
#include "api/assembly.hpp"
#include "api/userAPI.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

namespace {

// What a test needs from an answer, copied out because the Context ends with Serve.
struct Served {
  int status;
  std::string body;
};

// Passes one request straight to the engine, with no socket; the remote address is therefore
// filled in by hand.
Served Serve(const std::shared_ptr<net::Engine>& eng, std::string method, std::string path) {
  net::Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  req.remoteAddr = "127.0.0.1:5555";
  net::Context c(std::move(req), util::Context::Background());
  eng->ServeHTTP(c);
  return {c.StatusCode(), c.GetResponse().body};
}

// The mode and the default writer belong to the whole process. The writer holds references to mu
// and logged, so it has to be replaced before this test returns.
TEST(RouteTables, EachServerAnswersOnlyItsGroupAndLogsEveryRequest) {
  std::mutex mu;
  std::string logged;
  net::SetMode(net::Mode::Release);
  net::SetDefaultWriter([&](std::string_view s) {
    std::lock_guard lock(mu);
    logged += s;
  });
  // The tables as the assembly hands them over, before any handler is registered.
  auto counters = std::make_shared<monitoring::Counters>();
  // The null argument is enough here because each request below ends in 404 before a handler could
  // use it.
  auto admin = api::NewAdminAPI(net::New(), nullptr, api::Settings{}, counters).Handler();
  auto user = api::NewUserAPI(net::New(), nullptr, counters).Handler();

  const std::vector<std::pair<std::string, std::string>> requests = {
      {"GET", "/api/admin/secret"},
      {"POST", "/api/admin/secret"},
      {"GET", "/api/admin/balance/usdt"},
      {"POST", "/api/user/recharge"},
      {"GET", "/"},
  };
  for (const auto& [m, p] : requests) {
    SCOPED_TRACE(m + " " + p);
    for (const auto& eng : {admin, user}) {
      auto r = Serve(eng, m, p);
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.body, "404 page not found");
    }
  }
  // One line per request and engine: five requests to two engines make 10.
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), long(2 * requests.size()));
  EXPECT_THAT(logged, ::testing::HasSubstr("\"/api/user/recharge\""));
  net::SetDefaultWriter({});
  net::SetMode(net::Mode::Debug);
}

TEST(ServeMode, OnlyTheTwoReleaseSpellingsGiveReleaseMode) {
  using service::ServeModeFromText;
  EXPECT_EQ(ServeModeFromText("release"), service::Servemode_Release);
  EXPECT_EQ(ServeModeFromText("Release"), service::Servemode_Release);
  // The comparison is exact: other capitals or a blank at either end fall back to debug mode, as
  // unknown text does.
  for (auto text : {"RELEASE", "release ", "?", "", "debug", " release"})
    EXPECT_EQ(ServeModeFromText(text), service::Servemode_debug) << text;
  // Pins the numeric values at compile time, so reordering the enumerators breaks the build.
  static_assert(service::Servemode_debug == 0 && service::Servemode_Release == 1);
}

}  // namespace
