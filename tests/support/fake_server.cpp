/*
 * Serves scripted HTTP over loopback: one thread accepts connections, and each connection gets its
 * own thread that parses requests, asks the handler for a reply and carries it out. A request is
 * recorded under mutex_ before the handler runs, so tests can see it even if no answer follows.
 * Shutdown depends on stopping_, the client list and the order of joins in the destructor.
 */
#include "support/fake_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

#include "support/loopback_listener.h"

namespace ravenly::test {
namespace {

bool equalFold(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter because tolower is undefined for negative char values other than
           // EOF.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a departed client into a
// false return instead of a SIGPIPE that would end the test process.
bool sendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += std::size_t(n);
  }
  return true;
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 410:
      return "Gone";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

std::string FakeRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (equalFold(key, name)) return value;
  }
  return {};
}

// Without a '?' find returns npos, and substr then keeps the whole target.
std::string FakeRequest::path() const { return target.substr(0, target.find('?')); }

FakeServer::FakeServer() {
  LoopbackListener listener = listenOnLoopback(64, "fake server");
  listenFd_ = listener.fd;
  port_ = listener.port;
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeServer::~FakeServer() {
  {
    // Under the lock, so a connection about to stall sees the stop.
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // shutdown wakes threads blocked in recv or send but leaves each descriptor open, because
    // serve() owns it and closes it.
    for (int fd : clients_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listenFd_, SHUT_RDWR);
  stopped_.notify_all();
  // The acceptor goes first: it alone appends to threads_, so after this join the vector can be
  // walked without a lock.
  acceptor_.join();
  for (auto& t : threads_) t.join();
  ::close(listenFd_);
}

void FakeServer::setHandler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<FakeRequest> FakeServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeServer::requestCount() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

void FakeServer::clear() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void FakeServer::acceptLoop() {
  while (!stopping_) {
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    int id = ++connections_;
    {
      std::lock_guard lock(mutex_);
      // Checked under the lock the destructor holds while setting the flag. A new descriptor is
      // therefore either in clients_ in time to be shut down or closed here; otherwise its thread
      // could block in recv with nothing to wake it.
      if (stopping_) {
        ::close(fd);
        return;
      }
      clients_.push_back(fd);
    }
    threads_.emplace_back([this, fd, id] { serve(fd, id); });
  }
}

void FakeServer::serve(int fd, int connection) {
  // Lives across requests, so bytes read beyond one request become the start of the next.
  std::string buffer;
  char chunk[16384];
  auto readMore = [&]() {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, std::size_t(n));
    return true;
  };
  bool open = true;
  while (open && !stopping_) {
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore()) {
        open = false;
        break;
      }
    }
    if (!open) break;
    FakeRequest req;
    req.connection = connection;
    std::string head = buffer.substr(0, end);
    buffer.erase(0, end + 4);
    std::size_t lineEnd = head.find("\r\n");
    std::string requestLine = head.substr(0, lineEnd);
    auto sp1 = requestLine.find(' ');
    // For "POST /v1/send?x=1 HTTP/1.1", sp1 is 4 and sp2 is 17, so the target is the 12 characters
    // from index 5.
    auto sp2 = requestLine.find(' ', sp1 + 1);
    req.method = requestLine.substr(0, sp1);
    req.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    // The head was cut before its final CRLF, so a request without headers has no line end and the
    // header loop is skipped.
    std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      std::size_t next = head.find("\r\n", pos);
      if (next == std::string::npos) next = head.size();
      std::string line = head.substr(pos, next - pos);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        req.headers.emplace_back(line.substr(0, colon), value);
      }
      pos = next + 2;
    }
    std::size_t length = 0;
    // With no Content-Length the body is taken as empty, and whatever follows is read as the next
    // request.
    if (auto cl = req.header("Content-Length"); !cl.empty()) length = std::stoul(cl);
    while (buffer.size() < length) {
      if (!readMore()) {
        open = false;
        break;
      }
    }
    if (!open) break;
    req.body = buffer.substr(0, length);
    buffer.erase(0, length);

    // Copied out so that the handler runs without mutex_ held and may itself call requests() or
    // setHandler(). Handlers for different connections can run at the same time.
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(req);
      handler = handler_;
    }
    FakeReply reply = handler ? handler(req) : FakeReply{};
    switch (reply.action) {
      case FakeReply::Action::Close:
        open = false;
        break;
      case FakeReply::Action::Stall: {
        std::unique_lock lock(mutex_);
        // Waiting releases mutex_, so other connections go on working while this one stalls.
        stopped_.wait(lock, [this] { return stopping_.load(); });
        open = false;
        break;
      }
      case FakeReply::Action::Raw:
        sendAll(fd, reply.body);
        open = false;
        break;
      case FakeReply::Action::EndlessBody: {
        sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n");
        std::string filler(65536, 'x');
        while (!stopping_ && sendAll(fd, filler)) {
        }
        open = false;
        break;
      }
      case FakeReply::Action::Answer: {
        std::string out =
            "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
        for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
        out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
        out += reply.body;
        // After a full answer the loop goes on to the next request on this connection; a failed
        // send ends it.
        open = sendAll(fd, out);
        break;
      }
    }
  }
  {
    // Must come before the close: a closed descriptor number can be reused at once, and the
    // destructor would then shut down an unrelated socket.
    std::lock_guard lock(mutex_);
    clients_.erase(std::remove(clients_.begin(), clients_.end(), fd), clients_.end());
  }
  ::close(fd);
}

}  // namespace ravenly::test
