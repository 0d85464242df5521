#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests: it records every request
// and answers as the test's handler says — normally, never (closing the
// connection or stalling), with raw bytes, or with an endless body. Stands in
// for APNs, FCM, Twilio, an OAuth token endpoint or any other outside
// service whose base URL is configuration.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ravenly::test {

struct FakeRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int connection = 0;  // which accepted connection carried it, from 1

  std::string header(const std::string& name) const;  // first value, any case; "" when absent
  std::string path() const;                           // target without the query
};

struct FakeReply {
  enum class Action {
    Answer,       // status, headers and body below
    Close,        // close the connection without a byte of answer
    Stall,        // never answer; the connection stays open until the server stops
    Raw,          // send `body` verbatim, then close
    EndlessBody,  // a 200 with a huge declared body, streamed until the client leaves
  };
  Action action = Action::Answer;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  static FakeReply json(int status, std::string body) {
    return FakeReply{.status = status,
                     .headers = {{"Content-Type", "application/json"}},
                     .body = std::move(body)};
  }
};

class FakeServer {
 public:
  using Handler = std::function<FakeReply(const FakeRequest&)>;

  // Answers every request with an empty 200 until a handler is set.
  FakeServer();
  ~FakeServer();  // stops: closes every connection and joins the threads
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  void setHandler(Handler handler);
  unsigned short port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Requests received so far, in arrival order (a request whose answer is
  // Close or Stall is recorded too).
  std::vector<FakeRequest> requests() const;
  std::size_t requestCount() const;
  int connectionsAccepted() const { return connections_.load(); }
  void clear();

 private:
  void acceptLoop();
  void serve(int fd, int connection);

  int listenFd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;  // guards handler_, requests_, clients_
  std::condition_variable stopped_;
  Handler handler_;
  std::vector<FakeRequest> requests_;
  std::vector<int> clients_;
  std::vector<std::thread> threads_;  // written by the accept thread only
  std::thread acceptor_;
};

}  // namespace ravenly::test
