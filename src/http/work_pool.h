#pragma once
// A bounded set of threads that runs blocking work (endpoints, database
// calls) so that the Asio I/O threads never wait on PostgreSQL.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ravenly::http {

class WorkPool {
 public:
  explicit WorkPool(int threads);
  ~WorkPool();  // finishes queued work, then joins
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  void post(std::function<void()> task);
  int size() const { return static_cast<int>(threads_.size()); }

 private:
  void loop();

  // Guards queue_ and stopping_.
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace ravenly::http
