#include "core/context.h"

#include <algorithm>

namespace ravenly {

struct Context::State {
  // Guards `cancelled`, `children` and `callbacks`.
  std::mutex mutex;
  std::condition_variable changed;
  bool cancelled = false;
  std::vector<std::weak_ptr<State>> children;
  std::vector<std::weak_ptr<std::function<void()>>> callbacks;

  void cancel() {
    std::vector<std::weak_ptr<State>> kids;
    std::vector<std::weak_ptr<std::function<void()>>> fns;
    {
      std::lock_guard lock(mutex);
      if (cancelled) return;
      cancelled = true;
      kids.swap(children);
      fns.swap(callbacks);
    }
    changed.notify_all();
    for (auto& fn : fns) {
      if (auto f = fn.lock()) (*f)();
    }
    for (auto& kid : kids) {
      if (auto k = kid.lock()) k->cancel();
    }
  }
};

Context::Context() : state_(std::make_shared<State>()) {}

Context Context::withCancel() const {
  Context child;
  child.deadline_ = deadline_;
  bool parentCancelled;
  {
    std::lock_guard lock(state_->mutex);
    parentCancelled = state_->cancelled;
    if (!parentCancelled) {
      auto& kids = state_->children;
      kids.erase(std::remove_if(kids.begin(), kids.end(), [](auto& w) { return w.expired(); }),
                 kids.end());
      kids.push_back(child.state_);
    }
  }
  if (parentCancelled) child.state_->cancel();
  return child;
}

Context Context::withDeadline(Clock::time_point deadline) const {
  Context child = withCancel();
  child.deadline_ = deadline_ ? std::min(*deadline_, deadline) : deadline;
  return child;
}

void Context::cancel() const { state_->cancel(); }

bool Context::cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

const char* Context::reason() const {
  if (cancelled()) return "context canceled";
  if (expired()) return "context deadline exceeded";
  return "";
}

bool Context::sleepFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  bool limitedByDeadline = deadline_ && *deadline_ < until;
  if (limitedByDeadline) until = *deadline_;
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_until(lock, until, [&] { return state_->cancelled; });
  if (state_->cancelled) return false;
  return !limitedByDeadline;
}

std::shared_ptr<void> Context::onCancel(std::function<void()> fn) const {
  auto holder = std::make_shared<std::function<void()>>(std::move(fn));
  bool already;
  {
    std::lock_guard lock(state_->mutex);
    already = state_->cancelled;
    if (!already) {
      auto& fns = state_->callbacks;
      fns.erase(std::remove_if(fns.begin(), fns.end(), [](auto& w) { return w.expired(); }),
                fns.end());
      fns.push_back(holder);
    }
  }
  if (already) (*holder)();
  return holder;
}

}  // namespace ravenly
