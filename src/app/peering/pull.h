#pragma once
// Following one other site's journal: long-poll a page of its changes, apply
// it in one transaction together with the cursor, repeat. A journal that no
// longer reaches back to the cursor switches this site to a full
// resynchronisation from that site.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "app/peering/peering_deps.h"
#include "core/context.h"

namespace ravenly {

inline constexpr std::int64_t kPullPageSize = 500;
inline constexpr auto kPullWait = std::chrono::seconds(8);

struct PullResult {
  std::int64_t applied = 0;
  std::int64_t conflicts = 0;
  std::int64_t next = 0;  // the cursor after this page
  bool caughtUp = false;  // the page was not full
};

// One page from `siteId` after the stored cursor, waiting up to `wait` for
// changes on the remote side. The page's changes and the new cursor commit
// together; conflicts are counted and skipped. Throws PeerHTTPError (410 for
// a journal gap), transport and database errors, and "apply <table> seq <n>:
// <cause>" when a change cannot be applied (nothing of the page is kept).
PullResult pullOnce(PeeringDeps& deps, const Context& ctx, std::string_view siteId,
                    std::chrono::seconds wait);

// The pause before the next attempt after `failures` failed pulls in a row
// (at least 1): 1, 2, 4, 8, then 15 seconds.
std::chrono::seconds pullBackoff(int failures);

// Up to where this site has applied `siteId`'s journal (0 before the first
// pull); it only passes positions whose transactions have ended there.
std::int64_t readPullCursor(db::Pool& pool, const Context& ctx, std::string_view siteId);

// The pull task of one remote site: runs until `ctx` is cancelled, or until a
// journal gap has switched this site to "resync". Every wait ends at once when
// `ctx` does.
void peerPullLoop(PeeringDeps& deps, const Context& ctx, std::string siteId);

}  // namespace ravenly
