#include "api/monitoringRoutes.hpp"

#include "api/routes.hpp"
#include "config/config.hpp"
#include "monitoring/history.hpp"
#include "monitoring/monitoring.hpp"
#include "monitoring/statusPage.hpp"
#include "service/service.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <chrono>
#include <map>

namespace api {

namespace {

using namespace std::chrono_literals;

// Every node is asked once, each within its own bound; the database once.
monitoring::Snapshot TakeSnapshot(const ::service::Service& svc, const util::Context& parent) {
  monitoring::Snapshot s;
  if (const auto& db = svc.Database()) {
    auto probe = db->CountUndeliveredCallbacks();
    s.databaseOk = bool(probe);
    if (!probe) s.databaseError = probe.error().Text();
    if (probe) s.undeliveredCallbacks = probe->Pending + probe->GivenUp;
    if (probe) {
      auto refused = db->CountRefusedDeposits();
      if (refused) s.refusedDeposits = *refused;
      s.databaseOk = bool(refused);
      if (!refused) s.databaseError = refused.error().Text();
    }
  } else {
    s.databaseError = "no database";
  }
  std::map<std::string, std::optional<uint64_t>> heads;
  auto ask = [&](const std::shared_ptr<::service::EndpointOperator>& op) {
    monitoring::EndpointState e;
    e.url = op->Config().URL();
    auto [ctx, cancel] = util::WithTimeout(parent, 3s);
    auto head = op->EthClient()->BlockNumber(ctx);
    cancel();
    if (head) {
      e.connected = true;
      e.head = *head;
    } else {
      e.error = head.error().Text();
    }
    heads[e.url] = e.connected ? std::optional<uint64_t>(e.head) : std::nullopt;
    s.endpoints.push_back(std::move(e));
  };
  for (const auto& op : svc.endpointOperators()) ask(op);
  for (const auto& [address, tracker] : svc.trackers()) {
    monitoring::ContractState c;
    c.address = address;
    const auto& op = tracker->Banking()->BaseOperator()->EthOperator();
    c.endpoint = op->Config().URL();
    if (!heads.contains(c.endpoint)) ask(op);
    c.head = heads[c.endpoint];
    const auto synced = tracker->SyncedBlockNumber();
    c.synced = synced > 0 ? static_cast<uint64_t>(synced) : 0;
    c.subscribed = tracker->Subscribed();
    s.contracts.push_back(std::move(c));
  }
  return s;
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Every snapshot the monitoring routes take is a sample for the status page: a point of the
// history, and the errors it found noted (texts as /healthz shows them).
monitoring::Snapshot Sample(const ::service::Service& svc, const util::Context& ctx,
                            monitoring::History& history) {
  monitoring::Snapshot s = TakeSnapshot(svc, ctx);
  history.Record({UnixNow(), monitoring::DepositsRecordedTotal(),
                  s.databaseOk ? std::optional<int64_t>(s.undeliveredCallbacks) : std::nullopt});
  if (!s.databaseOk) monitoring::NoteError("database", "the database did not answer");
  for (const auto& e : s.endpoints)
    if (!e.connected)
      monitoring::NoteError("node",
                            util::RedactURL(e.url) + ": " + util::RedactURLIn(e.error, e.url));
  return s;
}

}  // namespace

net::HandlerFunc CountRequests(std::string server) {
  return [server = std::move(server)](net::Context& c) {
    c.Next();
    const std::string& route = c.FullPath();
    monitoring::HttpRequest(server, route, c.StatusCode());
    // Admin operations: every admin route but the key request, named by its path.
    constexpr std::string_view kAdmin = "/api/admin/";
    if (route.starts_with(kAdmin) && route != "/api/admin/secret") {
      std::string kind = route.substr(kAdmin.size());
      if (auto colon = kind.find("/:"); colon != std::string::npos) kind.resize(colon);
      std::replace(kind.begin(), kind.end(), '/', '_');
      const int status = c.StatusCode();
      monitoring::AdminOperation(kind, status == 200 ? "ok" : status == 404 ? "refused" : "error");
    }
  };
}

constexpr std::string_view kHealth = "/healthz";
constexpr std::string_view kMetrics = "/metrics";
constexpr std::string_view kStatus = "/status";

std::vector<RouteSpec> MonitoringRoutes() {
  return {
      {"GET", std::string(kHealth)}, {"GET", std::string(kMetrics)}, {"GET", std::string(kStatus)}};
}

bool MonitoringApart() {
  return config::monitoringEnabled() && !config::monitoringPort().empty();
}

std::shared_ptr<net::Engine> MonitoringHandler(std::shared_ptr<net::Engine> engine,
                                               std::shared_ptr<::service::Service> service) {
  engine->Use(net::LoggerWithWriter(engine->Out()));
  engine->Use(CountRequests("monitoring"));
  engine->Use(net::RecoveryWithWriter(engine->Err()));
  if (service) InstallMonitoring(*engine, std::move(service));
  return engine;
}

void InstallMonitoring(net::Engine& engine, std::shared_ptr<::service::Service> service) {
  if (!config::monitoringEnabled()) return;
  auto history = std::make_shared<monitoring::History>();
  history->SetOrigin({UnixNow(), monitoring::DepositsRecordedTotal(), std::nullopt});
  const uint64_t maxLag = config::monitoringMaxLagBlocks();
  engine.GET(kHealth, [service, history, maxLag](net::Context& c) {
    auto health = monitoring::Evaluate(Sample(*service, c.Ctx(), *history), maxLag);
    c.JSON(health.ok ? 200 : 503, std::move(health.json));
  });
  engine.GET(kMetrics, [service, history](net::Context& c) {
    c.Data(200, "text/plain; version=0.0.4; charset=utf-8",
           monitoring::Exposition(Sample(*service, c.Ctx(), *history)));
  });
  engine.GET(kStatus, [service, history, maxLag](net::Context& c) {
    const auto s = Sample(*service, c.Ctx(), *history);
    const int64_t now = UnixNow();
    const auto page = monitoring::RenderStatusPage(
        monitoring::Collect(s, maxLag, history->Points(now), history->StepSeconds(),
                            history->WindowSeconds(), monitoring::RecentErrors(), now));
    // Everything the page needs is in it: the browser is told to load nothing else.
    c.Header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
    c.Header("Cache-Control", "no-store");
    c.Data(200, "text/html; charset=utf-8", page);
  });
}

}  // namespace api
