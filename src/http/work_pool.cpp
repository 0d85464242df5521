/*
 * Runs posted tasks on a fixed set of threads that share one queue under one mutex. tryPost adds a
 * task and wakes a thread. loop takes tasks in arrival order and runs them with the lock released,
 * so they can overlap.
 */
#include "http/work_pool.h"

#include "core/log.h"

namespace ravenly::http {

WorkPool::WorkPool(std::string name, int threads, std::size_t queueLimit)
    : name_(std::move(name)), queueLimit_(queueLimit) {
  threads_.reserve(threads);
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
}

WorkPool::~WorkPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  threads_.clear();  // joins
}

bool WorkPool::tryPost(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= queueLimit_ || stopping_) return false;
    queue_.push_back(std::move(task));
  }
  ready_.notify_one();
  return true;
}

std::size_t WorkPool::queued() {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void WorkPool::loop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // Empty after the wait means stopping, so queued tasks still run before a thread exits.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // An exception leaving a thread's function would end the process.
    try {
      task();
    } catch (const std::exception& e) {
      log::error("work task failed", {{"pool", name_}, {"error", e.what()}});
    } catch (...) {
      log::error("work task failed", {{"pool", name_}, {"error", "unknown exception"}});
    }
  }
}

}  // namespace ravenly::http
