#include "config/config.hpp"

#include "config/sealedFile.hpp"
#include "config/store.hpp"
#include "util/file.hpp"
#include "util/text.hpp"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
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

  std::string execDirPath, callbackKeyStorePath, checkoutWalletStorePath, mainWalletStorePath,
      adminSecretStorePath, webhookSecretStorePath;
  // A secret was taken from config.json this start: the file must be rewritten without it.
  bool imported = false;

  std::string callbackPath, callbackKey, callbackPayoutPath;
  std::chrono::nanoseconds callbackClientTimeout{};
  int64_t callbackDeliveryWorkers = 0;
  std::chrono::nanoseconds callbackRedeliveryHorizon{};
  std::vector<std::chrono::nanoseconds> callbackRedeliveryPauses;
  bool callbackRequireSuccessStatus = false;
  std::vector<std::string> callbackWebhookSecrets;
  bool monitoringEnabled = true;
  uint64_t monitoringMaxLagBlocks = 20;
  std::string monitoringAddress, monitoringPort;
  std::string monitoringMainWalletMinBalance, monitoringCheckoutWalletMinBalance;
  std::string chainMaxGasPrice;
  std::string user_api_address, admin_api_address;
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
  std::string adminSecret;
  int64_t securityConcurrency = 0;
  std::chrono::nanoseconds securityExpireTime{};
  std::string mode, user_api_port, admin_api_port;
  int64_t handlerThreads = 0, maxConnections = 0;
  int64_t rechargeNodeRequestsPerMinute = 60;
  std::chrono::nanoseconds rechargeBudgetWait = std::chrono::seconds(5);
  int64_t userRequestsPerClient = 8, userRequestsPerClientPerMinute = 60;
  int64_t securityKeysPerClient = 50;
  std::chrono::nanoseconds rpcTimeout{};
  std::chrono::nanoseconds ledgerReconcileInterval{};
  uint64_t ledgerReplacedAfterBlocks = 0;
  std::chrono::nanoseconds ledgerReceiptWait{};
  std::string chainFeeMarket, chainMaxPriorityFee;
  uint64_t ledgerResendAfterBlocks = 0;
  bool haEnabled = false;
  std::string haInstance;
  std::chrono::nanoseconds haLease{};
};

State& S() {
  static State state;
  return state;
}

void RegisterDefaults(store::Store& st) {
  namespace json = boost::json;
  const std::pair<const char*, json::value> defaults[] = {
      {"callback.Path", ""},
      {"callback.payout_path", ""},
      {"callback.Key", ""},
      {"callback.ClientTimeout", int64_t{60'000'000'000}},
      {"callback.delivery_workers", int64_t{8}},
      {"callback.redelivery_horizon", "72h"},
      {"callback.redelivery_pauses", "10s,1m,5m,10m"},
      {"callback.require_success_status", false},
      {"callback.webhook_secrets", ""},
      {"chain.chainid", "?"},
      {"chain.confirmations", int64_t{0}},
      {"chain.reorg_depth", int64_t{128}},
      {"chain.gastoken", "?"},
      {"chain.usdt_contract_address", "?"},
      {"chain.weth_contract_address", "?"},
      {"chain.rpc_timeout", "60s"},
      {"chain.scan_window", int64_t{100}},
      {"chain.max_gas_price", "1000000000000"},
      {"chain.fee_market", "auto"},
      {"chain.max_priority_fee", "2000000000"},
      {"checkoutWallet.address", ""},
      {"checkoutWallet.privatekey", ""},
      {"db.path", "?"},
      {"db.account", "?"},
      {"db.password", "?"},
      {"db.schema", "?"},
      {"db.network", "?"},
      {"ha.enabled", false},
      {"ha.instance", ""},
      {"ha.lease", "10s"},
      {"ledger.reconcile_interval", "1m"},
      {"ledger.replaced_after_blocks", int64_t{6}},
      {"ledger.receipt_wait", "2m"},
      {"ledger.resend_after_blocks", int64_t{3}},
      {"logger.router", "router.log"},
      {"logger.service", "service.log"},
      {"logger.admin_api", "adminAPI.log"},
      {"logger.user_api", "UserAPI.log"},
      {"logger.level", "NORMAL"},
      {"mainwallet.address", ""},
      {"mainwallet.privatekey", ""},
      {"monitoring.enabled", true},
      {"monitoring.max_lag_blocks", int64_t{20}},
      {"monitoring.address", "127.0.0.1"},
      {"monitoring.port", ""},
      {"monitoring.main_wallet_min_balance", "100000000000000000"},
      {"monitoring.checkout_wallet_min_balance", "100000000000000000"},
      {"security.admin_secret", ""},
      {"security.concurrency", int64_t{100}},
      {"security.expireTime", "60s"},
      {"server.mode", "?"},
      {"server.user_api_port", "8080"},
      {"server.admin_api_port", "8888"},
      {"server.handler_threads", int64_t{64}},
      {"server.max_connections", int64_t{4096}},
      {"server.recharge_node_requests_per_minute", int64_t{60}},
      {"server.recharge_budget_wait", "5s"},
      {"server.user_api_requests_per_client", int64_t{8}},
      {"server.user_api_requests_per_client_per_minute", int64_t{60}},
      {"security.keys_per_client", int64_t{50}},
      {"server.user_api_address", "0.0.0.0"},
      {"server.admin_api_address", "127.0.0.1"},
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

// A secret short enough to guess from its proofs stops the start, whether typed or sealed.
void RequireLength(const std::string& secret, std::string_view name, std::string_view slot) {
  if (secret.size() >= kMinSecretLength) return;
  StdLog().Fatal(fmt::format("ERROR:the {} is shorter than {} characters: put a longer one into {}",
                             name, kMinSecretLength, slot));
}

// Blanks an import slot whose secret is sealed now; the rewrite of config.json that follows
// must succeed.
void Imported(std::string_view slot) {
  S().settings.Set(slot, "");
  S().imported = true;
}

// config.json rewritten; after an import a failure stops the start, as the secret would stay
// there in clear and be imported again at every start.
void SaveAfterImport() {
  util::Error err = SaveConfig();
  if (!err || !S().imported) return;
  StdLog().Fatal(
      "ERROR:a secret was imported from config.json but the file cannot be rewritten without it "
      "(make config.json and its directory writable by the service, or blank the secret there "
      "by hand):",
      err);
}

void LoadCallbackKey() {
  State& s = S();
  s.callbackPath = Text("callback.Path");
  s.callbackPayoutPath = Text("callback.payout_path");
  s.callbackClientTimeout = store::ToDuration(s.settings.Get("callback.ClientTimeout"));
  s.callbackKey = Text("callback.Key");
  if (!s.callbackKey.empty()) {
    RequireLength(s.callbackKey, "callback key", "callback.key");
    StdLog().Println("Importing CallbackKey, overriding config file's CallbackKey to empty");
    std::string salt = Salt(kCallbackKeySaltEnv, "Key.dat");
    if (util::Error err = saveCallbackKey(s.callbackKeyStorePath, {s.callbackKey}, salt))
      StdLog().Fatal("error in saveCallbackKey", err);
    Imported("callback.Key");
    SaveAfterImport();
    return;
  }
  std::string salt = Salt(kCallbackKeySaltEnv, "Key.dat");
  auto rec = loadCallbackKey(s.callbackKeyStorePath, salt);
  if (!rec) StdLog().Fatal("can't load CallbackKey Config");
  s.callbackKey = rec->Key;
  RequireLength(s.callbackKey, "callback key", "callback.key");
}

// The optional admin secret, sealed in Admin.dat like the callback key (under a salt of its own:
// the cipher's fixed IV must never see one key for two files).
void LoadAdminSecret() {
  State& s = S();
  s.adminSecret = Text("security.admin_secret");
  const bool typed = !s.adminSecret.empty();
  if (!typed && !std::filesystem::exists(s.adminSecretStorePath)) return;
  std::string salt = Salt(kAdminSecretSaltEnv, "Admin.dat");
  if (const char* other = std::getenv(kCallbackKeySaltEnv); other != nullptr && salt == other)
    StdLog().Fatal(
        fmt::format("ERROR:{} must differ from {}", kAdminSecretSaltEnv, kCallbackKeySaltEnv));
  if (typed) {
    RequireLength(s.adminSecret, "admin secret", "security.admin_secret");
    StdLog().Println("Importing the admin secret, overriding config file's admin secret to empty");
    if (util::Error err = saveCallbackKey(s.adminSecretStorePath, {s.adminSecret}, salt))
      StdLog().Fatal("ERROR:failed to seal the admin secret:", err);
    Imported("security.admin_secret");
  } else {
    auto rec = loadCallbackKey(s.adminSecretStorePath, salt);
    if (!rec) StdLog().Fatal("ERROR:failed to load the admin secret from Admin.dat:", rec.error());
    s.adminSecret = rec->Key;
    RequireLength(s.adminSecret, "admin secret", "security.admin_secret");
  }
  if (s.adminSecret == s.callbackKey)
    StdLog().Fatal("ERROR:the admin secret must differ from the callback key");
}

// The webhook secrets, sealed in Webhook.dat under a salt of their own. A value typed into
// callback.webhook_secrets replaces the sealed list as a whole, so a rotation types the new secret
// and the old one, and later the new one alone; removing Webhook.dat ends the header form.
void LoadWebhookSecrets() {
  State& s = S();
  // A list or a number would read as no secrets: nothing signed, and the secrets left in
  // config.json in the clear.
  if (const auto* v = s.settings.Get("callback.webhook_secrets");
      v != nullptr && !v->is_string() && !v->is_null())
    StdLog().Fatal(
        "ERROR:callback.webhook_secrets must be one string: the secrets separated by a space or a "
        "comma");
  const std::string typed = Text("callback.webhook_secrets");
  const bool isTyped = typed.find_first_not_of(" ,\t\r\n") != std::string::npos;
  if (!isTyped && !std::filesystem::exists(s.webhookSecretStorePath)) return;
  std::string salt = Salt(kWebhookSecretSaltEnv, "Webhook.dat");
  for (const char* other :
       {kCallbackKeySaltEnv, kCheckoutWalletSaltEnv, kMainWalletSaltEnv, kAdminSecretSaltEnv}) {
    const char* v = std::getenv(other);
    if (v != nullptr && salt == v)
      StdLog().Fatal(fmt::format("ERROR:{} must differ from {}", kWebhookSecretSaltEnv, other));
  }
  std::string list = typed;
  if (!isTyped) {
    auto rec = loadCallbackKey(s.webhookSecretStorePath, salt);
    if (!rec)
      StdLog().Fatal("ERROR:failed to load the webhook secrets from Webhook.dat:", rec.error());
    list = rec->Key;
  }
  s.callbackWebhookSecrets.clear();
  for (size_t pos = 0; pos < list.size();) {
    const size_t end = std::min(list.find_first_of(" ,\t\r\n", pos), list.size());
    if (end > pos) s.callbackWebhookSecrets.push_back(list.substr(pos, end - pos));
    pos = end + 1;
  }
  if (s.callbackWebhookSecrets.size() > kMaxWebhookSecrets)
    StdLog().Fatal(fmt::format(
        "ERROR:callback.webhook_secrets holds {} secrets: at most {} (the new one first, then "
        "the old one during a rotation)",
        s.callbackWebhookSecrets.size(), kMaxWebhookSecrets));
  for (size_t i = 0; i < s.callbackWebhookSecrets.size(); ++i) {
    if (WebhookSecretKey(s.callbackWebhookSecrets[i])) continue;
    StdLog().Fatal(fmt::format(
        "ERROR:webhook secret {} of callback.webhook_secrets is not \"whsec_\" followed by the "
        "base64 of {} to {} random bytes",
        i + 1, kMinWebhookKeyBytes, kMaxWebhookKeyBytes));
  }
  if (!isTyped) return;
  StdLog().Println(
      "Importing the webhook secrets, overriding config file's webhook secrets to empty");
  std::string joined;
  for (const auto& secret : s.callbackWebhookSecrets)
    joined += (joined.empty() ? "" : " ") + secret;
  if (util::Error err = saveCallbackKey(s.webhookSecretStorePath, {joined}, salt))
    StdLog().Fatal("ERROR:failed to seal the webhook secrets:", err);
  Imported("callback.webhook_secrets");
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
  const char* description;  // in messages: "main wallet", "checkout wallet"
};

void LoadWallet(const WalletSlots& w) {
  State& s = S();
  w.address = Text(std::string(w.section) + ".address");
  w.key = Text(std::string(w.section) + ".privatekey");
  if (!w.key.empty()) {
    StdLog().Println(w.importMessage);
    std::string salt = Salt(w.envName, w.fileName);
    if (util::Error err = w.save(w.path, {w.address, w.key}, salt)) StdLog().Fatal(err);
    Imported(std::string(w.section) + ".privatekey");
    return;
  }
  std::string salt = Salt(w.envName, w.fileName);
  auto rec = loadWallet(w.path, salt);
  if (!rec) StdLog().Fatal(w.loadFailMessage, rec.error());
  // The sealed key is what signs: an address in config.json naming another wallet means the
  // operator watches one wallet while another spends.
  if (!w.address.empty() && !util::EqualIgnoringCase(w.address, rec->Wallet)) {
    const std::string differs =
        fmt::format("the {} address in config.json, {}, differs from the address sealed in {}, {}",
                    w.description, w.address, w.fileName, rec->Wallet);
    if (s.mode == "release")
      StdLog().Fatal("ERROR:" + differs +
                     ": correct config.json, or import the wallet's private key again");
    StdLog().Println("WARN:" + differs + "; the sealed one is used");
  }
  w.address = rec->Wallet;
  w.key = rec->PrivateKey;
}

// Release mode signs with no key the whole world knows, except on the local development chain.
void RefuseDevelopmentKeys() {
  State& s = S();
  if (s.mode != "release" || s.chainID == kLocalChainID) return;
  for (const auto& [name, key] : {std::pair{"main wallet", &s.mainWalletPrivateKey},
                                  std::pair{"checkout wallet", &s.checkoutWalletPrivateKey}}) {
    if (!IsDevelopmentKey(*key)) continue;
    StdLog().Fatal(fmt::format(
        "ERROR:the {} holds a public development key, which release mode refuses on chain id "
        "{} (only {} allows it): import a private key of your own",
        name, s.chainID, kLocalChainID));
  }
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
  if (err == 0) err = util::WriteAll(fd, text);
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
  s.adminSecretStorePath = s.execDirPath + "/Admin.dat";
  s.webhookSecretStorePath = s.execDirPath + "/Webhook.dat";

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
    // SaveConfig logs its own failure; the caller learns of the missing file either way.
    (void)SaveConfig();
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
  s.user_api_address = Text("server.user_api_address");
  s.admin_api_address = Text("server.admin_api_address");
  s.handlerThreads = store::ToInt(s.settings.Get("server.handler_threads"));
  s.maxConnections = store::ToInt(s.settings.Get("server.max_connections"));
  s.rechargeNodeRequestsPerMinute =
      store::ToInt(s.settings.Get("server.recharge_node_requests_per_minute"));
  if (s.rechargeNodeRequestsPerMinute < 1)
    StdLog().Fatal(
        "ERROR:server.recharge_node_requests_per_minute must be a whole number, at least 1, not " +
        Text("server.recharge_node_requests_per_minute"));
  s.rechargeBudgetWait = store::ToDuration(s.settings.Get("server.recharge_budget_wait"));
  s.userRequestsPerClient = store::ToInt(s.settings.Get("server.user_api_requests_per_client"));
  s.userRequestsPerClientPerMinute =
      store::ToInt(s.settings.Get("server.user_api_requests_per_client_per_minute"));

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
    std::string pauses = Text("callback.redelivery_pauses");
    size_t pos = 0;
    while (pos <= pauses.size()) {
      size_t comma = pauses.find(',', pos);
      if (comma == std::string::npos) comma = pauses.size();
      std::string part = pauses.substr(pos, comma - pos);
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
  s.monitoringAddress = Text("monitoring.address");
  s.monitoringPort = Text("monitoring.port");
  for (auto [slot, value] :
       {std::pair{"monitoring.main_wallet_min_balance", &s.monitoringMainWalletMinBalance},
        std::pair{"monitoring.checkout_wallet_min_balance",
                  &s.monitoringCheckoutWalletMinBalance}}) {
    // Decimal wei below 2^256; 0 turns the alert off.
    *value = Text(slot);
    const std::string& t = *value;
    const bool digits = !t.empty() && t.size() <= 77 && std::all_of(t.begin(), t.end(), [](char c) {
      return c >= '0' && c <= '9';
    });
    if (!digits)
      StdLog().Fatal(fmt::format("ERROR:{} must be a whole number of wei, not {}", slot, t));
  }
  s.gastokenName = Text("chain.gastoken");
  s.usdtContractAddress = Text("chain.usdt_contract_address");
  s.wethContractAddress = Text("chain.weth_contract_address");
  s.rpcTimeout = store::ToDuration(s.settings.Get("chain.rpc_timeout"));
  s.ledgerReconcileInterval = store::ToDuration(s.settings.Get("ledger.reconcile_interval"));
  if (s.ledgerReconcileInterval.count() <= 0) s.ledgerReconcileInterval = std::chrono::minutes(1);
  s.ledgerReplacedAfterBlocks = store::ToUint(s.settings.Get("ledger.replaced_after_blocks"));
  s.ledgerReceiptWait = store::ToDuration(s.settings.Get("ledger.receipt_wait"));
  if (s.ledgerReceiptWait < std::chrono::seconds(1))
    StdLog().Fatal("ERROR:ledger.receipt_wait must be a duration of at least 1s, not " +
                   Text("ledger.receipt_wait"));
  s.ledgerResendAfterBlocks = store::ToUint(s.settings.Get("ledger.resend_after_blocks"));
  if (s.ledgerResendAfterBlocks < 1)
    StdLog().Fatal(
        "ERROR:ledger.resend_after_blocks must be a whole number of blocks, at least 1, "
        "not " +
        Text("ledger.resend_after_blocks"));
  {
    const auto* v = s.settings.Get("ha.enabled");
    s.haEnabled = v && v->is_bool() && v->get_bool();
  }
  s.haInstance = Text("ha.instance");
  s.haLease = store::ToDuration(s.settings.Get("ha.lease"));
  if (s.haEnabled && s.haLease < std::chrono::seconds(2))
    StdLog().Fatal("ERROR:ha.lease must be a duration of at least 2s, not " + Text("ha.lease"));
  s.chainScanWindow = store::ToUint(s.settings.Get("chain.scan_window"));
  if (s.chainScanWindow < 1)
    StdLog().Fatal("ERROR:chain.scan_window must be a whole number of blocks, at least 1, not " +
                   Text("chain.scan_window"));
  s.chainMaxGasPrice = Text("chain.max_gas_price");
  {
    // Decimal wei below 2^256, at least 1.
    const std::string& t = s.chainMaxGasPrice;
    const bool digits = !t.empty() && t.size() <= 78 && std::all_of(t.begin(), t.end(), [](char c) {
      return c >= '0' && c <= '9';
    });
    if (!digits || t.find_first_not_of('0') == std::string::npos)
      StdLog().Fatal("ERROR:chain.max_gas_price must be a whole number of wei, at least 1, not " +
                     t);
  }

  s.chainFeeMarket = Text("chain.fee_market");
  if (s.chainFeeMarket != "auto" && s.chainFeeMarket != "legacy" && s.chainFeeMarket != "1559")
    StdLog().Fatal("ERROR:chain.fee_market must be auto, legacy or 1559, not " + s.chainFeeMarket);
  s.chainMaxPriorityFee = Text("chain.max_priority_fee");
  {
    const std::string& t = s.chainMaxPriorityFee;
    const bool digits = !t.empty() && t.size() <= 78 && std::all_of(t.begin(), t.end(), [](char c) {
      return c >= '0' && c <= '9';
    });
    if (!digits)
      StdLog().Fatal("ERROR:chain.max_priority_fee must be a whole number of wei, not " + t);
  }

  LoadCallbackKey();
  LoadWallet({"mainwallet", kMainWalletSaltEnv, "MW.dat", s.mainWalletStorePath, s.mainWallet,
              s.mainWalletPrivateKey,
              "Importing MainPrivateKey, overriding config file's MainPrivateKey to empty",
              "ERROR:failed to load Main wallet:", &saveMainWallet, "main wallet"});
  LoadWallet({"checkoutWallet", kCheckoutWalletSaltEnv, "CW.dat", s.checkoutWalletStorePath,
              s.checkoutWallet, s.checkoutWalletPrivateKey,
              "Importing checkoutWalletPrivateKey, overriding config file's "
              "checkoutWalletPrivateKey to empty",
              "ERROR:failed to load checkout wallet:", &saveCheckoutWallet, "checkout wallet"});
  RefuseDevelopmentKeys();
  LoadAdminSecret();
  LoadWebhookSecrets();

  s.securityConcurrency = store::ToInt(s.settings.Get("security.concurrency"));
  s.securityExpireTime = store::ToDuration(s.settings.Get("security.expireTime"));
  s.securityKeysPerClient = store::ToInt(s.settings.Get("security.keys_per_client"));

  SaveAfterImport();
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
const std::string& adminSecretStorePath() {
  return S().adminSecretStorePath;
}
const std::string& monitoringMainWalletMinBalance() {
  return S().monitoringMainWalletMinBalance;
}
const std::string& monitoringCheckoutWalletMinBalance() {
  return S().monitoringCheckoutWalletMinBalance;
}

const std::string& webhookSecretStorePath() {
  return S().webhookSecretStorePath;
}
const std::vector<std::string>& callbackWebhookSecrets() {
  return S().callbackWebhookSecrets;
}

std::optional<std::string> WebhookSecretKey(std::string_view secret) {
  constexpr std::string_view kPrefix = "whsec_";
  if (!secret.starts_with(kPrefix)) return std::nullopt;
  const std::string_view b64 = secret.substr(kPrefix.size());
  // The decoder skips characters outside the alphabet; a secret with any is refused first, so a
  // typing error never signs with a key other than the one the integrator holds.
  if (b64.empty() || b64.size() % 4 != 0) return std::nullopt;
  const size_t pad = b64.ends_with("==") ? 2 : b64.ends_with('=') ? 1 : 0;
  const bool alphabet =
      std::all_of(b64.begin(), b64.end() - static_cast<std::ptrdiff_t>(pad), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '+' || c == '/';
      });
  if (!alphabet) return std::nullopt;
  std::string key;
  CryptoPP::StringSource decoding(reinterpret_cast<const CryptoPP::byte*>(b64.data()), b64.size(),
                                  true, new CryptoPP::Base64Decoder(new CryptoPP::StringSink(key)));
  if (key.size() < kMinWebhookKeyBytes || key.size() > kMaxWebhookKeyBytes) return std::nullopt;
  return key;
}

const std::string& adminSecret() {
  return S().adminSecret;
}
bool IsDevelopmentKey(std::string_view privateKey) {
  // anvil's and hardhat's default accounts: the mnemonic "test test ... junk", indexes 0 to 9.
  static constexpr std::string_view kKeys[] = {
      "ac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80",
      "59c6995e998f97a5a0044966f0945389dc9e86dae88c7a8412f4603b6b78690d",
      "5de4111afa1a4b94908f83103eb1f1706367c2e68ca870fc3fb9a804cdab365a",
      "7c852118294e51e653712a81e05800f419141751be58f605c371e15141b007a6",
      "47e179ec197488593b187f80a00eb0da91f1b9d0b13f8733639f19c30a34926a",
      "8b3a350cf5c34c9194ca85829a2df0ec3153be0318b5e2d3348e872092edffba",
      "92db14e403b83dfe3df233f83dfa3a0d7096f21ca9b0d6d6b8d88b2b4ec1564e",
      "4bbbf85ce3377467afe5d46f804f221813b2bb87f24d81f60f1fcdbf7cbf4356",
      "dbda1821b80551c9d65939329250298aa3472ba22feea921c0cf5d620ea67b97",
      "2a871d0798f97d79848a013d4936a73bf4cc922c825d33c1cf7073dff6d409c6",
  };
  if (privateKey.starts_with("0x") || privateKey.starts_with("0X")) privateKey.remove_prefix(2);
  return std::ranges::any_of(
      kKeys, [&](std::string_view k) { return util::EqualIgnoringCase(k, privateKey); });
}
const std::string& callbackPath() {
  return S().callbackPath;
}
const std::string& callbackPayoutPath() {
  return S().callbackPayoutPath;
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
int64_t rechargeNodeRequestsPerMinute() {
  return S().rechargeNodeRequestsPerMinute;
}
std::chrono::nanoseconds rechargeBudgetWait() {
  return S().rechargeBudgetWait;
}
int64_t userRequestsPerClient() {
  return S().userRequestsPerClient;
}
int64_t userRequestsPerClientPerMinute() {
  return S().userRequestsPerClientPerMinute;
}
int64_t securityKeysPerClient() {
  return S().securityKeysPerClient;
}
uint64_t chainScanWindow() {
  return S().chainScanWindow;
}
const std::string& chainMaxGasPrice() {
  return S().chainMaxGasPrice;
}
const std::string& monitoringAddress() {
  return S().monitoringAddress;
}
const std::string& monitoringPort() {
  return S().monitoringPort;
}
const std::string& user_api_address() {
  return S().user_api_address;
}
const std::string& admin_api_address() {
  return S().admin_api_address;
}
std::chrono::nanoseconds ledgerReconcileInterval() {
  return S().ledgerReconcileInterval;
}

uint64_t ledgerReplacedAfterBlocks() {
  return S().ledgerReplacedAfterBlocks;
}

const std::string& chainFeeMarket() {
  return S().chainFeeMarket;
}

const std::string& chainMaxPriorityFee() {
  return S().chainMaxPriorityFee;
}

std::chrono::nanoseconds ledgerReceiptWait() {
  return S().ledgerReceiptWait;
}

uint64_t ledgerResendAfterBlocks() {
  return S().ledgerResendAfterBlocks;
}

bool haEnabled() {
  return S().haEnabled;
}

const std::string& haInstance() {
  return S().haInstance;
}

std::chrono::nanoseconds haLease() {
  return S().haLease;
}

std::chrono::nanoseconds rpc_timeout() {
  return S().rpcTimeout;
}

}  // namespace config
