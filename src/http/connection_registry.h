#pragma once
// The server's open connections: how many there are overall and per client,
// and a way to close them at shutdown. Every operation is constant time.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace ravenly::http {

class ConnectionRegistry {
 public:
  // Closes the connection: `force` false closes it only when no request of
  // it is being handled; true closes it whatever it is doing.
  using Closer = std::function<void(bool force)>;

  ConnectionRegistry(std::size_t maxTotal, std::size_t maxPerClient);

  // Registers a connection of `client` (an address, or an IPv6 /64); 0 when
  // either cap is reached and the connection must be refused.
  std::uint64_t admit(const std::string& client, Closer closer);
  // Gives a registered connection a new closer (an HTTP connection that
  // became a WebSocket keeps its place).
  void replaceCloser(std::uint64_t id, Closer closer);
  void release(std::uint64_t id);

  // Asks every connection to close; see Closer for `force`.
  void closeAll(bool force);
  // Forgets every connection (after the I/O threads have stopped).
  void clear();
  std::size_t size() const;

 private:
  struct Entry {
    std::string client;
    Closer closer;
  };
  std::size_t maxTotal_;
  std::size_t maxPerClient_;
  // Guards everything below.
  mutable std::mutex mutex_;
  std::uint64_t nextId_ = 1;
  std::unordered_map<std::uint64_t, Entry> entries_;
  std::unordered_map<std::string, std::size_t> perClient_;
};

}  // namespace ravenly::http
