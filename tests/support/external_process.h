#pragma once
// Another program (a real peer such as an Alertmanager) as a child process:
// started with a binary and arguments, its output kept in a file for the
// test to show when something goes wrong, and ended by its process id.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ravenly::test {

class ExternalProcess {
 public:
  // Starts `binary` with `args`, inheriting the environment; standard output
  // and error go to `outputFile` (truncated first). Throws
  // std::runtime_error when the process cannot be started.
  ExternalProcess(const std::string& binary, const std::vector<std::string>& args,
                  std::string outputFile);
  ~ExternalProcess();  // stop()
  ExternalProcess(const ExternalProcess&) = delete;
  ExternalProcess& operator=(const ExternalProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status once the process has ended (128 + signal when killed);
  // nothing while it runs.
  std::optional<int> exited();
  // SIGTERM, then SIGKILL when it has not ended within `grace`; waits for it.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  // Everything the process has written so far.
  std::string output() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string outputFile_;
};

}  // namespace ravenly::test
