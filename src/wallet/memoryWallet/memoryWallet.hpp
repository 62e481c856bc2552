#pragma once
// A wallet whose secp256k1 key lives in memory for the life of the process. Immutable after
// construction and shared by reference.
#include "eth/keys.hpp"
#include "wallet/wallet.hpp"

#include <memory>
#include <string_view>

namespace wallet::memoryWallet {

class MemoryWallet final : public Wallet {
 public:
  MemoryWallet(eth::Address address, eth::PrivateKey privateKey);

  eth::Address Address() const override { return address_; }
  const eth::PrivateKey& PrivateKey() const { return privateKey_; }

  util::Result<TransactOpts> GetTransactor(
      const std::optional<eth::BigInt>& chainID) const override;
  util::Result<eth::Bytes> SignHash(const eth::Hash& hash) const override;
  util::Result<eth::SignedLegacyTx> SignTx(const eth::LegacyTx& tx,
                                           const eth::BigInt& chainID) const override;
  util::Result<eth::SignedDynamicFeeTx> SignDynamicFeeTx(const eth::DynamicFeeTx& tx,
                                                         const eth::BigInt& chainID) const override;

 private:
  eth::Address address_;
  eth::PrivateKey privateKey_;
  eth::PublicKey publicKey_;  // derived once; SignHash checks every signature against it
};

// addressString: optional "0x"/"0X" and exactly 40 hex digits (else ErrInvalidAddress).
// privateKeyString: optional lower-case "0x" and 64 hex digits; a parse failure is the key
// parser's own error; a key of another address is ErrInvalidPrivateKey.
util::Result<std::shared_ptr<MemoryWallet>> NewMemoryWallet(std::string_view addressString,
                                                            std::string_view privateKeyString);

}  // namespace wallet::memoryWallet
