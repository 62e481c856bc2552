#pragma once
// The signing identity of the system on the chain: an account address and the means to sign
// hashes and transactions for it. Implementations must be safe to use from several threads at
// once (HTTP handlers and the transaction sender's worker share one wallet).
#include "eth/transaction.hpp"
#include "eth/types.hpp"
#include "util/error.hpp"

#include <functional>
#include <optional>

namespace wallet {

// "invalid address": the address text is not a hex address.
extern const util::Error ErrInvalidAddress;
// "invalid private key": the key parses but belongs to another address.
extern const util::Error ErrInvalidPrivateKey;
// "sign failed": joined behind the cause whenever SignHash fails.
extern const util::Error ErrSignFailed;
// "signature signer mismatch": a fresh signature did not verify against the wallet's own key.
extern const util::Error ErrSignatureSignerMismatch;
// "no chain id specified": GetTransactor without a chain id.
extern const util::Error ErrNoChainID;
// "not authorized to sign this account": a transactor's signer asked to sign for another
// sender.
extern const util::Error ErrNotAuthorized;

// Signs tx on behalf of sender; refuses any sender but the transactor's own.
using SignerFn = std::function<util::Result<eth::SignedLegacyTx>(const eth::Address& sender,
                                                                 const eth::LegacyTx& tx)>;

// Signs a fee-market transaction on behalf of sender; refuses any sender but the transactor's
// own.
using DynamicFeeSignerFn = std::function<util::Result<eth::SignedDynamicFeeTx>(
    const eth::Address& sender, const eth::DynamicFeeTx& tx)>;

// Transactor options: the chain's record (sender, optional nonce, value and fee overrides)
// plus the signer, so the options can be handed to the client's gas estimate as they are.
struct TransactOpts : eth::TransactOpts {
  SignerFn Signer;
  DynamicFeeSignerFn DynamicFeeSigner;
};

class Wallet {
 public:
  virtual ~Wallet() = default;

  virtual eth::Address Address() const = 0;
  // Options whose sender is this wallet and whose signer signs for chainID; an absent chain id
  // is ErrNoChainID.
  virtual util::Result<TransactOpts> GetTransactor(
      const std::optional<eth::BigInt>& chainID) const = 0;
  // 65 bytes R || S || V with V 27 or 28.
  virtual util::Result<eth::Bytes> SignHash(const eth::Hash& hash) const = 0;
  // EIP-155 signature of a legacy transaction for chainID.
  virtual util::Result<eth::SignedLegacyTx> SignTx(const eth::LegacyTx& tx,
                                                   const eth::BigInt& chainID) const = 0;
  // Fee-market (type 2) signature of tx for chainID.
  virtual util::Result<eth::SignedDynamicFeeTx> SignDynamicFeeTx(
      const eth::DynamicFeeTx& tx, const eth::BigInt& chainID) const = 0;
};

}  // namespace wallet
