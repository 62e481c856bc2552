#pragma once
// The assembled service: endpoint operators, one deposit tracker per served contract, the
// deposit listener, both wallets and the admin key gate, with the background tasks that record
// deposits and save each contract's progress. Every HTTP handler is a method of Service; each
// handler family lives in a source of its own beside service.cpp.
#include "db/db.hpp"
#include "depositListener/dataModel/dataModel.hpp"
#include "depositListener/depositListener.hpp"
#include "depositListener/depositTrackingOperator/depositTrackingOperator.hpp"
#include "ethOperator/ethOperator.hpp"
#include "monitoring/monitoring.hpp"
#include "net/router.hpp"
#include "security/security.hpp"
#include "service/delivery.hpp"
#include "service/ledger.hpp"
#include "service/payout.hpp"
#include "service/request.hpp"
#include "service/serve_mode.hpp"
#include "service/settings.hpp"
#include "serviceLogger/serviceLogger.hpp"
#include "transactionSender/transactionSender.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/thread.hpp"
#include "wallet/memoryWallet/memoryWallet.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace service {

extern const util::Error ErrFailedToInitService;  // "failed to init service"
extern const util::Error ErrLackETHendpoint;      // "insufficient of alive eth_endpoint"

using Tracker = depositListener::depositTrackingOperator::Operator;
using EndpointOperator = ethOperator::Operator;

struct WithdrawKind;      // withdraw.cpp
struct AdmittedTransfer;  // transfer.cpp

// What the service's owner makes from the loaded settings and hands in, so no handler reaches a
// process-wide object for it.
struct Dependencies {
  Settings settings;
  // The admin key gate, made by the owner from the settings.
  std::shared_ptr<security::SecurityModule> keys;
  // The one road of every transaction the service's operators sign.
  std::shared_ptr<transactionSender::TransactionSender> sender;
  // The process's counters, which the service's recording, delivery, trackers and node clients
  // add to (/metrics shows them).
  std::shared_ptr<monitoring::Counters> counters;
};

class Service {
 public:
  // Cancels nothing: the service token's owner ends it. Waits for the background tasks.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // ---- HTTP handlers (registered by the route tables) ----
  // The key request. Every other admin handler is given its request's body once the admin
  // route table has read it and its one-time key and proof have passed (api/adminAPI.cpp).
  void ADMIN_Security(net::Context& c);
  void ADMIN_DeployContract(net::Context& c, const RequestBody& req);
  void ADMIN_CreateEndpoint(net::Context& c, const RequestBody& req);
  void ADMIN_WithdrawNativeToken(net::Context& c, const RequestBody& req);
  void ADMIN_WithdrawERC20(net::Context& c, const RequestBody& req);
  void ADMIN_TransferNativeToken(net::Context& c, const RequestBody& req);
  void ADMIN_TransferERC20(net::Context& c, const RequestBody& req);
  void ADMIN_QueryBalance(net::Context& c, const RequestBody& req);
  void ADMIN_Outgoing(net::Context& c, const RequestBody& req);
  // An open row's transaction sent again now with raised fees (up to MaxGasPrice when given,
  // even above chain.max_gas_price), or cancelled: nothing but the fees to the wallet itself,
  // with the row's nonce.
  void ADMIN_OutgoingSpeedUp(net::Context& c, const RequestBody& req);
  void ADMIN_OutgoingCancel(net::Context& c, const RequestBody& req);
  // The admin queries (adminQuery.cpp).
  void ADMIN_Deposits(net::Context& c, const RequestBody& req);
  void ADMIN_Callbacks(net::Context& c, const RequestBody& req);
  void ADMIN_Redeliver(net::Context& c, const RequestBody& req);
  // The payout callbacks with their delivery state, and their redelivery (adminQuery.cpp).
  void ADMIN_PayoutCallbacks(net::Context& c, const RequestBody& req);
  void ADMIN_RedeliverPayout(net::Context& c, const RequestBody& req);
  void ADMIN_Payments(net::Context& c, const RequestBody& req);
  void Recharge(net::Context& c);

  // Stores the deposit unless its hash is stored already; a newly stored deposit's callback is
  // then due and the delivery workers send it (recording never waits for the application
  // server). *stored (when given) tells whether the deposit is in the table on return: the
  // caller may then acknowledge it.
  util::Error onDeposit(const util::Context& ctx,
                        const depositListener::dataModel::DepositEvent& event,
                        bool* stored = nullptr);

  // ---- helpers shared by the handlers ----
  // A uniformly drawn endpoint operator, Occupied or not; false when there is none.
  std::pair<std::shared_ptr<EndpointOperator>, bool> getRandomServiceOperator() const;
  // The first endpoint operator not Occupied, or null.
  std::shared_ptr<EndpointOperator> getIdleEndpoint() const;
  // Up to `times` one-second attempts at transferLock; true when taken (release it after).
  bool transferLockWithTimes(int64_t times);

  // Guarded access to endpoints_ and trackersByAddress_: the guard is held for the access itself
  // only, never across a chain call.
  std::vector<std::shared_ptr<EndpointOperator>> endpointOperators() const;
  void appendEndpointOperator(std::shared_ptr<EndpointOperator> op);
  // The tracker stored under exactly this address text, or null.
  std::shared_ptr<Tracker> trackerAt(std::string_view address) const;
  // The contract a request names by ContractAddress or, without one, by ServiceName (looked up
  // in the contracts table), with its tracker; none once a 400 answer saying why is written.
  struct RequestedContract {
    std::string address;
    std::shared_ptr<Tracker> tracker;
  };
  std::optional<RequestedContract> requestedContract(net::Context& c, const std::string& address,
                                                     const std::string& serviceName) const;
  // True when a tracked contract has this address, letter case ignored.
  bool tracksContract(std::string_view address) const;
  // The tracker of the contract with this address, letter case ignored, or null.
  std::shared_ptr<Tracker> trackerOf(std::string_view address) const;
  void putTracker(std::string address, std::shared_ptr<Tracker> tracker);
  std::map<std::string, std::shared_ptr<Tracker>> trackers() const;

  // The service token: the root token carrying the service's levelled logger.
  const util::Context& Ctx() const { return ctx_; }

  // Once the service token has ended: waits (no longer than bound) for the callbacks in flight
  // to finish and their deliveries to be marked, which needs the database still open. True when
  // they have; those not finished are sent again after a restart.
  bool FinishDeliveries(const util::Context& bound);

  // The admin key gate, for the admin route table to check each request's proof with.
  security::SecurityModule& AdminKeys() const { return *adminKeys_; }

  // The database, for the health and metrics snapshot.
  const std::shared_ptr<db::DBManager>& Database() const { return db; }
  // The wallets that pay: "main" (deployments, withdrawals) and "checkout" (transfers), with
  // their addresses; the chain they pay on and its native coin.
  std::vector<std::pair<std::string, eth::Address>> Wallets() const;
  uint64_t ChainID() const { return settings_.chainID; }
  const std::string& GasToken() const { return settings_.gasToken; }

 private:
  friend util::Result<std::shared_ptr<Service>> NewService(const util::Context&,
                                                           std::shared_ptr<db::DBManager>,
                                                           ServeModeType, Dependencies);
  explicit Service(Dependencies deps)
      : settings_(std::move(deps.settings)),
        adminKeys_(std::move(deps.keys)),
        sender_(std::move(deps.sender)),
        counters_(deps.counters ? std::move(deps.counters)
                                : std::make_shared<monitoring::Counters>()) {}

  // The ledger's stores: the database, the service log and the transactions in flight.
  LedgerStores ledger() {
    return {db,
            logger,
            &inFlight_,
            !settings_.payoutURL.empty(),
            [this] { payoutWaker_.Wake(); },
            [this](const util::Context& ctx,
                   const std::shared_ptr<ethClientWithRateLimit::TransactBackend>& node,
                   uint64_t id) { resendIfDue(ctx, node, id); }};
  }
  // Sends the due payout callbacks until the service token ends (payout.cpp).
  void payoutLoop();
  void deliverPayout(const db::PayoutCallback& p);
  // Sends an open row's transaction again with raised fees once it has gone
  // ledger.resend_after_blocks blocks without a receipt (ledger.cpp).
  // The speed-up and cancel routes (ledger.cpp).
  void replaceOutgoing(net::Context& c, const RequestBody& req, bool cancel);
  void resendIfDue(const util::Context& ctx,
                   const std::shared_ptr<ethClientWithRateLimit::TransactBackend>& node,
                   uint64_t id);
  // What a replacement of an open row is: raised fees (above the cap when cap is given), or a
  // cancellation; what became of it.
  struct Bump {
    bool cancel = false;
    std::optional<eth::BigInt> cap;  // none: chain.max_gas_price
  };
  struct Bumped {
    bool sent = false;
    bool atCap = false;
    std::string hash;
    std::string price;
    util::Error err;
  };
  Bumped bumpOutgoing(const util::Context& ctx,
                      const std::shared_ptr<ethClientWithRateLimit::TransactBackend>& node,
                      const db::OutgoingTransaction& row, uint64_t head, const Bump& how);
  // One withdrawal under the admin lock (withdraw.cpp).
  void withdraw(net::Context& c, const RequestBody& req, const WithdrawKind& kind);
  // A transfer request up to the transfer lock (transfer.cpp).
  std::optional<AdmittedTransfer> admitTransfer(net::Context& c, const RequestBody& req,
                                                bool erc20);
  // The deposits, or only those whose callback is not delivered (adminQuery.cpp).
  void listDeposits(net::Context& c, const RequestBody& req, bool undeliveredOnly);
  // The contract a query names by ContractAddress or, without one, by ServiceName (looked up in
  // the contracts table); empty when it names none; nothing once an answer saying why is
  // written.
  std::optional<std::string> queriedContract(net::Context& c, const std::string& address,
                                             const std::string& serviceName);
  // The application server's callback of a stored deposit.
  util::Error callBack(const util::Context& ctx, const db::Deposition& row, long* status = nullptr);
  // The settings of an endpoint operator and of a contract's tracker (see EndpointConfig,
  // TrackerConfig).
  ethOperator::Config endpointConfig(const std::string& url) const;
  depositListener::depositTrackingOperator::Config trackerConfig(
      const depositListener::depositTrackingOperator::BigInt& syncedBlockNumber,
      std::string syncedBlockHash) const;

  void consume(depositListener::ListenAllRes queues,
               std::vector<std::shared_ptr<Tracker>> startupTrackers);
  // Every deposit ready in the queue, up to a bound, waiting for the first; none once the
  // service stops or the queue closes.
  std::vector<depositListener::dataModel::DepositEvent> takeReadyDeposits(
      util::Channel<depositListener::dataModel::DepositEvent>& events);
  // Records the deposits together and acknowledges them once stored (service.cpp).
  void recordDeposits(const std::vector<depositListener::dataModel::DepositEvent>& events);
  // Records one deposit, kept aside when the database refuses it, and acknowledges it.
  void recordDeposit(const depositListener::dataModel::DepositEvent& event);
  // One try of recordDeposit: false when the deposit is neither stored nor kept aside (not
  // acknowledged then).
  bool tryRecordDeposit(const depositListener::dataModel::DepositEvent& event);
  // onDeposit for the deposits together, in one transaction; *stored tells whether it was
  // committed.
  util::Error onDeposits(const util::Context& ctx,
                         const std::vector<depositListener::dataModel::DepositEvent>& events,
                         bool* stored);
  void consumeErrors(std::shared_ptr<util::Channel<depositListener::ErrorInContract>> errs);
  // Deposits the database refuses for a reason of their data (refused.cpp). keepRefused keeps
  // one aside, logs and counts it; false when even that failed (the caller tries again).
  bool keepRefused(const depositListener::dataModel::DepositEvent& event, const util::Error& why);
  // Tries the kept deposits: every one at start, then each when its pause is over.
  void retryRefusedLoop();
  void retryRefusedDue(sql::Time until);
  void retryRefused(const db::RefusedDeposit& kept);
  // A kept deposit read again from its transaction's receipt (by its contract and place in the
  // transaction), the way a recharge reads one: it must pay what was kept (the user id too,
  // withUid, unless it was kept without it). Fails when no block holds the transaction.
  util::Result<depositListener::dataModel::DepositEvent> depositFromChain(
      const depositListener::dataModel::DepositEvent& kept, bool withUid);
  // The ledger's open rows reconciled with the chain: once at start, then every
  // ledger.reconcile_interval (ledger.cpp).
  void reconcileLoop();
  void reconcileOutgoing();
  // Stores the outcome's rows of settled rows that have none.
  void repairOutcomeRows();
  // Looks for the receipts of recently refused transactions and settles any that was mined.
  void watchRefusedOutgoing();
  void saveSyncedBlockNumbers();
  void saveLoop();
  void stopBanner(int logFd);
  // The node client recharges use on eop's endpoint: its connection with a request budget of
  // its own and a bounded wait for it (query.cpp), so recharges never spend the trackers'.
  std::shared_ptr<ethClientWithRateLimit::Client> rechargeClient(
      const std::shared_ptr<EndpointOperator>& eop);

  // ---- fields, in the order of the record ----
  const Settings settings_;
  std::shared_ptr<db::DBManager> db;
  std::shared_ptr<depositListener::Listener> depositListener_;
  std::vector<std::shared_ptr<EndpointOperator>> endpoints_;                        // guarded
  std::map<std::string, std::shared_ptr<Tracker>, std::less<>> trackersByAddress_;  // guarded
  // The one-time admin keys: issued by the key request, checked by the admin route table.
  const std::shared_ptr<security::SecurityModule> adminKeys_;
  const std::shared_ptr<transactionSender::TransactionSender> sender_;
  const std::shared_ptr<monitoring::Counters> counters_;
  std::shared_ptr<serviceLogger::LineLogger> logger;
  std::shared_ptr<wallet::memoryWallet::MemoryWallet> mainWallet;
  std::shared_ptr<wallet::memoryWallet::MemoryWallet> checkoutWallet;
  ServeModeType servemode = Servemode_debug;
  std::mutex lock;          // the admin lock: deployment and withdrawals, never waited for
  std::mutex transferLock;  // the transfers, through transferLockWithTimes

  util::Context ctx_;
  mutable std::shared_mutex guard_;  // over endpoints_ and trackersByAddress_
  std::unique_ptr<CallbackDelivery> delivery_;
  InFlight inFlight_;
  PayoutWaker payoutWaker_;
  std::vector<util::Thread> tasks_;
  std::mutex rechargeClientsMu_;
  std::map<const EndpointOperator*, std::shared_ptr<ethClientWithRateLimit::Client>>
      rechargeClients_;  // under rechargeClientsMu_, made at an endpoint's first recharge
};

// Assembles the service from the database and the loaded settings and starts its background
// tasks under ctx (see the start-up steps in service.cpp). A returned error is fatal for the
// process; so is a service that cannot stand in release mode (ended here).
util::Result<std::shared_ptr<Service>> NewService(const util::Context& ctx,
                                                  std::shared_ptr<db::DBManager> dbm,
                                                  ServeModeType m, Dependencies deps);

// The settings of an endpoint operator on url: the configured chain id, gas token and node call
// time limit, 60 node requests a minute, its transactions through sender, its node calls added
// to counters.
ethOperator::Config EndpointConfig(const Settings& settings,
                                   std::shared_ptr<transactionSender::TransactionSender> sender,
                                   std::shared_ptr<monitoring::Counters> counters,
                                   const std::string& url);

// The settings of a contract's tracker: both roads, the block road resuming after
// syncedBlockNumber (whose scanned block had syncedBlockHash, empty when unknown), deposits
// handed on once they have the configured confirmations, reorganisations looked for
// chain.reorg_depth blocks deep and counted in counters, and the deposits a reorganisation
// may have dropped marked and checked against the chain in dbm (none: not checked).
depositListener::depositTrackingOperator::Config TrackerConfig(
    const Settings& settings, std::shared_ptr<monitoring::Counters> counters,
    const depositListener::depositTrackingOperator::BigInt& syncedBlockNumber,
    std::string syncedBlockHash = {}, std::shared_ptr<db::DBManager> dbm = nullptr);

// The tracker's marks of stored deposits to check against the chain, kept in dbm.
std::shared_ptr<depositListener::depositTrackingOperator::StoredDeposits> StoredDepositsOf(
    std::shared_ptr<db::DBManager> dbm);

// The deposit row of an event: text from outside made valid UTF-8.
db::Deposition DepositRow(const depositListener::dataModel::DepositEvent& event);

}  // namespace service
