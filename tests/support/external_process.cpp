/*
 * Runs another program with fork and execv and follows its end with waitpid. The constructor
 * launches the child with its output going to a file, exited() polls without blocking, and stop()
 * repeats that poll until the child is gone or the grace runs out. Once status_ is set the child
 * has been reaped, so neither method uses the pid again.
 */
#include "support/external_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace ravenly::test {

ExternalProcess::ExternalProcess(const std::string& binary, const std::vector<std::string>& args,
                                 std::string outputFile)
    : outputFile_(std::move(outputFile)) {
  if (access(binary.c_str(), X_OK) != 0) throw std::runtime_error(binary + " is not installed");
  int out = open(outputFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) throw std::runtime_error("cannot open " + outputFile_);
  std::vector<std::string> argvStrings{binary};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  // Points into argvStrings, so that vector must not grow or change from here until execv.
  std::vector<char*> argv;
  for (auto& s : argvStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) {
    close(out);
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    int devNull = open("/dev/null", O_RDONLY);
    if (devNull >= 0) dup2(devNull, STDIN_FILENO);
    // A signal mask survives execv. Without this reset, a SIGTERM blocked in the test would stay
    // blocked in the child and stop() would have to wait out its grace.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  close(out);
}

ExternalProcess::~ExternalProcess() { stop(); }

std::optional<int> ExternalProcess::exited() {
  if (status_ || pid_ <= 0) return status_;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    // An exit with 3 gives 3; death by SIGTERM (15) gives 143.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return status_;
}

void ExternalProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0 || exited()) return;
  kill(pid_, SIGTERM);
  auto until = std::chrono::steady_clock::now() + grace;
  while (!exited()) {
    if (std::chrono::steady_clock::now() >= until) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      status_ = 128 + SIGKILL;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string ExternalProcess::output() const {
  std::ifstream in(outputFile_);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace ravenly::test
