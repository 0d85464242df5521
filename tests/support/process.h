#pragma once
// The ravenly binary as a child process, for exit statuses, signals and log lines.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ravenly::test {

class ChildProcess {
 public:
  // Starts RAVENLY_BINARY with exactly `env` as its environment.
  explicit ChildProcess(const std::map<std::string, std::string>& env);
  ~ChildProcess();  // kills the process if it still runs

  // Waits for the exit status; nothing when `timeout` passes first.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void signal(int sig);
  // Waits until a log line contains `text`; returns that line or nothing.
  std::optional<std::string> waitForLine(const std::string& text,
                                         std::chrono::milliseconds timeout);
  std::vector<std::string> lines();
  pid_t pid() const { return pid_; }

 private:
  void readOutput(int fd);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::mutex mutex_;  // guards lines_
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::thread reader_;
};

// A TCP port that was free a moment ago on 127.0.0.1.
unsigned short freePort();

}  // namespace ravenly::test
