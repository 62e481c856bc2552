#include "config/config.hpp"

#include "config/sealedFile.hpp"
#include "config/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace config {

const util::Error ErrNoConfigFile = util::NewError("no config file");

namespace {

using serviceLogger::StdLog;

// Everything the package holds; replaced whole by Init().
struct State {
  store::Store settings;

  std::string execDirPath, callbackKeyStorePath, checkoutWalletStorePath, mainWalletStorePath;

  std::string callbackPath, callbackKey;
  std::chrono::nanoseconds callbackClientTimeout{};
  int64_t callbackDeliveryWorkers = 0;
  std::chrono::nanoseconds callbackRedeliveryHorizon{};
  std::vector<std::chrono::nanoseconds> callbackRedeliveryPauses;
  bool callbackRequireSuccessStatus = false;
  bool monitoringEnabled = true;
  uint64_t monitoringMaxLagBlocks = 20;
  uint64_t chainID = 0;
  uint64_t chainConfirmations = 0;
  uint64_t chainScanWindow = 100;
  uint64_t chainReorgDepth = 128;
  std::string gastokenName, usdtContractAddress, wethContractAddress;
  std::string checkoutWallet, checkoutWalletPrivateKey;
  std::string dbPath, dbAccount, dbPassword, dbSchema, deNetwork;
  std::string routerLogFileName, serviceLogFileName, adminAPILogFileName, userAPILogFileName,
      logLevel;
  std::string mainWallet, mainWalletPrivateKey;
  int64_t securityConcurrency = 0;
  std::chrono::nanoseconds securityExpireTime{};
  std::string mode, user_api_port, admin_api_port;
  int64_t handlerThreads = 0, maxConnections = 0;
  std::chrono::nanoseconds rpcTimeout{};
  std::chrono::nanoseconds ledgerReconcileInterval{};
};

State& S() {
  static State state;
  return state;
}

void RegisterDefaults(store::Store& st) {
  namespace json = boost::json;
  const std::pair<const char*, json::value> defaults[] = {
      {"callback.Path", ""},
      {"callback.Key", ""},
      {"callback.ClientTimeout", int64_t{60'000'000'000}},
      {"callback.delivery_workers", int64_t{8}},
      {"callback.redelivery_horizon", "72h"},
      {"callback.redelivery_pauses", "10s,1m,5m,10m"},
      {"callback.require_success_status", false},
      {"chain.chainid", "?"},
      {"chain.confirmations", int64_t{0}},
      {"chain.reorg_depth", int64_t{128}},
      {"chain.gastoken", "?"},
      {"chain.usdt_contract_address", "?"},
      {"chain.weth_contract_address", "?"},
      {"chain.rpc_timeout", "60s"},
      {"chain.scan_window", int64_t{100}},
      {"checkoutWallet.address", ""},
      {"checkoutWallet.privatekey", ""},
      {"db.path", "?"},
      {"db.account", "?"},
      {"db.password", "?"},
      {"db.schema", "?"},
      {"db.network", "?"},
      {"ledger.reconcile_interval", "1m"},
      {"logger.router", "router.log"},
      {"logger.service", "service.log"},
      {"logger.admin_api", "adminAPI.log"},
      {"logger.user_api", "UserAPI.log"},
      {"logger.level", "NORMAL"},
      {"mainwallet.address", ""},
      {"mainwallet.privatekey", ""},
      {"monitoring.enabled", true},
      {"monitoring.max_lag_blocks", int64_t{20}},
      {"security.concurrency", int64_t{100}},
      {"security.expireTime", "60s"},
      {"server.mode", "?"},
      {"server.user_api_port", "8080"},
      {"server.admin_api_port", "8888"},
      {"server.handler_threads", int64_t{64}},
      {"server.max_connections", int64_t{4096}},
  };
  for (const auto& [k, v] : defaults) st.SetDefault(k, v);
}

std::string Text(std::string_view key) {
  return store::ToText(S().settings.Get(key));
}

util::Result<std::string> ExecutableDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return util::Fail(util::Errorf("can't find the executable's path: {}", ec.message()));
  return exe.parent_path().string();
}

// The salt of one sealed file; stops the start when the installation did not supply it.
std::string Salt(const char* envName, std::string_view file) {
  const char* v = std::getenv(envName);
  if (v == nullptr || *v == '\0')
    StdLog().Fatal(
        fmt::format("ERROR:the salt that seals {} is missing: set the environment "
                    "variable {}",
                    file, envName));
  return v;
}

void LoadCallbackKey() {
  State& s = S();
  s.callbackPath = Text("callback.Path");
  s.callbackClientTimeout = store::ToDuration(s.settings.Get("callback.ClientTimeout"));
  s.callbackKey = Text("callback.Key");
  if (!s.callbackKey.empty()) {
    StdLog().Println("Importing CallbackKey, overriding config file's CallbackKey to empty");
    std::string salt = Salt(kCallbackKeySaltEnv, "Key.dat");
    if (util::Error err = saveCallbackKey(s.callbackKeyStorePath, {s.callbackKey}, salt))
      StdLog().Fatal("error in saveCallbackKey", err);
    s.settings.Set("callback.Key", "");
    SaveConfig();
    return;
  }
  std::string salt = Salt(kCallbackKeySaltEnv, "Key.dat");
  auto rec = loadCallbackKey(s.callbackKeyStorePath, salt);
  if (!rec) StdLog().Fatal("can't load CallbackKey Config");
  s.callbackKey = rec->Key;
}

struct WalletSlots {
  const char* section;
  const char* envName;
  const char* fileName;
  const std::string& path;
  std::string& address;
  std::string& key;
  const char* importMessage;
  const char* loadFailMessage;
  util::Error (*save)(const std::string&, const walletStruct&, std::string_view);
};

void LoadWallet(const WalletSlots& w) {
  State& s = S();
  w.address = Text(std::string(w.section) + ".address");
  w.key = Text(std::string(w.section) + ".privatekey");
  if (!w.key.empty()) {
    StdLog().Println(w.importMessage);
    std::string salt = Salt(w.envName, w.fileName);
    if (util::Error err = w.save(w.path, {w.address, w.key}, salt)) StdLog().Fatal(err);
    s.settings.Set(std::string(w.section) + ".privatekey", "");
    return;
  }
  std::string salt = Salt(w.envName, w.fileName);
  auto rec = loadWallet(w.path, salt);
  if (!rec) StdLog().Fatal(w.loadFailMessage, rec.error());
  w.address = rec->Wallet;
  w.key = rec->PrivateKey;
}

// The file a path finally names: a symbolic link (or a chain of them) is followed to its end,
// which need not exist yet.
util::Result<std::string> FollowLinks(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::error_code ec;
    auto target = std::filesystem::read_symlink(path, ec);
    if (ec) return util::Fail(util::Errorf("readlink {}: {}", path, ec.message()));
    if (target.is_relative()) target = std::filesystem::path(path).parent_path() / target;
    path = target.lexically_normal().string();
  }
  return util::Fail(util::Errorf("{}: too many levels of symbolic links", path));
}

// Writes text to path through a temporary file and a rename, so the old file stays whole
// until the new one is complete. A path that is a symbolic link is written where it points
// (the link stays, and a secret blanked here is blanked where the operator typed it); the
// directory is flushed so the rename itself survives a crash.
util::Error WriteFileAtomically(const std::string& linkPath, std::string_view text, mode_t mode) {
  auto target = FollowLinks(linkPath);
  if (!target) return util::Errorf("write {}: {}", linkPath, target.error());
  const std::string& path = *target;
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return util::Errorf("open {}: {}", tmp, std::strerror(errno));
  int err = 0;
  if (::fchmod(fd, mode) != 0) err = errno;
  for (size_t off = 0; err == 0 && off < text.size();) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
    } else {
      off += static_cast<size_t>(n);
    }
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return util::Errorf("write {}: {}", path, std::strerror(err));
  }
  const auto dir = std::filesystem::path(path).parent_path().string();
  return SyncDirectory(dir.empty() ? "." : dir);
}

}  // namespace

void Init(std::optional<std::string> dir) {
  State& s = S();
  s = State{};
  RegisterDefaults(s.settings);

  if (!dir) {
    auto exeDir = ExecutableDir();
    if (!exeDir) StdLog().Fatal(exeDir.error());
    dir = *exeDir;
  }
  s.execDirPath = *dir;
  s.callbackKeyStorePath = s.execDirPath + "/Key.dat";
  s.checkoutWalletStorePath = s.execDirPath + "/CW.dat";
  s.mainWalletStorePath = s.execDirPath + "/MW.dat";

  StdLog().Println("loadCallbackKeyByFile...");
  StdLog().Println("callbackKeyStorePath file path is:" + s.execDirPath);
  StdLog().Println("loadCheckoutWalletByFile...");
  StdLog().Println("loadCheckoutWalletByFile file path is:" + s.execDirPath);
  StdLog().Println("config init...");
  StdLog().Println("Executable path is:", s.execDirPath);
  StdLog().Println("loadMainWalletByFile...");
  StdLog().Println("loadMainWalletByFile file path is:" + s.execDirPath);
}

util::Error LoadConfig() {
  State& s = S();
  StdLog().Println("Read config file at ", s.execDirPath);

  std::string path = (std::filesystem::path(s.execDirPath) / "config.json").string();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    StdLog().Println("Config file not found, creating a new one");
    SaveConfig();
    return ErrNoConfigFile;
  }
  util::Error readErr;
  std::string text;
  if (fd < 0) {
    readErr = util::Errorf("open {}: {}", path, std::strerror(errno));
  } else {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) readErr = util::Errorf("read {}: {}", path, std::strerror(errno));
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
  }
  if (!readErr) readErr = s.settings.Parse(text);
  if (readErr) {
    StdLog().Println("Reading Config file failed");
    StdLog().Fatal(readErr);
  }

  s.dbPath = Text("db.path");
  s.dbAccount = Text("db.account");
  s.dbPassword = Text("db.password");
  s.dbSchema = Text("db.schema");
  s.deNetwork = Text("db.network");

  s.mode = Text("server.mode");
  s.user_api_port = Text("server.user_api_port");
  s.admin_api_port = Text("server.admin_api_port");
  s.handlerThreads = store::ToInt(s.settings.Get("server.handler_threads"));
  s.maxConnections = store::ToInt(s.settings.Get("server.max_connections"));

  s.routerLogFileName = Text("logger.router");
  s.serviceLogFileName = Text("logger.service");
  s.adminAPILogFileName = Text("logger.admin_api");
  s.userAPILogFileName = Text("logger.user_api");
  s.logLevel = Text("logger.level");

  s.chainID = store::ToUint(s.settings.Get("chain.chainid"));
  s.chainConfirmations = store::ToUint(s.settings.Get("chain.confirmations"));
  s.chainReorgDepth = store::ToUint(s.settings.Get("chain.reorg_depth"));
  s.callbackDeliveryWorkers =
      std::max<int64_t>(1, store::ToInt(s.settings.Get("callback.delivery_workers")));
  s.callbackRedeliveryHorizon = store::ToDuration(s.settings.Get("callback.redelivery_horizon"));
  s.callbackRedeliveryPauses.clear();
  {
    // Comma-separated durations; the last one repeats. Unreadable parts are left out.
    std::string text = Text("callback.redelivery_pauses");
    size_t pos = 0;
    while (pos <= text.size()) {
      size_t comma = text.find(',', pos);
      if (comma == std::string::npos) comma = text.size();
      std::string part = text.substr(pos, comma - pos);
      std::erase(part, ' ');
      if (auto d = store::ParseDuration(part); d && d->count() > 0)
        s.callbackRedeliveryPauses.push_back(*d);
      pos = comma + 1;
    }
    if (s.callbackRedeliveryPauses.empty())
      s.callbackRedeliveryPauses = {std::chrono::seconds(10), std::chrono::minutes(1),
                                    std::chrono::minutes(5), std::chrono::minutes(10)};
  }
  {
    const auto* v = s.settings.Get("callback.require_success_status");
    s.callbackRequireSuccessStatus = v && v->is_bool() && v->get_bool();
  }
  {
    const auto* v = s.settings.Get("monitoring.enabled");
    s.monitoringEnabled = !(v && v->is_bool() && !v->get_bool());
  }
  s.monitoringMaxLagBlocks = store::ToUint(s.settings.Get("monitoring.max_lag_blocks"));
  s.gastokenName = Text("chain.gastoken");
  s.usdtContractAddress = Text("chain.usdt_contract_address");
  s.wethContractAddress = Text("chain.weth_contract_address");
  s.rpcTimeout = store::ToDuration(s.settings.Get("chain.rpc_timeout"));
  s.ledgerReconcileInterval =
      store::ToDuration(s.settings.Get("ledger.reconcile_interval"));
  if (s.ledgerReconcileInterval.count() <= 0) s.ledgerReconcileInterval = std::chrono::minutes(1);
  s.chainScanWindow = store::ToUint(s.settings.Get("chain.scan_window"));
  if (s.chainScanWindow < 1)
    StdLog().Fatal("ERROR:chain.scan_window must be a whole number of blocks, at least 1, not " +
                   Text("chain.scan_window"));

  LoadCallbackKey();
  LoadWallet({"mainwallet", kMainWalletSaltEnv, "MW.dat", s.mainWalletStorePath, s.mainWallet,
              s.mainWalletPrivateKey,
              "Importing MainPrivateKey, overriding config file's MainPrivateKey to empty",
              "ERROR:failed to load Main wallet:", &saveMainWallet});
  LoadWallet({"checkoutWallet", kCheckoutWalletSaltEnv, "CW.dat", s.checkoutWalletStorePath,
              s.checkoutWallet, s.checkoutWalletPrivateKey,
              "Importing checkoutWalletPrivateKey, overriding config file's "
              "checkoutWalletPrivateKey to empty",
              "ERROR:failed to load checkout wallet:", &saveCheckoutWallet});

  s.securityConcurrency = store::ToInt(s.settings.Get("security.concurrency"));
  s.securityExpireTime = store::ToDuration(s.settings.Get("security.expireTime"));

  SaveConfig();
  return {};
}

util::Error SaveConfig() {
  State& s = S();
  std::string path = (std::filesystem::path(s.execDirPath) / "config.json").string();
  StdLog().Println("Saving config at:" + path + " ...");
  if (util::Error err = WriteFileAtomically(path, s.settings.Render(), 0600)) {
    StdLog().Println("err", err);
    return err;
  }
  StdLog().Println("Saving config OK!");
  return {};
}

LogLevelResult LogLevel() {
  const auto& m = logLevelMap();
  auto it = m.find(S().logLevel);
  if (it == m.end()) return {0, false};
  return {it->second, true};
}

const std::map<std::string, serviceLogger::LogLevel>& logLevelMap() {
  static const std::map<std::string, serviceLogger::LogLevel> m = {
      {"ALL", serviceLogger::LogLevelAll},
      {"NORMAL", serviceLogger::LogLevelNormal},
      {"WARNERROR", serviceLogger::LogLevelWarnError},
  };
  return m;
}

const std::string& execDirPath() {
  return S().execDirPath;
}
const std::string& callbackKeyStorePath() {
  return S().callbackKeyStorePath;
}
const std::string& checkoutWalletStorePath() {
  return S().checkoutWalletStorePath;
}
const std::string& mainWalletStorePath() {
  return S().mainWalletStorePath;
}
const std::string& callbackPath() {
  return S().callbackPath;
}
const std::string& callbackKey() {
  return S().callbackKey;
}
std::chrono::nanoseconds callbackClientTimeout() {
  return S().callbackClientTimeout;
}
int64_t callbackDeliveryWorkers() {
  return S().callbackDeliveryWorkers;
}
std::chrono::nanoseconds callbackRedeliveryHorizon() {
  return S().callbackRedeliveryHorizon;
}
const std::vector<std::chrono::nanoseconds>& callbackRedeliveryPauses() {
  return S().callbackRedeliveryPauses;
}
bool callbackRequireSuccessStatus() {
  return S().callbackRequireSuccessStatus;
}
bool monitoringEnabled() {
  return S().monitoringEnabled;
}
uint64_t monitoringMaxLagBlocks() {
  return S().monitoringMaxLagBlocks;
}
uint64_t chainConfirmations() {
  return S().chainConfirmations;
}
uint64_t chainReorgDepth() {
  return S().chainReorgDepth;
}
uint64_t chainID() {
  return S().chainID;
}
const std::string& gastokenName() {
  return S().gastokenName;
}
const std::string& usdtContractAddress() {
  return S().usdtContractAddress;
}
const std::string& wethContractAddress() {
  return S().wethContractAddress;
}
const std::string& checkoutWallet() {
  return S().checkoutWallet;
}
const std::string& checkoutWalletPrivateKey() {
  return S().checkoutWalletPrivateKey;
}
const std::string& dbPath() {
  return S().dbPath;
}
const std::string& dbAccount() {
  return S().dbAccount;
}
const std::string& dbPassword() {
  return S().dbPassword;
}
const std::string& dbSchema() {
  return S().dbSchema;
}
const std::string& deNetwork() {
  return S().deNetwork;
}
const std::string& routerLogFileName() {
  return S().routerLogFileName;
}
const std::string& serviceLogFileName() {
  return S().serviceLogFileName;
}
const std::string& adminAPILogFileName() {
  return S().adminAPILogFileName;
}
const std::string& userAPILogFileName() {
  return S().userAPILogFileName;
}
const std::string& logLevel() {
  return S().logLevel;
}
const std::string& mainWallet() {
  return S().mainWallet;
}
const std::string& mainWalletPrivateKey() {
  return S().mainWalletPrivateKey;
}
int64_t securityConcurrency() {
  return S().securityConcurrency;
}
std::chrono::nanoseconds securityExpireTime() {
  return S().securityExpireTime;
}
const std::string& mode() {
  return S().mode;
}
const std::string& user_api_port() {
  return S().user_api_port;
}
const std::string& admin_api_port() {
  return S().admin_api_port;
}
int64_t handler_threads() {
  return S().handlerThreads;
}
int64_t max_connections() {
  return S().maxConnections;
}
uint64_t chainScanWindow() {
  return S().chainScanWindow;
}
std::chrono::nanoseconds ledgerReconcileInterval() {
  return S().ledgerReconcileInterval;
}

std::chrono::nanoseconds rpc_timeout() {
  return S().rpcTimeout;
}

}  // namespace config
