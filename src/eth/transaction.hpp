#pragma once
// Legacy (type 0, gas-price) transactions: EIP-155 signing, the signed wire form, its hash,
// sender recovery, and the address of a contract created by a sender at a nonce.
#include "eth/keys.hpp"
#include "eth/types.hpp"

#include <optional>

namespace eth {

// "invalid chain id", "invalid transaction", "invalid transaction signature".
extern const util::Error ErrInvalidChainId;
extern const util::Error ErrInvalidTransaction;
extern const util::Error ErrInvalidTxSignature;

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

// Address of the contract that sender creates with the transaction of this nonce: the last
// 20 bytes of Keccak-256(rlp([sender, nonce])).
Address CreateAddress(const Address& sender, uint64_t nonce);

}  // namespace eth
