#include "service/callback.hpp"

#include "util/text.hpp"
#include "util/url.hpp"

#include <curl/curl.h>

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/hmac.h>
#include <cryptopp/md5.h>
#include <cryptopp/sha.h>

#include <boost/json.hpp>

#include <array>
#include <ctime>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace service {

namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

std::string MD5Hex(std::string_view text) {
  CryptoPP::Weak::MD5 md5;
  CryptoPP::byte digest[CryptoPP::Weak::MD5::DIGESTSIZE];
  md5.CalculateDigest(digest, reinterpret_cast<const CryptoPP::byte*>(text.data()), text.size());
  std::string out;
  out.reserve(2 * sizeof digest);
  for (auto b : digest) {
    out.push_back(kHexLower[b >> 4]);
    out.push_back(kHexLower[b & 15]);
  }
  return out;
}

// The seven signed members in ascending byte order of their names.
std::array<std::pair<std::string_view, std::string_view>, 7> SignedMembers(
    const db::Deposition& row) {
  // The signature depends on this order and on every value here; CallbackBody writes the same
  // members, so a change in one place needs the same change in the other.
  return {{{"amount", row.Value},
           {"cointype", row.TokenType},
           {"contract", row.ContractAddress},
           {"from_address", row.FromAddress},
           {"order_id", db::OrderIdOf(row)},
           {"status", "1"},
           {"user_account", row.UserAccount}}};
}

// libcurl is initialised once for the process before any handle exists.
void GlobalInit() {
  // A static local is initialised once even when several threads arrive together; the others wait
  // until it is done.
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// Easy handles are not shared between threads; a small stack of them keeps each one's
// connection cache alive between callbacks, so the application server is not dialled anew for
// every deposit.
class HandlePool {
 public:
  struct Deleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
  };
  using Handle = std::unique_ptr<CURL, Deleter>;

  // Gives the most recently returned handle, or a new one when none is idle. Creation happens
  // outside the lock, so it does not hold up other threads. The result is null when curl cannot
  // create a handle.
  Handle Take() {
    {
      std::lock_guard g(mu_);
      if (!idle_.empty()) {
        Handle h = std::move(idle_.back());
        idle_.pop_back();
        return h;
      }
    }
    GlobalInit();
    return Handle(curl_easy_init());
  }
  void Give(Handle h) {
    std::lock_guard g(mu_);
    // Beyond kMaxIdle the handle is not stored, and its Deleter closes it with its connections
    // when h goes out of scope.
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(h));
  }

 private:
  static constexpr size_t kMaxIdle = 16;
  std::mutex mu_;
  std::vector<Handle> idle_;
};

HandlePool& Handles() {
  // Never deleted, so a thread still posting while the process exits does not meet a destroyed
  // pool.
  static HandlePool* pool = new HandlePool();  // lives as long as the process
  return *pool;
}

size_t DiscardBody(char*, size_t size, size_t n, void*) {
  // Reporting all the bytes as taken keeps the transfer going; a smaller count would make curl
  // fail it with a write error.
  return size * n;
}

// The URL's user-info part ("user:password@"), when it has one, so no message repeats it.
// A URL without "://" starts with its authority, as curl reads it.
std::string UserInfo(const std::string& url) {
  // "user:pw@host/x" is split as "//user:pw@host/x", which gives "user:pw@".
  const util::URL u = util::SplitURL(url.find("://") == std::string::npos ? "//" + url : url);
  return u.userinfo ? *u.userinfo + "@" : std::string();
}

std::string Scrub(std::string text, const std::string& secret) {
  // An empty secret would be found at every position and the loop below would never end.
  if (secret.empty()) return text;
  for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos))
    text.replace(pos, secret.size(), "");
  return text;
}

}  // namespace

std::string FormEncode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : util::Octets(s)) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // '/' is 0x2F and becomes "%2F"; a multi-byte UTF-8 character gives one such group per byte.
      out.push_back('%');
      out.push_back(kHexUpper[c >> 4]);
      out.push_back(kHexUpper[c & 15]);
    }
  }
  return out;
}

std::string CallbackSigningText(const db::Deposition& row, std::string_view callbackKey) {
  std::string text;
  for (const auto& [name, value] : SignedMembers(row)) {
    if (!text.empty()) text.push_back('&');
    text += FormEncode(name);
    text.push_back('=');
    text += FormEncode(value);
  }
  // The key comes last, outside the sorted order, and is added without encoding.
  text += "&key=";
  text += callbackKey;
  return text;
}

std::string CallbackBody(const db::Deposition& row, std::string_view callbackKey) {
  // The signature is made over the form-encoded values, while the body carries the plain ones, so
  // a receiver has to encode them the same way before comparing.
  const std::string signature = MD5Hex(CallbackSigningText(row, callbackKey));
  // Members in ascending byte order of their names; "key" sits between "from_address" and
  // "order_id".
  boost::json::object o;
  o.reserve(8);
  o["amount"] = row.Value;
  o["cointype"] = row.TokenType;
  o["contract"] = row.ContractAddress;
  o["from_address"] = row.FromAddress;
  o["key"] = signature;
  o["order_id"] = db::OrderIdOf(row);
  o["status"] = "1";
  o["user_account"] = row.UserAccount;
  return boost::json::serialize(o);
}

std::string DepositWebhookId(const db::Deposition& row) {
  return "deposit_" + std::string(db::OrderIdOf(row));
}

std::string WebhookSignature(std::string_view id, int64_t timestamp, std::string_view body,
                             const std::vector<std::string>& keys) {
  const std::string text = fmt::format("{}.{}.{}", id, timestamp, body);
  std::string out;
  for (const auto& key : keys) {
    CryptoPP::HMAC<CryptoPP::SHA256> hmac(reinterpret_cast<const CryptoPP::byte*>(key.data()),
                                          key.size());
    std::string b64;
    CryptoPP::StringSource signing(
        reinterpret_cast<const CryptoPP::byte*>(text.data()), text.size(), true,
        new CryptoPP::HashFilter(
            hmac, new CryptoPP::Base64Encoder(new CryptoPP::StringSink(b64), false)));
    if (!out.empty()) out.push_back(' ');
    out += "v1," + b64;
  }
  return out;
}

std::vector<HeaderField> WebhookHeaders(std::string_view id, int64_t timestamp,
                                        std::string_view body,
                                        const std::vector<std::string>& keys) {
  if (keys.empty()) return {};
  return {{"webhook-id", std::string(id)},
          {"webhook-timestamp", std::to_string(timestamp)},
          {"webhook-signature", WebhookSignature(id, timestamp, body, keys)}};
}

bool CountsAsDelivered(long status, bool requireSuccessStatus) {
  // The strict mode takes 200 to 299 only. The other takes all but 5xx, 408 and 429, so a 302 or a
  // 404 also ends the delivery.
  if (requireSuccessStatus) return status >= 200 && status <= 299;
  return !(status >= 500 && status <= 599) && status != 408 && status != 429;
}

util::Error PostCallback(const std::string& url, const std::string& body,
                         std::chrono::nanoseconds timeout, long* status,
                         const std::vector<HeaderField>& extra) {
  auto handle = Handles().Take();
  if (!handle) return util::NewError("curl: cannot create a handle");
  CURL* h = handle.get();
  curl_easy_reset(h);
  char errbuf[CURL_ERROR_SIZE] = {0};
  struct curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  for (const auto& [name, value] : extra) {
    std::string line = name;
    line += ": ";
    line += value;
    headers = curl_slist_append(headers, line.c_str());
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  if (timeout > std::chrono::nanoseconds(0) && ms == 0) ms = 1;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));  // 0: no limit
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, DiscardBody);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  const CURLcode rc = curl_easy_perform(h);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers);
  Handles().Give(std::move(handle));
  if (status) *status = code;
  if (rc == CURLE_OK) return {};
  std::string what = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  return util::NewError(Scrub(fmt::format("Post: {}", what), UserInfo(url)));
}

util::Error onDepositonCallback(const util::Context& /*ctx*/, const CallbackTarget& to,
                                const db::Deposition& row, long* status) {
  const std::string body = CallbackBody(row, to.key);
  const auto headers = WebhookHeaders(
      DepositWebhookId(row), static_cast<int64_t>(std::time(nullptr)), body, to.webhookKeys);
  if (auto err = PostCallback(to.url, body, to.timeout, status, headers))
    return util::Errorf("ERROR:In onTxGetCallback:{}", err);
  return {};
}

}  // namespace service
