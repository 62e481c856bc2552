// The process entry: settings, serve mode, assembly, the admin and user HTTP servers with their
// logs, and the orderly shutdown on an interrupt.
#include "api/assembly.hpp"
#include "api/userAPI.hpp"
#include "config/config.hpp"
#include "contextWithLogger/contextWithLogger.hpp"
#include "db/db.hpp"
#include "ha/lease.hpp"
#include "monitoring/monitoring.hpp"
#include "net/hostCheck.hpp"
#include "net/router.hpp"
#include "net/server.hpp"
#include "security/security.hpp"
#include "service/serve_mode.hpp"
#include "service/settings.hpp"
#include "serviceLogger/serviceLogger.hpp"
#include "transactionSender/transactionSender.hpp"
#include "util/channel.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/file.hpp"
#include "util/thread.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDevelopmentWarning =
    "WARNING! Service is not set by 'release' mode, Security module may not working";

// The start banner goes into the file only, never to standard output.
void writeStartBanner(int fd) {
  util::WriteAll(fd, serviceLogger::Banner("StartAt:", config::mode()));
}

// The interrupt subscription: SIGINT is blocked in every thread and read from a signalfd, so
// it never kills the process while subscribed; a watcher waits for it or for the root context.
class InterruptWatcher {
 public:
  InterruptWatcher() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    signalFd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  }

  // Waits for the first of an interrupt or the end of root; cancels root on an interrupt.
  void Start(const util::Context& root, util::CancelFunc cancelRoot) {
    done_ = root.OnDone([this] { Wake(); });
    thread_ = util::Thread("interrupt", [this, cancelRoot = std::move(cancelRoot)] {
      pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      for (;;) {
        int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (fds[1].revents & POLLIN)) return;
        if (fds[0].revents & POLLIN) {
          signalfd_siginfo info;
          [[maybe_unused]] auto r = ::read(signalFd_, &info, sizeof info);
          cancelRoot();
          return;
        }
      }
    });
  }

  // Stops listening and joins the watcher; SIGINT stays blocked, so a late interrupt has no
  // effect.
  void Stop() {
    done_.Reset();
    Wake();
    thread_.JoinUntil(std::chrono::steady_clock::now() + 1s);
  }

 private:
  void Wake() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
  }

  int signalFd_ = -1;
  int wakeFd_ = -1;
  util::DoneSubscription done_;
  util::Thread thread_;
};

// Descriptors kept out of the servers' share: the database pool, node connections, log files,
// callbacks and sealed files.
constexpr rlim_t kDescriptorReserve = 512;

// Raises the soft descriptor limit to the hard one (every idle connection costs one) and
// returns the limit in force.
rlim_t RaiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return RLIM_INFINITY;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return raised.rlim_cur;
  }
  return lim.rlim_cur;
}

// Serves through whichever handler was installed last: a standby's until the lease is taken,
// then the service's.
class SwitchHandler : public net::Handler {
 public:
  void Set(std::shared_ptr<net::Handler> h) { current_.store(std::move(h)); }
  void ServeHTTP(net::Context& c) override { current_.load()->ServeHTTP(c); }

 private:
  std::atomic<std::shared_ptr<net::Handler>> current_;
};

// The exit status of an active instance that lost its lease: a temporary failure, after which
// its supervisor starts it again, as a standby.
constexpr int kLeaseLostExit = 75;

// One HTTP server of the process: what tells the servers apart, and the threads that serve it
// and shut it down. The monitoring server, when it has one of its own, writes into the admin
// server's log without a start banner.
struct ServerSlot {
  std::string name;         // in its messages: "<name> service"
  const char* taskName;     // the thread that serves it
  const char* watcherName;  // the thread that shuts it down
  std::string logFile;
  std::string logFailure;  // the fatal message when its log cannot be opened
  bool startBanner = true;
  std::string address;
  std::string starting;           // said when it starts
  bool startingOnOwnLog = false;  // through its request log rather than the standard log
  net::ServerOptions options;
  std::shared_ptr<SwitchHandler> handler = std::make_shared<SwitchHandler>();

  util::Thread task;
  util::Thread watcher;                 // set by the task
  std::shared_ptr<net::Server> server;  // set by the task
};

}  // namespace

int main() {
  // Block the interrupt before any thread exists, so every thread inherits the mask and only
  // the watcher ever sees it.
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
  const rlim_t descriptorLimit = RaiseDescriptorLimit();

  config::Init();
  auto& stdlog = serviceLogger::StdLog();

  auto [root, cancelRoot] = util::WithCancel(util::Context::Background());
  // Ends only when the process does: what must run through the shutdown waits on this.
  auto [processLife, endProcess] = util::WithCancel(util::Context::Background());
  auto watcher = std::make_shared<InterruptWatcher>();
  struct Cleanup {
    std::shared_ptr<InterruptWatcher> watcher;
    util::CancelFunc cancel;
    ~Cleanup() {
      watcher->Stop();
      cancel();
    }
  } cleanup{watcher, cancelRoot};
  watcher->Start(root, cancelRoot);

  if (util::Error err = config::LoadConfig()) stdlog.Fatal("ERROR:failed to init config", err);
  // Every transaction is signed for the configured chain and pays at most the configured price,
  // whatever a node answers.
  std::shared_ptr<transactionSender::TransactionSender> sender = transactionSender::New(
      {.receiptWait =
           std::chrono::duration_cast<std::chrono::milliseconds>(config::ledgerReceiptWait()),
       .chainID = config::chainID(),
       .maxGasPrice = *eth::BigIntFromDecimal(config::chainMaxGasPrice()),
       .feeMarket = transactionSender::FeeMarketFromText(config::chainFeeMarket())
                        .value_or(transactionSender::FeeMarket::Auto),
       .maxPriorityFee = *eth::BigIntFromDecimal(config::chainMaxPriorityFee())});

  // Threads of this function, joined before the process ends.
  std::vector<util::Thread> threads;

  const service::ServeModeType mode = service::ServeModeFromText(config::mode());
  if (mode == service::Servemode_debug) {
    threads.emplace_back("dev-warnings", [&stdlog, life = processLife] {
      for (int i = 0; i < 16; ++i) {
        stdlog.Println(kDevelopmentWarning);
        if (life.SleepFor(1s)) return;
      }
    });
  }

  service::Dependencies deps{.settings = service::Settings::FromConfig(),
                             .keys = security::NewFromSettings(),
                             .sender = sender,
                             .counters = std::make_shared<monitoring::Counters>()};
  api::Settings apiSettings = api::Settings::FromConfig();

  // With instances sharing the database, this one stands by until it holds the lease; its
  // writes are fenced by the lease's term and nothing is sent once the lease is not held.
  const ha::Settings haSettings = ha::Settings::FromConfig();
  std::shared_ptr<ha::Lease> lease;
  if (haSettings.enabled) {
    // Only the leases table: the rest is migrated once this instance holds the lease.
    auto leaseStore = db::NewLeaseStore();
    if (!leaseStore) stdlog.Fatal("ERROR:failed to connect to database", leaseStore.error());
    lease = std::make_shared<ha::Lease>(*leaseStore, haSettings,
                                        [&stdlog](std::string_view line) { stdlog.Println(line); });
    apiSettings.role = [l = lease] { return l->Now(); };
    sender->SetSendGate([l = lease] { return l->Confirm(); });
  }

  // The service: at once for a single instance, so an unreachable database stops the start
  // before any log or server exists; for one with a lease, once it holds it.
  std::optional<api::RouteTables> tables;
  std::shared_ptr<db::DBManager> database;
  auto assemble = [&] {
    if (auto assembled = api::Assemble(root, mode, std::move(deps), apiSettings, database))
      tables = std::move(*assembled);
    else
      stdlog.Fatal(assembled.error().message, assembled.error().err);
  };
  if (!lease) assemble();

  stdlog.Println("Initialize logger setting...");
  auto routerLog = serviceLogger::OpenLogFile(config::routerLogFileName());
  if (!routerLog) {
    stdlog.Fatal("ERROR:failed to open router log file " + config::routerLogFileName(),
                 routerLog.error());
  }
  writeStartBanner(*routerLog);
  // Every engine logs its requests into the router log and standard output.
  const net::EngineOptions engineOptions{
      .mode = mode == service::Servemode_Release ? net::Mode::Release : net::Mode::Debug,
      .out = [fd = *routerLog](std::string_view line) {
        util::WriteAll(fd, line);
        util::WriteAll(STDOUT_FILENO, line);
      }};

  const auto levelFound = config::LogLevel();
  const serviceLogger::LogLevel level =
      levelFound.found ? levelFound.bits : serviceLogger::LogLevelAll;

  net::ServerOptions serverOptions;
  if (config::handlerThreads() > 0) serverOptions.handlerThreads = size_t(config::handlerThreads());
  if (config::maxConnections() > 0) serverOptions.maxConnections = size_t(config::maxConnections());
  if (descriptorLimit != RLIM_INFINITY) {
    // Both servers' connections must fit beside the reserve.
    const size_t fit =
        descriptorLimit > 2 * kDescriptorReserve ? (descriptorLimit - kDescriptorReserve) / 2 : 256;
    if (serverOptions.maxConnections > fit) {
      stdlog.Println(fmt::format("server.max_connections lowered to {}: the descriptor limit is {}",
                                 fit, descriptorLimit));
      serverOptions.maxConnections = fit;
    }
  }

  // The servers, in the order they start.
  std::vector<std::unique_ptr<ServerSlot>> slots;
  auto add = [&slots](ServerSlot slot) {
    slots.push_back(std::make_unique<ServerSlot>(std::move(slot)));
  };
  add({.name = "user",
       .taskName = "user-server",
       .watcherName = "user-shutdown",
       .logFile = config::userAPILogFileName(),
       .logFailure = "err,can't init UserAPI Log File",
       .address = net::ListenAddress(config::userAPIAddress(), config::userAPIPort()),
       .starting = "Starting user service...",
       .startingOnOwnLog = true,
       .options = api::UserServerOptions(serverOptions, apiSettings)});
  add({.name = "admin",
       .taskName = "admin-server",
       .watcherName = "admin-shutdown",
       .logFile = config::adminAPILogFileName(),
       .logFailure = "err,can't init AdminAPI Log File",
       .address = net::ListenAddress(config::adminAPIAddress(), config::adminAPIPort()),
       .starting = "Starting admin service...",
       .options = serverOptions});
  if (apiSettings.monitoringApart) {
    const std::string address =
        net::ListenAddress(config::monitoringAddress(), config::monitoringPort());
    add({.name = "monitoring",
         .taskName = "monitor-server",
         .watcherName = "monitor-stop",
         .logFile = config::adminAPILogFileName(),
         .logFailure = "err,can't init AdminAPI Log File",
         .startBanner = false,
         .address = address,
         .starting = "Starting monitoring service on " + address + "...",
         .options = serverOptions});
  }

  // Each server reports here once its graceful shutdown has ended (or timed out); the database
  // closes only after all of them, so a request in flight can still write its rows.
  const int servers = static_cast<int>(slots.size());
  auto shutdownsDone = std::make_shared<util::Channel<bool>>(servers);
  // Installs the tables' handlers on every server.
  auto install = [&slots, &engineOptions](const api::RouteTables& t) {
    for (auto& slot : slots) {
      const api::RouteTable& table = slot->name == "user"    ? t.user
                                     : slot->name == "admin" ? t.admin
                                                             : t.monitoring;
      slot->handler->Set(table(net::New(engineOptions)));
    }
  };

  // One server: its log, its request logger, its route table on a fresh engine, its shutdown
  // watcher.
  auto serve = [&stdlog, root, level, shutdownsDone](ServerSlot& slot) {
    auto logFd = serviceLogger::OpenLogFile(slot.logFile);
    if (!logFd) stdlog.Fatal(slot.logFailure, logFd.error());
    if (slot.startBanner) writeStartBanner(*logFd);
    auto lineLogger =
        std::make_shared<serviceLogger::LineLogger>(std::vector<int>{*logFd, STDOUT_FILENO});
    std::shared_ptr<serviceLogger::Logger> requestLogger =
        serviceLogger::NewStdLoggerWraper(lineLogger, level);
    if (slot.startingOnOwnLog)
      requestLogger->Info(slot.starting);
    else
      stdlog.Println(slot.starting);

    auto server = std::make_shared<net::Server>(
        slot.address, slot.handler,
        [root, requestLogger] { return contextWithLogger::WithLogger(root, requestLogger); },
        slot.options);
    slot.server = server;

    slot.watcher = util::Thread(slot.watcherName, [&stdlog, root, server, shutdownsDone, &slot] {
      root.Wait();
      stdlog.Println("get close signal, " + slot.name + " service is closing...");
      auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), 5s);
      if (util::Error err = server->Shutdown(ctx))
        stdlog.Println(slot.name + " service can't shutdown in time:", err);
      cancel();
      (void)shutdownsDone->Send(util::Context::Background(), true);
    });

    util::Error err = server->Serve();
    if (err && err != net::ErrServerClosed)
      stdlog.Fatal("ERROR:failed to init the " + slot.name + " service", err);
  };
  if (lease) {
    install(api::StandbyTables(apiSettings, deps.counters));
    for (auto& slot : slots)
      slot->task = util::Thread(slot->taskName, [&serve, &slot = *slot] { serve(slot); });
    stdlog.Println("ha: " + haSettings.instance + " stands by for the lease");
    if (const auto term = lease->Acquire(root)) {
      // Held (renewed) from here on, so a long migration of the tables below does not let the
      // lease run out; nothing writes before the manager is fenced.
      lease->Hold([&stdlog, term = *term](const std::string& why) {
        stdlog.Println(
            fmt::format("ha: lost the lease of term {}: {}; every writer stops: the "
                        "process ends",
                        term, why));
        std::_Exit(kLeaseLostExit);
      });
      auto opened = db::New();
      if (!opened) stdlog.Fatal("ERROR:failed to connect to database", opened.error());
      database = *opened;
      database->Fence(*term);
    }
  }
  // A standby interrupted before it took the lease has nothing to assemble.
  if (lease && !root.Done()) assemble();
  if (tables) install(*tables);
  if (!lease) {
    for (auto& slot : slots)
      slot->task = util::Thread(slot->taskName, [&serve, &slot = *slot] { serve(slot); });
  }
  util::Thread dbCloser(
      "db-closer",
      [root, shutdownsDone, servers,
       closeDatabase = tables ? tables->closeDatabase
                              : std::function<void(const util::Context&)>([](const auto&) {})] {
        root.Wait();
        auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), 6s);
        for (int i = 0; i < servers; ++i)
          if (!shutdownsDone->Recv(ctx)) break;
        closeDatabase(ctx);  // what is left of the bound goes to callbacks in flight
        cancel();
      });

  root.Wait();
  stdlog.Println("get close signal, server is closing...");
  std::this_thread::sleep_for(7s);
  dbCloser.Join();  // done well within the 7 s: its wait is bounded at 6 s
  stdlog.Println("Service Shutdown...");
  watcher->Stop();
  cancelRoot();
  endProcess();
  // Every owner in order: this function's threads, then each server (its task, its watcher,
  // then the server itself, which waits for its requests in flight - each bounded by the
  // cancelled root - and joins its threads), then the route tables and with them the service,
  // which joins its background tasks. The database closed above.
  for (auto& t : threads) t.Join();
  for (auto& slot : slots) {
    slot->task.Join();
    slot->watcher.Join();
    slot->server.reset();
  }
  slots.clear();
  tables.reset();
  // Every writer has stopped: a standby may take over at once.
  if (lease) lease->Release();
  lease.reset();
  sender.reset();  // the last owner: its workers are joined
  std::fflush(nullptr);
  return 0;
}
