#pragma once
// The end of a withdrawal or a transfer once the chain has answered (the ledger has stored its
// row and its cost row): the answer is written unless everything succeeded.
#include "db/db.hpp"
#include "net/router.hpp"
#include "service/answer.hpp"
#include "service/ledger.hpp"

#include <string>

namespace service {

// What the chain said and how the handler answers it.
struct Outcome {
  util::Error chainErr;
  int chainFailed = 0;  // the status of the answer to a failed chain operation
  int notRecorded = 0;  // the status of the answer naming rows that were not stored
  // The ledger settled the transaction and stored its rows (withdrawal or transfer, cost) in
  // one database transaction; false: nothing is stored yet, the reconciliation stores it.
  bool rowsStored = false;
};

// A failed chain operation is answered with its error. A successful one whose rows could not
// be stored is answered naming that, since the chain has moved all the same. True when the
// operation succeeded and its rows are stored: answer.Status is then set, the answer not yet
// written. row is the transfer or withdrawal as the log line names it.
template <class Answer, class Row>
bool RecordOutcome(const LedgerStores& s, net::Context& c, Answer& answer, Row row,
                   const Outcome& o) {
  if (o.chainErr) {
    answer.Status = "Failed" + o.chainErr.Text();
    c.JSON(o.chainFailed, Json(answer).Text());
    return false;
  }
  if (!o.rowsStored) {
    row.Status = "succeed but failed to records receipt into db";
    s.logger->Println(row);
    answer.Status = row.Status;
    c.JSON(o.notRecorded, Json(answer).Text());
    return false;
  }
  answer.Status = "succeed and everything is ok";
  return true;
}

}  // namespace service
