#pragma once
// Legacy (type 0, gas-price) and fee-market (EIP-1559, type 2) transactions: signing, the
// signed wire forms, their hashes, sender recovery, and the address of a contract created by a
// sender at a nonce.
#include "eth/keys.hpp"
#include "eth/types.hpp"

#include <optional>

namespace eth {

// "invalid chain id", "invalid transaction", "invalid transaction signature".
extern const util::Error ErrInvalidChainId;
extern const util::Error ErrInvalidTransaction;
extern const util::Error ErrInvalidTxSignature;
// "max priority fee per gas higher than max fee per gas": the chain refuses such a
// transaction in any block, so it is never signed and never decoded.
extern const util::Error ErrTipAboveFeeCap;

struct LegacyTx {
  uint64_t nonce = 0;
  U256 gasPrice = 0;
  uint64_t gas = 0;
  std::optional<Address> to;  // absent: contract creation
  U256 value = 0;
  Bytes data;

  friend bool operator==(const LegacyTx&, const LegacyTx&) = default;
};

// Transactor options: who sends and what fees the sender offers. Only From, GasFeeCap and
// GasTipCap feed a gas estimate.
struct TransactOpts {
  Address From;
  std::optional<uint64_t> Nonce;
  std::optional<U256> Value;
  std::optional<U256> GasPrice;
  std::optional<U256> GasFeeCap;
  std::optional<U256> GasTipCap;
  uint64_t GasLimit = 0;  // 0: estimate
};

struct SignedLegacyTx {
  LegacyTx tx;
  U256 v = 0;
  U256 r = 0;
  U256 s = 0;

  // rlp([nonce, gasPrice, gas, to, value, data, v, r, s]); what eth_sendRawTransaction takes.
  Bytes Encode() const;
  // Keccak-256 of Encode().
  Hash TxHash() const;
  // The chain id of an EIP-155 signature (v >= 35); absent for v 27/28.
  std::optional<U256> ChainId() const;
  // Recovers the signer. Refuses high-S and out-of-range R/S like the chain does.
  util::Result<Address> Sender() const;

  friend bool operator==(const SignedLegacyTx&, const SignedLegacyTx&) = default;
};

// Keccak-256 of rlp([nonce, gasPrice, gas, to, value, data, chainId, 0, 0]).
util::Result<Hash> SigningHashEIP155(const LegacyTx& tx, const BigInt& chainId);
// Keccak-256 of rlp([nonce, gasPrice, gas, to, value, data]) (pre-EIP-155, v 27/28).
Hash SigningHashHomestead(const LegacyTx& tx);

// Signs under EIP-155: v = chainId * 2 + 35 + recovery id. The chain id must be positive and
// small enough for v to fit 256 bits.
util::Result<SignedLegacyTx> SignLegacyTx(const LegacyTx& tx, const BigInt& chainId,
                                          const PrivateKey& key);
// Parses a signed legacy transaction (the wire form); the signature is not checked here.
util::Result<SignedLegacyTx> DecodeSignedLegacyTx(ByteView raw);

// The type byte that opens a fee-market transaction's wire form and its signing payload.
inline constexpr uint8_t kDynamicFeeTxType = 0x02;

// A fee-market transaction without its chain id. Its access list is always empty.
struct DynamicFeeTx {
  uint64_t nonce = 0;
  U256 maxPriorityFeePerGas = 0;  // the tip: the most per gas the block's producer gets
  U256 maxFeePerGas = 0;          // the fee cap: base fee plus tip never exceeds it
  uint64_t gas = 0;
  std::optional<Address> to;  // absent: contract creation
  U256 value = 0;
  Bytes data;

  friend bool operator==(const DynamicFeeTx&, const DynamicFeeTx&) = default;
};

struct SignedDynamicFeeTx {
  DynamicFeeTx tx;
  U256 chainId = 0;
  uint8_t yParity = 0;  // the recovery id, 0 or 1
  U256 r = 0;
  U256 s = 0;

  // 0x02 || rlp([chainId, nonce, maxPriorityFeePerGas, maxFeePerGas, gas, to, value, data,
  // accessList, yParity, r, s]); what eth_sendRawTransaction takes.
  Bytes Encode() const;
  // Keccak-256 of Encode(): the hash the node reports for it.
  Hash TxHash() const;
  // Recovers the signer. Refuses high-S, out-of-range R/S and a zero chain id like the chain
  // does.
  util::Result<Address> Sender() const;

  friend bool operator==(const SignedDynamicFeeTx&, const SignedDynamicFeeTx&) = default;
};

// Keccak-256 of 0x02 || rlp([chainId, nonce, maxPriorityFeePerGas, maxFeePerGas, gas, to,
// value, data, accessList]). The chain id must be positive and fit 256 bits.
util::Result<Hash> SigningHashDynamicFee(const DynamicFeeTx& tx, const BigInt& chainId);
// Signs a fee-market transaction for chainId (positive, at most 256 bits): low S, yParity the
// recovery id. A tip above the fee cap is ErrTipAboveFeeCap.
util::Result<SignedDynamicFeeTx> SignDynamicFeeTx(const DynamicFeeTx& tx, const BigInt& chainId,
                                                  const PrivateKey& key);
// Parses a signed fee-market transaction (the wire form, type byte first); the signature is
// not checked here. Every integer must be canonical and nothing may follow the list. A
// non-empty access list is refused (ErrInvalidTransaction): this system neither makes nor
// needs one. A tip above the fee cap is refused (ErrInvalidTransaction and ErrTipAboveFeeCap).
util::Result<SignedDynamicFeeTx> DecodeSignedDynamicFeeTx(ByteView raw);

// Address of the contract that sender creates with the transaction of this nonce: the last
// 20 bytes of Keccak-256(rlp([sender, nonce])).
Address CreateAddress(const Address& sender, uint64_t nonce);

}  // namespace eth
