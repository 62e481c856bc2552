#include "wallet/memoryWallet/memoryWallet.hpp"

namespace wallet::memoryWallet {

MemoryWallet::MemoryWallet(eth::Address address, eth::PrivateKey privateKey)
    : address_(address),
      privateKey_(privateKey),  // copy only: the key wipes itself and has no move
      publicKey_(eth::DerivePublicKey(privateKey_)) {}

util::Result<std::shared_ptr<MemoryWallet>> NewMemoryWallet(std::string_view addressString,
                                                            std::string_view privateKeyString) {
  if (!eth::IsHexAddress(addressString)) return util::Fail(ErrInvalidAddress);
  auto address = eth::Address::FromHex(addressString);
  if (!address) return util::Fail(ErrInvalidAddress);
  // The parser drops one lower-case "0x" itself and refuses anything else that is not 64 hex
  // digits of a valid secret.
  auto key = eth::ParsePrivateKeyHex(privateKeyString);
  if (!key) return util::Fail(key.error());
  if (eth::AddressOf(*key) != *address) return util::Fail(ErrInvalidPrivateKey);
  return std::make_shared<MemoryWallet>(*address, std::move(*key));
}

util::Result<eth::Bytes> MemoryWallet::SignHash(const eth::Hash& hash) const {
  auto sig = eth::SignRecoverable(hash, privateKey_);
  if (!sig) return util::Fail(util::Join(sig.error(), ErrSignFailed));
  eth::Bytes out(sig->begin(), sig->end());
  out[64] = out[64] == 0 ? 27 : 28;
  // A signature that does not verify against our own key must never leave the wallet.
  if (!eth::VerifySignature(publicKey_, hash, eth::ByteView(out.data(), 64))) {
    return util::Fail(util::Join(ErrSignatureSignerMismatch, ErrSignFailed));
  }
  return out;
}

util::Result<eth::SignedLegacyTx> MemoryWallet::SignTx(const eth::LegacyTx& tx,
                                                       const eth::BigInt& chainID) const {
  return eth::SignLegacyTx(tx, chainID, privateKey_);
}

util::Result<eth::SignedDynamicFeeTx> MemoryWallet::SignDynamicFeeTx(
    const eth::DynamicFeeTx& tx, const eth::BigInt& chainID) const {
  return eth::SignDynamicFeeTx(tx, chainID, privateKey_);
}

util::Result<TransactOpts> MemoryWallet::GetTransactor(
    const std::optional<eth::BigInt>& chainID) const {
  if (!chainID) return util::Fail(ErrNoChainID);
  TransactOpts opts;
  opts.From = address_;
  // The signer keeps its own copies, so options may outlive the wallet that made them.
  opts.Signer = [from = address_, key = privateKey_, id = *chainID](
                    const eth::Address& sender,
                    const eth::LegacyTx& tx) -> util::Result<eth::SignedLegacyTx> {
    if (sender != from) return util::Fail(ErrNotAuthorized);
    return eth::SignLegacyTx(tx, id, key);
  };
  opts.DynamicFeeSigner =
      [from = address_, key = privateKey_, id = *chainID](
          const eth::Address& sender,
          const eth::DynamicFeeTx& tx) -> util::Result<eth::SignedDynamicFeeTx> {
    if (sender != from) return util::Fail(ErrNotAuthorized);
    return eth::SignDynamicFeeTx(tx, id, key);
  };
  return opts;
}

}  // namespace wallet::memoryWallet
