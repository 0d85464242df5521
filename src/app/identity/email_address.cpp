#include "app/identity/email_address.h"

#include <cstddef>

namespace ravenly {
namespace {

constexpr std::size_t kMaxAddressBytes = 255;  // exclusive

// atext: printable ASCII except the specials and the double quote.
bool isAtext(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '/':
    case '=':
    case '?':
    case '^':
    case '_':
    case '`':
    case '{':
    case '|':
    case '}':
    case '~':
      return true;
    default:
      return false;
  }
}

bool isVchar(char c) { return c >= '!' && c <= '~'; }

// dot-atom-text: one or more atext runs separated by single dots.
bool isDotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  char previous = 0;
  for (char c : s) {
    if (c == '.') {
      if (previous == '.') return false;
    } else if (!isAtext(c)) {
      return false;
    }
    previous = c;
  }
  return true;
}

// Length of the quoted-string at the start of `s` (quotes included), or 0.
// Inside: qtext, a quoted-pair (backslash and a VCHAR or WSP), and plain
// spaces or tabs. CR and LF never appear: folding is refused on purpose, so
// a stored address can never break a header line.
std::size_t quotedStringLength(std::string_view s) {
  if (s.empty() || s.front() != '"') return 0;
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') return i + 1;
    if (c == '\\') {
      if (i + 1 >= s.size()) return 0;
      char escaped = s[i + 1];
      if (!isVchar(escaped) && escaped != ' ' && escaped != '\t') return 0;
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t') continue;
    if (!isVchar(c)) return 0;  // controls, DEL, non-ASCII
  }
  return 0;  // unterminated
}

// domain-literal without folding white space: "[" *dtext "]", where dtext
// is printable ASCII except "[", "]" and "\".
bool isDomainLiteral(std::string_view s) {
  if (s.size() < 2 || s.front() != '[' || s.back() != ']') return false;
  for (char c : s.substr(1, s.size() - 2)) {
    if (!isVchar(c) || c == '[' || c == ']' || c == '\\') return false;
  }
  return true;
}

}  // namespace

bool validInviteEmail(std::string_view text) {
  if (text.empty() || text.size() >= kMaxAddressBytes) return false;

  // The local part ends at the first "@" outside a quoted string.
  std::size_t at;
  if (text.front() == '"') {
    std::size_t quoted = quotedStringLength(text);
    if (quoted == 0) return false;
    at = quoted;
  } else {
    at = text.find('@');
    if (at == std::string_view::npos || !isDotAtom(text.substr(0, at))) return false;
  }
  if (at >= text.size() || text[at] != '@') return false;

  std::string_view domain = text.substr(at + 1);
  return isDotAtom(domain) || isDomainLiteral(domain);
}

}  // namespace ravenly
