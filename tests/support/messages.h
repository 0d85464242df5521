#pragma once
// The API's recurring messages, written out once for every test that checks
// an answer word for word.
namespace ravenly::test {

inline constexpr const char* kBadJSON = "Некорректный JSON или превышен лимит 256 KiB";
inline constexpr const char* kOneObject = "Ожидается один JSON объект";
inline constexpr const char* kSignIn = "Войдите в Ravenly";
inline constexpr const char* kForbidden = "Недостаточно прав";
inline constexpr const char* kNotFound = "Не найдено";
inline constexpr const char* kRateLimited = "Слишком много попыток. Подождите минуту";
inline constexpr const char* kInternal = "Внутренняя ошибка сервера";
inline constexpr const char* kUnknownRole = "Неизвестная роль";
inline constexpr const char* kAlertChanged = "Алерт изменился. Обновите карточку";

}  // namespace ravenly::test
