#pragma once
// Table declarations (one per source file) and small helpers shared by the manager's sources.
#include "db/db.hpp"
#include "sql/migrate.hpp"

#include <string>
#include <string_view>

namespace db {

// id, created_at, updated_at, deleted_at, then the table's own columns.
sql::Table WithCommonColumns(std::string name, std::vector<sql::Column> own);

const sql::Table& ContractsTable();
const sql::Table& EndpointsTable();
const sql::Table& DepositionsTable();
const sql::Table& WithdrawalsTable();
const sql::Table& CostsTable();
const sql::Table& TransfersTable();
const sql::Table& RefusedDepositsTable();
const sql::Table& OutgoingTransactionsTable();
const sql::Table& OutgoingHashesTable();
const sql::Table& LeasesTable();
const sql::Table& PayoutCallbacksTable();

// Decimal text of a block number, "<nil>" when absent.
std::string NumberText(const std::optional<BigInt>& num);
// Parses base-10 integer text (optional sign); nullopt when it is not one.
std::optional<BigInt> ParseNumber(std::string_view text);

// The standard log (standard error, dated lines).
void StdLogPrintln(std::string_view line);

}  // namespace db
