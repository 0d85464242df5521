/*
 * Counts connections in two maps under one mutex: entries by id, and a tally per client that admit
 * raises and release lowers. An id from admit stays valid until release or clear. Closers run only
 * from closeAll, on copies.
 */
#include "http/connection_registry.h"

#include <vector>

namespace ravenly::http {

ConnectionRegistry::ConnectionRegistry(std::size_t maxTotal, std::size_t maxPerClient)
    : maxTotal_(maxTotal), maxPerClient_(maxPerClient) {}

std::uint64_t ConnectionRegistry::admit(const std::string& client, Closer closer) {
  std::lock_guard lock(mutex_);
  if (entries_.size() >= maxTotal_) return 0;
  auto& count = perClient_[client];
  if (count >= maxPerClient_) {
    // The lookup above inserts a zero tally for a new client; with a cap of 0 it would stay
    // behind.
    if (count == 0) perClient_.erase(client);
    return 0;
  }
  ++count;
  std::uint64_t id = nextId_++;
  entries_.emplace(id, Entry{client, std::move(closer)});
  return id;
}

void ConnectionRegistry::replaceCloser(std::uint64_t id, Closer closer) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(id); it != entries_.end()) it->second.closer = std::move(closer);
}

void ConnectionRegistry::release(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  auto count = perClient_.find(it->second.client);
  // Dropping a tally at zero keeps the map from growing with every client ever seen.
  if (count != perClient_.end() && --count->second == 0) perClient_.erase(count);
  entries_.erase(it);
}

void ConnectionRegistry::closeAll(bool force) {
  std::vector<Closer> closers;
  {
    std::lock_guard lock(mutex_);
    closers.reserve(entries_.size());
    for (auto& [id, entry] : entries_) closers.push_back(entry.closer);
  }
  // Outside the lock: a closer may release its entry.
  for (auto& close : closers) close(force);
}

void ConnectionRegistry::clear() {
  std::lock_guard lock(mutex_);
  // Ids are not restarted, so a late release finds nothing.
  entries_.clear();
  perClient_.clear();
}

std::size_t ConnectionRegistry::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace ravenly::http
