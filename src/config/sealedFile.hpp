#pragma once
// The sealed secret files beside the executable. A file is exactly the AES-256-CFB ciphertext
// (128-bit feedback, key = SHA-256 of the salt bytes, IV = 16 zero bytes) of the record's
// compact JSON, members in declaration order; no header, no padding, no tag. The cipher cannot
// tell a wrong salt from a damaged file: both show up as the JSON error when unsealing.
#include "util/error.hpp"

#include <string>
#include <string_view>

namespace config {

struct callbackKeyStruct {
  std::string Key;
};

struct walletStruct {
  std::string Wallet;
  std::string PrivateKey;
};
using mainWalletStruct = walletStruct;
using checkoutWalletStruct = walletStruct;

// Compact JSON of a record, escaped as the system has always written it.
std::string EncodeRecord(const callbackKeyStruct& r);
std::string EncodeRecord(const walletStruct& r);

// Seal into path (created or truncated; a new file gets mode 0640, an existing one keeps its
// mode narrowed to at most 0640). The file and its directory are flushed to disk before
// success is returned. Errors carry the owning file's texts:
// "saveMnemonicAndCount failed, ..." for Key.dat and MW.dat, "saveCheckoutWallet failed, ..."
// for CW.dat.
util::Error saveCallbackKey(const std::string& path, const callbackKeyStruct& r,
                            std::string_view salt);
util::Error saveMainWallet(const std::string& path, const mainWalletStruct& r,
                           std::string_view salt);
util::Error saveCheckoutWallet(const std::string& path, const checkoutWalletStruct& r,
                               std::string_view salt);

util::Result<callbackKeyStruct> loadCallbackKey(const std::string& path, std::string_view salt);
util::Result<walletStruct> loadWallet(const std::string& path, std::string_view salt);

// The two halves, for any JSON text.
util::Error SealFile(const std::string& path, std::string_view plain, std::string_view salt,
                     std::string_view errPrefix);
util::Result<std::string> UnsealFile(const std::string& path, std::string_view salt);

// Flushes a directory's entries (a file created or renamed in it) to disk.
util::Error SyncDirectory(const std::string& dir);

}  // namespace config
