/*
 * Encrypts small JSON records to disk under a key derived from the caller's salt and reads them
 * back. Saving encodes a record as compact JSON, encrypts it in memory, writes it and flushes the
 * file and its directory; loading reads the whole file, decrypts it and picks the members out by
 * name. The save and load functions are thin layers over SealFile and UnsealFile, which handle
 * plain text and know nothing of the records. No state is kept between calls, so loading needs the
 * same salt bytes that were used for saving.
 */
#include "config/sealedFile.hpp"

#include "config/store.hpp"
#include "util/file.hpp"

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>
#include <cryptopp/sha.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace config {

namespace json = boost::json;

namespace {

constexpr std::string_view kCallbackAndMainPrefix = "saveMnemonicAndCount failed";
constexpr std::string_view kCheckoutPrefix = "saveCheckoutWallet failed";

util::Error SysError(std::string_view op, const std::string& path, int err) {
  return util::NewError(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// The directory whose entry has to be flushed after a write: "/opt/app/Key.dat" gives "/opt/app",
// "/Key.dat" gives "/", and a bare "Key.dat" gives ".".
std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

// fsync on a file need not cover the directory entry that names it, so without this second flush a
// newly created file could be gone after a power loss.
util::Error SyncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SysError("open", dir, errno);
  util::Error err;
  // A file system that cannot sync a directory (EINVAL) has nothing more to flush there.
  if (::fsync(fd) != 0 && errno != EINVAL) err = SysError("fsync", dir, errno);
  ::close(fd);
  return err;
}

namespace {

// Hashing turns a salt of any length into exactly 32 bytes, the key size that selects AES-256.
// Another digest would make existing files unreadable.
std::array<CryptoPP::byte, 32> KeyFromSalt(std::string_view salt) {
  std::array<CryptoPP::byte, 32> key{};
  CryptoPP::SHA256().CalculateDigest(
      key.data(), reinterpret_cast<const CryptoPP::byte*>(salt.data()), salt.size());
  return key;
}

// AES-256-CFB (full-block feedback) under the zero IV, in place.
template <class Mode>
util::Error Crypt(std::string& data, std::string_view salt) {
  try {
    auto key = KeyFromSalt(salt);
    const std::array<CryptoPP::byte, 16> iv{};
    // CFB works as a stream: output and input have the same length, so one buffer serves as both.
    // Mode decides the direction.
    Mode mode(key.data(), key.size(), iv.data());
    auto* p = reinterpret_cast<CryptoPP::byte*>(data.data());
    mode.ProcessData(p, p, data.size());
    return {};
  } catch (const CryptoPP::Exception& e) {
    return util::NewError(e.what());
  }
}

// Reads the string members of a record; members are matched without regard to case, absent
// ones stay empty and unknown ones are ignored.
util::Error DecodeMembers(std::string_view text,
                          std::initializer_list<std::pair<std::string_view, std::string*>> fields,
                          std::string_view recordName) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return util::NewError(ec.message());
  if (v.is_null()) return {};
  if (!v.is_object())
    return util::NewError(fmt::format("cannot read a {} into {}", to_string(v.kind()), recordName));
  for (const auto& [name, val] : v.as_object()) {
    for (const auto& [field, dst] : fields) {
      // The sizes are compared first because strncasecmp looks at field.size() characters only;
      // otherwise "KeyOld" would match "Key".
      if (name.size() != field.size() || strncasecmp(name.data(), field.data(), field.size()) != 0)
        continue;
      // A null member counts as absent. Names that differ only in case match the same field, and
      // the later one wins.
      if (val.is_null()) continue;
      if (!val.is_string())
        return util::NewError(fmt::format("cannot read a {} into {}.{} of type string",
                                          to_string(val.kind()), recordName, field));
      *dst = std::string(val.get_string());
    }
  }
  return {};
}

}  // namespace

std::string EncodeRecord(const callbackKeyStruct& r) {
  std::string out = "{\"Key\":";
  store::AppendQuoted(out, r.Key);
  out += "}";
  return out;
}

std::string EncodeRecord(const walletStruct& r) {
  std::string out = "{\"Wallet\":";
  store::AppendQuoted(out, r.Wallet);
  out += ",\"PrivateKey\":";
  store::AppendQuoted(out, r.PrivateKey);
  out += "}";
  return out;
}

util::Error SealFile(const std::string& path, std::string_view plain, std::string_view salt,
                     std::string_view errPrefix) {
  // Encryption works on a copy and finishes before the file is opened, so a cipher error leaves an
  // existing file untouched.
  std::string data(plain);
  if (util::Error err = Crypt<CryptoPP::CFB_Mode<CryptoPP::AES>::Encryption>(data, salt))
    return util::Errorf("{}, fail create AES-CFB encryptor{}", errPrefix, err);

  // An existing file keeps a mode the operator tightened; it is never widened past 0640.
  struct stat before {};
  const bool existed = ::stat(path.c_str(), &before) == 0;
  // The mask can only take bits away: 0600 stays 0600 and 0644 becomes 0640. A stat that fails for
  // whatever reason is treated as a new file.
  const mode_t mode = existed ? (before.st_mode & 0640) : 0640;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0)
    return util::Errorf("{}, fail to save file{}", errPrefix, SysError("open", path, errno));
  util::Error err;
  // The mode passed to open affects only a new file and is cut by the umask, so the wanted mode is
  // set explicitly, before the first byte is written.
  if (::fchmod(fd, mode) != 0) err = SysError("chmod", path, errno);
  if (!err) {
    if (const int e = util::WriteAll(fd, data)) err = SysError("write", path, e);
  }
  // On disk before the caller blanks the secret in config.json: a crash in between must leave
  // the secret in one of the two places.
  if (!err && ::fsync(fd) != 0) err = SysError("fsync", path, errno);
  if (::close(fd) != 0 && !err) err = SysError("close", path, errno);
  if (!err) err = SyncDirectory(DirOf(path));
  if (err) return util::Errorf("{}, fail to save file{}", errPrefix, err);
  return {};
}

util::Result<std::string> UnsealFile(const std::string& path, std::string_view salt) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return util::Fail(util::Errorf("failed: openFile fail:{}", SysError("open", path, errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return util::Fail(util::Errorf("failed: get stat fail:{}", SysError("stat", path, errno)));
  std::string data(static_cast<size_t>(st.st_size), '\0');
  for (size_t off = 0; off < data.size();) {
    // read may deliver less than asked, so the loop goes on from off until the size seen by fstat
    // is reached. A file that shrank meanwhile ends as an error instead of text padded with zero
    // bytes.
    ssize_t n = ::read(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return util::Fail(util::Errorf("failed: read fail:{}", SysError("read", path, errno)));
    if (n == 0)
      return util::Fail(util::Errorf("failed: read fail:{}", util::NewError("unexpected EOF")));
    off += static_cast<size_t>(n);
  }
  if (util::Error err = Crypt<CryptoPP::CFB_Mode<CryptoPP::AES>::Decryption>(data, salt))
    return util::Fail(util::Errorf("failed, fail create AES-CFB decryptor::{}", err));
  return data;
}

util::Error saveCallbackKey(const std::string& path, const callbackKeyStruct& r,
                            std::string_view salt) {
  return SealFile(path, EncodeRecord(r), salt, kCallbackAndMainPrefix);
}

util::Error saveMainWallet(const std::string& path, const mainWalletStruct& r,
                           std::string_view salt) {
  return SealFile(path, EncodeRecord(r), salt, kCallbackAndMainPrefix);
}

util::Error saveCheckoutWallet(const std::string& path, const checkoutWalletStruct& r,
                               std::string_view salt) {
  return SealFile(path, EncodeRecord(r), salt, kCheckoutPrefix);
}

// Success means only that the text parsed as a record: a missing member loads as an empty string,
// so the caller has to judge the value.
util::Result<callbackKeyStruct> loadCallbackKey(const std::string& path, std::string_view salt) {
  auto plain = UnsealFile(path, salt);
  if (!plain) return util::Fail(plain.error());
  callbackKeyStruct r;
  if (util::Error err = DecodeMembers(*plain, {{"Key", &r.Key}}, "callbackKeyStruct"))
    return util::Fail(util::Errorf("failed, fail Unmarshal json to struct::{}", err));
  return r;
}

util::Result<walletStruct> loadWallet(const std::string& path, std::string_view salt) {
  auto plain = UnsealFile(path, salt);
  if (!plain) return util::Fail(plain.error());
  walletStruct r;
  if (util::Error err = DecodeMembers(
          *plain, {{"Wallet", &r.Wallet}, {"PrivateKey", &r.PrivateKey}}, "walletStruct"))
    return util::Fail(util::Errorf("failed, fail Unmarshal json to struct::{}", err));
  return r;
}

}  // namespace config
