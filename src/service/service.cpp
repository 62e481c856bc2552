/*
 * Builds the deposit service and runs its background work. NewService opens the log, wallets,
 * endpoints and trackers in a fixed order, then starts the tasks. Deposit events flow from the
 * listener's merged queue through consume and takeReadyDeposits to recordDeposits, which stores
 * them, hands newly created rows to the callback delivery and acknowledges each event only once it
 * is stored or kept aside. Endpoints and trackers are shared between tasks and request handlers
 * under guard_, and the getters give out copies. The tasks run until ctx_ is cancelled, and the
 * destructor waits for them.
 */
#include "service/service.hpp"

#include "contextWithLogger/contextWithLogger.hpp"
#include "monitoring/monitoring.hpp"
#include "onChainOperator/bankingOperator/bankingOperator.hpp"
#include "onChainOperator/onChainOperator.hpp"
#include "service/callback.hpp"
#include "util/file.hpp"
#include "util/text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

namespace service {

using namespace std::chrono_literals;
namespace dl = depositListener;
namespace dto = depositListener::depositTrackingOperator;

// These are joined with the underlying cause where there is one. recordDeposits depends on that
// cause staying findable, since it asks a joined error whether it is db::ErrRefusedData.
const util::Error ErrFailedToInitService = util::NewError("failed to init service");
const util::Error ErrLackETHendpoint = util::NewError("insufficient of alive eth_endpoint");
const util::Error ErrErrorInSyncDeposit = util::NewError("error to sync deposit");

namespace {

constexpr auto kSaveInterval = 20s;
// Longer than kCloseEndpointsDelay, so the stop banner is written after the consumer has begun
// closing its endpoints.
constexpr auto kStopBannerDelay = 2s;
constexpr auto kCloseEndpointsDelay = 1s;
// Pauses between attempts to record a deposit while the database fails.
constexpr auto kFirstRetryPause = 1s;
// Doubling from the first pause gives 1, 2, 4, 8, 16 and then 30 seconds for every further
// attempt.
constexpr auto kLastRetryPause = 30s;
// Deposits recorded in one transaction at most: every one ready when the consumer looks, so a
// catch-up pays one commit (one flush of the server's log) per batch, not per deposit. As many
// as the merged queue holds.
constexpr size_t kMostDepositsPerBatch = dl::kMergedEventsCapacity;

}  // namespace

// The sender and the counters are shared by every endpoint built from the same pointers, while the
// request limit is set separately in each config.
ethOperator::Config EndpointConfig(const Settings& settings,
                                   std::shared_ptr<transactionSender::TransactionSender> sender,
                                   std::shared_ptr<monitoring::Counters> counters,
                                   const std::string& url) {
  ethOperator::Config c;
  c.WithURL(url)
      .WithSpecifiedChainID(settings.chainID)
      .WithNativeTokenSymbol(settings.gasToken)
      .WithSender(std::move(sender))
      .WithCallTimeout(settings.nodeCallTimeout)
      .WithCounters(std::move(counters))
      .WithECConfig(ethClientWithRateLimit::DefaultConfig().WithRequestPerMinutes(60));
  return c;
}

// The synced number and hash describe one block and must come from the same saved state.
dto::Config TrackerConfig(const Settings& settings, std::shared_ptr<monitoring::Counters> counters,
                          const dto::BigInt& syncedBlockNumber, std::string syncedBlockHash,
                          std::shared_ptr<db::DBManager> dbm) {
  auto c = dto::CommonConfig(syncedBlockNumber);
  c.WithConfirmations(settings.confirmations)
      .WithMaxBlocksPerSync(settings.scanWindow)
      .WithReorgDepth(settings.reorgDepth)
      .WithSyncedBlockHash(std::move(syncedBlockHash))
      .WithCounters(std::move(counters));
  // Without a database manager the tracker gets no stored deposits to work on.
  if (dbm) c.WithStoredDeposits(StoredDepositsOf(std::move(dbm)));
  return c;
}

namespace {

// Block numbers as the database keeps them.
int64_t StoredNumber(uint64_t n) {
  // Values above the signed range are capped instead of wrapping to a negative number:
  // 18446744073709551615 becomes 9223372036854775807.
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(std::min(n, kMax));
}

// Adapter that lets a tracker work on deposit rows through its own interface, without knowing the
// database. It translates types both ways and keeps no state besides the shared manager, which it
// keeps alive.
class DatabaseStoredDeposits : public dto::StoredDeposits {
 public:
  explicit DatabaseStoredDeposits(std::shared_ptr<db::DBManager> dbm) : dbm_(std::move(dbm)) {}

  util::Result<uint64_t> MarkAbsent(const std::string& contract, uint64_t from, uint64_t to,
                                    const std::vector<dto::PresentDeposit>& present) override {
    std::vector<db::DepositInRange> inRange;
    inRange.reserve(present.size());
    // A negative place means the position in the transaction is not known and is passed on as no
    // value; 0 is a real place and is kept.
    for (const auto& d : present)
      inRange.push_back(
          {.Txhash = d.TxHash, .PlaceInTx = d.Place >= 0 ? std::optional(d.Place) : std::nullopt});
    return dbm_->MarkDepositsAbsent(contract, StoredNumber(from), StoredNumber(to), inRange);
  }
  util::Result<uint64_t> MarkTransaction(const std::string& contract,
                                         const std::string& txHash) override {
    return dbm_->MarkTransactionToCheck(contract, txHash);
  }
  util::Result<std::vector<dto::StoredDeposit>> Marked(const std::string& contract, int64_t afterId,
                                                       size_t limit) override {
    // Rows are fetched in pages: the caller passes the id it has reached as afterId and a limit on
    // the page size.
    auto rows = dbm_->DepositsToCheck(contract, afterId, limit);
    if (!rows) return util::Fail(rows.error());
    std::vector<dto::StoredDeposit> out;
    out.reserve(rows->size());
    // Negative numbers are raised to 0 before the cast, because -1 would otherwise turn into
    // 18446744073709551615 as an unsigned block number.
    for (const auto& r : *rows)
      out.push_back({.Id = r.Id,
                     .TxHash = r.Txhash,
                     .BlockNumber = static_cast<uint64_t>(std::max<int64_t>(r.BlockNumber, 0)),
                     .BlockHash = r.BlockHash,
                     .Place = static_cast<size_t>(std::max<int64_t>(r.Place, 0)),
                     .Value = r.Value,
                     .UserAccount = r.UserAccount});
    return out;
  }
  // Keep and Drop end a check through the same database call and differ only in the flag, which is
  // true for Drop.
  util::Error Keep(int64_t id) override { return dbm_->FinishDepositCheck(id, false); }
  // The block number is capped like the others, and a log index that is not known is passed on as
  // no value.
  util::Error Move(int64_t id, uint64_t blockNumber, const std::string& blockHash,
                   std::optional<int64_t> logIndex) override {
    return dbm_->MoveCheckedDeposit(id, StoredNumber(blockNumber), blockHash, logIndex);
  }
  util::Error Drop(int64_t id) override { return dbm_->FinishDepositCheck(id, true); }

 private:
  std::shared_ptr<db::DBManager> dbm_;
};

}  // namespace

std::shared_ptr<dto::StoredDeposits> StoredDepositsOf(std::shared_ptr<db::DBManager> dbm) {
  return std::make_shared<DatabaseStoredDeposits>(std::move(dbm));
}

// Turns an event into the row to be stored. The texts go through ValidUTF8 first. Numbers that are
// not known become empty columns, with different limits: block 0 counts as unknown, whereas log
// index 0 and place 0 are valid positions.
db::Deposition DepositRow(const dl::dataModel::DepositEvent& e) {
  return db::Deposition{
      .FromAddress = util::ValidUTF8(e.From),
      .UserAccount = util::ValidUTF8(e.UID),
      .TokenType = util::ValidUTF8(e.Ctype),
      .Value = util::ValidUTF8(e.Value),
      .Txhash = util::ValidUTF8(e.TxHash),
      .ContractAddress = util::ValidUTF8(e.To),
      .BlockNumber = e.BlockNumber > 0 ? std::optional<int64_t>(e.BlockNumber) : std::nullopt,
      .BlockHash = util::ValidUTF8(e.BlockHash),
      .LogIndex = e.LogIndex >= 0 ? std::optional(e.LogIndex) : std::nullopt,
      .PlaceInTx = e.PlaceInTx >= 0 ? std::optional(e.PlaceInTx) : std::nullopt};
}

ethOperator::Config Service::endpointConfig(const std::string& url) const {
  return EndpointConfig(settings_, sender_, counters_, url);
}

// Reads db, so NewService has to set that field before it builds the first tracker.
dto::Config Service::trackerConfig(const dto::BigInt& syncedBlockNumber,
                                   std::string syncedBlockHash) const {
  return TrackerConfig(settings_, counters_, syncedBlockNumber, std::move(syncedBlockHash), db);
}

// Makes one callback attempt for a stored row, with the address, keys and timeout from the
// settings. Both the delivery workers and the direct path in onDeposit and onDeposits end up here.
util::Error Service::callBack(const util::Context& ctx, const db::Deposition& row, long* status) {
  return onDepositonCallback(ctx,
                             {.url = settings_.callbackURL,
                              .key = settings_.callbackKey,
                              .timeout = settings_.callbackTimeout,
                              .webhookKeys = settings_.webhookKeys},
                             row, status);
}

// Steps run in numbered order because later ones use what earlier ones set. Failures of wallets,
// table reads or the listener return an error. A single endpoint or contract that fails is logged
// and skipped, which in release mode still ends the start at step 15.
util::Result<std::shared_ptr<Service>> NewService(const util::Context& ctx,
                                                  std::shared_ptr<db::DBManager> dbm,
                                                  ServeModeType m, Dependencies deps) {
  // The private keys go into the wallets below and are kept nowhere else.
  const std::string mainKey = std::exchange(deps.settings.mainWalletPrivateKey, {});
  const std::string checkoutKey = std::exchange(deps.settings.checkoutWalletPrivateKey, {});
  std::shared_ptr<Service> s(new Service(std::move(deps)));
  // deps has been moved from by now, so all later steps read the settings through this reference
  // into the service.
  const Settings& settings = s->settings_;

  // 1-3: the service log, its start banner, and the plain line logger over it.
  const std::string& logName = settings.serviceLogFile;
  const auto logFile = serviceLogger::OpenLogFile(logName);
  if (!logFile) serviceLogger::StdLog().Fatal("ERROR:Can't init Service Log File", logFile.error());
  const int logFd = *logFile;
  // Written straight to the descriptor, so the banner goes to the log file only; the logger
  // created next writes to the file and to standard output.
  util::WriteAll(logFd, serviceLogger::Banner("StartAt:", settings.mode));
  auto logger = std::make_shared<serviceLogger::LineLogger>(std::vector<int>{logFd, STDOUT_FILENO});

  // 4: the service token carries the levelled wrapper of the same logger.
  auto wrapper = std::make_shared<serviceLogger::StdLoggerWrapper>(logger, settings.logLevel);
  // This context carries the logger and becomes ctx_, the one the tasks wait on. Endpoints,
  // listener and delivery get the same one, so one cancellation reaches them all.
  util::Context sctx = contextWithLogger::WithLogger(ctx, wrapper);

  // 5-7: wallets and the admin key gate.
  auto mainWallet = wallet::memoryWallet::NewMemoryWallet(settings.mainWallet, mainKey);
  if (!mainWallet) return util::Fail(util::Join(ErrFailedToInitService, mainWallet.error()));
  auto checkoutWallet = wallet::memoryWallet::NewMemoryWallet(settings.checkoutWallet, checkoutKey);
  if (!checkoutWallet)
    return util::Fail(util::Join(ErrFailedToInitService, checkoutWallet.error()));

  // 8
  s->db = dbm;
  // These fields must be set before any task starts, since the tasks read them without a lock.
  s->logger = logger;
  s->mainWallet = *mainWallet;
  s->checkoutWallet = *checkoutWallet;
  s->servemode = m;
  s->ctx_ = sctx;
  // A new transaction never takes a nonce an open row of the ledger holds, nor one below a nonce
  // it saw used.
  if (s->sender_)
    s->sender_->SetHeldNonces([dbm](const util::Context&, const eth::Address& from)
                                  -> util::Result<transactionSender::LedgerNonces> {
      // The closure holds its own reference to the database manager, so the sender can ask for
      // nonces without depending on the service's lifetime.
      auto known = dbm->OpenNonces(from.Hex());
      if (!known) return util::Fail(known.error());
      return transactionSender::LedgerNonces{.held = std::move(known->open), .next = known->next};
    });

  // 9
  auto endpoints = dbm->DumpEthEndpoint();
  if (!endpoints) return util::Fail(util::Join(ErrFailedToInitService, endpoints.error()));
  auto contracts = dbm->DumpServingContract();
  if (!contracts) return util::Fail(util::Join(ErrFailedToInitService, contracts.error()));

  // 10: one operator per endpoint that connects, in table order.
  util::Error startupErr;
  // An endpoint that fails does not stop the loop. Its row is marked not alive with the error
  // text, and it gets no place in endpoints_, so the positions there can differ from those in the
  // table.
  for (const auto& ep : *endpoints) {
    auto op = ethOperator::Connect(sctx, s->endpointConfig(ep.URL), s->mainWallet);
    if (op) {
      s->endpoints_.push_back(*op);
      continue;
    }
    // The URL may carry the node's credentials: no message shows them.
    const util::Error err =
        util::WrapError(util::RedactURLIn(op.error().Text(), ep.URL), op.error());
    (void)dbm->UpdateEthEndpoint(db::EthEndpoint{
        .URL = ep.URL, .Status = "error:" + err.Text(), .Alive = false, .Occupied = false});
    logger->Println("WARN:something wrong when init endpoint_" + util::RedactURL(ep.URL) + " ,",
                    err);
    // A later failure overwrites this one. Step 15 only needs to know that something failed, and
    // it reports the last error.
    startupErr = err;
  }

  // 11
  if (s->endpoints_.size() < contracts->size()) return util::Fail(ErrLackETHendpoint);

  // 12: contract i listens through the i-th endpoint that connected.
  std::vector<std::shared_ptr<Tracker>> trackers;
  // Indexing endpoints_ by i is valid because step 11 made sure there are at least as many
  // endpoints as contracts. With three connected and two contracts, endpoints 0 and 1 are taken
  // and 2 stays idle.
  for (size_t i = 0; i < contracts->size(); ++i) {
    const db::Contract& c = (*contracts)[i];
    const auto& eop = s->endpoints_[i];
    // Marks the endpoint as taken, so getIdleEndpoint passes over it.
    eop->Occupied = true;
    auto cfg = std::make_shared<onChainOperator::Config>();
    cfg->WithContractAddress(c.Address);
    auto base = onChainOperator::New(eop, cfg);
    if (!base) {
      logger->Println("WARN:something wrong when init onChainOperator of contract_" + c.Address,
                      base.error());
      startupErr = base.error();
      // Skipping leaves trackers shorter than contracts, so an index into one must not be used for
      // the other.
      continue;  // no operator: the contract is neither listened to nor operated on
    }
    auto banking = onChainOperator::bankingOperator::New(*base);
    if (!banking) {
      logger->Println("WARN:something wrong when init onChainOperator of contract_" + c.Address,
                      banking.error());
      startupErr = banking.error();
      continue;
    }
    // A contract without a saved block number starts from 0. The hash is handed over as stored.
    auto tracker =
        dto::New(*banking, s->trackerConfig(c.SyncedBlockNumber.value_or(0), c.SyncedBlockHash));
    // The map serves lookups by address and the periodic save. The vector is the start-up set
    // given to the listener and the consumer, and trackers added later through putTracker are not
    // in it.
    s->trackersByAddress_[c.Address] = tracker;
    trackers.push_back(tracker);
  }

  // 13-14
  auto listener = dl::NewWithDepositTrackingOperator(trackers);
  if (!listener) {
    logger->Println("WARN:something wrong when init depositListener", listener.error());
    startupErr = listener.error();
    return util::Fail(listener.error());
  }
  s->depositListener_ = *listener;
  auto queues = s->depositListener_->ListenALL(sctx);
  util::Error listenErr;
  if (!queues) {
    logger->Println("WARN:something wrong when init depositListener", queues.error());
    // Kept apart from startupErr because a listener that did not start ends the start in both
    // modes, while other start-up errors do so only in release mode.
    startupErr = listenErr = queues.error();
  }

  // 15
  if (m == Servemode_Release && startupErr)
    logger->Fatal("ERROR: catch error when init:", startupErr);

  // A listener that did not start ends the process (17): start nothing that would outlive it.
  if (listenErr) return util::Fail(listenErr);

  // 16
  s->delivery_ = std::make_unique<CallbackDelivery>(
      sctx, dbm, logger,
      CallbackDelivery::Options{
          .workers = static_cast<size_t>(settings.callbackWorkers),
          .horizon = settings.callbackHorizon,
          .requireSuccessStatus = settings.callbackRequireSuccessStatus,
          .pauses = settings.callbackPauses,
          .counters = s->counters_,
          .send = [s = s.get(), sctx](const db::Deposition& row, long* status) {
            // The raw pointer is deliberate: a shared one would make the service own a closure
            // that owns the service, and it would never be destroyed. It stays valid because the
            // destructor ends the delivery before the fields go.
            return s->callBack(sctx, row, status);
          }});
  if (queues) {
    // The queues and the tracker list are captured by value, since the locals of NewService are
    // gone while the task runs. The service itself is captured as a raw pointer, which the
    // destructor covers by waiting for the tasks.
    s->tasks_.emplace_back("deposit-consumer",
                           [s = s.get(), q = *queues, trackers] { s->consume(q, trackers); });
    s->tasks_.emplace_back("deposit-errors",
                           [s = s.get(), errs = queues->Errs] { s->consumeErrors(errs); });
  }
  s->tasks_.emplace_back("refused-retry", [s = s.get()] { s->retryRefusedLoop(); });
  s->tasks_.emplace_back("ledger", [s = s.get()] { s->reconcileLoop(); });
  if (!settings.payoutURL.empty())
    s->tasks_.emplace_back("payout-delivery", [s = s.get()] { s->payoutLoop(); });
  s->tasks_.emplace_back("block-saver", [s = s.get()] { s->saveLoop(); });
  s->tasks_.emplace_back("stop-banner", [s = s.get(), logFd] { s->stopBanner(logFd); });

  // 17
  return s;
}

Service::~Service() {
  // The tasks end with the service token; wait for them before the fields they use go.
  tasks_.clear();
  // Has to follow the tasks, because the consumer may still hand rows to the delivery until it has
  // ended.
  delivery_.reset();
}

// Returns true at once when no delivery was created; otherwise the result is that of WaitDrained
// under the given bound.
bool Service::FinishDeliveries(const util::Context& bound) {
  return !delivery_ || delivery_->WaitDrained(bound);
}

// ---- background tasks ----

void Service::consume(dl::ListenAllRes queues,
                      std::vector<std::shared_ptr<Tracker>> startupTrackers) {
  // One batch is finished completely before the next is taken, so a batch that keeps failing holds
  // back the queue behind it.
  while (!ctx_.Done()) {
    auto events = takeReadyDeposits(*queues.Events);
    if (events.empty()) break;  // cancelled, or the merged queue closed
    recordDeposits(events);
  }
  // Let the trackers see the cancellation first, then drop their node connections.
  std::this_thread::sleep_for(kCloseEndpointsDelay);
  logger->Println("INFO: stop listening");
  // Only the endpoints of the start-up trackers are closed here.
  for (const auto& t : startupTrackers) t->Banking()->BaseOperator()->EthOperator()->Close();
}

// Waits for the first event, then adds whatever is ready without waiting again. Five queued
// deposits make one batch of five, and a lone deposit is not delayed in the hope of more. An empty
// result tells consume to stop.
std::vector<dl::dataModel::DepositEvent> Service::takeReadyDeposits(
    util::Channel<dl::dataModel::DepositEvent>& events) {
  std::vector<dl::dataModel::DepositEvent> out;
  auto first = events.Recv(ctx_);
  if (!first) return out;
  out.push_back(std::move(*first));
  // The cap bounds the size of one transaction; events beyond it stay queued for the next call.
  while (out.size() < kMostDepositsPerBatch) {
    auto next = events.TryRecv();
    if (!next) break;
    out.push_back(std::move(*next));
  }
  for (const auto& event : out)
    logger->Println("INFO: catch the deposit event", fmt::format("{}", event));
  return out;
}

void Service::recordDeposits(const std::vector<dl::dataModel::DepositEvent>& events) {
  // A deposit is never dropped because the database failed: the batch is tried again, with
  // growing pauses, until it is stored or the service stops. Only then are its deposits
  // acknowledged, so the block road's saved progress never passes an unstored deposit. A batch
  // refused for a reason of its data may owe it to one deposit: they are recorded one by one
  // then, so the others are stored and only that one is kept aside. One that can be neither
  // stored nor kept aside (larger than the database takes) is retried where it is, after the
  // others of its batch.
  auto pause = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kFirstRetryPause);
  for (;;) {
    bool stored = false;
    util::Error err = onDeposits(ctx_, events, &stored);
    // An error next to stored comes from the callback, not from the database. It is logged but not
    // retried here, as the rows are already in place.
    if (stored) {
      if (err) logger->Println("ERROR: something wrong in sync deposition", err);
      // Ack may be null for an event that nobody waits on.
      for (const auto& event : events)
        if (event.Ack) event.Ack->Done();
      return;
    }
    // Retrying the same batch would be refused again, so it is split. A batch of one takes this
    // path as well, which gives it the chance to be kept aside.
    if (err.Is(db::ErrRefusedData)) {
      if (events.size() > 1)
        logger->Println(
            fmt::format("INFO: {} deposits refused together, recorded one by one:", events.size()),
            err);
      // Pointers into events are enough, because the caller's vector outlives this call.
      std::vector<const dl::dataModel::DepositEvent*> unkept;
      for (const auto& event : events) {
        // Leaving on cancellation acknowledges nothing further, so the remaining deposits do not
        // count as stored.
        if (ctx_.Done()) return;
        if (!tryRecordDeposit(event)) unkept.push_back(&event);
      }
      for (const auto* event : unkept) {
        if (ctx_.Done()) return;
        // Blocks until this deposit is stored or kept aside, or until the service stops. That is
        // why the rest of the batch goes first.
        recordDeposit(*event);
      }
      return;
    }
    logger->Println("ERROR: something wrong in sync deposition", err);
    // SleepFor returns true when the context ended during the pause, and the batch is then left
    // without acknowledgement.
    if (ctx_.SleepFor(pause)) return;
    pause = std::min<std::chrono::steady_clock::duration>(pause * 2, kLastRetryPause);
  }
}

// Makes a single attempt without waiting. True means the deposit is settled, either stored or kept
// aside, and has been acknowledged; false leaves it to the caller to try again.
bool Service::tryRecordDeposit(const dl::dataModel::DepositEvent& event) {
  bool stored = false;
  util::Error err = onDeposit(ctx_, event, &stored);
  if (err) logger->Println("ERROR: something wrong in sync deposition", err);
  // The order matters: keepRefused runs only for a deposit that is not stored and was refused for
  // its data. An ordinary database failure gives false and leads to a retry instead.
  if (stored || (err.Is(db::ErrRefusedData) && keepRefused(event, err))) {
    if (event.Ack) event.Ack->Done();
    return true;
  }
  return false;
}

void Service::recordDeposit(const dl::dataModel::DepositEvent& event) {
  // As a batch is, but one the database refuses for a reason of its data would hold every later
  // deposit back: it is kept aside (and so acknowledged) and tried again from there.
  auto pause = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kFirstRetryPause);
  while (!tryRecordDeposit(event)) {
    if (ctx_.SleepFor(pause)) return;
    pause = std::min<std::chrono::steady_clock::duration>(pause * 2, kLastRetryPause);
  }
}

// Only logs. Reading steadily also keeps the error queue from filling up, and the loop ends when
// Recv gives nothing.
void Service::consumeErrors(std::shared_ptr<util::Channel<dl::ErrorInContract>> errs) {
  while (auto e = errs->Recv(ctx_))
    logger->Println("ERROR: something wrong in sync deposition", fmt::format("{}", *e));
}

void Service::saveSyncedBlockNumbers() {
  // trackers() returns a copy, so guard_ is not held during the database writes and requests are
  // not blocked by them.
  for (const auto& [address, tracker] : trackers()) {
    // Number and hash are read in one call, so the saved pair belongs to the same block. A failed
    // write is only logged, and the next round saves again.
    const auto synced = tracker->SyncedBlock();
    if (auto err = db->UpdateServingContractBlockNum(tracker->ContractAddressText(), synced.Number,
                                                     synced.Hash))
      logger->Println("ERROR: something wrong in sync contract block num to DB", err);
  }
}

void Service::saveLoop() {
  auto next = std::chrono::steady_clock::now() + kSaveInterval;
  while (!ctx_.SleepUntil(next)) {
    saveSyncedBlockNumbers();
    // Advancing the planned time rather than the current one keeps the rhythm steady: if a save
    // takes 3 seconds, the next wait is 17.
    next += kSaveInterval;
  }
  logger->Println("INFO: stop sync contract block num to DB");
}

void Service::stopBanner(int logFd) {
  ctx_.Wait();
  // Gives the other tasks time to write their last lines, so that the banner comes after them.
  std::this_thread::sleep_for(kStopBannerDelay);
  util::WriteAll(logFd, serviceLogger::Banner("Stop At:", settings_.mode));
}

// ---- deposit recording ----

util::Error Service::onDeposit(const util::Context& ctx, const dl::dataModel::DepositEvent& event,
                               bool* stored) {
  // Cleared first so that every early return reports the deposit as not stored. The pointer may be
  // null here, unlike in onDeposits.
  if (stored) *stored = false;
  // A deposit stored concurrently (by a recharge) is found stored: nothing more to do here.
  auto recorded = db->RecordDeposit(DepositRow(event));
  if (!recorded) return util::Join(ErrErrorInSyncDeposit, recorded.error());
  // Set before the callback, so a failed callback is not taken for a failed write and does not
  // make the caller record the deposit again.
  if (stored) *stored = true;
  // A deposit that was already in the table is neither counted nor announced again, which makes
  // repeated events harmless.
  if (!recorded->Created) return {};
  const db::Deposition& row = recorded->Row;
  counters_->DepositRecorded(row.TokenType);
  if (delivery_) {
    // With a delivery the row is handed over and callback failures do not show up here; without
    // one the callback is made directly and its error is returned.
    delivery_->Hand(row);
  } else if (auto err = callBack(ctx, row)) {
    return util::Join(ErrErrorInSyncDeposit, err);
  }
  return {};
}

util::Error Service::onDeposits(const util::Context& ctx,
                                const std::vector<dl::dataModel::DepositEvent>& events,
                                bool* stored) {
  *stored = false;
  std::vector<db::Deposition> rows;
  rows.reserve(events.size());
  for (const auto& event : events) rows.push_back(DepositRow(event));
  // Deposits stored already (by the other road, or a recharge) are found stored.
  auto recorded = db->RecordDeposits(rows);
  // A failure covers the batch as a whole: stored stays false and the caller keeps all of its
  // events.
  if (!recorded) return util::Join(ErrErrorInSyncDeposit, recorded.error());
  *stored = true;
  std::vector<db::Deposition> created;
  for (auto& r : *recorded) {
    // Only rows this call created are counted and announced. From three events with one stored
    // before, two go to the delivery.
    if (!r.Created) continue;
    counters_->DepositRecorded(r.Row.TokenType);
    created.push_back(std::move(r.Row));
  }
  if (delivery_) {
    delivery_->Hand(created);
    return {};
  }
  // Without a delivery each created row gets its callback attempt, even after an earlier one has
  // failed.
  util::Error err;
  for (const auto& row : created)
    if (auto e = callBack(ctx, row)) err = util::Join(ErrErrorInSyncDeposit, e);
  return err;
}

// ---- helpers ----

std::pair<std::shared_ptr<EndpointOperator>, bool> Service::getRandomServiceOperator() const {
  // The lock covers both the emptiness check and the pick, so the index always fits the list. The
  // flag is false when there is no endpoint, and the pointer is null then.
  std::shared_lock g(guard_);
  if (endpoints_.empty()) return {nullptr, false};
  return {endpoints_[security::RandomIndex(endpoints_.size())], true};
}

// Returns the first endpoint in connection order that is not occupied, or null. It does not mark
// the endpoint as taken.
std::shared_ptr<EndpointOperator> Service::getIdleEndpoint() const {
  std::shared_lock g(guard_);
  for (const auto& op : endpoints_)
    if (!op->Occupied) return op;
  return nullptr;
}

// Tries the lock up to the given number of times and sleeps one second after each miss, so 3
// failed attempts take about 3 seconds. Zero or a negative number gives false without an attempt.
// On true the caller holds transferLock and must release it.
bool Service::transferLockWithTimes(int64_t times) {
  for (int64_t i = 0; i < times; ++i) {
    if (transferLock.try_lock()) return true;
    std::this_thread::sleep_for(1s);
  }
  return false;
}

std::vector<std::pair<std::string, eth::Address>> Service::Wallets() const {
  return {{"main", mainWallet->Address()}, {"checkout", checkoutWallet->Address()}};
}

// Returns a copy of the list, so callers can go through it without holding guard_; the operators
// themselves are shared.
std::vector<std::shared_ptr<EndpointOperator>> Service::endpointOperators() const {
  std::shared_lock g(guard_);
  return endpoints_;
}

void Service::appendEndpointOperator(std::shared_ptr<EndpointOperator> op) {
  std::unique_lock g(guard_);
  endpoints_.push_back(std::move(op));
}

// Matches the address exactly as it was stored, letter case included; trackerOf is the lookup that
// ignores case.
std::shared_ptr<Tracker> Service::trackerAt(std::string_view address) const {
  std::shared_lock g(guard_);
  auto it = trackersByAddress_.find(address);
  return it == trackersByAddress_.end() ? nullptr : it->second;
}

// Finds the contract a request means, by address or by service name, along with its tracker. An
// address takes precedence and the name is then not looked at. When nothing is returned the 400
// answer has already been sent, so the handler must simply return.
std::optional<Service::RequestedContract> Service::requestedContract(
    net::Context& c, const std::string& address, const std::string& serviceName) const {
  RequestedContract found{.address = address, .tracker = nullptr};
  if (found.address.empty()) {
    // An empty name would select the oldest contract of the table: name one or the other.
    if (serviceName.empty()) {
      c.String(400, "ERROR: ContractAddress or ServiceName is required");
      return std::nullopt;
    }
    auto contract = db->GetContract(serviceName);
    if (!contract) {
      c.String(400, contract.error().Text());
      return std::nullopt;
    }
    found.address = contract->Address;
  }
  // The address must have the spelling used in the map, because trackerAt compares exactly. One
  // taken from the contract table is looked up as the table holds it.
  found.tracker = trackerAt(found.address);
  if (!found.tracker) {
    c.String(400, "ERROR: serviceOperator not found, please check the service alive or not");
    return std::nullopt;
  }
  return found;
}

bool Service::tracksContract(std::string_view address) const {
  return trackerOf(address) != nullptr;
}

// Walks the whole map, because its ordering is case-sensitive and find would miss an address
// written in other letter case.
std::shared_ptr<Tracker> Service::trackerOf(std::string_view address) const {
  std::shared_lock g(guard_);
  for (const auto& [key, tracker] : trackersByAddress_)
    if (util::EqualIgnoringCase(key, address)) return tracker;
  return nullptr;
}

// Replaces a tracker already stored under the same address; copies handed out earlier keep the old
// one alive.
void Service::putTracker(std::string address, std::shared_ptr<Tracker> tracker) {
  std::unique_lock g(guard_);
  trackersByAddress_[std::move(address)] = std::move(tracker);
}

// Copies the map under the lock, so the result is a snapshot: trackers added afterwards do not
// appear in it.
std::map<std::string, std::shared_ptr<Tracker>> Service::trackers() const {
  std::shared_lock g(guard_);
  return {trackersByAddress_.begin(), trackersByAddress_.end()};
}

}  // namespace service
