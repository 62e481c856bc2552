#include "wallet/memoryWallet/memoryWallet.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

namespace {

using wallet::memoryWallet::NewMemoryWallet;

// Anvil's first dev account (test key only).
constexpr std::string_view kKey =
    "ac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80";
// The mixed case is the EIP-55 checksum spelling. Tests compare Hex() with this text exactly, so
// its letter case matters.
constexpr std::string_view kAddr = "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266";
// Anvil's second dev account.
constexpr std::string_view kOtherKey =
    "59c6995e998f97a5a0044966f0945389dc9e86dae88c7a8412f4603b6b78690d";
// The EIP-155 example key (32 bytes of 0x46) and its address.
constexpr std::string_view kEip155Key =
    "0x4646464646464646464646464646464646464646464646464646464646464646";
// Also serves as the address of somebody else in the transactor test, where the wallet holds a
// different key.
constexpr std::string_view kEip155Addr = "0x9d8A62f656a8d1615C1294fd71e9CFb3E4855A4F";

// The lambda takes unsigned char because std::tolower is undefined for negative values other than
// EOF, which a plain char can hold.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}
std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// Whatever the prefix or letter case of the input, the wallet reports the one checksum spelling.
TEST(NewMemoryWallet, AcceptsEveryAddressSpelling) {
  // The prefix is cut off so that the forms can change the case of the digits and of the "x"
  // separately.
  const std::string digits(kAddr.substr(2));
  const std::vector<std::string> forms = {
      std::string(kAddr),   "0x" + Lower(digits), "0x" + Upper(digits),
      "0X" + Lower(digits), "0X" + digits,        digits,
      Lower(digits),        Upper(digits),
  };
  for (const auto& form : forms) {
    auto w = NewMemoryWallet(form, kKey);
    // The message is evaluated only on failure, so error() is not called on a result that holds a
    // wallet.
    ASSERT_TRUE(w.has_value()) << form << ": " << w.error().Text();
    EXPECT_EQ((*w)->Address().Hex(), kAddr) << form;
  }
}

// The key is valid throughout, so the address alone causes the refusal. Surrounding space is not
// trimmed, and the digit count must be exactly 40 with or without a prefix.
TEST(NewMemoryWallet, RefusesMalformedAddresses) {
  const std::string digits(kAddr.substr(2));
  const std::vector<std::string> bad = {
      "0x" + digits.substr(1),        // 39 digits
      "0x" + digits + "0",            // 41 digits
      digits.substr(1),               // 39 digits, no prefix
      "0x" + digits.substr(1) + "g",  // a non-hex digit
      "",
      "0x",
      " " + std::string(kAddr),
  };
  for (const auto& form : bad) {
    auto w = NewMemoryWallet(form, kKey);
    ASSERT_FALSE(w.has_value()) << form;
    // The value is checked as well as the text, because the eth parser has a different error with
    // the same words.
    EXPECT_EQ(w.error(), wallet::ErrInvalidAddress) << form;
    EXPECT_EQ(w.error().Text(), "invalid address");
  }
}

TEST(NewMemoryWallet, KeyPrefixRules) {
  auto plain = NewMemoryWallet(kAddr, kKey);
  auto prefixed = NewMemoryWallet(kAddr, "0x" + std::string(kKey));
  ASSERT_TRUE(plain.has_value());
  ASSERT_TRUE(prefixed.has_value());
  EXPECT_EQ((*plain)->PrivateKey().Bytes32(), (*prefixed)->PrivateKey().Bytes32());

  // Only a lower-case "0x" is a prefix; the others fail in the key parser, not as a key of
  // another address.
  const std::vector<std::string> unparseable = {
      "0X" + std::string(kKey),
      "0x0x" + std::string(kKey),
      std::string(kKey.substr(1)),  // 63 digits
      std::string(kKey) + "00",     // 33 bytes
      "zz" + std::string(kKey.substr(2)),
      std::string(64, '0'),  // zero is no key
      "",
      "0",
      "0x",
  };
  for (const auto& key : unparseable) {
    auto w = NewMemoryWallet(kAddr, key);
    ASSERT_FALSE(w.has_value()) << key;
    // ErrInvalidPrivateKey is kept for a key that parses but gives another address, so a caller
    // can tell a mistyped key from a mismatched pair. The exact parser error is left open here; it
    // only has to differ from the wallet's two and carry some text.
    EXPECT_FALSE(w.error().Is(wallet::ErrInvalidPrivateKey)) << key;
    EXPECT_FALSE(w.error().Is(wallet::ErrInvalidAddress)) << key;
    EXPECT_FALSE(w.error().Text().empty());
  }
}

// Both arguments are well formed on their own; only the pairing is wrong.
TEST(NewMemoryWallet, RefusesKeyOfAnotherAddress) {
  auto w = NewMemoryWallet(kAddr, kOtherKey);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error(), wallet::ErrInvalidPrivateKey);
  EXPECT_EQ(w.error().Text(), "invalid private key");
}

TEST(MemoryWallet, SignHashGivesVerifiableSignatureWithV27or28) {
  auto w = NewMemoryWallet(kAddr, kKey);
  ASSERT_TRUE(w.has_value());
  const auto pub = eth::DerivePublicKey((*w)->PrivateKey());
  bool saw27 = false, saw28 = false;
  for (int i = 0; i < 64; ++i) {
    // A new text in each round gives a new hash, which lets the recovery id vary between rounds.
    const eth::Hash h = eth::Keccak256("message " + std::to_string(i));
    auto sig = (*w)->SignHash(h);
    ASSERT_TRUE(sig.has_value()) << sig.error().Text();
    ASSERT_EQ(sig->size(), 65u);
    // The layout is r in bytes 0 to 31, s in bytes 32 to 63 and V in byte 64.
    const uint8_t v = (*sig)[64];
    ASSERT_TRUE(v == 27 || v == 28) << int(v);
    (v == 27 ? saw27 : saw28) = true;
    // Verification against a known public key needs only r and s, so the view stops before V.
    EXPECT_TRUE(eth::VerifySignature(pub, h, eth::ByteView(sig->data(), 64)));
    // V - 27 is the recovery id: the signer recovers to the wallet's address.
    eth::Bytes rec = *sig;
    // Recovery takes an id of 0 or 1, so a V of 28 becomes 1. The change is made on a copy.
    rec[64] -= 27;
    auto signer = eth::RecoverAddress(h, rec);
    ASSERT_TRUE(signer.has_value());
    EXPECT_EQ(*signer, (*w)->Address());
  }
  // 64 random hashes give both recovery ids with overwhelming likelihood.
  EXPECT_TRUE(saw27 && saw28);
}

// The fields below are those of the EIP-155 example, and changing any of them changes the expected
// encoding. On chain 1, v is 35 + 2 * 1 plus the recovery id, hence 37 or 38.
TEST(MemoryWallet, SignTxFollowsEip155) {
  auto w = NewMemoryWallet(kEip155Addr, kEip155Key);
  ASSERT_TRUE(w.has_value()) << w.error().Text();
  eth::LegacyTx tx;
  tx.nonce = 9;
  tx.gasPrice = 20000000000ull;
  tx.gas = 21000;
  tx.to = *eth::Address::FromHex("0x3535353535353535353535353535353535353535");
  tx.value = eth::U256("1000000000000000000");
  auto signed_ = (*w)->SignTx(tx, 1);
  ASSERT_TRUE(signed_.has_value()) << signed_.error().Text();
  EXPECT_TRUE(signed_->v == 37 || signed_->v == 38);
  // Comparing whole bytes works only while signing is deterministic: the same key and transaction
  // must give the same r and s. The 25 before the first a0 is v, 37 in hex.
  EXPECT_EQ(eth::HexEncode0x(signed_->Encode()),
            "0xf86c098504a817c800825208943535353535353535353535353535353535353535880de0b6b3a76400"
            "008025a028ef61340bd939bc2195fe537567866003e1a15d3c71ff63e1590620aa636276a067cbe9d8"
            "997f761aecb703304b3800ccf555c9f3dc64214b297fb1966a3b6d83");
  EXPECT_EQ(*signed_->Sender(), (*w)->Address());

  // Another chain: v = 35 + 2 * id + recovery id.
  auto onAnvil = (*w)->SignTx(tx, 31337);
  ASSERT_TRUE(onAnvil.has_value());
  // That is 62709 or 62710, so v has to be held in more than one byte.
  EXPECT_TRUE(onAnvil->v == 35 + 2 * 31337 || onAnvil->v == 36 + 2 * 31337);
  EXPECT_EQ(*onAnvil->Sender(), (*w)->Address());

  // The signing step's own refusal comes back unchanged.
  auto zero = (*w)->SignTx(tx, 0);
  ASSERT_FALSE(zero.has_value());
  // The error belongs to eth, not to the wallet's own set.
  EXPECT_EQ(zero.error(), eth::ErrInvalidChainId);
}

// A creation on anvil's chain, signed by cast 1.7.1 (`cast mktx --private-key <kKey> --chain
// 31337 --nonce 1 --gas-limit 100000 --gas-price 3000000000 --priority-gas-price 1500000000
// --create 0x6080...f3fe`).
eth::DynamicFeeTx CastCreation() {
  eth::DynamicFeeTx tx;
  tx.nonce = 1;
  tx.maxPriorityFeePerGas = 1500000000u;
  tx.maxFeePerGas = 3000000000u;
  tx.gas = 100000;
  tx.data = *eth::HexDecode("6080604052348015600f57600080fd5b50603f80601d6000396000f3fe");
  return tx;
}
constexpr std::string_view kCastCreationRaw =
    "0x02f876827a69018459682f0084b2d05e00830186a080809d6080604052348015600f57600080fd5b50603f806"
    "01d6000396000f3fec001a0d0b575be1c95ac638df9d90468471e27746c68b695bd7b0fbfceadd1a9447f91a06b"
    "a5d5e2216e18a7a98d8d90df3735cdbe5304c2747848652b3e0bb02fce8a91";

TEST(MemoryWallet, SignDynamicFeeTxMatchesCast) {
  auto w = NewMemoryWallet(kAddr, kKey);
  ASSERT_TRUE(w.has_value()) << w.error().Text();
  auto signed_ = (*w)->SignDynamicFeeTx(CastCreation(), 31337);
  ASSERT_TRUE(signed_.has_value()) << signed_.error().Text();
  EXPECT_EQ(eth::HexEncode0x(signed_->Encode()), kCastCreationRaw);
  EXPECT_EQ(*signed_->Sender(), (*w)->Address());

  // The signing step's own refusals come back unchanged.
  auto zero = (*w)->SignDynamicFeeTx(CastCreation(), 0);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error(), eth::ErrInvalidChainId);
  auto tx = CastCreation();
  tx.maxPriorityFeePerGas = tx.maxFeePerGas + 1;
  auto tipAboveCap = (*w)->SignDynamicFeeTx(tx, 31337);
  ASSERT_FALSE(tipAboveCap.has_value());
  EXPECT_EQ(tipAboveCap.error(), eth::ErrTipAboveFeeCap);
}

TEST(MemoryWallet, GetTransactorSignsOnlyForItsOwnAddress) {
  auto w = NewMemoryWallet(kAddr, kKey);
  ASSERT_TRUE(w.has_value());
  auto none = (*w)->GetTransactor(std::nullopt);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), wallet::ErrNoChainID);

  auto opts = (*w)->GetTransactor(eth::BigInt(31337));
  ASSERT_TRUE(opts.has_value());
  EXPECT_EQ(opts->From, (*w)->Address());
  eth::LegacyTx tx;
  tx.gas = 21000;
  tx.gasPrice = 1;
  tx.to = *eth::Address::FromHex(kEip155Addr);
  auto ok = opts->Signer(opts->From, tx);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok->Sender(), (*w)->Address());
  EXPECT_EQ(*ok->ChainId(), 31337);
  auto refused = opts->Signer(*eth::Address::FromHex(kEip155Addr), tx);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), wallet::ErrNotAuthorized);

  auto fee = opts->DynamicFeeSigner(opts->From, CastCreation());
  ASSERT_TRUE(fee.has_value()) << fee.error().Text();
  EXPECT_EQ(eth::HexEncode0x(fee->Encode()), kCastCreationRaw);
  auto feeRefused = opts->DynamicFeeSigner(*eth::Address::FromHex(kEip155Addr), CastCreation());
  ASSERT_FALSE(feeRefused.has_value());
  EXPECT_EQ(feeRefused.error(), wallet::ErrNotAuthorized);
}

// One wallet serves HTTP handlers and the sender's worker at once.
TEST(MemoryWallet, SignsFromManyThreads) {
  auto w = NewMemoryWallet(kAddr, kKey);
  ASSERT_TRUE(w.has_value());
  std::shared_ptr<const wallet::Wallet> shared = *w;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        auto sig = shared->SignHash(eth::Keccak256(std::to_string(t * 1000 + i)));
        eth::LegacyTx tx;
        tx.nonce = uint64_t(i);
        auto stx = shared->SignTx(tx, 1);
        if (!sig || !stx || *stx->Sender() != shared->Address()) ++failures;
        eth::DynamicFeeTx feeTx;
        feeTx.nonce = uint64_t(i);
        auto ftx = shared->SignDynamicFeeTx(feeTx, 1);
        if (!ftx || *ftx->Sender() != shared->Address()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
