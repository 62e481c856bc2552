#pragma once
// The admin API from the client's side: plain HTTP/1.1 requests with bounded waits, one-time
// keys and their proofs, and the callback key read from the environment or a file.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace adminTool {

struct Answer {
  long status = 0;  // 0: no answer (see error)
  std::string body;
  std::string error;  // why there is no answer
};

struct HttpOptions {
  std::chrono::seconds connectTimeout{10};
  std::chrono::seconds timeout{300};  // the whole exchange, body included
};

// One request; body empty and method "GET", or a JSON body with "POST".
Answer Exchange(const std::string& method, const std::string& url, const std::string& body,
                const HttpOptions& opts);

// 32 lower-case hexadecimal digits of the MD5 of key followed by callbackKey.
std::string Proof(std::string_view key, std::string_view callbackKey);

// Asks base + "/api/admin/secret" for a key. A refusal (429 with an empty body) and an empty key
// (which servers before fixed-length keys could draw) are asked again, up to
// `attempts` times with a short pause. Any other non-200 answer is handed back as it is.
struct KeyResult {
  std::optional<std::string> key;
  Answer answer;  // the last answer, for the report when there is no key
};
KeyResult FetchKey(const std::string& adminBase, const HttpOptions& opts, int attempts = 50);

// The callback key: the file named by `file` when given, else the file named by
// COFFER_CALLBACK_KEY_FILE, else the value of COFFER_CALLBACK_KEY. One final line break of a
// file is dropped. Nothing (with the reason in *why) when none is set or the file is unreadable.
std::optional<std::string> CallbackKey(const std::string& file, std::string* why);

// The secret admin proofs are made with: the admin secret when one is given (the file named by
// adminFile, else by COFFER_ADMIN_SECRET_FILE, else COFFER_ADMIN_SECRET), otherwise the callback
// key as CallbackKey finds it. Nothing (with the reason in *why) when a named file is unreadable
// or empty, or nothing is set.
std::optional<std::string> ProofKey(const std::string& adminFile, const std::string& callbackFile,
                                    std::string* why);

// Runs work while a waiting sign (spinner and elapsed seconds) turns on standard error, when
// standard output and standard error are terminals; otherwise just runs work.
Answer WithWaitingSign(const std::string& what, const std::function<Answer()>& work);

}  // namespace adminTool
