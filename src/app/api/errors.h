#pragma once
// Expected refusals and the messages that recur across the API.
#include <stdexcept>
#include <string>

namespace ravenly {

// An expected refusal: the HTTP status and the message shown to the client.
// Endpoints throw it; the frame answers {"error": message} with `code`.
struct ApiError : std::runtime_error {
  ApiError(int code, std::string message)
      : std::runtime_error(message), code(code), message(std::move(message)) {}
  int code;
  std::string message;
};

inline constexpr const char* kMsgBadJSON = "Некорректный JSON или превышен лимит 256 KiB";
inline constexpr const char* kMsgOneObject = "Ожидается один JSON объект";
inline constexpr const char* kMsgSignIn = "Войдите в Ravenly";
inline constexpr const char* kMsgForbidden = "Недостаточно прав";
inline constexpr const char* kMsgNotFound = "Не найдено";
inline constexpr const char* kMsgRateLimited = "Слишком много попыток. Подождите минуту";
inline constexpr const char* kMsgInternal = "Внутренняя ошибка сервера";
// A request that could not get a database connection, a lock or its answer
// in time; it may be repeated.
inline constexpr const char* kMsgBusy = "Сервер перегружен. Повторите попытку позже";

}  // namespace ravenly
