/*
 * Opens the database, brings its tables up to date and hands back a manager that shares ownership
 * of the connection pool. The full opening migrates the whole list of tables in New and then has
 * the manager build its index on outcome rows, while the lease opening migrates the leases table
 * alone. Each opening also has a form without arguments that fills the settings from the
 * configuration first. Error values, the columns shared by tables and conversions between numbers
 * and text live here too.
 */
#include "db/db.hpp"

#include "config/config.hpp"
#include "db/schema.hpp"
#include "serviceLogger/serviceLogger.hpp"

#include <initializer_list>
#include <mutex>

namespace db {

// Joined with the underlying cause where an operation fails, as RecordDeposits does with
// ErrCantCreateDeposition, so the result carries both what failed and why.
const util::Error ErrCantCreateContract = util::NewError("can not create contract");
const util::Error ErrCantCreateDeposition = util::NewError("can not create deposit record");
const util::Error ErrCantReadCallbacks = util::NewError("can not read callback state");
const util::Error ErrCantUpdateCallback = util::NewError("can not update callback state");
const util::Error ErrCantKeepRefusedDeposit = util::NewError("can not keep refused deposit");
const util::Error ErrCantReadRefusedDeposits = util::NewError("can not read refused deposits");
const util::Error ErrCantRecordOutgoing = util::NewError("can not record outgoing transaction");
const util::Error ErrCantReadOutgoing = util::NewError("can not read outgoing transactions");
const util::Error ErrCantCreateEndpoint = util::NewError("can not create endpoint");
const util::Error ErrCantCreateWithdrawal = util::NewError("can not create withdraw");
const util::Error ErrCantDumpEndpoint = util::NewError("can not dump endpoint");
const util::Error ErrCantDumpServingContract = util::NewError("can not dump serving contract");
const util::Error ErrCantUpdateEndpoint = util::NewError("can not update endpoint");
const util::Error ErrCantUpdateServingContract = util::NewError("can not update serving contract");
const util::Error ErrNoServingContract = util::NewError("the contract not find in db");
const util::Error ErrSyncedBlockNumberNotBigint = util::NewError("SyncedBlockNumber not a bigint");

sql::Table WithCommonColumns(std::string name, std::vector<sql::Column> own) {
  sql::Table t{std::move(name), {}};
  t.columns.push_back({.name = "id",
                       .type = "bigint unsigned",
                       .nullable = false,
                       .autoIncrement = true,
                       .primaryKey = true});
  t.columns.push_back({.name = "created_at", .type = "datetime(3)"});
  t.columns.push_back({.name = "updated_at", .type = "datetime(3)"});
  // A row with this set counts as deleted though it is still stored: queries for live rows test it
  // for NULL, but unique indexes still cover it.
  t.columns.push_back({.name = "deleted_at", .type = "datetime(3)", .indexed = true});
  for (auto& c : own) t.columns.push_back(std::move(c));
  return t;
}

// ParseNumber turns the "<nil>" written here back into no value, since '<' is not a digit.
std::string NumberText(const std::optional<BigInt>& num) {
  return num ? num->str() : "<nil>";
}

// Accepts one optional sign and then decimal digits to the end of the text. "-42" loses its sign,
// passes the digit check as "42" and is negated; "--5", " 7" and "0x1f" give no value.
std::optional<BigInt> ParseNumber(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Catches a sign standing alone as well as empty text, both of which would pass the digit loop
  // below unchallenged.
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  BigInt v{std::string(digits)};
  // The explicit BigInt gives both branches one type, whatever type the negation yields.
  return negative ? BigInt(-v) : v;
}

void StdLogPrintln(std::string_view line) {
  serviceLogger::StdLog().Output(line);
}

DBManager::DBManager(std::shared_ptr<sql::Pool> pool, std::string mainWalletAddress)
    : db(std::move(pool)), mainWallet(std::move(mainWalletAddress)) {}

DBManager::~DBManager() {
  Close();
}

void DBManager::Close() {
  // Waits for a method that holds the lock, such as RecordDeposit, to finish before the pool is
  // closed. db stays set, so an explicit Close followed by destruction closes the pool a second
  // time.
  std::unique_lock lk(lock);
  if (db) db->Close();
}

namespace {

// Connects and brings the given tables up to date, in order.
util::Result<std::shared_ptr<sql::Pool>> OpenMigrated(
    const Settings& settings, std::initializer_list<const sql::Table*> tables) {
  sql::Options options{.network = settings.network,
                       .address = settings.path,
                       .user = settings.account,
                       .password = settings.password,
                       .database = settings.schema};
  auto pool = sql::Pool::Open(options);
  if (!pool) return util::Fail(pool.error());
  for (const sql::Table* t : tables) {
    if (auto err = sql::Migrate(**pool, *t)) {
      // Two spaces: the message ends in one and the line puts another before the error.
      serviceLogger::StdLog().Println("error:can't Migrate to database ", err.Text());
      (*pool)->Close();
      // The first failure ends the opening; tables earlier in the list keep their migration.
      return util::Fail(err);
    }
  }
  return std::move(*pool);
}

}  // namespace

util::Result<std::shared_ptr<DBManager>> New(const Settings& settings) {
  // refused_deposits before depositions, whose migration fills places in both.
  auto pool =
      OpenMigrated(settings, {&ContractsTable(), &EndpointsTable(), &RefusedDepositsTable(),
                              &DepositionsTable(), &WithdrawalsTable(), &CostsTable(),
                              &TransfersTable(), &OutgoingTransactionsTable(),
                              &OutgoingHashesTable(), &LeasesTable(), &PayoutCallbacksTable()});
  if (!pool) return util::Fail(pool.error());
  // The manager comes after the migrations because MakeOutcomeKeys works on tables that must exist
  // by then.
  auto m = std::make_shared<DBManager>(std::move(*pool), settings.mainWallet);
  // Without the index a repeated outcome row is still kept out by the conditional settling.
  if (auto err = m->MakeOutcomeKeys())
    serviceLogger::StdLog().Println("WARN: no unique index on the outcome rows' hash:", err);
  return m;
}

}  // namespace db

namespace db {

// Other tables are not migrated here, so a manager from this call can count only on the leases
// table being current.
util::Result<std::shared_ptr<DBManager>> NewLeaseStore(const Settings& settings) {
  auto pool = OpenMigrated(settings, {&LeasesTable()});
  if (!pool) return util::Fail(pool.error());
  return std::make_shared<DBManager>(std::move(*pool), settings.mainWallet);
}

namespace {
// Reads the configuration afresh on each call, so a later opening sees the values of that moment.
Settings Loaded() {
  return Settings{.network = config::deNetwork(),
                  .path = config::dbPath(),
                  .account = config::dbAccount(),
                  .password = config::dbPassword(),
                  .schema = config::dbSchema(),
                  .mainWallet = config::mainWallet()};
}
}  // namespace

// Passing Settings selects the overload that does the work, so this does not call itself.
util::Result<std::shared_ptr<DBManager>> New() {
  return New(Loaded());
}

util::Result<std::shared_ptr<DBManager>> NewLeaseStore() {
  return NewLeaseStore(Loaded());
}

}  // namespace db
