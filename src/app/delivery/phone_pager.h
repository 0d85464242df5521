#pragma once
// SMS and voice notifications of a page, scheduled in the same transaction
// as its device deliveries. The phone channel implements it; the delivery
// queue calls it first on every enqueue.
#include <string_view>

#include "app/alerts/alert.h"
#include "app/alerts/paging.h"
#include "db/transaction.h"

namespace ravenly {

class PhonePager {
 public:
  virtual ~PhonePager() = default;
  // Schedules (or cancels) the phone notifications of `alert` as just saved,
  // inside `tx`. An exception aborts the whole enqueue.
  virtual void enqueuePhone(db::Tx& tx, std::string_view workspaceId, const PageRequest& page,
                            const Alert& alert) = 0;
};

}  // namespace ravenly
