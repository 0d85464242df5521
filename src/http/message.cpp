/*
 * Looks up and edits header fields, reads path and query parameters, and decodes percent escapes
 * for plain request and response values. Header fields sit in one list, so lookups scan it in
 * order and a removal can take out several entries. Query parameters are decoded on demand from
 * the raw query through percentDecode(). A response is filled either at once by write() or later
 * through the handle that defer() stores in it.
 */
#include "http/message.h"

#include <stdexcept>

#include "core/encoding.h"
#include "core/text.h"

namespace ravenly::http {

// The view points into the stored field, so it lasts only until the fields change. An empty result
// may also be a field with an empty value; has() tells the two apart.
std::string_view Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (equalFoldASCII(k, name)) return v;
  }
  return {};
}

bool Headers::has(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (equalFoldASCII(k, name)) return true;
  }
  return false;
}

// Removing first collapses repeated fields into one, and the new field goes to the end of the
// list, not to the old place.
void Headers::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return equalFoldASCII(f.first, name); });
}

std::string_view Request::param(std::string_view name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string_view() : std::string_view(it->second);
}

std::optional<std::string> Request::query(std::string_view name) const {
  std::string_view rest = rawQuery;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? "" : rest.substr(amp + 1);
    // The pair is split before it is decoded, so an escaped "&" or "=" stays inside its name or
    // value.
    auto eq = pair.find('=');
    auto key = percentDecode(pair.substr(0, eq), true);
    if (!key || *key != name) continue;
    // A name without "=" counts as present but empty: in "a&b=1", asking for "a" gives "".
    if (eq == std::string_view::npos) return std::string();
    auto value = percentDecode(pair.substr(eq + 1), true);
    // A value that does not decode is passed over and the search goes on: "a=%zz&a=2" gives "2".
    if (value) return value;
  }
  return std::nullopt;
}

bool Request::isWebSocketUpgrade() const {
  // Connection can hold a list such as "keep-alive, Upgrade", so the word is searched for within
  // it.
  std::string connection = toLowerASCII(header("Connection"));
  return connection.find("upgrade") != std::string::npos &&
         equalFoldASCII(header("Upgrade"), "websocket");
}

std::shared_ptr<PendingAnswer> Response::defer() {
  if (!deferrer) throw std::logic_error("this server cannot answer later");
  pending = deferrer();
  return pending;
}

void Response::write(int code, std::string_view contentType, std::string content) {
  status = code;
  // An empty content type leaves a Content-Type set earlier in place.
  if (!contentType.empty()) headers.set("Content-Type", contentType);
  body = std::move(content);
}

std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text. In "%4", i + 2 equals the size 2 and decoding fails;
      // "%41" passes and gives 4 * 16 + 1 = 65, "A".
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hexDigitValue(text[i + 1]), lo = hexDigitValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string_view statusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 416:
      return "Requested Range Not Satisfiable";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

}  // namespace ravenly::http
