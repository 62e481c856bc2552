/*
 * Defines the wallet's error values once for the program; namespace-scope constants would be
 * private to this unit without the extern declarations in the included header.
 */
#include "wallet/wallet.hpp"

namespace wallet {

const util::Error ErrInvalidAddress = util::NewError("invalid address");
const util::Error ErrInvalidPrivateKey = util::NewError("invalid private key");
const util::Error ErrSignFailed = util::NewError("sign failed");
const util::Error ErrSignatureSignerMismatch = util::NewError("signature signer mismatch");
const util::Error ErrNoChainID = util::NewError("no chain id specified");
const util::Error ErrNotAuthorized = util::NewError("not authorized to sign this account");

}  // namespace wallet
