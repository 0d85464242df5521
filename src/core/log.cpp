/*
 * Builds each log record as a JSON object and sends it to standard output as one line. The call
 * runs from write to formatLine, which adds the timestamp and level name and hands the object to
 * the JSON serialiser. Control characters are escaped there, so a message containing a line break
 * still takes one line.
 */
#include "core/log.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "core/json.h"

namespace ravenly::log {
namespace {

// Guards standard output so that lines of concurrent callers never interleave.
std::mutex outputMutex;

std::string localTimestamp() {
  auto now = std::chrono::system_clock::now();
  auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&seconds, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  n += std::snprintf(buf + n, sizeof buf - n, ".%03d", static_cast<int>(millis));
  // Seconds east of UTC. The sign is taken off before dividing, or both parts would come out
  // negative: -12600 becomes '-', then 3 hours and 30 minutes, "-03:30".
  long offset = tm.tm_gmtoff;
  if (offset == 0) {
    n += std::snprintf(buf + n, sizeof buf - n, "Z");
  } else {
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    n += std::snprintf(buf + n, sizeof buf - n, "%c%02ld:%02ld", sign, offset / 3600,
                       (offset % 3600) / 60);
  }
  return std::string(buf, n);
}

std::string_view levelName(Level level) {
  switch (level) {
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

}  // namespace

std::string formatLine(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  boost::json::object line;
  line["time"] = localTimestamp();
  line["level"] = levelName(level);
  line["msg"] = msg;
  // Assignment by key means a repeated key keeps its first position and takes the last value; an
  // attribute called "msg" would replace the message.
  for (const auto& attr : attrs) line[attr.key] = attr.value;
  return json::serialize(line);
}

void write(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  // Formatted before the lock is taken, so callers wait only for each other's output.
  std::string line = formatLine(level, msg, attrs);
  line.push_back('\n');
  std::lock_guard lock(outputMutex);
  std::size_t done = 0;
  // A pipe or terminal may accept only part of the line. The lock is held until the rest has gone
  // out, which keeps the line whole.
  while (done < line.size()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) return;  // nowhere left to report a broken stdout
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace ravenly::log
