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
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>

namespace config {

// LoadConfig returns this when config.json did not exist. By then it has tried to write one from
// the registered defaults, but the typed fields and the secrets have not been loaded.
const util::Error ErrNoConfigFile = util::NewError("no config file");

namespace {

using serviceLogger::StdLog;

// The values of the table's settings, one member per entry.
struct Values {
#define COFFER_SETTING_MEMBER(accessor, kind, name, def, accepts) \
  SettingValue<Kind::kind> accessor{};
  COFFER_SETTINGS(COFFER_SETTING_MEMBER)
#undef COFFER_SETTING_MEMBER
};

// Everything the package holds; replaced whole by Init().
struct State {
  // The raw values by key, and the part of the state that SaveConfig writes out. The fields below
  // are copies made by LoadConfig, so changing one of them does not change config.json.
  store::Store settings;

  std::string execDirPath, callbackKeyStorePath, checkoutWalletStorePath, mainWalletStorePath,
      adminSecretStorePath, webhookSecretStorePath;
  // A secret was taken from config.json this start: the file must be rewritten without it.
  bool imported = false;

  Values values;
  // The values in force of the import slots.
  std::string callbackKey;
  std::vector<std::string> callbackWebhookSecrets;
  std::string checkoutWallet, checkoutWalletPrivateKey;
  std::string mainWallet, mainWalletPrivateKey;
  std::string adminSecret;
};

// The state is built on the first call, so it does not depend on the order in which other files'
// globals are constructed.
State& S() {
  static State state;
  return state;
}

struct Entry {
  std::string_view name;
  Kind kind;
  boost::json::value def;
  Accepts accepts;
};

const std::vector<Entry>& Entries() {
  static const std::vector<Entry> entries = [] {
    std::vector<Entry> out;
#define COFFER_SETTING_ENTRY(accessor, kind, name, def, accepts) \
  out.push_back({name, Kind::kind, boost::json::value(def), accepts});
    COFFER_SETTINGS(COFFER_SETTING_ENTRY)
#undef COFFER_SETTING_ENTRY
    return out;
  }();
  return entries;
}

void RegisterDefaults(store::Store& st) {
  for (const Entry& e : Entries()) st.SetDefault(e.name, e.def);
#define COFFER_SLOT_DEFAULT(name, def) st.SetDefault(name, def);
  COFFER_IMPORT_SLOTS(COFFER_SLOT_DEFAULT)
#undef COFFER_SLOT_DEFAULT
}

std::string Text(std::string_view key) {
  return store::ToText(S().settings.Get(key));
}

// Ends a start that cannot go on. A secret sealed this start is blanked in config.json first,
// so the file never keeps it in clear beside its sealed copy (the next start unseals it).
template <typename... V>
[[noreturn]] void Stop(const V&... values) {
  if (S().imported) {
    if (util::Error err = SaveConfig())
      StdLog().Println("ERROR:config.json still holds a secret sealed this start:", err);
  }
  StdLog().Fatal(values...);
}

// Wide enough for any whole number JSON or a setting's digits can hold.
__extension__ typedef __int128 I128;

// Digits with an optional sign and a fraction of zeros ("+5", "-3", "12.0").
std::optional<I128> WholeText(std::string_view t) {
  if (auto dot = t.find('.'); dot != std::string_view::npos) {
    std::string_view frac = t.substr(dot + 1);
    if (frac.empty() || frac.find_first_not_of('0') != std::string_view::npos) return std::nullopt;
    t = t.substr(0, dot);
  }
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty() || t.size() > 20 || t.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  I128 n = 0;
  for (char c : t) n = n * 10 + (c - '0');
  return negative ? -n : n;
}

std::optional<I128> Whole(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::int64:
      return v.get_int64();
    case boost::json::kind::uint64:
      return v.get_uint64();
    case boost::json::kind::double_: {
      const double d = v.get_double();
      if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > 1.8e19) return std::nullopt;
      return static_cast<I128>(d);
    }
    case boost::json::kind::string:
      return WholeText(v.get_string());
    default:
      return std::nullopt;
  }
}

// Any JSON scalar as its text (a port may be written as a number); null is empty.
std::optional<std::string> ScalarText(const boost::json::value& v) {
  if (v.is_array() || v.is_object()) return std::nullopt;
  return store::ToText(&v);
}

std::string DurationText(int64_t ns) {
  for (auto [unit, size] :
       {std::pair{"h", int64_t{3'600'000'000'000}}, std::pair{"m", int64_t{60'000'000'000}},
        std::pair{"s", int64_t{1'000'000'000}}, std::pair{"ms", int64_t{1'000'000}},
        std::pair{"us", int64_t{1'000}}})
    if (ns != 0 && ns % size == 0) return fmt::format("{}{}", ns / size, unit);
  return fmt::format("{}ns", ns);
}

std::string AcceptedText(Kind kind, const Accepts& a) {
  const std::string unit = a.unit.empty() ? "" : fmt::format(" of {}", a.unit);
  const std::string least = a.hasMin ? fmt::format(", at least {}", a.min) : "";
  switch (kind) {
    case Kind::Text: {
      if (a.choices.empty()) return "a text";
      std::string out;
      for (size_t pos = 0; pos <= a.choices.size();) {
        const size_t bar = std::min(a.choices.find('|', pos), a.choices.size());
        const bool last = bar == a.choices.size();
        if (!out.empty()) out += last ? " or " : ", ";
        out += a.choices.substr(pos, bar - pos);
        pos = bar + 1;
      }
      return out;
    }
    case Kind::Count:
    case Kind::Int:
      return "a whole number" + unit + least + (a.placeholder ? R"(, or "?" for none)" : "");
    case Kind::Duration:
      return a.hasMin && a.min > 0 ? "a duration of at least " + DurationText(a.min) : "a duration";
    case Kind::Flag:
      return "true or false";
    case Kind::Wei:
      return "a whole number of wei" + least;
    case Kind::Pauses:
      return "durations above 0s separated by commas";
  }
  return {};
}

// A refused value stops the start, naming the setting, the value and what it accepts.
[[noreturn]] void Refuse(const Entry& e, const boost::json::value& v) {
  const std::string given = e.accepts.secret ? std::string("the value given")
                            : v.is_string()  ? std::string(v.get_string())
                                             : boost::json::serialize(v);
  Stop(fmt::format("ERROR:{} must be {}, not {}", e.name, AcceptedText(e.kind, e.accepts), given));
}

bool AtLeastMin(const Entry& e, I128 n) {
  return !e.accepts.hasMin || n >= e.accepts.min;
}

template <Kind K>
SettingValue<K> Read(const Entry& e) {
  const boost::json::value* found = S().settings.Get(e.name);
  const boost::json::value& v = found != nullptr ? *found : e.def;
  if constexpr (K == Kind::Text) {
    auto t = ScalarText(v);
    if (!t) Refuse(e, v);
    if (!e.accepts.choices.empty()) {
      bool listed = false;
      for (size_t pos = 0; pos <= e.accepts.choices.size() && !listed;) {
        const size_t bar = std::min(e.accepts.choices.find('|', pos), e.accepts.choices.size());
        listed = e.accepts.choices.substr(pos, bar - pos) == *t;
        pos = bar + 1;
      }
      if (!listed) Refuse(e, v);
    }
    return *t;
  } else if constexpr (K == Kind::Count || K == Kind::Int) {
    if (e.accepts.placeholder && v.is_string() && (v.get_string() == "?" || v.get_string().empty()))
      return 0;
    constexpr I128 kLow = K == Kind::Count ? 0 : std::numeric_limits<int64_t>::min();
    constexpr I128 kHigh = K == Kind::Count ? I128{std::numeric_limits<uint64_t>::max()}
                                            : I128{std::numeric_limits<int64_t>::max()};
    auto n = Whole(v);
    if (!n || *n < kLow || *n > kHigh || !AtLeastMin(e, *n)) Refuse(e, v);
    return static_cast<SettingValue<K>>(*n);
  } else if constexpr (K == Kind::Duration) {
    std::optional<std::chrono::nanoseconds> d;
    if (v.is_string()) {
      std::string t(v.get_string());
      // A text without a unit counts nanoseconds.
      if (t.find_first_of("nsuµmh") == std::string::npos) t += "ns";
      d = store::ParseDuration(t);
    } else if (auto n = Whole(v); n && *n >= std::numeric_limits<int64_t>::min() &&
                                  *n <= std::numeric_limits<int64_t>::max()) {
      d = std::chrono::nanoseconds(static_cast<int64_t>(*n));
    }
    if (!d || d->count() < 0 || !AtLeastMin(e, d->count())) Refuse(e, v);
    return *d;
  } else if constexpr (K == Kind::Flag) {
    if (!v.is_bool()) Refuse(e, v);
    return v.get_bool();
  } else if constexpr (K == Kind::Wei) {
    // Decimal wei below 10^77, well inside 256 bits.
    auto t = ScalarText(v);
    if (!t || t->empty() || t->size() > 77 ||
        t->find_first_not_of("0123456789") != std::string::npos)
      Refuse(e, v);
    const size_t first = t->find_first_not_of('0');
    const std::string_view significant =
        first == std::string::npos ? std::string_view("0") : std::string_view(*t).substr(first);
    if (significant.size() <= 18 && !AtLeastMin(e, *WholeText(significant))) Refuse(e, v);
    return *t;
  } else {
    static_assert(K == Kind::Pauses);
    if (!v.is_string()) Refuse(e, v);
    // An empty list reads as the default one.
    const std::string_view typed = v.get_string();
    const std::string_view list = typed.find_first_not_of(" ,") == std::string_view::npos
                                      ? std::string_view(e.def.get_string())
                                      : typed;
    std::vector<std::chrono::nanoseconds> pauses;
    for (size_t pos = 0; pos <= list.size();) {
      const size_t comma = std::min(list.find(',', pos), list.size());
      std::string part(list.substr(pos, comma - pos));
      std::erase(part, ' ');
      pos = comma + 1;
      if (part.empty()) continue;
      auto d = store::ParseDuration(part);
      if (!d || d->count() <= 0) Refuse(e, v);
      pauses.push_back(*d);
    }
    return pauses;
  }
}

// /proc/self/exe is the kernel's link to the running binary, so the result depends neither on the
// working directory nor on how the program was started.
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
    Stop(
        fmt::format("ERROR:the salt that seals {} is missing: set the environment "
                    "variable {}",
                    file, envName));
  return v;
}

// A secret short enough to guess from its proofs stops the start, whether typed or sealed.
void RequireLength(const std::string& secret, std::string_view name, std::string_view slot) {
  if (secret.size() >= kMinSecretLength) return;
  Stop(fmt::format("ERROR:the {} is shorter than {} characters: put a longer one into {}", name,
                   kMinSecretLength, slot));
}

// Blanks an import slot whose secret is sealed now; the rewrite of config.json that follows
// must succeed.
void Imported(std::string_view slot) {
  // This changes the store in memory only; the file still holds the secret until SaveConfig has
  // run. The flag stays set for the rest of the start, so later saves in the same load must
  // succeed as well.
  S().settings.Set(slot, "");
  S().imported = true;
}

// config.json rewritten; after an import a failure stops the start, as the secret would stay
// there in clear and be imported again at every start.
void SaveAfterImport() {
  util::Error err = SaveConfig();
  // Without an import a failed write is tolerated: SaveConfig has logged it and the start goes on,
  // so a read-only config.json works once the secrets are sealed.
  if (!err || !S().imported) return;
  StdLog().Fatal(
      "ERROR:a secret was imported from config.json but the file cannot be rewritten without it "
      "(make config.json and its directory writable by the service, or blank the secret there "
      "by hand):",
      err);
}

void LoadCallbackKey() {
  State& s = S();
  s.callbackKey = Text("callback.Key");
  if (!s.callbackKey.empty()) {
    RequireLength(s.callbackKey, "callback key", "callback.key");
    StdLog().Println("Importing CallbackKey, overriding config file's CallbackKey to empty");
    std::string salt = Salt(kCallbackKeySaltEnv, "Key.dat");
    if (util::Error err = saveCallbackKey(s.callbackKeyStorePath, {s.callbackKey}, salt))
      Stop("error in saveCallbackKey", err);
    Imported("callback.Key");
    SaveAfterImport();
    return;
  }
  std::string salt = Salt(kCallbackKeySaltEnv, "Key.dat");
  auto rec = loadCallbackKey(s.callbackKeyStorePath, salt);
  if (!rec) Stop("can't load CallbackKey Config");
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
    Stop(fmt::format("ERROR:{} must differ from {}", kAdminSecretSaltEnv, kCallbackKeySaltEnv));
  if (typed) {
    RequireLength(s.adminSecret, "admin secret", "security.admin_secret");
    StdLog().Println("Importing the admin secret, overriding config file's admin secret to empty");
    if (util::Error err = saveCallbackKey(s.adminSecretStorePath, {s.adminSecret}, salt))
      Stop("ERROR:failed to seal the admin secret:", err);
    Imported("security.admin_secret");
  } else {
    auto rec = loadCallbackKey(s.adminSecretStorePath, salt);
    if (!rec) Stop("ERROR:failed to load the admin secret from Admin.dat:", rec.error());
    s.adminSecret = rec->Key;
    RequireLength(s.adminSecret, "admin secret", "security.admin_secret");
  }
  if (s.adminSecret == s.callbackKey)
    Stop("ERROR:the admin secret must differ from the callback key");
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
    Stop(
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
      Stop(fmt::format("ERROR:{} must differ from {}", kWebhookSecretSaltEnv, other));
  }
  std::string list = typed;
  if (!isTyped) {
    auto rec = loadCallbackKey(s.webhookSecretStorePath, salt);
    if (!rec) Stop("ERROR:failed to load the webhook secrets from Webhook.dat:", rec.error());
    list = rec->Key;
  }
  s.callbackWebhookSecrets.clear();
  for (size_t pos = 0; pos < list.size();) {
    const size_t end = std::min(list.find_first_of(" ,\t\r\n", pos), list.size());
    if (end > pos) s.callbackWebhookSecrets.push_back(list.substr(pos, end - pos));
    pos = end + 1;
  }
  if (s.callbackWebhookSecrets.size() > kMaxWebhookSecrets)
    Stop(fmt::format(
        "ERROR:callback.webhook_secrets holds {} secrets: at most {} (the new one first, then "
        "the old one during a rotation)",
        s.callbackWebhookSecrets.size(), kMaxWebhookSecrets));
  for (size_t i = 0; i < s.callbackWebhookSecrets.size(); ++i) {
    if (WebhookSecretKey(s.callbackWebhookSecrets[i])) continue;
    Stop(fmt::format(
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
    Stop("ERROR:failed to seal the webhook secrets:", err);
  Imported("callback.webhook_secrets");
}

// What differs between the two wallets, so that LoadWallet can serve both. The references point
// into the state: LoadWallet writes its results straight there, and a value of this type must not
// outlive the strings it refers to.
struct WalletSlots {
  const char* section;
  const char* envName;
  const char* fileName;
  const std::string& path;
  std::string& address;
  std::string& key;
  const char* importMessage;
  const char* loadFailMessage;
  // A pointer because each wallet is sealed by a function of its own, while loadWallet opens both
  // files.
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
    if (util::Error err = w.save(w.path, {w.address, w.key}, salt)) Stop(err);
    Imported(std::string(w.section) + ".privatekey");
    return;
  }
  std::string salt = Salt(w.envName, w.fileName);
  auto rec = loadWallet(w.path, salt);
  if (!rec) Stop(w.loadFailMessage, rec.error());
  // The sealed key is what signs: an address in config.json naming another wallet means the
  // operator watches one wallet while another spends.
  if (!w.address.empty() && !util::EqualIgnoringCase(w.address, rec->Wallet)) {
    const std::string differs =
        fmt::format("the {} address in config.json, {}, differs from the address sealed in {}, {}",
                    w.description, w.address, w.fileName, rec->Wallet);
    if (IsReleaseMode(s.values.mode))
      Stop("ERROR:" + differs + ": correct config.json, or import the wallet's private key again");
    StdLog().Println("WARN:" + differs + "; the sealed one is used");
  }
  w.address = rec->Wallet;
  w.key = rec->PrivateKey;
}

// Release mode signs with no key the whole world knows, except on the local development chain.
void RefuseDevelopmentKeys() {
  State& s = S();
  if (!IsReleaseMode(s.values.mode) || s.values.chainID == kLocalChainID) return;
  for (const auto& [name, key] : {std::pair{"main wallet", &s.mainWalletPrivateKey},
                                  std::pair{"checkout wallet", &s.checkoutWalletPrivateKey}}) {
    if (!IsDevelopmentKey(*key)) continue;
    Stop(fmt::format(
        "ERROR:the {} holds a public development key, which release mode refuses on chain id "
        "{} (only {} allows it): import a private key of your own",
        name, s.values.chainID, kLocalChainID));
  }
}

// The file a path finally names: a symbolic link (or a chain of them) is followed to its end,
// which need not exist yet.
util::Result<std::string> FollowLinks(std::string path) {
  // The bound ends a cycle: with a linking to b and b to a, the loop would otherwise run forever.
  // Linux also gives up after 40 links.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    // A path that cannot be examined is returned as it stands. That lets a file that does not
    // exist yet be created; for other failures the open that follows reports the error.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::error_code ec;
    auto target = std::filesystem::read_symlink(path, ec);
    if (ec) return util::Fail(util::Errorf("readlink {}: {}", path, ec.message()));
    // A relative target counts from the link's directory, not from the working directory. For
    // /etc/app/config.json linking to ../data/c.json, the join gives /etc/app/../data/c.json,
    // which normalizes to /etc/data/c.json.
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
  // The temporary file lies beside the final target, not beside the link, because a rename works
  // only within one filesystem.
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return util::Errorf("open {}: {}", tmp, std::strerror(errno));
  int err = 0;
  // The mode given to open is narrowed by the umask and ignored when a leftover temporary file is
  // reused. Setting it here, before any text is written, makes the permissions exact in both
  // cases.
  if (::fchmod(fd, mode) != 0) err = errno;
  if (err == 0) err = util::WriteAll(fd, text);
  // The data must be on disk before the rename. Otherwise a crash could leave the final name
  // pointing to an empty or partial file.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // The descriptor is closed on failure too, and an earlier error is kept because it tells more
  // than the one from close.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return util::Errorf("write {}: {}", path, std::strerror(err));
  }
  // A bare file name has an empty parent path, which stands for the working directory.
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

  // Every setting of the table, in its order; the first refused value stops the start.
  {
    size_t i = 0;
#define COFFER_READ_SETTING(accessor, kind, name, def, accepts) \
  s.values.accessor = Read<Kind::kind>(Entries()[i++]);
    COFFER_SETTINGS(COFFER_READ_SETTING)
#undef COFFER_READ_SETTING
  }
  // A mistyped name leaves its setting at the default without a word; it is said, not refused,
  // as a start that ran before must run on (the member stays in config.json).
  for (const std::string& name : s.settings.UnknownFileKeys())
    StdLog().Println("WARN:" + name + " in config.json is no setting and is not read");
    // The import slots hold one text each; a secret's value is never written to the log.
#define COFFER_CHECK_SLOT(name, def)                                                              \
  if (const auto* v = s.settings.Get(name); v != nullptr && (v->is_array() || v->is_object()) &&  \
                                            std::string_view(name) != "callback.webhook_secrets") \
    Stop("ERROR:" name " must be one string");
  COFFER_IMPORT_SLOTS(COFFER_CHECK_SLOT)
#undef COFFER_CHECK_SLOT
  // Only a lease that is used must be long enough to renew.
  if (s.values.haEnabled && s.values.haLease < std::chrono::seconds(2))
    Stop("ERROR:ha.lease must be a duration of at least 2s, not " + Text("ha.lease"));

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

  SaveAfterImport();
  return {};
}

// Writes the store, not the typed fields, so values adjusted while loading, such as a raised
// worker count, do not appear in the file. Mode 0600 leaves it to its owner, as it holds the
// database password.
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
  auto it = m.find(S().values.logLevel);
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
const std::string& callbackKey() {
  return S().callbackKey;
}
const std::string& checkoutWallet() {
  return S().checkoutWallet;
}
const std::string& checkoutWalletPrivateKey() {
  return S().checkoutWalletPrivateKey;
}
const std::string& mainWallet() {
  return S().mainWallet;
}
const std::string& mainWalletPrivateKey() {
  return S().mainWalletPrivateKey;
}

#define COFFER_DEFINE_SETTING(accessor, kind, name, def, accepts) \
  SettingResult<Kind::kind> accessor() {                          \
    return S().values.accessor;                                   \
  }
COFFER_SETTINGS(COFFER_DEFINE_SETTING)
#undef COFFER_DEFINE_SETTING

const std::vector<SettingInfo>& SettingTable() {
  static const std::vector<SettingInfo> table = [] {
    std::vector<SettingInfo> out;
    for (const Entry& e : Entries())
      out.push_back(
          {e.name, e.kind, false, boost::json::serialize(e.def), AcceptedText(e.kind, e.accepts)});
#define COFFER_SLOT_INFO(name, def) \
  out.push_back(                    \
      {name, Kind::Text, true, boost::json::serialize(boost::json::value(def)), "a text"});
    COFFER_IMPORT_SLOTS(COFFER_SLOT_INFO)
#undef COFFER_SLOT_INFO
    return out;
  }();
  return table;
}

}  // namespace config
