#pragma once
// The two steps an alert change may ask for besides storing it: routing (who
// is paged for this change, and from when) and paging (one delivery per
// device in the durable outbox). The routing and delivery subsystems
// implement them; the alert change pattern calls them in the caller's
// transaction, in the order the caller asks for.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/alerts/alert.h"
#include "core/time.h"
#include "db/transaction.h"

namespace ravenly {

// Users to page, each with the earliest time the page may be sent.
using PageTargets = std::map<std::string, Time>;

// Makes `user` a target at `at`, or keeps the earlier time it already has.
void addTarget(PageTargets& targets, const std::string& user, Time at);

class AlertRouter {
 public:
  virtual ~AlertRouter() = default;
  // Decides who is paged for `alert` at `now` (the instant of the change)
  // and sets its timing fields in place; the caller has incremented the
  // revision and saves afterwards. Throws ApiError 400 for a missing linked
  // record, db::Error otherwise.
  virtual PageTargets route(db::Tx& tx, std::string_view workspaceId, Alert& alert, Time now) = 0;
};

// One page: who, whether it should sound, whether it is a reminder (only
// alert timers say so; absent means false), and the instant of the change
// that pages (absent: the pager's clock).
struct PageRequest {
  PageTargets recipients;
  bool sound = false;
  std::optional<bool> reminder;
  std::optional<Time> now;
};

class Pager {
 public:
  virtual ~Pager() = default;
  // Writes the deliveries (and phone notifications) of `alert` as just
  // saved, inside `tx`; nothing commits here.
  virtual void enqueue(db::Tx& tx, std::string_view workspaceId, const PageRequest& page,
                       const Alert& alert) = 0;
};

}  // namespace ravenly
