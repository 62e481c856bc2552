#pragma once
// Chain records as node JSON answers carry them (logs, receipts, transactions, blocks) and the
// JSON parameters of calls and log filters. Node answers are outside input: every decoder
// checks shapes, types and ranges and returns an error matching ErrBadNodeAnswer.
#include "eth/types.hpp"

#include <boost/json/fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace eth {

// "malformed node answer".
extern const util::Error ErrBadNodeAnswer;
// "cannot specify both BlockHash and FromBlock/ToBlock".
extern const util::Error ErrFilterBlockHashAndRange;

// ---- JSON text and quantities ----
// Parses JSON text; malformed text gives ErrBadNodeAnswer.
util::Result<boost::json::value> ParseJson(std::string_view text);

// A quantity: "0x"/"0X" then 1 to 64 significant hex digits.
util::Result<U256> ParseQuantity(std::string_view text);
util::Result<uint64_t> ParseQuantityUint64(std::string_view text);
// The same from a JSON value (which must be a string).
util::Result<U256> QuantityFromJson(const boost::json::value& v);
util::Result<uint64_t> Uint64FromJson(const boost::json::value& v);
// "0x" and an even number of hex digits.
util::Result<Bytes> DataFromJson(const boost::json::value& v);
util::Result<Address> AddressFromJson(const boost::json::value& v);
util::Result<Hash> HashFromJson(const boost::json::value& v);

// Block argument of node calls: "latest" when absent, else a hex quantity.
std::string BlockNumberArg(std::optional<uint64_t> number);
inline constexpr std::string_view kPendingBlock = "pending";

// ---- records ----
struct Log {
  Address address;
  std::vector<Hash> topics;
  Bytes data;
  uint64_t blockNumber = 0;  // 0 while pending
  Hash txHash;
  uint64_t txIndex = 0;
  Hash blockHash;
  uint64_t logIndex = 0;
  bool removed = false;  // true when a reorganisation dropped the log

  friend bool operator==(const Log&, const Log&) = default;
};

struct Receipt {
  uint64_t type = 0;
  uint64_t status = 0;  // 1 success, 0 failure
  uint64_t cumulativeGasUsed = 0;
  std::vector<Log> logs;
  Hash txHash;
  std::optional<Address> contractAddress;  // set for contract creations
  uint64_t gasUsed = 0;
  std::optional<U256> effectiveGasPrice;
  Hash blockHash;
  uint64_t blockNumber = 0;
  uint64_t txIndex = 0;
};

// A transaction as eth_getTransactionByHash answers it.
struct Transaction {
  Hash hash;
  uint64_t type = 0;
  uint64_t nonce = 0;
  std::optional<U256> gasPrice;
  std::optional<U256> maxFeePerGas;
  std::optional<U256> maxPriorityFeePerGas;
  uint64_t gas = 0;
  std::optional<Address> to;  // absent: contract creation
  U256 value = 0;
  Bytes input;
  Address from;
  std::optional<Hash> blockHash;  // absent while pending
  std::optional<uint64_t> blockNumber;
  std::optional<uint64_t> txIndex;
  std::optional<U256> chainId;
  U256 v = 0;
  U256 r = 0;
  U256 s = 0;

  bool IsPending() const { return !blockNumber.has_value(); }
};

struct Header {
  uint64_t number = 0;
  Hash hash;
  Hash parentHash;
  uint64_t timestamp = 0;
  uint64_t gasLimit = 0;
  uint64_t gasUsed = 0;
  std::optional<U256> baseFee;
};

struct Block {
  Header header;
  // Always filled; with full transactions also the objects themselves.
  std::vector<Hash> txHashes;
  std::vector<Transaction> transactions;
};

util::Result<Log> DecodeLog(const boost::json::value& v);
util::Result<std::vector<Log>> DecodeLogs(const boost::json::value& v);
util::Result<Receipt> DecodeReceipt(const boost::json::value& v);
util::Result<Transaction> DecodeTransaction(const boost::json::value& v);
util::Result<Header> DecodeHeader(const boost::json::value& v);
util::Result<Block> DecodeBlock(const boost::json::value& v);

// ---- call parameters ----
struct CallMsg {
  std::optional<Address> from;
  std::optional<Address> to;  // absent: contract creation
  std::optional<uint64_t> gas;
  std::optional<U256> gasPrice;
  std::optional<U256> gasFeeCap;
  std::optional<U256> gasTipCap;
  std::optional<U256> value;
  Bytes data;
};

// {"from", "to", "data", "value", "gas", "gasPrice", "maxFeePerGas", "maxPriorityFeePerGas"},
// absent members left out.
boost::json::object CallMsgToJson(const CallMsg& msg);

struct FilterQuery {
  std::optional<Hash> blockHash;      // a single block; excludes fromBlock/toBlock
  std::optional<uint64_t> fromBlock;  // absent: 0
  std::optional<uint64_t> toBlock;    // absent: latest
  std::vector<Address> addresses;
  // Position i matches any of topics[i]; an empty set is a wildcard.
  std::vector<std::vector<Hash>> topics;
};

util::Result<boost::json::object> FilterQueryToJson(const FilterQuery& q);

}  // namespace eth
