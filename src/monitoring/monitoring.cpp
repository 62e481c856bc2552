/*
 * Keeps the process's running counts and turns them, with a Snapshot taken elsewhere, into a JSON
 * health verdict and a Prometheus text page. The Counters methods add to one shared State under
 * its mutex, and Write later prints that state under the same mutex. Evaluate and Exposition read
 * the same Snapshot and name endpoints through the same helper, so both show an endpoint under one
 * text. An instance on standby gets the short form of both: StandbyHealth for the verdict, and an
 * early return in Exposition. Node URLs pass through the redaction helpers before they are
 * printed.
 */
#include "monitoring/monitoring.hpp"

#include "monitoring/process.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <unistd.h>
#include <boost/json.hpp>

#include <array>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <tuple>

namespace monitoring {

namespace {

// Upper bounds of the callback latency histogram, seconds.
constexpr std::array<double, 11> kLatencyBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                   0.5,   1,    2.5,   5,    10};

// Each observation goes to one bucket at most, and Counters::Write adds the buckets up when it
// prints them. That keeps Observe to a single increment instead of one for every higher bound.
struct Histogram {
  std::array<uint64_t, kLatencyBounds.size()> buckets{};  // not cumulative
  // Also counts observations above the last bound, which no bucket holds, so it can exceed the sum
  // of the buckets.
  uint64_t count = 0;
  double sum = 0;
  void Observe(double v) {
    // The bounds ascend and the first one that is not below v wins: 0.03 and exactly 0.05 both
    // land in the 0.05 bucket, while 12 passes every bound and shows only in count and sum.
    for (size_t i = 0; i < kLatencyBounds.size(); ++i)
      if (v <= kLatencyBounds[i]) {
        ++buckets[i];
        break;
      }
    ++count;
    sum += v;
  }
};

}  // namespace

// Everything the counters hold, guarded by the one mutex; each Counters method locks it before
// touching a field. The maps gain an entry when a label is first seen and nothing here removes
// one, so every new label value is a series that stays for the life of the process.
struct Counters::State {
  std::mutex mu;
  // The transparent comparator lets find take a string_view, so no string is built for a currency
  // already present.
  std::map<std::string, uint64_t, std::less<>> deposits;  // by currency
  uint64_t refused = 0;
  uint64_t delivered = 0, failed = 0, redelivered = 0;
  Histogram latency;
  std::map<std::tuple<std::string, std::string, int>, uint64_t> requests;
  std::map<std::pair<std::string, std::string>, uint64_t> admin;
  uint64_t reorganisations = 0, droppedByReorg = 0;
  // Totals for one endpoint text. errors is a part of calls, and blockedWaits counts only waits
  // long enough to matter, while waitSeconds adds up all of them.
  struct Node {
    uint64_t calls = 0, errors = 0, blockedWaits = 0;
    double waitSeconds = 0;
  };
  std::map<std::string, Node, std::less<>> nodes;

  // Counted under the URL as it may be shown (no credentials, no query); mu is held.
  Node& NodeLocked(std::string_view endpoint) {
    // Endpoints whose redacted texts are equal share one entry here, unlike in ShownEndpoints,
    // which numbers them apart. The returned reference stays valid when other nodes are added, as
    // std::map does not move its elements, but it may be used only while mu is held.
    const std::string shown = util::RedactURL(endpoint);
    auto it = nodes.find(shown);
    if (it == nodes.end()) it = nodes.emplace(shown, Node{}).first;
    return it->second;
  }
};

namespace {

// A label value with backslash, double quote and line feed escaped.
std::string Label(std::string_view v) {
  std::string out;
  // One pass over the input, so a backslash added as an escape is never escaped again: a"b becomes
  // a\"b.
  for (char ch : v) {
    if (ch == '\\')
      out += "\\\\";
    else if (ch == '"')
      out += "\\\"";
    else if (ch == '\n')
      out += "\\n";
    else
      out.push_back(ch);
  }
  return out;
}

// A sample value: integers as integers, others in the shortest round-trip form.
std::string Num(double v) {
  return fmt::format("{}", v);
}

// Must be written once per metric name, ahead of that metric's samples. Callers write it even when
// no sample follows, so a metric without data is still announced. The help text goes out as given
// and must not contain a line feed.
void Head(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// Threads and resident memory from /proc/self/status.
std::pair<uint64_t, uint64_t> ProcessFigures() {
  // If the file cannot be opened the loop does not run and both figures stay 0.
  std::ifstream in("/proc/self/status");
  std::string line;
  uint64_t threads = 0, rssKiB = 0;
  while (std::getline(in, line)) {
    // The offset 8 is the length of "Threads:", as 6 is that of "VmRSS:" below. stoull skips the
    // blanks that follow and stops at the first character that is no digit, so the unit after the
    // memory figure does no harm.
    if (line.rfind("Threads:", 0) == 0) threads = std::stoull(line.substr(8));
    if (line.rfind("VmRSS:", 0) == 0) rssKiB = std::stoull(line.substr(6));
  }
  // The kernel gives the resident size in KiB: 2048 becomes 2097152 bytes.
  return {threads, rssKiB * 1024};
}

}  // namespace

// Constructor and destructor are defined here because unique_ptr needs the complete State to
// delete it, and State is defined only in this source.
Counters::Counters() : state_(std::make_unique<State>()) {}
Counters::~Counters() = default;

void Counters::DepositRecorded(std::string_view currency) {
  std::lock_guard g(state_->mu);
  auto& deposits = state_->deposits;
  auto it = deposits.find(currency);
  // A new currency starts at 0 and the increment below makes it 1, so first and later deposits
  // take the same path.
  if (it == deposits.end()) it = deposits.emplace(std::string(currency), 0).first;
  ++it->second;
}

void Counters::DepositRefused() {
  std::lock_guard g(state_->mu);
  ++state_->refused;
}

// The outcome and the duration are recorded under one lock, so in any printed page the histogram's
// count equals delivered plus failed.
void Counters::CallbackAttempt(bool delivered, double seconds) {
  std::lock_guard g(state_->mu);
  ++(delivered ? state_->delivered : state_->failed);
  state_->latency.Observe(seconds);
}

void Counters::CallbacksRedelivered(uint64_t n) {
  std::lock_guard g(state_->mu);
  state_->redelivered += n;
}

void Counters::HttpRequest(std::string_view server, std::string_view route, int status) {
  std::lock_guard g(state_->mu);
  // Requests with an empty route are gathered under "unmatched", so they make one series per
  // server and status whatever was asked for.
  ++state_
        ->requests[{std::string(server), std::string(route.empty() ? "unmatched" : route), status}];
}

void Counters::AdminOperation(std::string_view kind, std::string_view outcome) {
  std::lock_guard g(state_->mu);
  ++state_->admin[{std::string(kind), std::string(outcome)}];
}

void Counters::ReorganisationDetected() {
  std::lock_guard g(state_->mu);
  ++state_->reorganisations;
}

void Counters::DepositDroppedByReorg() {
  std::lock_guard g(state_->mu);
  ++state_->droppedByReorg;
}

void Counters::NodeCall(std::string_view endpoint, bool ok) {
  if (endpoint.empty()) return;
  std::lock_guard g(state_->mu);
  auto& n = state_->NodeLocked(endpoint);
  // A failed call counts here as well as in errors, so errors divided by calls is the failure
  // rate.
  ++n.calls;
  if (!ok) ++n.errors;
}

void Counters::BudgetWait(std::string_view endpoint, double seconds) {
  if (endpoint.empty()) return;
  std::lock_guard g(state_->mu);
  auto& n = state_->NodeLocked(endpoint);
  // A wait under a millisecond is not counted as blocked but still adds its time: 0.0004 s leaves
  // blockedWaits alone and raises waitSeconds. Even a wait of 0 creates the node's entry, so its
  // series appear with zero values.
  if (seconds >= 0.001) ++n.blockedWaits;
  n.waitSeconds += seconds;
}

// Adds up all currencies at call time; no separate total is kept that could drift from the
// per-currency counts.
uint64_t Counters::DepositsRecordedTotal() const {
  std::lock_guard g(state_->mu);
  uint64_t total = 0;
  for (const auto& [currency, n] : state_->deposits) total += n;
  return total;
}

namespace {
// Each endpoint's URL as it may be shown. Two endpoints that differ only in their credentials
// would show the same text, and one series name twice makes a scrape fail: the second and later
// ones are told apart by " #2", " #3", ... in the order of the list.
std::vector<std::string> ShownEndpoints(const std::vector<EndpointState>& endpoints) {
  // The result has one text per endpoint at the same index, and callers rely on that to pair
  // shown[i] with endpoints[i].
  std::vector<std::string> shown;
  std::map<std::string, int> seen;
  for (const auto& e : endpoints) {
    std::string text = util::RedactURL(e.url);
    // The count is kept under the text before its suffix is added, so three equal texts T come out
    // as "T", "T #2" and "T #3". Reordering the list would move the numbers to other endpoints.
    if (const int n = ++seen[text]; n > 1) text += fmt::format(" #{}", n);
    shown.push_back(std::move(text));
  }
  return shown;
}
}  // namespace

namespace {
// Shared by Evaluate and StandbyHealth so both bodies carry the same role fields. An unknown lease
// age is written as null rather than left out, so the key is present in either case.
void AddRole(boost::json::object& body, const Role& role) {
  body["role"] = role.active ? "active" : "standby";
  body["instance"] = role.instance;
  body["lease_holder"] = role.holder;
  body["term"] = role.term;
  if (role.leaseAgeSeconds)
    body["lease_age_seconds"] = *role.leaseAgeSeconds;
  else
    body["lease_age_seconds"] = nullptr;
}
}  // namespace

// The verdict starts from the database and can only get worse: each contract must have a head, a
// live subscription and a lag within maxLag, and no refused deposit may be waiting. With no
// contracts, only the database and the refused deposits decide.
Health Evaluate(const Snapshot& s, uint64_t maxLag) {
  namespace json = boost::json;
  Health h;
  h.ok = s.databaseOk;
  json::object db{{"ok", s.databaseOk}};
  // The database's own text may name its server, account or schema: it stays in the logs.
  if (!s.databaseOk) db["error"] = "the database did not answer";
  json::array endpoints;
  const std::vector<std::string> shown = ShownEndpoints(s.endpoints);
  for (size_t i = 0; i < s.endpoints.size(); ++i) {
    const auto& e = s.endpoints[i];
    // A disconnected endpoint is reported with its error but does not change h.ok by itself; it
    // counts only through a contract that has no head or falls behind.
    json::object o{{"url", shown[i]}, {"connected", e.connected}};
    if (e.connected)
      o["head"] = e.head;
    else
      o["error"] = util::RedactURLIn(e.error, e.url);
    endpoints.push_back(std::move(o));
  }
  json::array contracts;
  for (const auto& c : s.contracts) {
    json::object o{{"address", c.address},
                   {"endpoint", util::RedactURL(c.endpoint)},
                   {"synced", c.synced},
                   {"subscribed", c.subscribed}};
    bool ok = false;
    // Lag() is called only when a head is present, here and in Exposition. Without a head ok stays
    // false, since the lag cannot be judged.
    if (c.head) {
      const uint64_t lag = c.Lag();
      o["head"] = *c.head;
      o["confirmations"] = c.confirmations;
      o["lag"] = lag;
      // The limit itself is still healthy: with maxLag 10, a lag of 10 passes and 11 fails.
      ok = lag <= maxLag;
    } else {
      o["error"] = "its node did not answer";
    }
    if (!c.subscribed) {
      ok = false;
      // The missing head was noted first and is kept as the error; the subscription text appears
      // only when the node did answer.
      if (!o.contains("error")) o["error"] = "its live subscription is not running";
    }
    o["ok"] = ok;
    h.ok = h.ok && ok;
    contracts.push_back(std::move(o));
  }
  // Has to come before the body is built, because the status text is taken from h.ok.
  h.ok = h.ok && s.refusedDeposits == 0;
  json::object body{{"status", h.ok ? "ok" : "unhealthy"}, {"max_lag_blocks", maxLag},
                    {"database", std::move(db)},           {"endpoints", std::move(endpoints)},
                    {"contracts", std::move(contracts)},   {"refused_deposits", s.refusedDeposits}};
  if (s.role) AddRole(body, *s.role);
  h.json = json::serialize(body);
  return h;
}

// A standby reports ok without looking at the database or any node, so waiting for the lease does
// not make it unhealthy.
Health StandbyHealth(const Role& role) {
  boost::json::object body{{"status", "standby"}};
  AddRole(body, role);
  return Health{.ok = true, .json = boost::json::serialize(body)};
}

void Counters::Write(std::string& out) const {
  {
    // Held while the whole section is formatted, so all counters on a page belong to one moment.
    // The mutex is not recursive: calling another Counters method from in here would deadlock.
    std::lock_guard g(state_->mu);
    const State& c = *state_;
    Head(out, "coffer_deposits_recorded_total", "counter",
         "Deposits stored for the first time, by currency.");
    for (const auto& [currency, n] : c.deposits)
      out +=
          fmt::format("coffer_deposits_recorded_total{{currency=\"{}\"}} {}\n", Label(currency), n);
    Head(out, "coffer_deposits_refused_total", "counter",
         "Deposits the database refused for a reason of their data, kept aside.");
    out += fmt::format("coffer_deposits_refused_total {}\n", c.refused);
    Head(out, "coffer_callbacks_delivered_total", "counter",
         "Callback attempts the application server accepted.");
    out += fmt::format("coffer_callbacks_delivered_total {}\n", c.delivered);
    Head(out, "coffer_callbacks_failed_total", "counter",
         "Callback attempts that failed (to be tried again).");
    out += fmt::format("coffer_callbacks_failed_total {}\n", c.failed);
    Head(out, "coffer_callbacks_redelivered_total", "counter",
         "Callbacks an administrator made due again.");
    out += fmt::format("coffer_callbacks_redelivered_total {}\n", c.redelivered);
    Head(out, "coffer_callback_duration_seconds", "histogram",
         "Time of one callback attempt, delivered or not.");
    // The exposition format wants each bucket to include all smaller ones. After observations of
    // 0.03, 0.03 and 12 the buckets up to 0.025 print 0, those from 0.05 to 10 print 2, and +Inf
    // prints 3.
    uint64_t cumulative = 0;
    for (size_t i = 0; i < kLatencyBounds.size(); ++i) {
      cumulative += c.latency.buckets[i];
      out += fmt::format("coffer_callback_duration_seconds_bucket{{le=\"{}\"}} {}\n",
                         Num(kLatencyBounds[i]), cumulative);
    }
    // Uses count, not the running sum, so that observations above the last bound are included and
    // +Inf equals the _count sample.
    out +=
        fmt::format("coffer_callback_duration_seconds_bucket{{le=\"+Inf\"}} {}\n", c.latency.count);
    out += fmt::format("coffer_callback_duration_seconds_sum {}\n", Num(c.latency.sum));
    out += fmt::format("coffer_callback_duration_seconds_count {}\n", c.latency.count);
    Head(out, "coffer_http_requests_total", "counter",
         "Answered HTTP requests by server, route and status.");
    for (const auto& [k, n] : c.requests)
      out +=
          fmt::format("coffer_http_requests_total{{server=\"{}\",route=\"{}\",status=\"{}\"}} {}\n",
                      Label(std::get<0>(k)), Label(std::get<1>(k)), std::get<2>(k), n);
    Head(out, "coffer_admin_operations_total", "counter", "Admin operations by kind and outcome.");
    for (const auto& [k, n] : c.admin)
      out += fmt::format("coffer_admin_operations_total{{kind=\"{}\",outcome=\"{}\"}} {}\n",
                         Label(k.first), Label(k.second), n);
    Head(out, "coffer_reorganisations_total", "counter",
         "Reorganisations found under scanned blocks (each followed by a rescan).");
    out += fmt::format("coffer_reorganisations_total {}\n", c.reorganisations);
    Head(out, "coffer_deposits_dropped_by_reorg_total", "counter",
         "Stored deposits whose block a reorganisation dropped (already called back).");
    out += fmt::format("coffer_deposits_dropped_by_reorg_total {}\n", c.droppedByReorg);
    Head(out, "coffer_node_calls_total", "counter", "Calls that reached a node, per endpoint.");
    // The nodes are walked once per metric, not once in total, because the samples of one metric
    // must stand together under their header.
    for (const auto& [url, n] : c.nodes)
      out += fmt::format("coffer_node_calls_total{{endpoint=\"{}\"}} {}\n", Label(url), n.calls);
    Head(out, "coffer_node_errors_total", "counter", "Node calls that failed, per endpoint.");
    for (const auto& [url, n] : c.nodes)
      out += fmt::format("coffer_node_errors_total{{endpoint=\"{}\"}} {}\n", Label(url), n.errors);
    Head(out, "coffer_node_budget_waits_total", "counter",
         "Node calls that had to wait for the endpoint's request budget.");
    for (const auto& [url, n] : c.nodes)
      out += fmt::format("coffer_node_budget_waits_total{{endpoint=\"{}\"}} {}\n", Label(url),
                         n.blockedWaits);
    Head(out, "coffer_node_budget_wait_seconds_total", "counter",
         "Time spent waiting for the endpoint's request budget.");
    for (const auto& [url, n] : c.nodes)
      out += fmt::format("coffer_node_budget_wait_seconds_total{{endpoint=\"{}\"}} {}\n",
                         Label(url), Num(n.waitSeconds));
  }
}

namespace {
void WriteProcess(std::string& out) {
  const auto [threads, rss] = ProcessFigures();
  Head(out, "process_threads", "gauge", "Threads of the process.");
  out += fmt::format("process_threads {}\n", threads);
  Head(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  out += fmt::format("process_resident_memory_bytes {}\n", rss);
  Head(out, "process_start_time_seconds", "gauge",
       "Start time of the process since unix epoch in seconds.");
  out += fmt::format("process_start_time_seconds {}\n", Num(ProcessStartTime()));
}
}  // namespace

namespace {
// Without a role only the headers are written. A lease age that is not known gives no sample,
// since a 0 would read as a lease renewed just now.
void WriteRole(std::string& out, const std::optional<Role>& role) {
  Head(out, "coffer_ha_active", "gauge",
       "1 while this instance holds the lease and writes, 0 while it stands by.");
  if (role)
    out += fmt::format("coffer_ha_active{{instance=\"{}\"}} {}\n", Label(role->instance),
                       role->active ? 1 : 0);
  Head(out, "coffer_ha_term", "gauge", "The lease's term, held (active) or last seen (standby).");
  if (role) out += fmt::format("coffer_ha_term {}\n", role->term);
  Head(out, "coffer_ha_lease_age_seconds", "gauge",
       "Time since the last renewal of the lease this instance made or saw.");
  if (role && role->leaseAgeSeconds)
    out += fmt::format("coffer_ha_lease_age_seconds {}\n", Num(*role->leaseAgeSeconds));
}
}  // namespace

namespace {
// Decimal digits without leading zeros ("0" for none).
std::string_view Trimmed(std::string_view digits) {
  // "000120" gives "120", while "" and "000" give "0". The result is a view into the argument, so
  // it must not outlive the caller's text.
  const auto first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? std::string_view("0") : digits.substr(first);
}
// a < b for decimal digit strings.
bool DecimalLess(std::string_view a, std::string_view b) {
  a = Trimmed(a);
  b = Trimmed(b);
  // Without leading zeros the longer number is the larger, and at equal length text order is
  // numeric order: 99 < 100 by length, 120 < 130 by comparison. This works at any size, so amounts
  // beyond 64 bits need no big integer type.
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}
// A gauge's value: Prometheus keeps doubles, which hold any balance to 15 digits (strtod rounds
// correctly, so a threshold of 10^30 is 1e+30, not a neighbour of it).
double DecimalValue(std::string_view digits) {
  // strtod needs a terminated string, which a view does not promise, hence the copy.
  return std::strtod(std::string(Trimmed(digits)).c_str(), nullptr);
}
}  // namespace

bool WalletState::Low() const {
  // An unknown balance is not low, and a threshold of zero, however written, turns the check off.
  // A balance equal to the threshold is not low either. The comparison is on digits, not on the
  // rounded doubles the gauges show.
  return balance && Trimmed(threshold) != "0" && DecimalLess(*balance, threshold);
}

// Moves the decimal point 18 places on the text itself, so no digit is lost to rounding:
// "1500000000000000000" becomes "1.5". Trailing zeros of the fraction go, and with them the point
// when nothing is left.
std::string CoinUnits(const std::string& wei) {
  std::string digits(Trimmed(wei));
  // Pads to 19 digits so that one digit always remains for the whole part: "5" becomes eighteen
  // zeros and a 5, which prints as 0.000000000000000005.
  if (digits.size() <= 18) digits.insert(0, 19 - digits.size(), '0');
  std::string whole = digits.substr(0, digits.size() - 18);
  std::string fraction = digits.substr(digits.size() - 18);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  return fraction.empty() ? whole : whole + "." + fraction;
}

// Optional figures that the snapshot lacks get a header but no sample, so a failed reading shows
// as a gap and cannot be mistaken for a real 0. The counters are read at the time of the call, the
// other figures come from the snapshot.
std::string Exposition(const Counters& counters, const Snapshot& s) {
  std::string out;
  counters.Write(out);
  WriteRole(out, s.role);
  // A standby page ends after the counters, the role and the process figures; the database,
  // wallet, endpoint and contract gauges are left out. A snapshot without any role takes the full
  // path.
  if (s.role && !s.role->active) {
    WriteProcess(out);
    return out;
  }
  Head(out, "coffer_database_up", "gauge", "1 when the database answered this scrape.");
  out += fmt::format("coffer_database_up {}\n", s.databaseOk ? 1 : 0);
  Head(out, "coffer_refused_deposits_waiting", "gauge",
       "Refused deposits kept aside that the database has not taken yet.");
  out += fmt::format("coffer_refused_deposits_waiting {}\n", s.refusedDeposits);
  Head(out, "coffer_callbacks_undelivered", "gauge",
       "Stored deposits whose callback is not delivered yet.");
  if (s.callbacksUndelivered)
    out += fmt::format("coffer_callbacks_undelivered {}\n", *s.callbacksUndelivered);
  Head(out, "coffer_outgoing_pending_transactions", "gauge",
       "Outgoing transactions sent whose outcome is not decided yet (pending or dropped).");
  if (s.outgoingOpen)
    out += fmt::format("coffer_outgoing_pending_transactions {}\n", *s.outgoingOpen);
  Head(out, "coffer_outgoing_at_fee_cap_transactions", "gauge",
       "Outgoing transactions without a receipt whose fees reached chain.max_gas_price: they "
       "are not raised any more; the operator speeds them up or cancels them.");
  if (s.outgoingAtCap)
    out += fmt::format("coffer_outgoing_at_fee_cap_transactions {}\n", *s.outgoingAtCap);
  Head(out, "coffer_outgoing_oldest_pending_age_seconds", "gauge",
       "Age of the oldest outgoing transaction not decided yet; 0 when none is.");
  if (s.oldestOutgoingAgeSeconds)
    out += fmt::format("coffer_outgoing_oldest_pending_age_seconds {}\n",
                       Num(*s.oldestOutgoingAgeSeconds));
  Head(out, "coffer_wallet_balance_wei", "gauge",
       "Native balance of a wallet that pays (main: deployments and withdrawals; checkout: "
       "transfers), in wei.");
  for (const auto& w : s.wallets)
    if (w.balance)
      out += fmt::format("coffer_wallet_balance_wei{{wallet=\"{}\",chain=\"{}\"}} {}\n",
                         Label(w.wallet), w.chainId, Num(DecimalValue(*w.balance)));
  Head(out, "coffer_wallet_balance_threshold_wei", "gauge",
       "The native balance in wei under which the wallet runs dry (0: no threshold).");
  // Written for every wallet, even one whose balance is unknown and was skipped above, so the
  // threshold series has no gaps.
  for (const auto& w : s.wallets)
    out += fmt::format("coffer_wallet_balance_threshold_wei{{wallet=\"{}\",chain=\"{}\"}} {}\n",
                       Label(w.wallet), w.chainId, Num(DecimalValue(w.threshold)));
  const std::vector<std::string> shown = ShownEndpoints(s.endpoints);
  Head(out, "coffer_endpoint_up", "gauge", "1 when the node answered this scrape.");
  for (size_t i = 0; i < s.endpoints.size(); ++i)
    out += fmt::format("coffer_endpoint_up{{endpoint=\"{}\"}} {}\n", Label(shown[i]),
                       s.endpoints[i].connected ? 1 : 0);
  Head(out, "coffer_endpoint_head_block", "gauge", "The node's latest block number.");
  // A node that is down has its 0 in coffer_endpoint_up but no head sample, as a head of 0 would
  // look like a real block number.
  for (size_t i = 0; i < s.endpoints.size(); ++i)
    if (s.endpoints[i].connected)
      out += fmt::format("coffer_endpoint_head_block{{endpoint=\"{}\"}} {}\n", Label(shown[i]),
                         s.endpoints[i].head);
  Head(out, "coffer_contract_synced_block", "gauge",
       "Last block whose deposits are recorded, per contract.");
  for (const auto& c : s.contracts)
    out += fmt::format("coffer_contract_synced_block{{contract=\"{}\"}} {}\n", Label(c.address),
                       c.synced);
  Head(out, "coffer_contract_lag_blocks", "gauge",
       "Blocks between the contract's node head less its confirmations and its synced block.");
  for (const auto& c : s.contracts)
    if (c.head)
      out += fmt::format("coffer_contract_lag_blocks{{contract=\"{}\"}} {}\n", Label(c.address),
                         c.Lag());
  WriteProcess(out);
  return out;
}

}  // namespace monitoring
