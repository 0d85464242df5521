/*
 * Splits one connection string into the conninfo handed to libpq and the PoolOptions kept by the
 * pool. Both accepted forms, URL and keyword=value, send keys starting with pool_ through
 * applyPoolSetting, which parses the value as a count or a duration and throws Error naming the
 * setting when it is malformed. Settings not given keep the defaults of PoolOptions, except
 * maxConns, which is worked out last.
 */
#include "db/pool_url.h"

#include <libpq-fe.h>

#include <algorithm>
#include <boost/url.hpp>
#include <charconv>
#include <set>
#include <thread>
#include <vector>

#include "db/error.h"

namespace ravenly::db {
namespace {

// Go-style durations as pgx accepts them: "90s", "1h30m", "500ms".
std::chrono::milliseconds parseDuration(std::string_view text, std::string_view name) {
  if (text.empty()) throw Error("invalid " + std::string(name) + ": empty", "");
  double total = 0;
  std::size_t i = 0;
  // Each round reads one number and its unit and adds them up: "1h30m" gives 3600000 + 1800000 =
  // 5400000 ms. A bare "90" has an empty unit and is refused.
  while (i < text.size()) {
    std::size_t start = i;
    while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.'))
      ++i;
    // No digit or dot where a number must start, so a sign is refused too: "-5s" throws.
    if (start == i) throw Error("invalid " + std::string(name) + ": " + std::string(text), "");
    double number = std::stod(std::string(text.substr(start, i - start)));
    std::size_t unitStart = i;
    while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
    std::string_view unit = text.substr(unitStart, i - unitStart);
    double ms;
    if (unit == "ms")
      ms = 1;
    else if (unit == "s")
      ms = 1000;
    else if (unit == "m")
      ms = 60000;
    else if (unit == "h")
      ms = 3600000;
    else if (unit == "us" || unit == "µs")
      ms = 0.001;
    else if (unit == "ns")
      ms = 0.000001;
    else
      throw Error("invalid " + std::string(name) + ": " + std::string(text), "");
    total += number * ms;
  }
  // The cast drops fractions of a millisecond: "500us" sums to 0.5 and becomes 0.
  return std::chrono::milliseconds(static_cast<std::int64_t>(total));
}

int parseCount(std::string_view text, std::string_view name) {
  int value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed: "10x" stops at the x and throws, as do empty text and a value
  // too large for int.
  if (ec != std::errc() || ptr != text.data() + text.size() || value < 0) {
    throw Error("invalid " + std::string(name) + ": " + std::string(text), "");
  }
  return value;
}

const std::set<std::string>& libpqKeywords() {
  // Built once, on the first call; the names are copied into strings before the option list is
  // freed.
  static const std::set<std::string> keywords = [] {
    std::set<std::string> out;
    PQconninfoOption* options = PQconndefaults();
    for (auto* o = options; o && o->keyword; ++o) out.insert(o->keyword);
    PQconninfoFree(options);
    return out;
  }();
  return keywords;
}

void applyPoolSetting(PoolOptions& options, std::string_view key, std::string_view value) {
  if (key == "pool_max_conns") {
    options.maxConns = parseCount(value, key);
    // An explicit 0 must not get through, because parsePoolURL reads 0 as "not set" and would
    // replace it with the default.
    if (options.maxConns < 1) throw Error("pool_max_conns too small: " + std::string(value), "");
  } else if (key == "pool_min_conns") {
    options.minConns = parseCount(value, key);
  } else if (key == "pool_max_conn_lifetime") {
    options.maxLifetime = parseDuration(value, key);
  } else if (key == "pool_max_conn_idle_time") {
    options.maxIdle = parseDuration(value, key);
  } else if (key == "pool_acquire_timeout") {
    options.acquireTimeout = parseDuration(value, key);
  } else if (key == "pool_lock_timeout") {
    options.lockTimeout = parseDuration(value, key);
  } else if (key == "pool_statement_timeout") {
    options.statementTimeout = parseDuration(value, key);
  }
}

}  // namespace

std::pair<std::string, PoolOptions> parsePoolURL(std::string_view url) {
  PoolOptions options;
  std::string conninfo;
  if (url.starts_with("postgres://") || url.starts_with("postgresql://")) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) throw Error("invalid database URL: " + parsed.error().message(), "");
    boost::urls::url u = *parsed;
    const auto& known = libpqKeywords();
    // Collected first, since removing the query below also removes the parameters being read.
    std::vector<std::pair<std::string, std::string>> kept;
    for (auto param : u.params()) {
      std::string key = param.key;
      if (key.starts_with("pool_")) {
        applyPoolSetting(options, key, param.value);
      } else if (known.count(key)) {
        kept.emplace_back(key, param.value);
      }
    }
    u.remove_query();
    // "?sslmode=require&pool_max_conns=5" ends up as "?sslmode=require", with maxConns set to 5.
    for (auto& [k, v] : kept) u.params().append({k, v});
    conninfo = std::string(u.buffer());
  } else {
    // keyword=value form: drop the pool settings, libpq rejects unknown keywords.
    std::string_view rest = url;
    while (!rest.empty()) {
      auto space = rest.find_first_of(" \t\n");
      std::string_view token = rest.substr(0, space);
      rest = space == std::string_view::npos ? "" : rest.substr(space + 1);
      // Two separators in a row yield an empty token.
      if (token.empty()) continue;
      auto eq = token.find('=');
      if (eq != std::string_view::npos && token.substr(0, eq).starts_with("pool_")) {
        applyPoolSetting(options, token.substr(0, eq), token.substr(eq + 1));
        continue;
      }
      // "host=db pool_max_conns=5 user=app" becomes "host=db user=app".
      if (!conninfo.empty()) conninfo += ' ';
      conninfo += token;
    }
  }
  if (options.maxConns == 0) {
    // hardware_concurrency may return 0 when the count is unknown, so 10 is the floor: 2 cores
    // give 10, 8 cores give 32.
    options.maxConns = std::max(10, 4 * static_cast<int>(std::thread::hardware_concurrency()));
  }
  return {conninfo, options};
}

}  // namespace ravenly::db
