#pragma once
// Password hashing: bcrypt with cost 10 through libxcrypt. Both calls take
// tens of milliseconds on purpose; run them on the work pool, before any
// database lock is taken.
#include <string>
#include <string_view>

namespace ravenly {

inline constexpr int kBcryptCost = 10;
inline constexpr std::size_t kMinPasswordBytes = 12;
inline constexpr std::size_t kMaxPasswordBytes = 72;

inline constexpr const char* kMsgPasswordLength = "Пароль должен содержать 12–72 байта";
inline constexpr const char* kMsgPasswordNul = "Пароль не может содержать нулевой символ";

// Throws ApiError 400 unless the password is 12 to 72 bytes long and free of
// NUL bytes (bcrypt reads its input as a C string: everything after a NUL
// would be silently ignored, so "\0anything" would match "\0").
void checkPasswordRules(std::string_view password);

// A new "$2b$10$..." hash with a fresh random salt. Throws std::runtime_error
// when the system library refuses (never for a password that passed the
// rules above).
std::string hashPassword(std::string_view password);

// True when `password` matches a stored bcrypt hash ("$2a$", "$2b$" or
// "$2y$"). The empty hash and anything that is not a bcrypt hash match no
// password. The final comparison takes the same time wherever it differs.
bool verifyPassword(std::string_view storedHash, std::string_view password);

}  // namespace ravenly
