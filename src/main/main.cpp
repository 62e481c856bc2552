// The process entry: settings, serve mode, assembly, the admin and user HTTP servers with their
// logs, and the orderly shutdown on an interrupt.
#include "api/assembly.hpp"
#include "api/userAPI.hpp"
#include "config/config.hpp"
#include "contextWithLogger/contextWithLogger.hpp"
#include "eth/rpc/client.hpp"
#include "net/hostCheck.hpp"
#include "net/router.hpp"
#include "net/server.hpp"
#include "service/serve_mode.hpp"
#include "serviceLogger/serviceLogger.hpp"
#include "transactionSender/transactionSender.hpp"
#include "util/channel.hpp"
#include "util/context.hpp"
#include "util/thread.hpp"
#include "util/error.hpp"
#include "util/file.hpp"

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

// The process's HTTP servers: the user API, the admin API, and monitoring when it has a server
// of its own.
enum class Role { User, Admin, Monitoring };

// One HTTP server of the process with the threads that serve it and shut it down.
struct ServerSlot {
  util::Thread task;
  util::Thread watcher;                 // set by the task
  std::shared_ptr<net::Server> server;  // set by the task
  std::atomic<bool> shutDown{false};    // its graceful shutdown finished in time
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
  eth::rpc::SetDefaultCallTimeout(
      std::chrono::duration_cast<std::chrono::milliseconds>(config::rpc_timeout()));
  // Every transaction is signed for the configured chain and pays at most the configured price,
  // whatever a node answers.
  {
    transactionSender::Options senderOptions;
    senderOptions.chainID = config::chainID();
    senderOptions.maxGasPrice = *eth::BigIntFromDecimal(config::chainMaxGasPrice());
    if (util::Error err = transactionSender::SetDefaultOptions(senderOptions))
      stdlog.Fatal("ERROR:failed to set up the transaction sender", err);
  }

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

  auto tables = api::Assemble(root, mode);
  if (!tables) stdlog.Fatal(tables.error().message, tables.error().err);

  stdlog.Println("Initialize logger setting...");
  auto routerLog = serviceLogger::OpenLogFile(config::routerLogFileName());
  if (!routerLog) {
    stdlog.Fatal("ERROR:failed to open router log file " + config::routerLogFileName(),
                 routerLog.error());
  }
  writeStartBanner(*routerLog);
  net::SetDefaultWriter([fd = *routerLog](std::string_view line) {
    util::WriteAll(fd, line);
    util::WriteAll(STDOUT_FILENO, line);
  });
  net::SetMode(mode == service::Servemode_Release ? net::Mode::Release : net::Mode::Debug);

  const auto levelFound = config::LogLevel();
  const serviceLogger::LogLevel level =
      levelFound.found ? levelFound.bits : serviceLogger::LogLevelAll;

  net::ServerOptions serverOptions;
  if (config::handler_threads() > 0) serverOptions.handlerThreads = size_t(config::handler_threads());
  if (config::max_connections() > 0) serverOptions.maxConnections = size_t(config::max_connections());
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

  // Each server reports here once its graceful shutdown has ended (or timed out); the database
  // closes only after all of them, so a request in flight can still write its rows.
  const int servers = tables->monitoring ? 3 : 2;
  auto shutdownsDone = std::make_shared<util::Channel<bool>>(servers);
  util::Thread dbCloser("db-closer", [root, shutdownsDone, servers,
                                      closeDatabase = tables->closeDatabase] {
    root.Wait();
    auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), 6s);
    for (int i = 0; i < servers; ++i)
      if (!shutdownsDone->Recv(ctx)) break;
    cancel();
    closeDatabase();
  });

  // One server: its log, its request logger, its route table on a fresh engine, its shutdown
  // watcher. role selects the server's settings and messages; the monitoring server writes into
  // the admin server's log and says so with the admin server's texts.
  auto serverTask = [&stdlog, root, level, shutdownsDone, serverOptions](
                        ServerSlot& slot, Role role, api::RouteTable table) {
    const bool admin = role != Role::User;
    const std::string& logName =
        admin ? config::adminAPILogFileName() : config::userAPILogFileName();
    auto logFd = serviceLogger::OpenLogFile(logName);
    if (!logFd) {
      stdlog.Fatal(admin ? "err,can't init AdminAPI Log File" : "err,can't init UserAPI Log File",
                   logFd.error());
    }
    if (role != Role::Monitoring) writeStartBanner(*logFd);
    auto lineLogger =
        std::make_shared<serviceLogger::LineLogger>(std::vector<int>{*logFd, STDOUT_FILENO});
    std::shared_ptr<serviceLogger::Logger> requestLogger =
        serviceLogger::NewStdLoggerWraper(lineLogger, level);

    std::string address;
    switch (role) {
      case Role::Admin:
        stdlog.Println("Starting admin service...");
        address = net::ListenAddress(config::admin_api_address(), config::admin_api_port());
        break;
      case Role::User:
        requestLogger->Info("Starting user service...");
        address = net::ListenAddress(config::user_api_address(), config::user_api_port());
        break;
      case Role::Monitoring:
        address = net::ListenAddress(config::monitoringAddress(), config::monitoringPort());
        stdlog.Println("Starting monitoring service on " + address + "...");
        break;
    }

    auto handler = table(net::New());
    const net::ServerOptions options =
        role == Role::User ? api::UserServerOptions(serverOptions) : serverOptions;
    auto server = std::make_shared<net::Server>(
        address, handler,
        [root, requestLogger] { return contextWithLogger::WithLogger(root, requestLogger); },
        options);
    slot.server = server;

    const char* watcherName = role == Role::Admin  ? "admin-shutdown"
                              : role == Role::User ? "user-shutdown"
                                                   : "monitor-stop";
    slot.watcher = util::Thread(
        watcherName, [&stdlog, root, server, role, shutdownsDone, &slot] {
          root.Wait();
          stdlog.Println(role == Role::Admin  ? "get close signal, admin service is closing..."
                         : role == Role::User ? "get close signal, user service is closing..."
                                              : "get close signal, monitoring service is closing...");
          auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), 5s);
          if (util::Error err = server->Shutdown(ctx)) {
            stdlog.Println(role == Role::Admin  ? "admin service can't shutdown in time:"
                           : role == Role::User ? "user service can't shutdown in time:"
                                                : "monitoring service can't shutdown in time:",
                           err);
          } else {
            slot.shutDown = true;
          }
          cancel();
          (void)shutdownsDone->Send(util::Context::Background(), true);
        });

    util::Error err = server->Serve();
    if (err && err != net::ErrServerClosed) {
      stdlog.Fatal(role == Role::Admin  ? "ERROR:failed to init the admin service"
                   : role == Role::User ? "ERROR:failed to init the user service"
                                        : "ERROR:failed to init the monitoring service",
                   err);
    }
  };
  ServerSlot user, admin, monitoring;
  user.task = util::Thread("user-server", [&] { serverTask(user, Role::User, tables->user); });
  admin.task = util::Thread("admin-server", [&] { serverTask(admin, Role::Admin, tables->admin); });
  if (tables->monitoring) {
    monitoring.task = util::Thread(
        "monitor-server", [&] { serverTask(monitoring, Role::Monitoring, tables->monitoring); });
  }

  root.Wait();
  stdlog.Println("get close signal, server is closing...");
  std::this_thread::sleep_for(7s);
  dbCloser.Join();  // done well within the 7 s: its wait is bounded at 6 s
  stdlog.Println("Service Shutdown...");
  watcher->Stop();
  cancelRoot();
  endProcess();
  // Join what has ended by now. A server whose shutdown ran over keeps its threads (a handler
  // may still wait on the chain): the process ends under them, as it must after 7 seconds.
  const auto joinBy = std::chrono::steady_clock::now() + 1s;
  for (auto& t : threads) t.JoinUntil(joinBy);
  for (ServerSlot* slot : {&user, &admin, &monitoring}) {
    if (!slot->task.Joinable()) continue;  // never started
    if (!slot->task.JoinUntil(joinBy) || !slot->watcher.JoinUntil(joinBy)) continue;
    if (slot->shutDown) slot->server.reset();  // joins its I/O and handler threads
  }
  std::fflush(nullptr);
  std::_Exit(0);
}
