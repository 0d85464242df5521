/*
 * Ranks severities by exact, case-sensitive match, so "Critical" and an empty string both give 2.
 */
#include "app/delivery/delivery.h"

namespace ravenly {

int deliveryPriority(std::string_view notificationSeverity) {
  if (notificationSeverity == "critical") return 0;
  if (notificationSeverity == "warning") return 1;
  return 2;
}

}  // namespace ravenly
