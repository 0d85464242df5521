#include "app/intake/event_acceptance.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "app/alerts/timeline_entry.h"
#include "app/api/errors.h"
#include "app/intake/event_folding.h"
#include "app/intake/intake_store.h"
#include "core/ids.h"
#include "db/transaction.h"

namespace ravenly {
namespace {

constexpr std::string_view kIgnoredActor = "source";
constexpr std::string_view kStaleDetail = "Stale event predates current lifecycle";
constexpr std::string_view kAlreadyResolvedDetail = "Alert is already resolved";
constexpr std::string_view kResolvedStatus = "resolved";

// Kept free of the request's deadline for the event's own work and the
// answer once the source lock is held.
constexpr auto kAfterLockReserve = std::chrono::milliseconds(500);

// How long the source lock may be waited for: while an outage makes one
// source send thousands of alerts, its events queue for the lock, and each
// may wait as long as its request lives rather than the short lock timeout
// meant for people's actions. Without a deadline the connection's own lock
// timeout holds.
std::optional<std::chrono::milliseconds> sourceLockWait(const Context& ctx) {
  auto deadline = ctx.deadline();
  if (!deadline) return std::nullopt;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      *deadline - Context::Clock::now() - kAfterLockReserve);
  return std::max(left, std::chrono::milliseconds(1));
}

}  // namespace

Acceptance EventAcceptance::accept(const Context& ctx, const AcceptingSource& source,
                                   const NormalizedEvent& event) {
  db::Tx tx(pool_, ctx);
  IntakeStore::lockSource(tx, source.id, sourceLockWait(ctx));
  EventLookup found =
      IntakeStore::lookup(tx, source.workspaceId, source.id, event.eventId, event.fingerprint);
  if (found.replayed) return {.alert = std::move(*found.replayed), .deduplicated = true};

  const Fold fold = decideFold(found.current ? &*found.current : nullptr, event);
  if (fold == Fold::kNothing) return {.skipped = true};
  if (fold == Fold::kStale || fold == Fold::kAlreadyResolved) {
    Alert& current = *found.current;
    changes_.apply(tx, source.workspaceId, current, [&](AlertEdit& e) {
      e.write = Write::kTimelineOnly;
      e.note(timeline_kind::kIgnored, kIgnoredActor, "",
             fold == Fold::kStale ? kStaleDetail : kAlreadyResolvedDetail);
    });
    if (!event.eventId.empty()) {
      IntakeStore::recordEvent(tx, source.id, event.eventId, current.id, false);
    }
    tx.commit();
    return {.alert = std::move(current), .deduplicated = false};
  }

  // The one workspace setting a fold needs, read only for a resolving event.
  const bool erase = event.status == kResolvedStatus &&
                     IntakeStore::eraseDescriptionOnResolve(tx, source.workspaceId);
  auto edit = [&](AlertEdit& e) {
    FoldOutcome outcome = foldEvent(e.alert, event, fold, e.now, erase);
    e.route = true;
    e.page = Page::kTargets;
    e.sound = outcome.sound;
    e.note(outcome.timelineKind, source.name, "", event.status);
  };

  ChangeResult result;
  if (fold == Fold::kNew) {
    Alert draft;
    draft.id = newID("alt_");
    draft.source_id = source.id;
    draft.source_name = source.name;
    draft.fingerprint = event.fingerprint;
    result = changes_.create(tx, source.workspaceId, std::move(draft), edit);
  } else {
    result = changes_.apply(tx, source.workspaceId, *found.current, edit);
  }
  IntakeStore::recordEvent(tx, source.id, event.eventId, result.alert.id, true);
  tx.commit();
  return {.alert = std::move(result.alert), .deduplicated = false};
}

}  // namespace ravenly
