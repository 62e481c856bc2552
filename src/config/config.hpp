#pragma once
// Every setting of the process. Init() registers the defaults and finds the executable's
// directory; LoadConfig() reads config.json from that directory (creating it with all defaults
// when it is missing), fills the values below, imports or unseals the three secrets (Key.dat,
// CW.dat, MW.dat), the optional admin secret (Admin.dat) and webhook secrets (Webhook.dat), and
// writes the completed
// config.json back.
//
// The settings, their defaults and what each accepts are one table (settingTable.hpp); their
// values are read through accessor functions named in it, e.g. config::dbPath(),
// config::chainID(), config::securityExpireTime(). They are filled on the main
// thread before any other task starts and are read-only afterwards, so any thread may read them
// without locking.
//
// The three salts that seal the secret files come from the installation, through the
// environment variables named below (raw bytes); they are never written to config.json or to a
// log. A start that must read or write a sealed file whose salt is missing stops.
#include "config/settingTable.hpp"
#include "serviceLogger/serviceLogger.hpp"
#include "util/error.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace config {

inline constexpr const char* kCallbackKeySaltEnv = "COFFER_CALLBACK_KEY_SALT";
inline constexpr const char* kCheckoutWalletSaltEnv = "COFFER_CHECKOUT_WALLET_SALT";
inline constexpr const char* kMainWalletSaltEnv = "COFFER_MAIN_WALLET_SALT";
// Seals Admin.dat; needed only when an admin secret is set.
inline constexpr const char* kAdminSecretSaltEnv = "COFFER_ADMIN_SECRET_SALT";
// Seals Webhook.dat; needed only when webhook secrets are set.
inline constexpr const char* kWebhookSecretSaltEnv = "COFFER_WEBHOOK_SECRET_SALT";

// Fewest characters of the callback key and of the admin secret.
inline constexpr size_t kMinSecretLength = 16;
// Webhook secrets: "whsec_" and the base64 of this many random bytes; at most two at once (the
// new and the old during a rotation).
inline constexpr size_t kMinWebhookKeyBytes = 24;
inline constexpr size_t kMaxWebhookKeyBytes = 64;
inline constexpr size_t kMaxWebhookSecrets = 2;
// The chain id of the local development stack, the only one release mode lets the public
// development keys sign on.
inline constexpr uint64_t kLocalChainID = 31337;

// "no config file": config.json was missing and has just been written with the defaults.
extern const util::Error ErrNoConfigFile;

// Registers every default and computes execDirPath and the sealed-file paths, logging where
// they are. Call first thing in main. dir replaces the executable's directory (tests only);
// without it the directory of /proc/self/exe is used, and failing to find it stops the process.
// Calling Init again starts over with defaults only.
void Init(std::optional<std::string> dir = std::nullopt);

// Reads config.json and fills every value. Returns none, or ErrNoConfigFile after creating a
// default file. Stops the process (exit status 1, message on the standard log) when the file
// cannot be read or parsed, a setting's value cannot be read as its kind or is out of its
// range ("ERROR:<name> must be <what it accepts>, not <value>"), a secret cannot be imported or
// unsealed, a needed salt is missing, the callback key or admin secret is shorter than
// kMinSecretLength, config.json cannot be rewritten after a secret was imported from it (the secret
// would stay there in clear), or in release mode when a sealed wallet's address differs from
// config.json's or a wallet holds a public development key on a chain other than kLocalChainID. A
// stop after a secret was sealed first rewrites config.json with that secret blanked, so it never
// stays there in clear beside its sealed file.
util::Error LoadConfig();

// Writes config.json beside the executable: sorted lower-case members, two-space indentation,
// unknown members kept, mode 0600 (it holds the database password). Replaces the file
// atomically, so a failed write never leaves a damaged file behind.
util::Error SaveConfig();

struct LogLevelResult {
  serviceLogger::LogLevel bits;  // 0 when not found
  bool found;
};
// logger.level looked up in logLevelMap() (exact match, case included).
LogLevelResult LogLevel();

// "ALL" 15, "NORMAL" 14, "WARNERROR" 12.
const std::map<std::string, serviceLogger::LogLevel>& logLevelMap();

// Paths.
const std::string& execDirPath();
const std::string& callbackKeyStorePath();     // execDirPath + "/Key.dat"
const std::string& checkoutWalletStorePath();  // execDirPath + "/CW.dat"
const std::string& mainWalletStorePath();      // execDirPath + "/MW.dat"
const std::string& adminSecretStorePath();     // execDirPath + "/Admin.dat"
const std::string& webhookSecretStorePath();   // execDirPath + "/Webhook.dat"

// Every setting of the table in settingTable.hpp, by its accessor: e.g. chainScanWindow() for
// chain.scan_window. The values in force are read from config.json (or the defaults) and
// checked by LoadConfig.
#define COFFER_DECLARE_SETTING(accessor, kind, name, def, accepts) \
  SettingResult<Kind::kind> accessor();
COFFER_SETTINGS(COFFER_DECLARE_SETTING)
#undef COFFER_DECLARE_SETTING

// The values in force of the import slots (typed into config.json and sealed, or unsealed).
const std::string& callbackKey();
// The webhook secrets, newest first ("whsec_..." each; imported from callback.webhook_secrets
// or unsealed from Webhook.dat); empty: callbacks carry no webhook headers.
const std::vector<std::string>& callbackWebhookSecrets();
// The HMAC key of a webhook secret: the bytes its base64 part encodes. None when the text is
// not "whsec_" followed by canonical base64 of kMinWebhookKeyBytes to kMaxWebhookKeyBytes bytes.
std::optional<std::string> WebhookSecretKey(std::string_view secret);
const std::string& checkoutWallet();
const std::string& checkoutWalletPrivateKey();
const std::string& mainWallet();
const std::string& mainWalletPrivateKey();
// The secret admin proofs are made with instead of the callback key; empty when none is set
// (security.admin_secret imported into Admin.dat).
const std::string& adminSecret();
// True for the development keys anyone can read (anvil's default accounts), with or without 0x,
// in either case.
bool IsDevelopmentKey(std::string_view privateKey);

}  // namespace config
