#pragma once
#include <stdexcept>
#include <string>
#include <string_view>

namespace ravenly::db {

// A database failure. `sqlstate` is the server's five-character code, empty
// for client-side failures (connection lost, cancelled, timed out).
struct Error : std::runtime_error {
  Error(const std::string& message, std::string sqlstate)
      : std::runtime_error(message), sqlstate(std::move(sqlstate)) {}
  std::string sqlstate;
};

inline constexpr std::string_view kUniqueViolation = "23505";
inline constexpr std::string_view kLockNotAvailable = "55P03";  // lock_timeout
inline constexpr std::string_view kQueryCanceled = "57014";     // statement_timeout
inline constexpr std::string_view kInvalidStatementName = "26000";
inline constexpr std::string_view kFeatureNotSupported = "0A000";

// A text parameter with a NUL byte or invalid UTF-8. PostgreSQL would cut
// the text at the NUL (or refuse it), so the statement is never sent: this
// is a fault of the caller, which should have refused such input.
struct InvalidText : Error {
  using Error::Error;
};

// No connection became free within the borrower's wait limit.
struct PoolExhausted : Error {
  using Error::Error;
};

// A prepared statement the server no longer has, or whose plan no longer
// fits ("cached plan must not change result type").
inline bool isStalePreparedStatement(const Error& e) {
  return e.sqlstate == kInvalidStatementName ||
         (e.sqlstate == kFeatureNotSupported &&
          std::string_view(e.what()).find("cached plan must not change result type") !=
              std::string_view::npos);
}

// The database could not serve this call in time (a held lock, a statement
// over its limit, no free connection); trying again later may succeed.
inline bool isBusy(const Error& e) {
  return e.sqlstate == kLockNotAvailable || e.sqlstate == kQueryCanceled ||
         isStalePreparedStatement(e) || dynamic_cast<const PoolExhausted*>(&e) != nullptr;
}

}  // namespace ravenly::db
