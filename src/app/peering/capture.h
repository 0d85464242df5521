#pragma once
// How the capture trigger records the row changes of a transaction: as this
// site's own (its origin, a fresh version, journalled), or as a change that
// came from another site. The settings last until the transaction ends.
#include <cstdint>
#include <string_view>

#include "db/transaction.h"

namespace ravenly {

// From here on, changes are recorded with `origin` and `version`; with
// `nolog` they get their version register but no journal entry.
void captureAs(db::Executor& tx, std::string_view origin, std::int64_t version, bool nolog);

// Rows copied from `origin` (joining, the sweep after a snapshot): version
// 0, so any real version that arrives later wins, and no journal entries.
void captureAsCopyFrom(db::Executor& tx, std::string_view origin);

// Back to this site's own changes.
void captureLocal(db::Executor& tx);

}  // namespace ravenly
