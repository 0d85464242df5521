/*
 * Checks three retention periods against inclusive bounds; body 30 with metadata 29 fails, since
 * metadata may not be shorter.
 */
#include "app/admin/workspace_settings.h"

namespace ravenly {

bool validSettings(const Settings& s) {
  return s.body_retention_days >= 1 && s.body_retention_days <= 365 &&
         s.metadata_retention_days >= s.body_retention_days && s.metadata_retention_days <= 3650 &&
         s.audit_retention_days >= 1 && s.audit_retention_days <= 3650;
}

}  // namespace ravenly
