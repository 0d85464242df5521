/*
 * Starts RAVENLY_BINARY with fork and execve and collects its output as lines. A reader thread
 * splits what arrives on the pipe into lines_ and signals changed_, which waitForLine() sleeps on.
 * wait() polls for the exit and joins the reader before it reports the status, so lines() is
 * complete by then.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace ravenly::test {

ChildProcess::ChildProcess(const std::map<std::string, std::string>& env) {
  int pipefd[2];
  if (pipe(pipefd) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  // Holds pointers into envStrings, so it is filled only once that vector has stopped growing. An
  // entry PORT with 80 becomes "PORT=80".
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(pipefd[1], STDOUT_FILENO);
    dup2(pipefd[1], STDERR_FILENO);
    close(pipefd[0]);
    close(pipefd[1]);
    // The mask is inherited through execve; a signal blocked in the test would otherwise stay
    // pending in the child when signal() sends it.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    char* argv[] = {const_cast<char*>(RAVENLY_BINARY), nullptr};
    execve(RAVENLY_BINARY, argv, envp.data());
    _exit(127);
  }
  // The reader sees end of file only when no write end is left open, so the parent must drop its
  // own.
  close(pipefd[1]);
  reader_ = std::thread([this, fd = pipefd[0]] { readOutput(fd); });
}

ChildProcess::~ChildProcess() {
  // Once status_ is set the child has been reaped and its pid may belong to another process, so it
  // must not be signalled.
  if (!status_) {
    kill(pid_, SIGKILL);
    wait(std::chrono::seconds(10));
  }
  if (reader_.joinable()) reader_.join();
}

void ChildProcess::readOutput(int fd) {
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, n);
    std::size_t nl;
    // One read may hold several lines or part of one: "a\nb" stores "a" and keeps "b" until more
    // arrives.
    while ((nl = pending.find('\n')) != std::string::npos) {
      {
        std::lock_guard lock(mutex_);
        lines_.push_back(pending.substr(0, nl));
      }
      changed_.notify_all();
      pending.erase(0, nl + 1);
    }
  }
  // Output that ends without a newline still counts as a last line.
  if (!pending.empty()) {
    std::lock_guard lock(mutex_);
    lines_.push_back(pending);
  }
  changed_.notify_all();
  close(fd);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_) return status_;
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // Everything the process wrote is read before its status is reported.
      if (reader_.joinable()) reader_.join();
      return status_;
    }
    // Tested after waitpid, so even a zero timeout polls once.
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ChildProcess::signal(int sig) { kill(pid_, sig); }

std::optional<std::string> ChildProcess::waitForLine(const std::string& text,
                                                     std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<std::string> found;
  // The predicate runs before any sleep and scans from the first line, so a line that arrived
  // before the call matches too, and repeated calls with the same text return the same earliest
  // line.
  changed_.wait_for(lock, timeout, [&] {
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) {
        found = line;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<std::string> ChildProcess::lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

unsigned short freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then writes the choice into addr, which remains
  // readable after the close.
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace ravenly::test
