#pragma once
// Lower-case hex MD5 from OpenSSL: an independent check on the system's own Crypto++ digests.
#include <openssl/evp.h>

#include <string>

namespace testsupport {

inline std::string IndependentMD5(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

}  // namespace testsupport
