#pragma once
// The status page: one self-contained HTML document (inline style, inline SVG, no script, no
// resource from elsewhere) that shows the contracts' sync against their nodes, the endpoints, the
// last hour's deposit rate and callback backlog, and the recent errors. It is rendered from a
// plain data struct, so it can be checked without a running service. Every text from outside
// (URLs, error texts) is escaped.
#include "monitoring/history.hpp"
#include "monitoring/monitoring.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace monitoring {

// One plotted figure over time; a point without a value is drawn as a gap.
struct Series {
  std::string title;                                              // shown above the plot
  std::vector<std::pair<int64_t, std::optional<double>>> points;  // unix seconds, value
};

struct StatusData {
  int64_t nowUnixSeconds = 0;
  int refreshSeconds = 30;
  int64_t windowSeconds = 3600;
  // Points further apart than this are not joined by a line.
  int64_t gapSeconds = 90;
  uint64_t maxLag = 0;
  bool healthy = false;
  std::optional<Role> role;  // with instances sharing the database: this one's part
  bool databaseOk = false;
  int64_t undeliveredCallbacks = 0;
  int64_t refusedDeposits = 0;
  std::vector<EndpointState> endpoints;  // URLs and errors as they may be shown
  std::vector<ContractState> contracts;
  std::vector<WalletState> wallets;
  Series depositRate;  // deposits per minute
  Series backlog;      // undelivered callbacks
  std::vector<NotedError> errors;
};

// The page's data from a snapshot, the history and the noted errors: URLs and node errors
// redacted, the deposit rate from the counter's rise between points.
StatusData Collect(const Snapshot& s, uint64_t maxLag, const std::vector<HistoryPoint>& points,
                   int64_t stepSeconds, int64_t windowSeconds, std::vector<NotedError> errors,
                   int64_t nowUnixSeconds);

std::string RenderStatusPage(const StatusData& d);

// ---- parts, for tests ----
// text made valid UTF-8 with & < > " ' written as character references.
std::string EscapeHTML(std::string_view text);
// The smallest of 1, 2 and 5 times a power of ten that is at least v (1 for v up to 1).
double NiceCeiling(double v);
// The series as an inline SVG plot of the window ending at now.
std::string Plot(const Series& s, int64_t nowUnixSeconds, int64_t windowSeconds,
                 int64_t gapSeconds);

}  // namespace monitoring
