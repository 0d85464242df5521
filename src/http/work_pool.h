#pragma once
// A bounded set of threads that runs blocking work (endpoints, database
// calls) so that the Asio I/O threads never wait. Its queue is bounded too:
// when it is full new work is refused at once (the caller answers 503)
// instead of piling up in memory.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ravenly::http {

class WorkPool {
 public:
  WorkPool(std::string name, int threads, std::size_t queueLimit);
  ~WorkPool();  // finishes queued work, then joins
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Queues `task`; false when the queue already holds `queueLimit` tasks.
  bool tryPost(std::function<void()> task);
  int size() const { return static_cast<int>(threads_.size()); }
  // Tasks waiting for a thread right now.
  std::size_t queued();

 private:
  void loop();

  std::string name_;
  std::size_t queueLimit_;
  // Guards queue_ and stopping_.
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace ravenly::http
