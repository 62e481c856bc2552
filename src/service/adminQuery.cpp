// The admin queries: deposits with the state of their callbacks, the callbacks not delivered,
// their redelivery, and what was paid. Listings come in pages of at most kMostRows rows, newest
// first, each with the cursor of the next page; nothing secret is in them (no key, no callback
// signature).
#include "monitoring/monitoring.hpp"
#include "service/answer.hpp"
#include "service/request.hpp"
#include "service/service.hpp"
#include "util/clock.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <ctime>
#include <optional>

namespace service {

namespace {

// The row count used when a request's Limit is 0 or absent. The redelivery methods take it too, as
// the number of given-up callbacks they make due in one call.
constexpr int64_t kDefaultRows = 100;
constexpr int64_t kMostRows = 1000;
// Stored times are shown, and read back, in this form in the server's time zone.
constexpr const char* kTimeFormat = "%Y-%m-%d %H:%M:%S";

// An absent time and the zero time both become the empty text, so an answer never shows the epoch
// for something that has not happened.
std::string TimeText(const std::optional<sql::Time>& t) {
  if (!t || *t == sql::Time{}) return "";
  return util::LocalTimestamp(*t, kTimeFormat);
}

// A time of a request: "2026-01-02 15:04:05" in the server's time zone (as answers show them)
// or "2026-01-02T15:04:05Z" in UTC.
std::optional<sql::Time> ParseTime(const std::string& text) {
  // The separator is read as a character of its own, so one scan serves both forms. %n stores how
  // many characters were consumed and is not counted in sscanf's result, which is why a full match
  // gives 7: six numbers and the separator.
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
  char sep = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &y, &mo, &d, &sep, &h, &mi, &s,
                  &used) != 7)
    return std::nullopt;
  // What follows the seconds decides the form: nothing after a space separator, exactly "Z" after
  // a "T". "2026-01-02T15:04:05" without the Z is refused, because its time zone would be unclear.
  const std::string_view rest = std::string_view(text).substr(static_cast<size_t>(used));
  const bool utc = sep == 'T' && rest == "Z";
  if (!(sep == ' ' && rest.empty()) && !utc) return std::nullopt;
  // A second of 60 is let through for leap seconds; the conversion below carries it into the next
  // minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60 || y < 1970)
    return std::nullopt;
  // struct tm counts years from 1900 and months from 0, so 2026-01-02 is stored as year 126, month
  // 0, day 2.
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A negative value lets mktime work out whether daylight saving applied at that date. Left at 0,
  // a local time in summer would be taken as standard time and come out shifted.
  tm.tm_isdst = -1;
  const std::time_t t = utc ? timegm(&tm) : std::mktime(&tm);
  // Both conversions report failure as -1.
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

// The cursor of a listing: its name and the id its next page starts below, so a cursor of one
// listing is refused by another.
std::string CursorText(std::string_view listing, uint64_t id) {
  // The id is written in lower-case hex without a prefix: listing "deposits" and id 255 give
  // "deposits.ff". ParseCursor reads the same form back.
  return fmt::format("{}.{:x}", listing, id);
}

// The inverse of CursorText. It gives nothing for a cursor of another listing or one that is
// damaged, and the caller answers that with a 400.
std::optional<uint64_t> ParseCursor(std::string_view listing, std::string_view text) {
  // The length test has to come first: it guarantees that the index of the dot is in range and
  // that at least one digit follows. For "deposits" (8 characters) the shortest text accepted is
  // 10 long.
  if (text.size() <= listing.size() + 1 || text.substr(0, listing.size()) != listing ||
      text[listing.size()] != '.')
    return std::nullopt;
  const std::string_view hex = text.substr(listing.size() + 1);
  uint64_t id = 0;
  // from_chars takes no leading space, sign or "0x" and reports a value beyond 64 bits. Comparing
  // the end pointer refuses trailing characters, so "deposits.ffz" fails. Id 0 is refused too,
  // since no unsigned id lies below it.
  auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), id, 16);
  if (ec != std::errc() || end != hex.data() + hex.size() || id == 0) return std::nullopt;
  return id;
}

// The page and time members every listing shares; none once a 400 answer saying why is written.
struct Common {
  db::Page page;
  std::optional<sql::Time> since, until;
};

// Reads Limit, Cursor, Since and Until in that order and stops at the first bad one, so at most
// one answer is written. A caller that gets nothing back must return without writing another.
std::optional<Common> ReadCommon(net::Context& c, const RequestBody& req,
                                 std::string_view listing) {
  Common out;
  const int64_t limit = req.Int("Limit");
  if (limit < 0 || limit > kMostRows) {
    c.String(400, fmt::format("ERROR: Limit is 1 to {} (rows of one page; {} when 0 or absent)",
                              kMostRows, kDefaultRows));
    return std::nullopt;
  }
  // The cast follows the range check, so a negative Limit cannot turn into a huge page size.
  out.page.Limit = static_cast<size_t>(limit == 0 ? kDefaultRows : limit);
  // Without a cursor, Before keeps its default and the listing starts at its newest row.
  if (const std::string& cursor = req["Cursor"]; !cursor.empty()) {
    auto before = ParseCursor(listing, cursor);
    if (!before) {
      c.String(400, "ERROR: Cursor is not one this listing gave (use the Next of its last page)");
      return std::nullopt;
    }
    out.page.Before = *before;
  }
  // Both bounds go through the same steps by way of a pointer to their field. An absent one stays
  // empty and sets no bound; the two are not compared with each other.
  for (auto [name, into] : {std::pair{"Since", &out.since}, std::pair{"Until", &out.until}}) {
    const std::string& text = req[name];
    if (text.empty()) continue;
    *into = ParseTime(text);
    // ParseTime's empty result has already been stored in the field, but the record is dropped
    // here, so a bad time is never taken for an absent bound.
    if (!*into) {
      c.String(400, fmt::format("ERROR: {} is not a time: write 2026-01-02 15:04:05 (the "
                                "server's time zone) or 2026-01-02T15:04:05Z (UTC)",
                                name));
      return std::nullopt;
    }
  }
  return out;
}

// The page's rows and the cursor of the next page (null when this one is not full).
template <class Rows, class IdOf, class JsonOf>
std::string PageJson(std::string_view member, std::string_view listing, const Rows& rows,
                     const db::Page& page, IdOf id, JsonOf json) {
  // The json function gives each row as finished JSON text; the rows are only joined with commas
  // here, and no rows give "[]".
  std::string list = "[";
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) list += ",";
    list += json(rows[i]);
  }
  list += "]";
  JsonObject o;
  // Raw, because the list is JSON already; Str would turn it into one quoted string.
  o.Raw(member, list);
  // A full page is taken as a sign that more may follow. With Limit 100, 99 rows give null and 100
  // rows give a cursor, even if the 100th was the last; the next page is then empty and ends the
  // listing. Rows come newest first, so the last one has the lowest id, the one the next page
  // starts below.
  if (!rows.empty() && rows.size() >= page.Limit)
    o.Str("Next", CursorText(listing, id(rows.back())));
  else
    o.Raw("Next", "null");
  return o.Text();
}

// The result is meant for Raw: a bare number, or null for a value that was not stored.
std::string OptionalInt(const std::optional<int64_t>& v) {
  return v ? std::to_string(*v) : "null";
}

// What the check against the chain found; empty when the deposit was never in doubt.
std::string_view ChainText(const std::optional<int64_t>& check) {
  // An empty optional equals neither state, so a deposit without a check falls through to the
  // empty text, as does any other stored value.
  if (check == db::kChainCheckDropped) return "dropped by a reorganisation";
  if (check == db::kChainCheckPending) return "being checked";
  return "";
}

// Two kinds of "nothing" are kept apart: an empty text means no filter (Any), while an empty
// result means an unknown word, which the caller answers with a 400.
std::optional<db::ChainState> ParseChain(std::string_view text) {
  if (text.empty()) return db::ChainState::Any;
  if (text == "checking") return db::ChainState::Checking;
  if (text == "dropped") return db::ChainState::Dropped;
  return std::nullopt;
}

// Delivered is tested before given up, so a delivered deposit shows as delivered whatever its
// attempts. DeliveredAt is filled only for a delivered one, and LastError is blanked for it, so an
// error of an earlier attempt does not look current.
std::string DepositJson(const db::DepositDelivery& d) {
  JsonObject o;
  o.Str("OrderId", db::OrderIdOf(d.Row))
      .Str("Txhash", d.Row.Txhash)
      .Raw("LogIndex", OptionalInt(d.Row.LogIndex))
      .Str("FromAddress", d.Row.FromAddress)
      .Str("UserAccount", d.Row.UserAccount)
      .Str("TokenType", d.Row.TokenType)
      .Str("Value", d.Row.Value)
      .Str("ContractAddress", d.Row.ContractAddress)
      .Raw("BlockNumber", OptionalInt(d.Row.BlockNumber))
      .Str("BlockHash", d.Row.BlockHash)
      .Str("StoredAt", TimeText(d.StoredAt))
      .Str("Callback", d.Delivered   ? "delivered"
                       : d.GivenUp() ? "given up"
                                     : "pending")
      .Raw("Attempts", std::to_string(d.Attempts))
      .Str("DeliveredAt", d.Delivered ? TimeText(d.DeliveredAt) : "")
      .Str("NextAttempt", TimeText(d.NextAttempt))
      .Str("LastError", d.Delivered ? "" : d.LastError)
      .Str("Chain", ChainText(d.ChainCheck));
  return o.Text();
}

// Id is written as a bare number, while Value and GasFee stay strings, so a JSON reader cannot
// round large amounts.
std::string PaymentJson(const db::StoredPayment& p) {
  JsonObject o;
  o.Raw("Id", std::to_string(p.Id))
      .Str("CallAddress", p.Row.CallAddress)
      .Str("ToAddress", p.Row.ToAddress)
      .Str("TokenType", p.Row.TokenType)
      .Str("Value", p.Row.Value)
      .Str("Txhash", p.Row.Txhash)
      .Str("ContractAddress", p.Row.ContractAddress)
      .Str("Status", p.Row.Status)
      .Str("GasFee", p.Row.GasFee);
  // The member has three states: true, false, or left out when the outcome is not known. A client
  // must not read its absence as false.
  if (p.Successed) o.Raw("Successed", *p.Successed ? "true" : "false");
  o.Str("StoredAt", TimeText(p.StoredAt));
  return o.Text();
}

std::string CostJson(const db::StoredCost& c) {
  JsonObject o;
  o.Raw("Id", std::to_string(c.Id))
      .Str("Method", c.Row.Method)
      .Str("Txhash", c.Row.Txhash)
      .Str("GasFee", c.Row.GasFee)
      .Str("StoredAt", TimeText(c.StoredAt));
  return o.Text();
}

// With undeliveredOnly the empty text narrows to Undelivered instead of Any, and "delivered" is
// refused like an unknown word. That keeps delivered rows out of the callbacks listing whatever
// the request says.
std::optional<db::DeliveryState> ParseDelivery(std::string_view text, bool undeliveredOnly) {
  using D = db::DeliveryState;
  if (text.empty()) return undeliveredOnly ? D::Undelivered : D::Any;
  if (text == "undelivered") return D::Undelivered;
  if (text == "pending") return D::Pending;
  if (text == "givenup") return D::GivenUp;
  if (text == "delivered" && !undeliveredOnly) return D::Delivered;
  return std::nullopt;
}

// The most given-up callbacks a redelivery makes due at once (the default for 0); the 400
// answer is written when the request's Limit is out of range.
std::optional<size_t> RedeliveryLimit(net::Context& c, const RequestBody& req) {
  // Same range as a page's Limit but a separate check, since a redelivery has no cursor or times
  // and the number means callbacks, not rows shown.
  const int64_t limit = req.Int("Limit");
  if (limit < 0 || limit > kMostRows) {
    c.String(400, fmt::format("ERROR: Limit is 1 to {} (given-up callbacks made due at once; {} "
                              "when 0 or absent)",
                              kMostRows, kDefaultRows));
    return std::nullopt;
  }
  return static_cast<size_t>(limit == 0 ? kDefaultRows : limit);
}

}  // namespace

// Finds the contract address to filter by. A given address wins and the service name is then not
// looked up; with both empty the empty address is returned. No value means the answer has already
// been written and the caller must just return.
std::optional<std::string> Service::queriedContract(net::Context& c, const std::string& address,
                                                    const std::string& serviceName) {
  if (!address.empty() || serviceName.empty()) return address;
  auto contract = db->GetContract(serviceName);
  if (contract) return contract->Address;
  // An unknown service name is the client's mistake and gets a 400. Any other error means the
  // database could not be read: a 503, with the cause going to the log only.
  if (contract.error().Is(db::ErrRecordNotFound)) {
    c.String(400, "ERROR: no contract is stored for this ServiceName");
  } else {
    c.String(503, "ERROR: the contracts cannot be read");
    logger->Println("ERROR: the contracts cannot be read", contract.error());
  }
  return std::nullopt;
}

// Serves both deposit listings. Each check writes its own answer and ends the request, and the
// checks on the request's text come before the service lookup, which needs the database.
void Service::listDeposits(net::Context& c, const RequestBody& req, bool undeliveredOnly) {
  // The name is also the prefix of the cursors, so a cursor from the full listing cannot be used
  // to continue the undelivered one, whose rows differ.
  const std::string_view listing = undeliveredOnly ? "callbacks" : "deposits";
  auto common = ReadCommon(c, req, listing);
  if (!common) return;
  auto delivery = ParseDelivery(req["Delivery"], undeliveredOnly);
  if (!delivery) {
    c.String(400, undeliveredOnly
                      ? "ERROR: Delivery is \"undelivered\", \"pending\", \"givenup\" or empty"
                      : "ERROR: Delivery is \"undelivered\", \"pending\", \"givenup\", "
                        "\"delivered\" or empty");
    return;
  }
  auto chain = ParseChain(req["Chain"]);
  if (!chain) {
    c.String(400, "ERROR: Chain is \"checking\", \"dropped\" or empty");
    return;
  }
  auto contract = queriedContract(c, req["ContractAddress"], req["ServiceName"]);
  if (!contract) return;
  auto rows = db->ListDeposits({.Txhash = req["Txhash"],
                                .UserAccount = req["UserAccount"],
                                .ContractAddress = *contract,
                                .Since = common->since,
                                .Until = common->until,
                                .Delivery = *delivery,
                                .Chain = *chain,
                                .page = common->page});
  if (!rows) {
    c.String(503, "ERROR: the deposits cannot be read");
    logger->Println("ERROR: the deposits cannot be read", rows.error());
    return;
  }
  c.JSON(200, PageJson(
                  "Deposits", listing, *rows, common->page,
                  [](const db::DepositDelivery& d) { return d.Id; }, DepositJson));
}

void Service::ADMIN_Deposits(net::Context& c, const RequestBody& req) {
  listDeposits(c, req, false);
}

void Service::ADMIN_Callbacks(net::Context& c, const RequestBody& req) {
  listDeposits(c, req, true);
}

void Service::ADMIN_Redeliver(net::Context& c, const RequestBody& req) {
  const std::string& orderId = req["OrderId"];
  const std::string& scope = req["Scope"];
  // The two emptiness tests are equal when both members are given or both are missing, so exactly
  // one must be present. This keeps a request without an OrderId from being read as "all of them".
  if (orderId.empty() == scope.empty() || (!scope.empty() && scope != "givenup")) {
    c.String(400,
             "ERROR: name one deposit by its OrderId, or every given-up one by Scope "
             "\"givenup\"");
    return;
  }
  // The Limit is checked for a single OrderId as well, although only the Scope form uses it; an
  // out-of-range one is refused before anything is changed.
  const auto limit = RedeliveryLimit(c, req);
  if (!limit) return;
  const auto now = std::chrono::system_clock::now();
  int64_t due = 0;
  if (!orderId.empty()) {
    // Two levels of result: the outer one fails when the database does (503), the inner one is
    // false when no deposit has the id (400).
    auto found = db->RedeliverCallback(orderId, now);
    if (!found) {
      c.String(503, "ERROR: the deposits cannot be updated");
      logger->Println("ERROR: the deposits cannot be updated", found.error());
      return;
    }
    if (!*found) {
      c.String(400, "ERROR: no deposit has this OrderId");
      return;
    }
    due = 1;
  } else {
    // Makes at most limit callbacks due and returns how many. With 250 given up and the default of
    // 100, it takes three calls to cover them all.
    auto n = db->RedeliverGivenUp(now, *limit);
    if (!n) {
      c.String(503, "ERROR: the deposits cannot be updated");
      logger->Println("ERROR: the deposits cannot be updated", n.error());
      return;
    }
    due = *n;
  }
  // The delivery workers send them as they send any due callback: the same body and signature,
  // the same pauses after a failure (a given-up one is given up again after one more failure).
  if (delivery_) delivery_->Wake();
  // Reached only after the update succeeded, so failed requests are not counted. The number may be
  // 0 when nothing was given up.
  counters_->CallbacksRedelivered(static_cast<uint64_t>(due));
  logger->Println(fmt::format("INFO: {} deposit callbacks made due again by an administrator ({})",
                              due, orderId.empty() ? "the given-up ones" : "order id " + orderId));
  c.JSON(200, JsonObject().Raw("Redelivered", std::to_string(due)).Text());
}

namespace {

// LedgerId is the id of the outgoing ledger row, the one ADMIN_RedeliverPayout takes, not the
// callback's own id. Body is put in unquoted, so the stored text has to be valid JSON or the whole
// answer is not.
std::string PayoutCallbackJson(const db::PayoutCallback& p) {
  JsonObject o;
  o.Raw("LedgerId", std::to_string(p.OutgoingId))
      .Raw("Body", p.Members)
      .Str("StoredAt", TimeText(p.StoredAt))
      .Str("Callback", p.Delivered   ? "delivered"
                       : p.GivenUp() ? "given up"
                                     : "pending")
      .Raw("Attempts", std::to_string(p.Attempts))
      .Str("DeliveredAt", p.Delivered ? TimeText(p.DeliveredAt) : "")
      .Str("NextAttempt", TimeText(p.NextAttempt))
      .Str("LastError", p.Delivered ? "" : p.LastError);
  return o.Text();
}

}  // namespace

void Service::ADMIN_PayoutCallbacks(net::Context& c, const RequestBody& req) {
  constexpr std::string_view kListing = "payoutcallbacks";
  auto common = ReadCommon(c, req, kListing);
  if (!common) return;
  // False, because this listing covers delivered callbacks as well: an empty Delivery means all
  // states.
  auto delivery = ParseDelivery(req["Delivery"], false);
  if (!delivery) {
    c.String(400,
             "ERROR: Delivery is \"undelivered\", \"pending\", \"givenup\", \"delivered\" or "
             "empty");
    return;
  }
  auto rows = db->ListPayoutCallbacks(*delivery, common->page);
  if (!rows) {
    c.String(503, "ERROR: the payout callbacks cannot be read");
    logger->Println("ERROR: the payout callbacks cannot be read", rows.error());
    return;
  }
  // The cursor runs on the callback's own id, which the rows do not show, and not on their
  // LedgerId.
  c.JSON(200, PageJson(
                  "PayoutCallbacks", kListing, *rows, common->page,
                  [](const db::PayoutCallback& p) { return p.Id; }, PayoutCallbackJson));
}

void Service::ADMIN_RedeliverPayout(net::Context& c, const RequestBody& req) {
  const std::string& ledgerId = req["LedgerId"];
  const std::string& scope = req["Scope"];
  uint64_t id = 0;
  // The end pointer refuses trailing characters, as in "12a". A number too large for 64 bits does
  // move the pointer to the end but leaves id at 0, so the last test refuses it together with a
  // plain "0".
  const bool idOk = !ledgerId.empty() &&
                    std::from_chars(ledgerId.data(), ledgerId.data() + ledgerId.size(), id).ptr ==
                        ledgerId.data() + ledgerId.size() &&
                    id > 0;
  // Exactly one of the two members, as in ADMIN_Redeliver, and a LedgerId that is given must also
  // be a valid number.
  if (ledgerId.empty() == scope.empty() || (!scope.empty() && scope != "givenup") ||
      (!ledgerId.empty() && !idOk)) {
    c.String(400,
             "ERROR: name one payout by its LedgerId (the ledger row's id), or every given-up "
             "one by Scope \"givenup\"");
    return;
  }
  const auto limit = RedeliveryLimit(c, req);
  if (!limit) return;
  const auto now = std::chrono::system_clock::now();
  int64_t due = 0;
  // Past the check above, idOk being false can only mean the Scope form.
  if (idOk) {
    auto found = db->RedeliverPayoutCallback(id, now);
    if (!found) {
      c.String(503, "ERROR: the payout callbacks cannot be updated");
      logger->Println("ERROR: the payout callbacks cannot be updated", found.error());
      return;
    }
    if (!*found) {
      c.String(400, "ERROR: no payout callback has this LedgerId");
      return;
    }
    due = 1;
  } else {
    auto n = db->RedeliverGivenUpPayouts(now, *limit);
    if (!n) {
      c.String(503, "ERROR: the payout callbacks cannot be updated");
      logger->Println("ERROR: the payout callbacks cannot be updated", n.error());
      return;
    }
    due = *n;
  }
  // Woken after the update, so that the rows are already due when the waiting side looks.
  payoutWaker_.Wake();
  logger->Println(fmt::format("INFO: {} payout callbacks made due again by an administrator ({})",
                              due, idOk ? "ledger row " + ledgerId : "the given-up ones"));
  c.JSON(200, JsonObject().Raw("Redelivered", std::to_string(due)).Text());
}

void Service::ADMIN_Payments(net::Context& c, const RequestBody& req) {
  // The checked source also names the listing, so each of the four has cursors of its own: ids of
  // different tables cannot be mixed up between pages.
  const std::string source = req["Source"].empty() ? "ledger" : req["Source"];
  if (source != "ledger" && source != "withdrawals" && source != "transfers" && source != "costs") {
    c.String(400,
             "ERROR: Source is \"ledger\", \"withdrawals\", \"transfers\", \"costs\" or empty");
    return;
  }
  // Filters that a source cannot apply are refused instead of ignored; otherwise the client would
  // take an unfiltered list for a filtered one.
  if (source != "ledger" && !req["Status"].empty()) {
    c.String(400, "ERROR: Status filters the ledger only");
    return;
  }
  if ((source == "withdrawals" || source == "transfers") && !req["Kind"].empty()) {
    c.String(400, "ERROR: Kind filters the ledger and the costs only");
    return;
  }
  auto common = ReadCommon(c, req, source);
  if (!common) return;
  if (source == "costs" && (!req["ContractAddress"].empty() || !req["ServiceName"].empty())) {
    c.String(400, "ERROR: the costs are not kept by contract or service");
    return;
  }
  // The ledger keeps the service of a withdrawal or deployment (a deployment's first
  // transaction has no contract yet); the payment tables only the contract.
  const bool byService = source == "ledger";
  // For the ledger the service name is passed on as a filter of its own. For withdrawals and
  // transfers it is first turned into a contract address; for costs both members are empty by now,
  // so no lookup takes place.
  auto contract = byService ? std::optional<std::string>(req["ContractAddress"])
                            : queriedContract(c, req["ContractAddress"], req["ServiceName"]);
  if (!contract) return;
  const db::PaymentQuery q{.Kind = req["Kind"],
                           .Status = req["Status"],
                           .Service = byService ? req["ServiceName"] : std::string(),
                           .Txhash = req["Txhash"],
                           .ContractAddress = *contract,
                           .Since = common->since,
                           .Until = common->until,
                           .page = common->page};
  // Shared by the three branches below; each returns right after it, so only one answer is
  // written.
  auto unreadable = [&](const util::Error& err) {
    c.String(503, "ERROR: the payments cannot be read");
    logger->Println("ERROR: the payments cannot be read", err);
  };
  // The branches stay apart because the row types differ, and each needs its own id and JSON
  // function.
  if (source == "ledger") {
    auto rows = db->FindOutgoing(q);
    if (!rows) return unreadable(rows.error());
    c.JSON(200, PageJson(
                    "Payments", source, *rows, q.page,
                    [](const db::OutgoingTransaction& r) { return r.Id; }, OutgoingJson));
  } else if (source == "costs") {
    auto rows = db->ListCosts(q);
    if (!rows) return unreadable(rows.error());
    c.JSON(200, PageJson(
                    "Payments", source, *rows, q.page, [](const db::StoredCost& r) { return r.Id; },
                    CostJson));
  } else {
    // Withdrawals and transfers come back as the same row type, so one branch and PaymentJson
    // serve both.
    auto rows = source == "withdrawals" ? db->ListWithdrawals(q) : db->ListTransfers(q);
    if (!rows) return unreadable(rows.error());
    c.JSON(200, PageJson(
                    "Payments", source, *rows, q.page,
                    [](const db::StoredPayment& r) { return r.Id; }, PaymentJson));
  }
}

}  // namespace service
