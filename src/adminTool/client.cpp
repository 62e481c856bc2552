/*
 * Carries out blocking HTTP exchanges, fetches one-time keys through them, and turns such a key
 * plus a locally held secret into a proof. A caller finds the secret first, then fetches a key,
 * then hashes the two together for its own request. Failures come back as values: an exchange
 * without an answer has status 0 and an error text, and a missing secret comes with a reason. Each
 * exchange has its own libcurl handle, so the library's global setup is the one thing exchanges
 * share. The waiting sign wraps a piece of work from outside and knows nothing of HTTP.
 */
#include "adminTool/client.hpp"

#include "util/thread.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace adminTool {

namespace {

// libcurl may call this many times for one body, so it appends. Returning anything but the byte
// count handed in would make libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~CurlGlobal() { curl_global_cleanup(); }
};

}  // namespace

Answer Exchange(const std::string& method, const std::string& url, const std::string& body,
                const HttpOptions& opts) {
  // Set up on the first call, which C++ guards against concurrent callers, and cleaned up at
  // process exit.
  static CurlGlobal global;
  Answer a;
  CURL* h = curl_easy_init();
  if (!h) {
    a.error = "cannot start an HTTP request";
    return a;
  }
  curl_slist* headers = nullptr;
  // Zeroed so that an empty buffer can be told from a message: libcurl does not fill it for every
  // error, and the generic text is used then.
  char err[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // Keeps libcurl from using signals for its timeouts, which matters because the waiting sign runs
  // a second thread.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, long(opts.connectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT, long(opts.timeout.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, err);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (method == "POST") {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so body must outlive the perform call. The
    // explicit size lets the body contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, long(body.size()));
  }
  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) {
    // HTTP errors such as 404 also arrive here as CURLE_OK, with their status and body.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
  } else {
    // Drops a partly received body, so status 0 goes with an empty body.
    a.body.clear();
    a.error = err[0] ? err : curl_easy_strerror(rc);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return a;
}

// Hashes in two steps what one pass over the joined strings would give, without building the
// joined copy. The 16 digest bytes become 32 digits, high half first: 0x3f is written as "3f".
std::string Proof(std::string_view key, std::string_view callbackKey) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  EVP_DigestUpdate(ctx, key.data(), key.size());
  EVP_DigestUpdate(ctx, callbackKey.data(), callbackKey.size());
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

KeyResult FetchKey(const std::string& adminBase, const HttpOptions& opts, int attempts) {
  KeyResult r;
  // With the default of 50 attempts the pauses add up to at most 49 * 200 ms, or 9.8 seconds,
  // besides the exchanges themselves.
  for (int i = 0; i < attempts; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    r.answer = Exchange("GET", adminBase + "/api/admin/secret", "", opts);
    if (r.answer.status == 200 && !r.answer.body.empty()) {
      r.key = r.answer.body;
      return r;
    }
    const bool refusal = r.answer.status == 429 && r.answer.body.empty();
    const bool emptyKey = r.answer.status == 200;
    // A 429 with a body, another status or no answer at all ends the loop at once.
    if (!refusal && !emptyKey) return r;
  }
  return r;
}

namespace {

// A secret from the file given, else the file named by fileVar, else the value of valueVar;
// nothing when none is set (*why stays empty) or the file is unreadable or empty.
std::optional<std::string> SecretFrom(const std::string& file, const char* fileVar,
                                      const char* valueVar, std::string_view name,
                                      std::string* why) {
  std::string path = file;
  if (path.empty()) {
    // A variable set to an empty string counts as unset.
    if (const char* f = std::getenv(fileVar); f && *f) path = f;
  }
  // Once a path is chosen, a failure is reported and the value variable is not tried.
  if (!path.empty()) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      *why = "cannot read the " + std::string(name) + " file " + path;
      return std::nullopt;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    std::string key = ss.str();
    // The order strips "\r\n" as one break: "k\r\n" becomes "k", while "k\n\n" keeps its first
    // newline.
    if (!key.empty() && key.back() == '\n') key.pop_back();
    if (!key.empty() && key.back() == '\r') key.pop_back();
    if (key.empty()) {
      *why = "the " + std::string(name) + " file " + path + " is empty";
      return std::nullopt;
    }
    return key;
  }
  if (const char* k = std::getenv(valueVar); k && *k) return std::string(k);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> CallbackKey(const std::string& file, std::string* why) {
  why->clear();
  auto key =
      SecretFrom(file, "COFFER_CALLBACK_KEY_FILE", "COFFER_CALLBACK_KEY", "callback key", why);
  // An empty reason means that no source was set, as opposed to a file that failed; the usage hint
  // is for that case.
  if (!key && why->empty())
    *why =
        "no callback key: set COFFER_CALLBACK_KEY, or COFFER_CALLBACK_KEY_FILE or "
        "--callback-key-file to a file holding it";
  return key;
}

std::optional<std::string> ProofKey(const std::string& adminFile, const std::string& callbackFile,
                                    std::string* why) {
  why->clear();
  auto secret =
      SecretFrom(adminFile, "COFFER_ADMIN_SECRET_FILE", "COFFER_ADMIN_SECRET", "admin secret", why);
  // A named admin secret file that fails stops here, so the proof is not quietly made with the
  // callback key instead.
  if (secret || !why->empty()) return secret;
  return CallbackKey(callbackFile, why);
}

Answer WithWaitingSign(const std::string& what, const std::function<Answer()>& work) {
  if (!::isatty(STDOUT_FILENO) || !::isatty(STDERR_FILENO)) return work();
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  util::Thread sign("waiting-sign", [&] {
    static constexpr const char* kFrames[] = {"|", "/", "-", "\\"};
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock lock(mu);
    for (size_t i = 0; !done; ++i) {
      auto secs =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
              .count();
      std::fprintf(stderr, "\r%s %s %llds", kFrames[i % 4], what.c_str(),
                   static_cast<long long>(secs));
      std::fflush(stderr);
      // Releases the lock while waiting and tests done before sleeping, so the sign ends promptly
      // instead of finishing its 150 ms.
      cv.wait_for(lock, std::chrono::milliseconds(150), [&] { return done; });
    }
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
  });
  Answer a = work();
  {
    // Set under the lock, so the change cannot fall between the sign's test and its sleep.
    std::lock_guard g(mu);
    done = true;
  }
  cv.notify_all();
  // The sign thread uses this function's locals, so it must end before they do; by then it has
  // also erased its line.
  sign.Join();
  return a;
}

}  // namespace adminTool
