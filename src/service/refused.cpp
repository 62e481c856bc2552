// Deposits the database refuses for a reason of their data (a column or character set that
// cannot hold a value, a duplicate key, ...). Retrying such a deposit in the consumer would hold
// back every later deposit of every contract, so it is kept aside in refused_deposits (which
// takes any bytes), acknowledged, and tried again from there: at every start and then on the
// callback redelivery pauses, until the depositions table takes it. It is then stored through
// onDeposit like any deposit, so its callback follows.
#include "service/service.hpp"
#include "util/text.hpp"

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

db::RefusedDeposit KeptForm(const dm::DepositEvent& e, const util::Error& why) {
  db::RefusedDeposit d{.Txhash = e.TxHash,
                       .ContractAddress = e.To,
                       .Event = dm::ToJsonText(e),
                       .Reason = why.Text()};
  if (e.LogIndex >= 0) d.LogIndex = e.LogIndex;
  if (e.PlaceInTx >= 0) d.PlaceInTx = e.PlaceInTx;
  return d;
}

}  // namespace

bool Service::keepRefused(const dm::DepositEvent& event, const util::Error& why) {
  const db::RefusedDeposit kept = KeptForm(event, why);
  auto fresh = db->KeepRefusedDeposit(kept, NextTry(settings_.callbackPauses, 1));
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

void Service::retryRefused(const db::RefusedDeposit& kept) {
  bool stored = false;
  util::Error err;
  if (auto event = dm::FromJsonText(kept.Event)) {
    // An event kept before places were: the place the table worked out for it.
    if (event->PlaceInTx < 0 && kept.PlaceInTx) event->PlaceInTx = *kept.PlaceInTx;
    err = onDeposit(ctx_, *event, &stored);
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
  logger->Println("ERROR: refused deposit still not stored:", IdentityText(kept),
                  "reason:", OneLine(err.Text()));
  if (auto e = db->MarkRefusedDepositTried(
          kept.Id, NextTry(settings_.callbackPauses, kept.Attempts + 1), err.Text()))
    logger->Println("ERROR: something wrong in keeping a refused deposit", e);
}

}  // namespace service
