/*
 * Matches requests to registered routes and runs each through its chain of handlers, with logging
 * and exception recovery available as middleware. Registration through an Engine or its groups
 * stores a full copy of the chain per route. ServeHTTP picks the best route, points the Context at
 * that chain and starts it; from there Context::Next and Abort steer control by moving one index.
 * Process-wide defaults for mode and writers sit behind a mutex and are read when an engine or a
 * default logger is made, so they must be set before that.
 */
#include "net/router.hpp"

#include "util/clock.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <mutex>
#include <typeinfo>

namespace net {

namespace {

// mu guards the three fields below. An empty writer means none was set, and the getters then fall
// back to stdout or stderr.
struct Settings {
  std::mutex mu;
  Mode mode = Mode::Debug;
  Writer out;
  Writer err;
};

// Returns the object without locking, so the caller takes mu itself. The mutex is not recursive:
// calling GetMode or another accessor while holding it would deadlock. As a function-local static
// it is built on first use, which makes it usable from other static initialisers.
Settings& settings() {
  static Settings s;
  return s;
}

void writeFile(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

// Keeps empty segments, so a trailing slash makes a different path: "/a/b" gives "a", "b", while
// "/a/" gives "a", "" and "/" gives a single "". Patterns and request paths are both split here,
// which keeps them comparable.
std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  size_t start = 0;
  while (true) {
    auto pos = path.find('/', start);
    out.emplace_back(path.substr(start, pos == std::string_view::npos ? pos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

// Joins a group prefix and a relative path; a trailing slash of the relative path is kept.
std::string joinPaths(std::string_view base, std::string_view rel) {
  // An empty relative path yields the base untouched. Otherwise exactly one slash joins the two
  // when rel has at most one in front: "/" with "users" gives "/users", and "/api/" with "/x"
  // gives "/api/x".
  if (rel.empty()) return std::string(base);
  std::string out(base);
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (rel.front() != '/') out += '/';
  out += rel;
  return out;
}

std::string localTimestamp(std::chrono::system_clock::time_point t) {
  return util::LocalTimestamp(t, "%Y/%m/%d - %H:%M:%S");
}

// Durations in the short form a reader expects: 850ns, 12.5µs, 3.2ms, 1.5s.
std::string formatLatency(std::chrono::nanoseconds d) {
  auto ns = double(d.count());
  if (d < std::chrono::microseconds(1)) return fmt::format("{}ns", d.count());
  if (d < std::chrono::milliseconds(1)) return fmt::format("{:.3f}µs", ns / 1e3);
  if (d < std::chrono::seconds(1)) return fmt::format("{:.3f}ms", ns / 1e6);
  return fmt::format("{:.3f}s", ns / 1e9);
}

// Runs last in the chain of an unmatched request. It stays silent when a middleware has already
// written an answer or changed the status from the 404 set by ServeHTTP.
void notFound(Context& c) {
  if (c.Written()) return;
  if (c.StatusCode() == 404) c.String(404, "404 page not found");
}

}  // namespace

Writer StdoutWriter() {
  return [](std::string_view s) { writeFile(stdout, s); };
}
Writer StderrWriter() {
  return [](std::string_view s) { writeFile(stderr, s); };
}

void SetMode(Mode mode) {
  std::lock_guard lock(settings().mu);
  settings().mode = mode;
}
Mode GetMode() {
  std::lock_guard lock(settings().mu);
  return settings().mode;
}
bool IsDebugging() {
  return GetMode() == Mode::Debug;
}

void SetDefaultWriter(Writer w) {
  std::lock_guard lock(settings().mu);
  settings().out = std::move(w);
}
Writer DefaultWriter() {
  std::lock_guard lock(settings().mu);
  return settings().out ? settings().out : StdoutWriter();
}
void SetDefaultErrorWriter(Writer w) {
  std::lock_guard lock(settings().mu);
  settings().err = std::move(w);
}
Writer DefaultErrorWriter() {
  std::lock_guard lock(settings().mu);
  return settings().err ? settings().err : StderrWriter();
}

// ---- Context ----

Context::Context(Request req, util::Context ctx) : req_(std::move(req)), ctx_(std::move(ctx)) {}

// Returns the first header of that name. A missing header and one with an empty value both come
// back as an empty string.
std::string Context::GetHeader(std::string_view name) const {
  for (const auto& [k, v] : req_.headers)
    if (util::EqualIgnoringCase(k, name)) return v;
  return {};
}

// Uses the peer's address alone and consults no forwarding header, so behind a proxy this is the
// proxy's address. A host part that itself holds ':' is taken for an unbracketed IPv6 address,
// whose last group must not be cut off as a port.
std::string Context::ClientIP() const {
  std::string_view a = req_.remoteAddr;
  const util::HostPort hp = util::SplitHostPort(a);
  if (hp.bracketed) return hp.unclosed ? std::string(a.substr(1)) : hp.host;
  // "ip:port" with one ':'; anything else is shown whole.
  if (hp.Port() && hp.host.find(':') == std::string::npos) return hp.host;
  return std::string(a);
}

std::string Context::Param(std::string_view key) const {
  for (const auto& p : params_)
    if (p.key == key) return p.value;
  return {};
}

// Replaces an existing value whatever the name's case, so a response carries one value per name
// set here; a second Set-Cookie, for example, would overwrite the first.
void Context::Header(std::string_view name, std::string_view value) {
  for (auto& [k, v] : res_.headers) {
    if (util::EqualIgnoringCase(k, name)) {
      v = value;
      return;
    }
  }
  res_.headers.emplace_back(std::string(name), std::string(value));
}

void Context::Data(int code, std::string_view contentType, std::string body) {
  res_.status = code;
  Header("Content-Type", contentType);
  res_.body = std::move(body);
  written_ = true;
}

// Leaves the status as it was, so the caller has to set a new one, as RecoveryWithWriter does with
// 500.
void Context::ResetResponse() {
  res_.headers.clear();
  res_.body.clear();
  written_ = false;
}

namespace {
// Far beyond the length of a real chain, yet well below the largest size_t. The Next calls still
// unwinding after an abort each add one to the index; from the maximum that would wrap to 0 and
// run the chain again.
constexpr size_t kAborted = size_t(1) << 30;
}

// A middleware calls this to run the rest of the chain and then carries on with its own work. The
// index is shared by the nested calls, so once the inner loop has reached the end the outer ones
// find nothing left and no handler runs twice. A handler that returns without calling Next does
// not stop the chain, because the loop moves on; only Abort does.
void Context::Next() {
  if (!handlers_) return;
  ++index_;
  while (index_ < handlers_->size()) {
    (*handlers_)[index_](*this);
    ++index_;
  }
}

void Context::Abort() {
  index_ = kAborted;
}
void Context::AbortWithStatus(int code) {
  Status(code);
  Abort();
}
bool Context::IsAborted() const {
  return index_ >= kAborted;
}

// ---- Routing ----

RouterGroup& RouterGroup::Use(HandlerFunc middleware) {
  handlers_.push_back(std::move(middleware));
  return *this;
}

RouterGroup RouterGroup::Group(std::string_view relativePath, HandlersChain middleware) {
  // The chain is copied at this moment. Middleware added to the parent with Use afterwards does
  // not reach this group, nor do routes already registered pick it up.
  HandlersChain chain = handlers_;
  for (auto& m : middleware) chain.push_back(std::move(m));
  return RouterGroup(engine_, joinPaths(basePath_, relativePath), std::move(chain));
}

void RouterGroup::Handle(std::string_view method, std::string_view relativePath,
                         HandlerFunc handler) {
  HandlersChain chain = handlers_;
  chain.push_back(std::move(handler));
  engine_->addRoute(std::string(method), joinPaths(basePath_, relativePath), std::move(chain));
}

Engine::Engine()
    : Engine(
          EngineOptions{.mode = GetMode(), .out = DefaultWriter(), .err = DefaultErrorWriter()}) {}

Engine::Engine(EngineOptions options)
    : RouterGroup(this, "/", {}),
      mode_(options.mode),
      out_(options.out ? std::move(options.out) : StdoutWriter()),
      err_(options.err ? std::move(options.err) : StderrWriter()) {
  if (mode_ == Mode::Debug) {
    out_(
        "[NET-debug] [WARNING] Running in \"debug\" mode. Switch to \"release\" mode in "
        "production.\n");
  }
}

std::shared_ptr<Engine> New() {
  return std::make_shared<Engine>();
}

std::shared_ptr<Engine> New(EngineOptions options) {
  return std::make_shared<Engine>(std::move(options));
}

// ServeHTTP reads routes_ without a lock and keeps a pointer into it, so registration has to be
// finished before requests are served. A repeated method and pattern ends the process at once.
void Engine::addRoute(std::string method, std::string pattern, HandlersChain handlers) {
  if (pattern.empty() || pattern.front() != '/') pattern.insert(pattern.begin(), '/');
  for (const auto& r : routes_) {
    if (r.method == method && r.pattern == pattern) {
      fmt::print(stderr, "net: route {} {} is registered twice\n", method, pattern);
      std::abort();
    }
  }
  if (mode_ == Mode::Debug) {
    out_(fmt::format("[NET-debug] {:<7} {:<25} --> {} handlers\n", method, pattern,
                     handlers.size()));
  }
  // The pattern is copied here, not moved, because splitPath reads it in the next initialiser.
  Route r{std::move(method), pattern, splitPath(pattern), std::move(handlers)};
  routes_.push_back(std::move(r));
}

std::vector<std::pair<std::string, std::string>> Engine::Routes() const {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(routes_.size());
  for (const auto& r : routes_) out.emplace_back(r.method, r.pattern);
  return out;
}

void Engine::ServeHTTP(Context& c) {
  const auto parts = splitPath(c.Path());
  const Route* best = nullptr;
  std::vector<bool> bestKinds;
  for (const auto& r : routes_) {
    if (r.method != c.Method() || r.segments.size() != parts.size()) continue;
    std::vector<bool> kinds(parts.size());
    bool ok = true;
    for (size_t i = 0; i < parts.size() && ok; ++i) {
      const auto& s = r.segments[i];
      kinds[i] = !s.empty() && s.front() == ':';
      // A parameter takes any segment except an empty one, so "/users/" does not match
      // "/users/:id".
      ok = kinds[i] ? !parts[i].empty() : s == parts[i];
    }
    // A literal segment wins over a parameter at the first place where two routes differ.
    if (ok && (!best || kinds < bestKinds)) {
      // Kinds compare from left to right with literal (false) below parameter (true). For
      // "/users/me" the route "/users/me" has {false, false} and beats "/users/:id" with {false,
      // true}, in whichever order they were registered. On a tie the earlier route stays.
      best = &r;
      bestKinds = std::move(kinds);
    }
  }
  HandlersChain noRoute;
  if (best) {
    for (size_t i = 0; i < parts.size(); ++i)
      if (bestKinds[i]) c.params_.push_back({best->segments[i].substr(1), parts[i]});
    c.fullPath_ = best->pattern;
    c.handlers_ = &best->handlers;
  } else {
    // Only the engine's own middleware runs for an unmatched request, not that of any group. A
    // known path with another method ends here too, as a 404.
    noRoute = handlers_;
    noRoute.push_back(notFound);
    c.Status(404);
    c.handlers_ = &noRoute;
  }
  // Next increments before it reads, so the largest value wraps to 0 and the first handler runs.
  c.index_ = size_t(-1);
  c.Next();
  // The unmatched chain is a local variable, so the pointer must not outlive this call.
  c.handlers_ = nullptr;
}

// ---- Middleware ----

HandlerFunc Logger() {
  return LoggerWithWriter(DefaultWriter());
}

HandlerFunc LoggerWithWriter(Writer w) {
  // The line is written after Next returns, so an exception passing through leaves no entry.
  // Register Recovery after the logger: it then catches the exception further in, and the request
  // is logged with its 500. The steady clock measures the latency, so a change of the system time
  // cannot distort it.
  return [w = std::move(w)](Context& c) {
    const auto wallStart = std::chrono::system_clock::now();
    const auto start = std::chrono::steady_clock::now();
    std::string path = c.Path();
    if (!c.RawQuery().empty()) path += "?" + c.RawQuery();
    c.Next();
    auto latency = std::chrono::steady_clock::now() - start;
    // The path is decoded and comes from the client, like the method: escaped, neither can
    // start a line of its own.
    w(fmt::format("[NET] {} | {:3} | {:>13} | {:>15} | {:<7} \"{}\"\n", localTimestamp(wallStart),
                  c.StatusCode(), formatLatency(latency), util::EscapeControl(c.ClientIP()),
                  util::EscapeControl(c.Method()), util::EscapeControl(path)));
  };
}

HandlerFunc Recovery() {
  return RecoveryWithWriter(DefaultErrorWriter());
}

HandlerFunc RecoveryWithWriter(Writer w) {
  return [w = std::move(w)](Context& c) {
    std::string what;
    try {
      c.Next();
      return;
    } catch (const std::exception& e) {
      what = fmt::format("{} ({})", e.what(), typeid(e).name());
    } catch (...) {
      what = "unknown exception";
    }
    using util::EscapeControl;
    std::string report = fmt::format("\n[Recovery] {} panic recovered:\n{} {}\n",
                                     localTimestamp(std::chrono::system_clock::now()),
                                     EscapeControl(c.Method()), EscapeControl(c.Path()));
    for (const auto& [k, v] : c.Headers()) {
      // Credentials stay out of the crash report.
      report += fmt::format("{}: {}\n", EscapeControl(k),
                            util::EqualIgnoringCase(k, "Authorization") ? "*" : EscapeControl(v));
    }
    report += fmt::format("\n{}\n\n", EscapeControl(what));
    w(report);
    c.ResetResponse();
    // The abort is needed as well as the status: the index still stands at the handler that threw,
    // and the enclosing Next would otherwise go on with the handlers after it.
    c.AbortWithStatus(500);
  };
}

}  // namespace net
