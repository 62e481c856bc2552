/*
 * Turns one snapshot of the service, its history points and its noted errors into a complete HTML
 * page held in a string. Collect runs first and does the judging and redacting: it asks Evaluate
 * for the health, strips the node URLs and computes the deposit rate. RenderStatusPage then only
 * formats the resulting StatusData, handing one output string through the section helpers in page
 * order. Table text goes through Cell and thus EscapeHTML, while Plot returns finished SVG that is
 * inserted as it is. Nothing is kept between calls, so two pages can be rendered at once from
 * separate data.
 */
#include "monitoring/statusPage.hpp"

#include "util/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>

namespace monitoring {

namespace {

// The plot's frame, in SVG user units.
constexpr double kWidth = 480, kHeight = 150;
// The margins leave a plot area of 480 - 44 - 10 = 426 by 150 - 12 - 24 = 114 units. The wide left
// margin holds the value labels and the bottom one the time labels, so longer labels need wider
// margins here.
constexpr double kLeft = 44, kRight = 10, kTop = 12, kBottom = 24;

// gmtime_r fills the caller's tm rather than a shared static one, so pages rendered on several
// threads don't disturb each other. strftime returns 0 when the text does not fit the 64 bytes,
// and the result is then an empty string.
std::string UTCTime(int64_t unixSeconds, const char* format) {
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// A figure for an axis label: whole numbers without a fraction, others with one or two digits.
std::string Figure(double v) {
  if (std::abs(v - std::round(v)) < 1e-9) return fmt::format("{}", static_cast<int64_t>(v));
  return fmt::format("{:.2g}", v);
}

constexpr std::string_view kStyle = R"(
body{font:14px/1.4 system-ui,sans-serif;margin:0 auto;padding:16px 24px;max-width:1040px;
color:#1d2433;background:#f6f7f9}
h1{font-size:22px;margin:0}h2{font-size:16px;margin:22px 0 8px}
header{display:flex;align-items:baseline;gap:16px;flex-wrap:wrap}
.muted{color:#5f6b7a}.badge{padding:2px 10px;border-radius:10px;font-weight:600;color:#fff}
.good{background:#2e7d32}.bad{background:#c62828}
table{border-collapse:collapse;width:100%;background:#fff;border:1px solid #dde1e6}
th,td{text-align:left;padding:5px 10px;border-bottom:1px solid #e8ebef;vertical-align:top}
th{background:#eef1f4;font-weight:600}td.n{text-align:right;font-variant-numeric:tabular-nums}
.mono{font-family:ui-monospace,monospace;font-size:13px;word-break:break-all}
.ok{color:#2e7d32;font-weight:600}.down{color:#c62828;font-weight:600}
.figures{display:flex;gap:12px;flex-wrap:wrap;margin:0}
.figures div{background:#fff;border:1px solid #dde1e6;padding:6px 14px}
.figures b{font-size:18px}
.plots{display:flex;gap:16px;flex-wrap:wrap}
figure{margin:0;background:#fff;border:1px solid #dde1e6;padding:8px}
figcaption{font-weight:600;margin-bottom:4px}
svg text{font:11px system-ui,sans-serif;fill:#5f6b7a}
)";

// Appends the cells unescaped, since they are finished td elements. Pass only what Cell returns;
// raw text here would reach the page as markup.
void Row(std::string& out, std::initializer_list<std::string> cells) {
  out += "<tr>";
  for (const auto& c : cells) out += c;
  out += "</tr>\n";
}

// Escapes text but writes cls into the attribute as it stands, so cls must be a class name fixed
// in the code and never text from outside.
std::string Cell(std::string_view text, std::string_view cls = "") {
  if (cls.empty()) return fmt::format("<td>{}</td>", EscapeHTML(text));
  return fmt::format("<td class=\"{}\">{}</td>", cls, EscapeHTML(text));
}

void Contracts(std::string& out, const StatusData& d) {
  out += fmt::format("<h2>Contracts</h2>\n");
  if (d.contracts.empty()) {
    out += "<p class=\"muted\">No contract is tracked.</p>\n";
    return;
  }
  out +=
      "<table><thead><tr><th>Contract</th><th>Node</th><th>Synced block</th><th>Head</th>"
      "<th>Lag</th><th>State</th></tr></thead><tbody>\n";
  for (const auto& c : d.contracts) {
    // A row starts out as "down" with dashes for figures; only the last branch below turns it
    // "ok". A state added later therefore shows as bad unless it says otherwise.
    std::string head = "-", lag = "-", state, cls = "down";
    if (c.head) {
      // The lag is counted against the head less the confirmations, not the head shown beside it.
      // With head 1000, 12 confirmations and synced block 980 it is 988 - 980 = 8, although the
      // two block columns differ by 20.
      const uint64_t behind = c.Lag();
      head = std::to_string(*c.head);
      lag = std::to_string(behind);
      // A stopped subscription is reported before the lag, because such a contract is unhealthy
      // even when it has caught up. A lag equal to maxLag still counts as in sync.
      if (!c.subscribed)
        state = "live subscription not running";
      else if (behind > d.maxLag)
        state = fmt::format("more than {} blocks behind", d.maxLag);
      else
        state = "in sync", cls = "ok";
    } else {
      state = "its node did not answer";
    }
    Row(out,
        {Cell(c.address, "mono"), Cell(c.endpoint, "mono"), Cell(std::to_string(c.synced), "n"),
         Cell(head, "n"), Cell(lag, "n"), Cell(state, cls)});
  }
  out += "</tbody></table>\n";
}

void Endpoints(std::string& out, const StatusData& d) {
  out += "<h2>Endpoints</h2>\n";
  if (d.endpoints.empty()) {
    out += "<p class=\"muted\">No endpoint is configured.</p>\n";
    return;
  }
  out +=
      "<table><thead><tr><th>Node</th><th>State</th><th>Head</th><th>Error</th></tr></thead>"
      "<tbody>\n";
  for (const auto& e : d.endpoints)
    Row(out,
        {Cell(e.url, "mono"), Cell(e.connected ? "alive" : "down", e.connected ? "ok" : "down"),
         Cell(e.connected ? std::to_string(e.head) : "-", "n"), Cell(e.error)});
  out += "</tbody></table>\n";
}

void Wallets(std::string& out, const StatusData& d) {
  out += "<h2>Wallets</h2>\n";
  out +=
      "<table><thead><tr><th>Wallet</th><th>Address</th><th>Balance</th><th>Runs dry under</th>"
      "<th>State</th></tr></thead><tbody>\n";
  for (const auto& w : d.wallets) {
    const std::string coin = " " + w.coin;
    // A balance no node reported is tested before Low(), which is false for an unknown balance;
    // without that order the wallet would be shown as "ok". Unknown and low share the "down"
    // style.
    const bool known = w.balance.has_value();
    const bool noThreshold = CoinUnits(w.threshold) == "0";
    Row(out, {Cell(w.wallet), Cell(w.address, "mono"),
              Cell(known ? CoinUnits(*w.balance) + coin : "-", "n"),
              Cell(noThreshold ? "-" : CoinUnits(w.threshold) + coin, "n"),
              Cell(!known    ? "unknown"
                   : w.Low() ? "low"
                             : "ok",
                   !known || w.Low() ? "down" : "ok")});
  }
  out += "</tbody></table>\n";
}

// When the database does not answer, both counts are replaced by "-". Collect has stored 0 for a
// backlog it could not read, and printing that would look like an empty backlog.
void Figures(std::string& out, const StatusData& d) {
  out += "<div class=\"figures\">";
  if (d.role)
    out += fmt::format("<div>Instance <b>{}</b> <b class=\"ok\">active</b>, term <b>{}</b></div>",
                       EscapeHTML(d.role->instance), d.role->term);
  out += fmt::format("<div>Database <b class=\"{}\">{}</b></div>", d.databaseOk ? "ok" : "down",
                     d.databaseOk ? "answering" : "not answering");
  out += fmt::format("<div>Undelivered callbacks <b>{}</b></div>",
                     d.databaseOk ? std::to_string(d.undeliveredCallbacks) : "-");
  out += fmt::format("<div>Refused deposits waiting <b>{}</b></div>",
                     d.databaseOk ? std::to_string(d.refusedDeposits) : "-");
  out += "</div>\n";
}

void Errors(std::string& out, const StatusData& d) {
  out += "<h2>Recent errors</h2>\n";
  if (d.errors.empty()) {
    out += "<p class=\"muted\">None since the start.</p>\n";
    return;
  }
  out +=
      "<table><thead><tr><th>Last seen (UTC)</th><th>Source</th><th>Times</th><th>Error</th>"
      "</tr></thead><tbody>\n";
  // Newest first.
  for (auto it = d.errors.rbegin(); it != d.errors.rend(); ++it)
    Row(out, {Cell(UTCTime(it->unixSeconds, "%Y-%m-%d %H:%M:%S")), Cell(it->source),
              Cell(std::to_string(it->count), "n"), Cell(it->text, "mono")});
  out += "</tbody></table>\n";
}

}  // namespace

// The bytes are made valid UTF-8 first, then examined one at a time. That cannot split a
// character, because each byte of a multi-byte UTF-8 sequence is 0x80 or above and so never equals
// one of the five ASCII characters replaced. Both quote characters are covered, so the result also
// fits inside a quoted attribute, as Plot uses it for aria-label.
std::string EscapeHTML(std::string_view text) {
  const std::string valid = util::ValidUTF8(text);
  std::string out;
  out.reserve(valid.size());
  for (char c : valid) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Rounds the top of a scale up so that the axis labels stay short: 37 has power 10, the steps 10
// and 20 are too small, and 50 is returned; 70 passes 50 and gets 100. The slight tolerance keeps
// a value that is a rounding error above a step from jumping to the next one. The result is at
// least 1, which lets Plot divide by it even for an empty or all-zero series.
double NiceCeiling(double v) {
  if (!(v > 1)) return 1;  // also NaN
  const double power = std::pow(10, std::floor(std::log10(v)));
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (m * power >= v * (1 - 1e-12)) return m * power;
  return 10 * power;
}

// Works in two passes over the points: the first finds the highest value in the window to fix the
// scale, the second maps the points to coordinates and splits them into runs. windowSeconds must
// be above 0, since x divides by it.
std::string Plot(const Series& s, int64_t nowUnixSeconds, int64_t windowSeconds,
                 int64_t gapSeconds) {
  const double plotW = kWidth - kLeft - kRight, plotH = kHeight - kTop - kBottom;
  const int64_t from = nowUnixSeconds - windowSeconds;
  double top = 0;
  // Applies the same window limits as the drawing loop further down. A peak that has already left
  // the window thus no longer flattens the curve that is still visible.
  for (const auto& [t, v] : s.points)
    if (v && t >= from && t <= nowUnixSeconds) top = std::max(top, *v);
  const double yMax = NiceCeiling(top);
  auto x = [&](int64_t t) {
    return kLeft + plotW * static_cast<double>(t - from) / static_cast<double>(windowSeconds);
  };
  // SVG counts y downwards, so the value is subtracted from the bottom edge: 0 lands at 126 and
  // yMax at 12. The clamp keeps a value outside the scale on the frame's edge.
  auto y = [&](double v) { return kTop + plotH - plotH * std::clamp(v / yMax, 0.0, 1.0); };

  std::string out = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} "
      "{1}\" role=\"img\" aria-label=\"{2}\">\n",
      kWidth, kHeight, EscapeHTML(s.title));
  // Grid and axes: 0, half and the top of the scale; an hour ago, half an hour ago, now.
  for (double f : {0.0, 0.5, 1.0}) {
    const double gy = y(yMax * f);
    out += fmt::format(
        "<line x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\" stroke=\"#dde1e6\"/>"
        "<text x=\"{:.1f}\" y=\"{:.1f}\" text-anchor=\"end\">{}</text>\n",
        kLeft, gy, kLeft + plotW, gy, kLeft - 6, gy + 4, Figure(yMax * f));
  }
  const double minutes = static_cast<double>(windowSeconds) / 60;
  for (double f : {0.0, 0.5, 1.0}) {
    const double gx = kLeft + plotW * f;
    const std::string label = f == 1.0 ? "now" : fmt::format("-{} min", Figure(minutes * (1 - f)));
    out += fmt::format("<text x=\"{:.1f}\" y=\"{:.1f}\" text-anchor=\"{}\">{}</text>\n", gx,
                       kHeight - 6,
                       f == 0.0   ? "start"
                       : f == 1.0 ? "end"
                                  : "middle",
                       label);
  }
  // The points in runs: a missing value or a gap in time starts a new run.
  std::vector<std::vector<std::pair<double, double>>> runs;
  int64_t last = 0;
  // Says whether the last run may be extended. It starts out false, so the first point drawn
  // creates a run before runs.back() is used.
  bool open = false;
  for (const auto& [t, v] : s.points) {
    if (t < from || t > nowUnixSeconds) continue;
    if (!v) {
      open = false;
      continue;
    }
    // The comparison relies on points in ascending time. With a gap limit of 90 s, samples 90 s
    // apart are still joined and samples 120 s apart begin a new run.
    if (!open || t - last > gapSeconds) runs.emplace_back();
    runs.back().emplace_back(x(t), y(*v));
    last = t;
    open = true;
  }
  if (runs.empty())
    out += fmt::format(
        "<text x=\"{:.1f}\" y=\"{:.1f}\" text-anchor=\"middle\">no samples yet</text>\n",
        kLeft + plotW / 2, kTop + plotH / 2);
  for (const auto& run : runs) {
    // A polyline with a single point draws nothing visible, so a lone sample between two gaps is
    // drawn as a dot.
    if (run.size() == 1) {
      out += fmt::format("<circle cx=\"{:.1f}\" cy=\"{:.1f}\" r=\"2.5\" fill=\"#1565c0\"/>\n",
                         run[0].first, run[0].second);
      continue;
    }
    std::string pts;
    for (const auto& [px, py] : run)
      pts += fmt::format("{}{:.1f},{:.1f}", pts.empty() ? "" : " ", px, py);
    out += fmt::format(
        "<polyline points=\"{}\" fill=\"none\" stroke=\"#1565c0\" stroke-width=\"2\" "
        "stroke-linejoin=\"round\"/>\n",
        pts);
  }
  out += "</svg>";
  return out;
}

StatusData Collect(const Snapshot& s, uint64_t maxLag, const std::vector<HistoryPoint>& points,
                   int64_t stepSeconds, int64_t windowSeconds, std::vector<NotedError> errors,
                   int64_t nowUnixSeconds) {
  StatusData d;
  d.nowUnixSeconds = nowUnixSeconds;
  // Reloading follows the sampling step, but stays between 5 and 300 seconds: a step of 1 gives 5,
  // a step of 600 gives 300.
  d.refreshSeconds = static_cast<int>(std::clamp<int64_t>(stepSeconds, 5, 300));
  d.windowSeconds = windowSeconds;
  // Three steps leave room for late or lost samples: at a step of 30 s the limit is 90 s, so two
  // missing samples in a row don't break the line, but a third does.
  d.gapSeconds = 3 * stepSeconds;
  d.maxLag = maxLag;
  d.healthy = Evaluate(s, maxLag).ok;
  d.role = s.role;
  d.databaseOk = s.databaseOk;
  d.undeliveredCallbacks = s.callbacksUndelivered.value_or(0);
  d.refusedDeposits = s.refusedDeposits;
  for (const auto& e : s.endpoints) {
    EndpointState shown = e;
    shown.url = util::RedactURL(e.url);
    // The node's full URL is passed along so that it can be found within the error text; the
    // already redacted one would not match there. A connected node shows no error, whatever the
    // snapshot still holds.
    shown.error = e.connected ? "" : util::RedactURLIn(e.error, e.url);
    d.endpoints.push_back(std::move(shown));
  }
  for (const auto& c : s.contracts) {
    ContractState shown = c;
    shown.endpoint = util::RedactURL(c.endpoint);
    d.contracts.push_back(std::move(shown));
  }
  d.wallets = s.wallets;
  d.depositRate.title = "Deposits recorded per minute";
  d.backlog.title = "Undelivered callbacks";
  for (size_t i = 0; i < points.size(); ++i) {
    const auto& p = points[i];
    // A backlog that could not be read stays in the series as a point without a value. Plot breaks
    // the line there instead of drawing a drop to zero.
    d.backlog.points.emplace_back(p.unixSeconds,
                                  p.undeliveredCallbacks
                                      ? std::optional<double>(double(*p.undeliveredCallbacks))
                                      : std::nullopt);
    // A rate needs two samples, so the first point only serves as the base for the next, and the
    // rate series is shorter than the backlog series.
    if (i == 0) continue;
    const auto& before = points[i - 1];
    const int64_t dt = p.unixSeconds - before.unixSeconds;
    // Two samples at the same or a reversed time, or a counter that went down, give no meaningful
    // rate and are left out. Otherwise a rise from 10 to 13 deposits within 30 s becomes 3 * 60 /
    // 30 = 6 per minute.
    if (dt <= 0 || p.depositsRecorded < before.depositsRecorded) continue;
    d.depositRate.points.emplace_back(
        p.unixSeconds, static_cast<double>(p.depositsRecorded - before.depositsRecorded) * 60.0 /
                           static_cast<double>(dt));
  }
  d.errors = std::move(errors);
  return d;
}

// Expects data prepared by Collect: URLs and error texts are escaped here but not redacted, so a
// StatusData filled straight from a snapshot would show the nodes' full URLs.
std::string RenderStatusPage(const StatusData& d) {
  std::string out;
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  out += fmt::format("<meta http-equiv=\"refresh\" content=\"{}\">\n", d.refreshSeconds);
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  out += "<title>Coffer status</title>\n<style>";
  out += kStyle;
  out += "</style>\n</head>\n<body>\n<header><h1>Coffer status</h1>";
  out += fmt::format("<span class=\"badge {}\">{}</span>", d.healthy ? "good" : "bad",
                     d.healthy ? "healthy" : "unhealthy");
  out += fmt::format("<span class=\"muted\">{} UTC, refreshed every {} s</span></header>\n",
                     UTCTime(d.nowUnixSeconds, "%Y-%m-%d %H:%M:%S"), d.refreshSeconds);
  Contracts(out, d);
  Endpoints(out, d);
  Wallets(out, d);
  out += fmt::format("<h2>Last {} minutes</h2>\n", d.windowSeconds / 60);
  Figures(out, d);
  out += "<div class=\"plots\" style=\"margin-top:12px\">\n";
  for (const Series* s : {&d.depositRate, &d.backlog})
    out += fmt::format("<figure><figcaption>{}</figcaption>\n{}\n</figure>\n", EscapeHTML(s->title),
                       Plot(*s, d.nowUnixSeconds, d.windowSeconds, d.gapSeconds));
  out += "</div>\n";
  Errors(out, d);
  out += "</body>\n</html>\n";
  return out;
}

}  // namespace monitoring
