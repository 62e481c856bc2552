#pragma once
// What the layer does for a database of several nodes (a MariaDB Galera cluster) or many writers:
// conflicts that undo a transaction are told apart and run again, and Options::address may list
// several servers.
//
// Options::address, for tcp, may be a comma-separated list of host:port (the nodes of a
// cluster): connections go to one address at a time, the first at first; when one breaks there
// (BreaksConnection), the next connection goes to the next address, after the last to the first
// again. A single address reads as before.
#include "sql/sql.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sql {

// Joined (Is) into a server error after which nothing of the transaction is kept and the same
// transaction may well pass when run again from its start: a deadlock, a write that lost the
// certification against a concurrent one on another node of a Galera cluster (both 1213), a
// node that is not part of the cluster's primary component (1047, "WSREP has not yet prepared
// node for application use"). Single statements are run again by the pool; a transaction by its
// caller (Transact). A lock wait time-out does not carry it: it undoes one statement only.
extern const util::Error ErrConflict;  // "sql: the transaction met a conflict, nothing was kept"

// Runs fn in a transaction and commits it. A transaction that fails with ErrConflict runs again
// from the start (fn is called anew), up to kTransactionTries times in all; any other failure
// rolls it back and is the answer.
inline constexpr int kTransactionTries = 4;
util::Error Transact(Pool& pool, const std::function<util::Error(Tx&)>& fn);

// The addresses of options.address, in order: one for unix, the comma-separated list for tcp
// (spaces around an entry ignored). An empty entry is an error.
util::Result<std::vector<std::string>> Addresses(const Options& options);

// How a server or client error code is classified (exposed for its tests): the error as
// reported, with ErrRefusedData or ErrConflict joined where they apply.
util::Error ErrorOf(unsigned code, std::string_view state, std::string_view message);
// A client-side failure (lost connection, no connection) or a server message that the session
// or the node is of no use: the connection is dropped, and the next goes to the next address.
bool BreaksConnection(unsigned code);
// Whether a statement of `bytes` (StatementBytes) that failed with code failed for its size,
// on a connection whose limit is maxPacket: the server's or the client's "packet too large",
// or the connection lost under a statement near the limit (a server may close it before it
// can answer).
bool FailedForSize(unsigned code, size_t bytes, size_t maxPacket);

}  // namespace sql
