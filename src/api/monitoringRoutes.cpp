/*
 * Answers health, metrics and status page requests for an active instance, gives the reduced
 * answers of a standby, and counts the requests of the servers. On an active instance each
 * monitoring request takes a new snapshot of database, nodes and contracts, adds it to a history
 * the three routes share, notes its errors in the counters, and then renders it. Nothing is
 * sampled in between, so the history is only as dense as the requests.
 */
#include "api/monitoringRoutes.hpp"

#include "api/routes.hpp"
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

// The balance thresholds of the wallets, by wallet name.
using Thresholds = std::map<std::string, std::string>;

// Every node is asked once for its head, each within its own bound; the first that answers, for
// the wallets' balances when they are wanted (none: no wallet is shown, and the node's request
// budget, which the deposit scans and the payments share, is not spent on them); the database
// once.
monitoring::Snapshot TakeSnapshot(const ::service::Service& svc, const util::Context& parent,
                                  const Thresholds* wallets) {
  monitoring::Snapshot s;
  if (const auto& db = svc.Database()) {
    auto probe = db->CountUndeliveredCallbacks();
    s.databaseOk = bool(probe);
    if (!probe) s.databaseError = probe.error().Text();
    if (probe) {
      // Callbacks still pending and those given up count alike: 3 pending and 2 given up show as
      // 5.
      s.callbacksUndelivered = probe->Pending + probe->GivenUp;
      auto refused = db->CountRefusedDeposits();
      if (refused) s.refusedDeposits = *refused;
      // Overwrites the first result: the database counts as healthy only when both queries
      // succeed.
      s.databaseOk = bool(refused);
      if (!refused) s.databaseError = refused.error().Text();
    }
    // Only for the metrics: a failure leaves their series out and the health answer as it is.
    if (s.databaseOk) {
      if (auto open = db->SummariseOpenOutgoing()) {
        s.outgoingOpen = open->Count;
        s.outgoingAtCap = open->AtCap;
        // Set even when nothing is open, so an empty queue reads as age 0. The max below does the
        // same for a row stamped ahead of this clock: 2 seconds in the future gives 0, not -2.
        s.oldestOutgoingAgeSeconds = 0.0;
        if (open->OldestCreatedAt)
          s.oldestOutgoingAgeSeconds =
              std::max(0.0, std::chrono::duration<double>(std::chrono::system_clock::now() -
                                                          *open->OldestCreatedAt)
                                .count());
      }
    }
  } else {
    s.databaseError = "no database";
  }
  std::map<std::string, std::optional<uint64_t>> heads;
  // Adds one entry to s.endpoints and one to heads per call. The calls run one after another, so
  // three silent nodes can hold a snapshot for about 9 seconds.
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
    // A failed node is stored too, as an empty value, so that the contains() check further down
    // finds it and does not ask it again.
    heads[e.url] = e.connected ? std::optional<uint64_t>(e.head) : std::nullopt;
    s.endpoints.push_back(std::move(e));
  };
  const auto operators = svc.endpointOperators();
  for (const auto& op : operators) ask(op);
  std::shared_ptr<::service::EndpointOperator> answering;
  // The same index fits both lists because ask has pushed exactly one entry per operator, in
  // order.
  for (size_t i = 0; i < operators.size() && !answering; ++i)
    if (s.endpoints[i].connected) answering = operators[i];
  if (wallets != nullptr) {
    for (const auto& [name, address] : svc.Wallets()) {
      monitoring::WalletState w{.wallet = name,
                                .address = address.Hex(),
                                .chainId = svc.ChainID(),
                                .coin = svc.GasToken()};
      if (auto it = wallets->find(name); it != wallets->end()) w.threshold = it->second;
      if (answering) {
        auto [ctx, cancel] = util::WithTimeout(parent, 3s);
        auto balance = answering->EthClient()->BalanceAtLatest(ctx, address);
        cancel();
        // A wallet whose balance could not be read is still listed, just without one.
        if (balance) w.balance = balance->str();
      }
      s.wallets.push_back(std::move(w));
    }
  }
  for (const auto& [address, tracker] : svc.trackers()) {
    monitoring::ContractState c;
    c.address = address;
    const auto& op = tracker->Banking()->BaseOperator()->EthOperator();
    c.endpoint = op->Config().URL();
    // A contract may use a node that is not among the operators; it is asked here, once. Two
    // contracts on the same URL cost one request.
    if (!heads.contains(c.endpoint)) ask(op);
    c.head = heads[c.endpoint];
    const auto synced = tracker->SyncedBlockNumber();
    // A negative number would wrap to a huge block height in the unsigned field, so -1 becomes 0.
    c.synced = synced > 0 ? static_cast<uint64_t>(synced) : 0;
    c.subscribed = tracker->Subscribed();
    c.confirmations = tracker->GetConfig().Confirmations();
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
// history, and the errors it found noted (texts as /healthz shows them). wallets: as for
// TakeSnapshot.
monitoring::Snapshot Sample(const ::service::Service& svc, const util::Context& ctx,
                            const Thresholds* wallets, monitoring::History& history,
                            monitoring::Counters& counters) {
  monitoring::Snapshot s = TakeSnapshot(svc, ctx, wallets);
  history.Record({UnixNow(), counters.DepositsRecordedTotal(), s.callbacksUndelivered});
  // A fixed text is noted here; the database's own error stays in the snapshot.
  if (!s.databaseOk) counters.Errors().Note("database", "the database did not answer");
  // The URL is redacted in the error text as well, since a node's error can quote it.
  for (const auto& e : s.endpoints)
    if (!e.connected)
      counters.Errors().Note("node",
                             util::RedactURL(e.url) + ": " + util::RedactURLIn(e.error, e.url));
  return s;
}

}  // namespace

net::HandlerFunc CountRequests(std::string server, std::shared_ptr<monitoring::Counters> counters) {
  return [server = std::move(server), counters = std::move(counters)](net::Context& c) {
    // The rest of the chain runs first, because the status is known only afterwards.
    c.Next();
    const std::string& route = c.FullPath();
    counters->HttpRequest(server, route, c.StatusCode());
    // Admin operations: every admin route but the key request, named by its path.
    constexpr std::string_view kAdmin = "/api/admin/";
    if (route.starts_with(kAdmin) && route != "/api/admin/secret") {
      std::string kind = route.substr(kAdmin.size());
      // Cuts the path parameter, then joins the segments: "balance/:tokenType" becomes "balance",
      // and "outgoing/speedup" becomes "outgoing_speedup".
      if (auto colon = kind.find("/:"); colon != std::string::npos) kind.resize(colon);
      std::replace(kind.begin(), kind.end(), '/', '_');
      const int status = c.StatusCode();
      // 404 is what RequireProof answers to a missing or wrong proof; a 400 for an unreadable body
      // counts as an error.
      counters->AdminOperation(kind, status == 200 ? "ok" : status == 404 ? "refused" : "error");
    }
  };
}

constexpr std::string_view kHealth = "/healthz";
constexpr std::string_view kMetrics = "/metrics";
constexpr std::string_view kStatus = "/status";
constexpr std::string_view kExpositionType = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::string_view kStandbyAnswer =
    "this instance is a standby: it does not hold the lease, so it neither records nor pays; "
    "send the request to the active instance";

std::vector<RouteSpec> MonitoringRoutes() {
  return {
      {"GET", std::string(kHealth)}, {"GET", std::string(kMetrics)}, {"GET", std::string(kStatus)}};
}

std::shared_ptr<net::Engine> MonitoringHandler(std::shared_ptr<net::Engine> engine,
                                               std::shared_ptr<::service::Service> service,
                                               const Settings& settings,
                                               std::shared_ptr<monitoring::Counters> counters) {
  // The order matters: recovery sits inside the counter, since an exception passing through
  // CountRequests would skip the counting after its Next().
  engine->Use(net::LoggerWithWriter(engine->Out()));
  engine->Use(CountRequests("monitoring", counters));
  engine->Use(net::RecoveryWithWriter(engine->Err()));
  if (service) InstallMonitoring(*engine, std::move(service), settings, std::move(counters));
  return engine;
}

// AdminRoutes calls this with a null service just to list the routes, so service may be captured
// here but must be dereferenced only inside the handlers.
void InstallMonitoring(net::Engine& engine, std::shared_ptr<::service::Service> service,
                       const Settings& settings, std::shared_ptr<monitoring::Counters> counters) {
  if (!settings.monitoringEnabled) return;
  auto history = std::make_shared<monitoring::History>();
  // The starting point for the deposit total; the undelivered count is empty because no snapshot
  // has been taken yet.
  history->SetOrigin({UnixNow(), counters->DepositsRecordedTotal(), std::nullopt});
  const uint64_t maxLag = settings.maxLagBlocks;
  const auto role = settings.role;
  const Thresholds thresholds = {{"main", settings.mainWalletMinBalance},
                                 {"checkout", settings.checkoutWalletMinBalance}};
  // A load balancer asks for /healthz every few seconds; its answer shows no balance.
  engine.GET(kHealth, [service, history, counters, maxLag, role](net::Context& c) {
    auto s = Sample(*service, c.Ctx(), nullptr, *history, *counters);
    // Asked on each request, so a change of role shows at once. The function may be empty, and
    // calling it then would throw.
    if (role) s.role = role();
    auto health = monitoring::Evaluate(s, maxLag);
    c.JSON(health.ok ? 200 : 503, std::move(health.json));
  });
  engine.GET(kMetrics, [service, history, counters, role, thresholds](net::Context& c) {
    auto s = Sample(*service, c.Ctx(), &thresholds, *history, *counters);
    if (role) s.role = role();
    // Answers 200 whatever the snapshot found, unlike /healthz, so the figures can still be read
    // while the database is down.
    c.Data(200, kExpositionType, monitoring::Exposition(*counters, s));
  });
  engine.GET(kStatus, [service, history, counters, maxLag, role, thresholds](net::Context& c) {
    auto s = Sample(*service, c.Ctx(), &thresholds, *history, *counters);
    if (role) s.role = role();
    // Read once, so the history points and the page refer to the same moment.
    const int64_t now = UnixNow();
    const auto page = monitoring::RenderStatusPage(
        monitoring::Collect(s, maxLag, history->Points(now), history->StepSeconds(),
                            history->WindowSeconds(), counters->Errors().Recent(), now));
    // Everything the page needs is in it: the browser is told to load nothing else.
    c.Header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
    c.Header("Cache-Control", "no-store");
    c.Data(200, "text/html; charset=utf-8", page);
  });
}

std::shared_ptr<net::Engine> StandbyHandler(std::shared_ptr<net::Engine> engine, std::string server,
                                            bool withMonitoring, const Settings& settings,
                                            std::shared_ptr<monitoring::Counters> counters) {
  engine->Use(net::LoggerWithWriter(engine->Out()));
  engine->Use(CountRequests(server, counters));
  engine->Use(net::RecoveryWithWriter(engine->Err()));
  // The handlers below call role() without a check, so without a role function the monitoring
  // paths get the standby answer too.
  const bool monitoring = withMonitoring && settings.monitoringEnabled && settings.role;
  engine->Use([monitoring](net::Context& c) {
    // Returning without Abort lets the chain go on to the route. Everything else stops here with
    // 503, including /status and any method but GET on these two paths.
    if (monitoring && c.Method() == "GET" && (c.Path() == kHealth || c.Path() == kMetrics)) return;
    c.String(503, std::string(kStandbyAnswer));
    c.Abort();
  });
  if (monitoring) {
    const auto role = settings.role;
    engine->GET(kHealth,
                [role](net::Context& c) { c.JSON(200, monitoring::StandbyHealth(role()).json); });
    engine->GET(kMetrics, [role, counters](net::Context& c) {
      // Only the role is filled in: a standby has no service to sample, so the other fields keep
      // their defaults beside the real counters.
      monitoring::Snapshot s;
      s.role = role();
      c.Data(200, kExpositionType, monitoring::Exposition(*counters, s));
    });
  }
  return engine;
}

}  // namespace api
