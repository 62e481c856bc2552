#include "wallet/wallet.hpp"

#include <gtest/gtest.h>

namespace {

TEST(WalletErrors, TextsAndIdentity) {
  EXPECT_EQ(wallet::ErrInvalidAddress.Text(), "invalid address");
  EXPECT_EQ(wallet::ErrInvalidPrivateKey.Text(), "invalid private key");
  EXPECT_EQ(wallet::ErrSignFailed.Text(), "sign failed");
  EXPECT_EQ(wallet::ErrSignatureSignerMismatch.Text(), "signature signer mismatch");
  // The wallet's "invalid address" is its own value, not the eth parser's of the same text.
  EXPECT_FALSE(wallet::ErrInvalidAddress.Is(eth::ErrInvalidAddress));
}

}  // namespace
