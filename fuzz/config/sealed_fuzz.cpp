// Feeds arbitrary bytes to the sealed-file reader, and arbitrary secrets through sealing and
// unsealing. Nothing may crash; a record of valid UTF-8 comes back exactly as it was sealed.
#include "config/sealedFile.hpp"
#include "util/text.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view kSalt = "main wallet salt, forty-one bytes long...";

// An in-memory file, reachable by path.
struct MemFile {
  int fd = memfd_create("sealed", 0);
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  ~MemFile() { ::close(fd); }
};

}  // namespace

// Byte 0 selects: even, the rest is a sealed file's content; odd, it is a wallet address and
// key separated by 0x1f, sealed and unsealed again.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static MemFile file;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    Check(::ftruncate(file.fd, 0) == 0);
    Check(::pwrite(file.fd, rest.data(), rest.size(), 0) == ssize_t(rest.size()));
    (void)config::loadWallet(file.path, kSalt);
    (void)config::loadCallbackKey(file.path, kSalt);
    return 0;
  }
  const auto sep = rest.find('\x1f');
  config::walletStruct w{rest.substr(0, sep), sep == std::string::npos ? "" : rest.substr(sep + 1)};
  Check(!config::saveMainWallet(file.path, w, kSalt));
  auto back = config::loadWallet(file.path, kSalt);
  Check(back.has_value());
  if (util::ValidUTF8(w.Wallet) == w.Wallet && util::ValidUTF8(w.PrivateKey) == w.PrivateKey)
    Check(back->Wallet == w.Wallet && back->PrivateKey == w.PrivateKey);
  return 0;
}

std::vector<std::string> FuzzSeeds() {
  return {
      std::string("\x01") + "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266\x1f" +
          "ac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80",
      std::string("\x01") + "a\"b\\c<d>&\xe2\x80\xa8\x1f" + std::string("\x00\x01\n", 3),
      std::string("\x00", 1) + std::string(64, '\x5a'),
      std::string("\x00", 1) + "{\"Wallet\":\"x\",\"PrivateKey\":\"y\"}",
  };
}
