/*
 * Draws random bytes from the kernel, writes bytes as lowercase hex, hashes text and compares
 * secrets. Both newID and hash end in hexEncode, so what they produce themselves is always hex
 * text. The functions share no state.
 */
#include "core/ids.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

namespace ravenly {

void randomBytes(unsigned char* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    // May deliver fewer bytes than asked for or be interrupted by a signal, so the loop resumes at
    // out + done until n bytes are filled.
    ssize_t got = getrandom(out + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("random source failed");
    }
    done += static_cast<std::size_t>(got);
  }
}

std::string hexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned on purpose: a negative char would index before kDigits. 0xAB gives index 10, then 11:
  // "ab".
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string newID(std::string_view prefix) {
  unsigned char raw[18];
  randomBytes(raw, sizeof raw);
  std::string id(prefix);
  id += hexEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  return id;
}

std::string hash(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("sha256 failed");
  }
  return hexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace ravenly
