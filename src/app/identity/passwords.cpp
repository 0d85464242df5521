#include "app/identity/passwords.h"

#include <crypt.h>
#include <string.h>

#include <cerrno>
#include <memory>
#include <stdexcept>

#include "app/api/errors.h"
#include "core/ids.h"

namespace ravenly {
namespace {

constexpr std::size_t kBcryptHashBytes = 60;

// crypt_data is 32 KiB: on the heap, one per call, so concurrent callers
// never share scratch space; wiped afterwards because it held the password.
struct CryptScratch {
  CryptScratch() : data(std::make_unique<crypt_data>()) {}
  ~CryptScratch() { explicit_bzero(data.get(), sizeof(crypt_data)); }
  std::unique_ptr<crypt_data> data;
};

bool isBcryptHash(std::string_view h) {
  if (h.size() != kBcryptHashBytes) return false;
  return h.starts_with("$2a$") || h.starts_with("$2b$") || h.starts_with("$2y$");
}

}  // namespace

void checkPasswordRules(std::string_view password) {
  if (password.size() < kMinPasswordBytes || password.size() > kMaxPasswordBytes) {
    throw ApiError(400, kMsgPasswordLength);
  }
  if (password.find('\0') != std::string_view::npos) throw ApiError(400, kMsgPasswordNul);
}

std::string hashPassword(std::string_view password) {
  if (password.find('\0') != std::string_view::npos) {
    throw std::runtime_error("bcrypt: password holds a NUL byte");
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // Null random bytes: libxcrypt reads the salt from the OS random source.
  if (!crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, setting, sizeof setting)) {
    throw std::runtime_error(std::string("bcrypt salt: ") + strerror(errno));
  }
  std::string phrase(password);
  CryptScratch scratch;
  const char* out = crypt_rn(phrase.c_str(), setting, scratch.data.get(), sizeof(crypt_data));
  explicit_bzero(phrase.data(), phrase.size());
  if (!out || out[0] == '*') throw std::runtime_error(std::string("bcrypt: ") + strerror(errno));
  return std::string(out);
}

bool verifyPassword(std::string_view storedHash, std::string_view password) {
  // bcrypt reads only 72 bytes: a longer text is never the stored password,
  // even when it begins with it.
  if (!isBcryptHash(storedHash) || password.size() > kMaxPasswordBytes ||
      password.find('\0') != std::string_view::npos) {
    return false;
  }
  std::string phrase(password);
  std::string setting(storedHash);
  CryptScratch scratch;
  const char* out =
      crypt_rn(phrase.c_str(), setting.c_str(), scratch.data.get(), sizeof(crypt_data));
  explicit_bzero(phrase.data(), phrase.size());
  if (!out || out[0] == '*') return false;
  return constantTimeEqual(out, storedHash);
}

}  // namespace ravenly
