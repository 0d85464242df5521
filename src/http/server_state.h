#pragma once
// What the listener and every session of one server share. Internal to the
// http module.
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "http/connection_registry.h"
#include "http/server.h"
#include "http/work_pool.h"

namespace ravenly::http {

struct Server::State : std::enable_shared_from_this<Server::State> {
  State(ServerOptions opts, std::shared_ptr<Service> svc);

  ServerOptions options;
  std::shared_ptr<Service> service;
  // Cancelled when a shutdown reaches its deadline; every request context
  // derives from it.
  Context hardStop;
  boost::asio::io_context ioc;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  boost::asio::ip::tcp::acceptor acceptor{ioc};
  std::vector<std::jthread> ioThreads;
  std::unique_ptr<WorkPool> databaseWork;
  std::unique_ptr<WorkPool> networkWork;
  std::atomic<bool> shuttingDown{false};
  ConnectionRegistry connections;

  void accept();
  WorkPool& poolFor(Execution run) {
    return run == Execution::Network ? *networkWork : *databaseWork;
  }
};

// "host:port" of a peer, with IPv4-mapped addresses written as IPv4.
std::string endpointText(const boost::asio::ip::tcp::endpoint& ep);
// The key a client's connections are counted under: its IPv4 address, or
// the /64 network of an IPv6 address.
std::string clientKey(const boost::asio::ip::address& address);
// The Date header value of the current second.
std::string httpDate();

}  // namespace ravenly::http
