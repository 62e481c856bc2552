#pragma once
// The signed callback that tells the application server about a deposit: a compact JSON object
// of eight strings, members sorted by name, whose "key" is the lower-case hex MD5 of the other
// seven form-encoded in name order followed by "&key=" and the shared callback key.
#include "db/db.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace service {

// Form encoding: letters, digits and "-_.~" as they are, space as "+", every other byte as
// "%" and two upper-case hex digits.
std::string FormEncode(std::string_view s);

// amount=..&cointype=..&contract=..&from_address=..&order_id=..&status=1&user_account=..&key=<key>
std::string CallbackSigningText(const db::Deposition& row, std::string_view callbackKey);

// The request body, signature included.
std::string CallbackBody(const db::Deposition& row, std::string_view callbackKey);

// The Standard Webhooks form beside the body's own signature: an id that names the event for
// every attempt, the attempt's time, and one HMAC-SHA256 per key over "<id>.<timestamp>.<body>".
using HeaderField = std::pair<std::string, std::string>;

// "deposit_" and the deposit's order id: the same for every attempt and every redelivery, and
// free of ".", which the signed text uses as its separator.
std::string DepositWebhookId(const db::Deposition& row);

// "v1,<base64 of HMAC-SHA256(key, id.timestamp.body)>" for each key, in order, separated by a
// space.
std::string WebhookSignature(std::string_view id, int64_t timestamp, std::string_view body,
                             const std::vector<std::string>& keys);

// webhook-id, webhook-timestamp and webhook-signature; none without keys.
std::vector<HeaderField> WebhookHeaders(std::string_view id, int64_t timestamp,
                                        std::string_view body,
                                        const std::vector<std::string>& keys);

// One POST of the body to url within timeout, with Content-Type: application/json and the extra
// headers. Any completed exchange succeeds, whatever its status; *status (when given) receives
// it. A failed exchange gives an error wrapping the HTTP client's, with the URL's credentials (if
// any) left out.
util::Error PostCallback(const std::string& url, const std::string& body,
                         std::chrono::nanoseconds timeout, long* status = nullptr,
                         const std::vector<HeaderField>& extra = {});

// Whether an answer with this status delivered the callback. A server error (500-599), a
// request time-out (408) or a throttle (429) says the application did not take it: a proxy in
// front of a restarting application answers so, and the callback is sent again. Any other status
// is a completed delivery unless a success status (200-299) is required.
bool CountsAsDelivered(long status, bool requireSuccessStatus);

// Where callbacks go: callback.path, the callback key in force, callback.ClientTimeout, and the
// HMAC keys of the webhook secrets (none: no webhook headers).
struct CallbackTarget {
  std::string url;
  std::string key;
  std::chrono::nanoseconds timeout{};
  std::vector<std::string> webhookKeys;
};

// Signs the row with the target's key (and its webhook keys, at this attempt's time) and posts
// it to its URL within its timeout. The token is
// not used: a cancelled service token does not abort a callback in flight. Failure:
// "ERROR:In onTxGetCallback:" and the client's error.
util::Error onDepositonCallback(const util::Context& ctx, const CallbackTarget& to,
                                const db::Deposition& row, long* status = nullptr);

}  // namespace service
