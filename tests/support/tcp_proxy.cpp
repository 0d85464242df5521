#include "support/tcp_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <list>
#include <stdexcept>
#include <vector>

#include "support/loopback_listener.h"

namespace ravenly::test {
namespace {

// Per direction; a full buffer stops reading from its source until it drains.
constexpr std::size_t kBufferLimit = 256 * 1024;

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// One direction of a relayed connection: bytes read from `from`, not yet
// written to `to`.
struct Flow {
  std::string pending;
  bool sourceDone = false;  // EOF or error read from the source
  bool shutDown = false;    // the write side of the destination was shut down
};

}  // namespace

struct TcpProxy::Pair {
  int client = -1;
  int upstream = -1;
  Flow up;    // client → upstream
  Flow down;  // upstream → client
  bool broken = false;

  ~Pair() {
    if (client >= 0) ::close(client);
    if (upstream >= 0) ::close(upstream);
  }
  bool finished() const { return broken || (up.shutDown && down.shutDown); }
};

TcpProxy::TcpProxy(std::string targetHost, unsigned short targetPort)
    : targetHost_(std::move(targetHost)), targetPort_(targetPort) {
  LoopbackListener listener = listenOnLoopback(128, "tcp proxy");
  listenFd_ = listener.fd;
  port_ = listener.port;
  setNonBlocking(listenFd_);
  int fds[2];
  if (::pipe(fds) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("tcp proxy: pipe");
  }
  wakeRead_ = fds[0];
  wakeWrite_ = fds[1];
  setNonBlocking(wakeRead_);
  setNonBlocking(wakeWrite_);
  thread_ = std::thread([this] { run(); });
}

TcpProxy::~TcpProxy() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
  thread_.join();
  ::close(listenFd_);
  ::close(wakeRead_);
  ::close(wakeWrite_);
}

void TcpProxy::wake() {
  char byte = 1;
  [[maybe_unused]] auto n = ::write(wakeWrite_, &byte, 1);
}

void TcpProxy::cut() {
  std::unique_lock lock(mutex_);
  cut_ = true;
  std::uint64_t ticket = ++cutRequested_;
  lock.unlock();
  wake();
  lock.lock();
  changed_.wait(lock, [&] { return cutDone_ >= ticket || stopping_; });
}

void TcpProxy::restore() {
  std::lock_guard lock(mutex_);
  cut_ = false;
}

bool TcpProxy::isCut() const {
  std::lock_guard lock(mutex_);
  return cut_;
}

int TcpProxy::connectionsRelayed() const {
  std::lock_guard lock(mutex_);
  return relayed_;
}

void TcpProxy::run() {
  std::list<Pair> pairs;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(targetPort_);
  ::inet_pton(AF_INET, targetHost_.c_str(), &target.sin_addr);

  // Moves what can be moved from `from` to `to` for one direction.
  auto pump = [](int from, int to, Flow& flow, short fromEvents, short toEvents, bool& broken) {
    if ((fromEvents & (POLLIN | POLLHUP | POLLERR)) && !flow.sourceDone &&
        flow.pending.size() < kBufferLimit) {
      char buf[16384];
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n > 0) {
        flow.pending.append(buf, std::size_t(n));
      } else if (n == 0) {
        flow.sourceDone = true;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        broken = true;
        return;
      }
    }
    if (!flow.pending.empty() && (toEvents & POLLOUT)) {
      ssize_t n = ::send(to, flow.pending.data(), flow.pending.size(), MSG_NOSIGNAL);
      if (n > 0) {
        flow.pending.erase(0, std::size_t(n));
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        broken = true;
        return;
      }
    }
    if (flow.sourceDone && flow.pending.empty() && !flow.shutDown) {
      ::shutdown(to, SHUT_WR);
      flow.shutDown = true;
    }
  };

  for (;;) {
    bool cut = false;
    {
      std::unique_lock lock(mutex_);
      if (stopping_) break;
      cut = cut_;
      if (cutDone_ < cutRequested_) {
        // Every relayed connection goes, both ways, before cut() returns.
        pairs.clear();
        cutDone_ = cutRequested_;
        changed_.notify_all();
      }
    }

    std::vector<pollfd> fds;
    fds.push_back({wakeRead_, POLLIN, 0});
    fds.push_back({listenFd_, POLLIN, 0});
    for (auto& p : pairs) {
      short clientEvents = 0, upstreamEvents = 0;
      if (!p.up.sourceDone && p.up.pending.size() < kBufferLimit) clientEvents |= POLLIN;
      if (!p.down.sourceDone && p.down.pending.size() < kBufferLimit) upstreamEvents |= POLLIN;
      if (!p.down.pending.empty()) clientEvents |= POLLOUT;
      if (!p.up.pending.empty()) upstreamEvents |= POLLOUT;
      fds.push_back({p.client, clientEvents, 0});
      fds.push_back({p.upstream, upstreamEvents, 0});
    }
    if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) break;

    if (fds[0].revents & POLLIN) {
      char drain[64];
      while (::read(wakeRead_, drain, sizeof drain) > 0) {
      }
      continue;  // re-read the flags first: a cut must close before anything is relayed
    }

    std::size_t i = 2;
    for (auto& p : pairs) {
      short c = fds[i].revents, u = fds[i + 1].revents;
      i += 2;
      pump(p.client, p.upstream, p.up, c, u, p.broken);
      if (!p.broken) pump(p.upstream, p.client, p.down, u, c, p.broken);
      // A peer that reset its side, or hung up after its last byte, ends both.
      if ((c & POLLERR) || (u & POLLERR)) p.broken = true;
      if (((c & POLLHUP) && p.up.sourceDone) || ((u & POLLHUP) && p.down.sourceDone))
        p.broken = true;
    }
    pairs.remove_if([](const Pair& p) { return p.finished(); });

    if (fds[1].revents & POLLIN) {
      for (;;) {
        int fd = ::accept(listenFd_, nullptr, nullptr);
        if (fd < 0) break;
        if (cut || static_cast<int>(pairs.size()) >= kMaxConnections) {
          ::close(fd);
          continue;
        }
        int up = ::socket(AF_INET, SOCK_STREAM, 0);
        // Loopback connects complete or fail at once; a stopped target is a
        // refused connection, which the client sees as a closed one.
        if (up < 0 || ::connect(up, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
          if (up >= 0) ::close(up);
          ::close(fd);
          continue;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(up, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setNonBlocking(fd);
        setNonBlocking(up);
        auto& p = pairs.emplace_back();
        p.client = fd;
        p.upstream = up;
        std::lock_guard lock(mutex_);
        ++relayed_;
      }
    }
  }
  pairs.clear();
  std::lock_guard lock(mutex_);
  cutDone_ = cutRequested_;
  changed_.notify_all();
}

}  // namespace ravenly::test
