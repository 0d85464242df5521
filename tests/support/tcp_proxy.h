#pragma once
// A TCP relay on 127.0.0.1 in front of one target address, so a test can
// break the network between two servers without stopping either: cut()
// closes every relayed connection both ways and closes new ones as soon as
// they are accepted, restore() relays again. One thread with poll(); at most
// kMaxConnections relayed connections at once, each with bounded buffers.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace ravenly::test {

class TcpProxy {
 public:
  static constexpr int kMaxConnections = 256;

  TcpProxy(std::string targetHost, unsigned short targetPort);
  ~TcpProxy();  // closes every connection and joins the thread
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  unsigned short port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Returns once every open connection is closed; from then on accepted
  // connections are closed at once, until restore().
  void cut();
  void restore();
  bool isCut() const;

  // Connections relayed since the start (refused ones not counted).
  int connectionsRelayed() const;

 private:
  struct Pair;
  void run();
  void wake();

  std::string targetHost_;
  unsigned short targetPort_;
  int listenFd_ = -1;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  unsigned short port_ = 0;

  mutable std::mutex mutex_;  // guards the fields below
  std::condition_variable changed_;
  bool stopping_ = false;
  bool cut_ = false;
  std::uint64_t cutRequested_ = 0;  // cut() calls so far
  std::uint64_t cutDone_ = 0;       // of those, the ones the thread has carried out
  int relayed_ = 0;

  std::thread thread_;
};

}  // namespace ravenly::test
