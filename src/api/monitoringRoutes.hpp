#pragma once
// GET /healthz, GET /metrics and GET /status (an HTML page for people) on the admin engine (no
// admin key: the admin port is not public) or on a server of their own (monitoring.port), and the
// request counting of both engines (with the admin operations: every admin route but the key
// request, "ok" on 200, "refused" on the bare 404 of a failed key check, "error" otherwise).
#include "api/settings.hpp"
#include "monitoring/monitoring.hpp"
#include "net/router.hpp"

#include <memory>
#include <string>

namespace service {
class Service;
}

namespace api {

// Counts every answered request of the engine in counters under its server name ("admin" or
// "user").
net::HandlerFunc CountRequests(std::string server, std::shared_ptr<monitoring::Counters> counters);

// Registers /healthz, /metrics (showing counters) and /status unless monitoring is switched off
// in the settings. The three share one history for the status page's plots: each request adds a
// sample.
void InstallMonitoring(net::Engine& engine, std::shared_ptr<::service::Service> service,
                       const Settings& settings, std::shared_ptr<monitoring::Counters> counters);

// The monitoring server's route table: request logging, counting (server "monitoring"), crash
// recovery, /healthz and /metrics. Installs it on engine and returns the engine.
std::shared_ptr<net::Engine> MonitoringHandler(std::shared_ptr<net::Engine> engine,
                                               std::shared_ptr<::service::Service> service,
                                               const Settings& settings,
                                               std::shared_ptr<monitoring::Counters> counters);

// The route table of a standby (an instance waiting for the lease) on the server named server:
// every request is answered 503 with a text saying so, but /healthz (200, "standby", the lease's
// holder and term) and /metrics when withMonitoring and monitoring is on.
std::shared_ptr<net::Engine> StandbyHandler(std::shared_ptr<net::Engine> engine, std::string server,
                                            bool withMonitoring, const Settings& settings,
                                            std::shared_ptr<monitoring::Counters> counters);

}  // namespace api
