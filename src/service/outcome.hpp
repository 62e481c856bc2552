#pragma once
// The end of a withdrawal or a transfer once the chain has answered: its row and its cost row
// are stored, and the answer is written unless everything succeeded.
#include "db/db.hpp"
#include "net/router.hpp"
#include "service/answer.hpp"
#include "service/ledger.hpp"

#include <string>

namespace service {

// What the chain said and how the handler answers it.
struct Outcome {
  util::Error chainErr;
  bool gasSpent = false;  // a transaction was mined, failed or not
  int chainFailed = 0;    // the status of the answer to a failed chain operation
  int notRecorded = 0;    // the status of the answer naming a row that was not stored
  std::string costMethod;
  // The ledger's reconciliation settled the transaction first and stored both rows already.
  bool rowsStored = false;
};

// A failed chain operation is answered, and recorded (as failed) only when it cost gas. A
// successful one is recorded with its cost; a row that cannot be stored is logged with the
// error and named in the answer, since the chain has moved all the same. True when the
// operation succeeded and both rows are stored: answer.Status is then set, the answer not yet
// written. row is a db::Transfer or a db::Withdrawal; store the manager's operation for it.
template <class Answer, class Row>
bool RecordOutcome(const LedgerStores& s, net::Context& c, Answer& answer, Row row,
                   util::Error (db::DBManager::*store)(const Row&), const Outcome& o) {
  if (o.chainErr) {
    answer.Status = "Failed" + o.chainErr.Text();
    c.JSON(o.chainFailed, Json(answer).Text());
    if (o.gasSpent && !o.rowsStored) {
      row.Status = "Failed: " + o.chainErr.Text();
      if (auto err = (*s.db.*store)(row)) s.logger->Println(err, row);
    }
    return false;
  }
  auto notRecorded = [&](const util::Error& err, const char* status) {
    row.Status = status;
    s.logger->Println(err, row);
    answer.Status = row.Status;
    c.JSON(o.notRecorded, Json(answer).Text());
    return false;
  };
  row.Status = "ok";
  if (o.rowsStored) {
    answer.Status = "succeed and everything is ok";
    return true;
  }
  if (auto err = (*s.db.*store)(row))
    return notRecorded(err, "succeed but failed to records receipt into db");
  if (auto err = s.db->CreateCostRecord(
          db::Cost{.Method = o.costMethod, .Txhash = row.Txhash, .GasFee = row.GasFee}))
    return notRecorded(err, "succeed but failed to records cost into db");
  answer.Status = "succeed and everything is ok";
  return true;
}

}  // namespace service
