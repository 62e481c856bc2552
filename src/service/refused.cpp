// Deposits the database refuses for a reason of their data (a column or character set that
// cannot hold a value, a duplicate key, ...). Retrying such a deposit in the consumer would hold
// back every later deposit of every contract, so it is kept aside in refused_deposits (which
// takes any bytes), acknowledged, and tried again from there: at every start and then on the
// callback redelivery pauses, until the depositions table takes it. It is then stored through
// onDeposit like any deposit, so its callback follows.
//
// A deposit whose row and whole kept event are both larger than the server's max_allowed_packet
// (a user id of megabytes) is kept without its user id, which the chain still holds: the row
// says so and how long the user id was, and each retry reads the deposit again from its
// transaction's receipt before it stores it.
#include "service/service.hpp"
#include "util/text.hpp"

#include <boost/json.hpp>

namespace service {

using namespace std::chrono_literals;
namespace dm = depositListener::dataModel;

namespace {

// How often the table is looked at for kept deposits whose pause is over.
constexpr auto kRefusedPollInterval = 1s;
// Kept deposits read at a time.
constexpr size_t kRefusedBatch = 32;

sql::Time NextTry(const std::vector<std::chrono::nanoseconds>& pauses, int64_t attempts) {
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(
             RedeliveryPause(pauses, attempts));
}

// The identity as the log names it: the transaction hash, and the log index when known.
std::string IdentityText(const db::RefusedDeposit& d) {
  std::string out = util::EscapeControl(d.Txhash.empty() ? "(no tx hash)" : d.Txhash);
  if (d.LogIndex) out += fmt::format(" log index {}", *d.LogIndex);
  return out;
}

// An error's lines on one line, for a log line that names one deposit.
std::string OneLine(std::string_view text) {
  std::string out;
  for (char ch : text) {
    if (ch == '\n')
      out += "; ";
    else
      out.push_back(ch);
  }
  return util::EscapeControl(out);
}

// The field of a kept event without its user id: the user id's length in bytes.
constexpr std::string_view kUidLeftOut = "UIDLeftOutBytes";

db::RefusedDeposit KeptForm(const dm::DepositEvent& e, const util::Error& why) {
  db::RefusedDeposit d{.Txhash = e.TxHash,
                       .ContractAddress = e.To,
                       .Event = dm::ToJsonText(e),
                       .Reason = why.Text()};
  if (e.LogIndex >= 0) d.LogIndex = e.LogIndex;
  if (e.PlaceInTx >= 0) d.PlaceInTx = e.PlaceInTx;
  return d;
}

// The kept form of a deposit too large for the server: every field but the user id, which is
// marked left out with its length.
db::RefusedDeposit KeptWithoutUid(const dm::DepositEvent& e, const util::Error& why) {
  db::RefusedDeposit d = KeptForm(e, why);
  auto o = dm::ToJson(e);
  o.erase("UID");
  o[kUidLeftOut] = static_cast<uint64_t>(e.UID.size());
  d.Event = boost::json::serialize(o);
  d.Reason = fmt::format("user id of {} bytes left out, too large for the server: {}", e.UID.size(),
                         why.Text());
  return d;
}

// The length of the user id a kept event was kept without; nothing when it holds its user id.
std::optional<uint64_t> UidLeftOut(std::string_view event) {
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  auto v = boost::json::parse(event, ec, {}, options);
  if (ec || !v.is_object()) return std::nullopt;
  const auto* n = v.as_object().if_contains(kUidLeftOut);
  if (n == nullptr) return std::nullopt;
  if (const auto* u = n->if_uint64()) return *u;
  if (const auto* i = n->if_int64(); i != nullptr && *i >= 0) return static_cast<uint64_t>(*i);
  return 0;
}

}  // namespace

bool Service::keepRefused(const dm::DepositEvent& event, const util::Error& why) {
  db::RefusedDeposit kept = KeptForm(event, why);
  auto fresh = db->KeepRefusedDeposit(kept, NextTry(settings_.callbackPauses, 1));
  // Too large even for refused_deposits: kept without the user id, when the chain can give it
  // back (the deposit is found again by its transaction and place in it).
  if (!fresh && fresh.error().Is(db::ErrTooLarge) && !event.TxHash.empty() &&
      event.PlaceInTx >= 0) {
    logger->Println("ERROR: something wrong in keeping a refused deposit", fresh.error());
    kept = KeptWithoutUid(event, why);
    fresh = db->KeepRefusedDeposit(kept, NextTry(settings_.callbackPauses, 1));
    if (fresh)
      logger->Println(fmt::format("ERROR: deposit's user id of {} bytes too large for the "
                                  "database's max_allowed_packet, kept aside without it until "
                                  "the limit is raised:",
                                  event.UID.size()),
                      IdentityText(kept));
  }
  if (!fresh) {
    logger->Println("ERROR: something wrong in keeping a refused deposit", fresh.error());
    if (fresh.error().Is(db::ErrTooLarge))
      logger->Println(
          "ERROR: deposit larger than the database's max_allowed_packet, retried where it is "
          "until the limit is raised:",
          util::EscapeControl(event.TxHash.empty() ? "(no tx hash)" : event.TxHash));
    return false;
  }
  if (*fresh) counters_->DepositRefused();
  logger->Println("ERROR: deposit refused by the database, kept aside:", IdentityText(kept),
                  "reason:", OneLine(kept.Reason));
  return true;
}

void Service::retryRefusedLoop() {
  // Every kept deposit once at start, whatever its pause: its cause may have been mended while
  // the process was down.
  retryRefusedDue(std::chrono::system_clock::now() + std::chrono::hours(24 * 365 * 100));
  while (!ctx_.SleepFor(kRefusedPollInterval)) retryRefusedDue(std::chrono::system_clock::now());
}

void Service::retryRefusedDue(sql::Time until) {
  uint64_t after = 0;
  for (;;) {
    auto due = db->RefusedDepositsDue(until, after, kRefusedBatch);
    if (!due) {
      if (!ctx_.Done())
        logger->Println("ERROR: something wrong in keeping a refused deposit", due.error());
      return;
    }
    for (const auto& kept : *due) {
      if (ctx_.Done()) return;
      after = kept.Id;
      retryRefused(kept);
    }
    if (due->size() < kRefusedBatch) return;
  }
}

util::Result<dm::DepositEvent> Service::depositFromChain(const dm::DepositEvent& kept,
                                                         bool withUid) {
  auto [eop, found] = getRandomServiceOperator();
  if (!found) return util::Fail(util::NewError("no node to read the deposit from"));
  auto events = depositListener::QueryDepositByTxHash(ctx_, *rechargeClient(eop), kept.TxHash);
  if (!events) return util::Fail(events.error());
  for (auto& e : *events) {
    if (e.PlaceInTx != kept.PlaceInTx || !util::EqualIgnoringCase(e.To, kept.To)) continue;
    // Read again, the deposit must be the one kept: its money fields unchanged.
    if (e.Currency != kept.Currency ||
        !util::EqualIgnoringCase(e.ContractAddr, kept.ContractAddr) ||
        !util::EqualIgnoringCase(e.From, kept.From) || e.Value != kept.Value ||
        (withUid && e.UID != kept.UID))
      return util::Fail(util::NewError(
          fmt::format("the deposit read again from the chain differs from the one kept: from {} "
                      "value {} token {}{}",
                      util::EscapeControl(e.From), util::EscapeControl(e.Value),
                      util::EscapeControl(e.ContractAddr),
                      withUid && e.UID != kept.UID ? ", another user id" : "")));
    return std::move(e);
  }
  return util::Fail(util::NewError(fmt::format(
      "the transaction's receipt holds no deposit at place {} of {}", kept.PlaceInTx, kept.To)));
}

void Service::retryRefused(const db::RefusedDeposit& kept) {
  bool stored = false;
  util::Error err;
  if (auto event = dm::FromJsonText(kept.Event)) {
    // An event kept before places were: the place the table worked out for it.
    if (event->PlaceInTx < 0 && kept.PlaceInTx) event->PlaceInTx = *kept.PlaceInTx;
    if (!event->TxHash.empty() && event->PlaceInTx >= 0) {
      // Read again from the chain first, and stored as it is there now: a reorganisation may
      // have dropped (or moved) its transaction while it was kept, and its callback would credit
      // money that never arrived. One kept without its user id gets it back so.
      if (auto now = depositFromChain(*event, !UidLeftOut(kept.Event)))
        err = onDeposit(ctx_, *now, &stored);
      else
        err = now.error();
    } else {
      err = onDeposit(ctx_, *event, &stored);
    }
  } else {
    err = event.error();
  }
  if (stored) {
    // Left waiting when this fails: the next try finds it stored and marks it then.
    if (auto e = db->MarkRefusedDepositResolved(kept.Id))
      logger->Println("ERROR: something wrong in keeping a refused deposit", e);
    else
      logger->Println("INFO: refused deposit stored at last:", IdentityText(kept));
    return;
  }
  std::string reason = err.Text();
  if (const auto left = UidLeftOut(kept.Event))
    reason =
        fmt::format("user id of {} bytes left out, too large for the server: {}", *left, reason);
  logger->Println("ERROR: refused deposit still not stored:", IdentityText(kept),
                  "reason:", OneLine(reason));
  if (auto e = db->MarkRefusedDepositTried(
          kept.Id, NextTry(settings_.callbackPauses, kept.Attempts + 1), reason))
    logger->Println("ERROR: something wrong in keeping a refused deposit", e);
}

}  // namespace service
