#include "app/intake/event_acceptance.h"

#include "app/alerts/timeline_entry.h"
#include "app/api/errors.h"
#include "app/intake/event_folding.h"
#include "app/intake/intake_store.h"
#include "core/ids.h"
#include "db/transaction.h"

namespace ravenly {
namespace {

constexpr std::string_view kStaleActor = "source";
constexpr std::string_view kStaleDetail = "Stale event predates current lifecycle";
constexpr std::string_view kResolvedStatus = "resolved";

}  // namespace

Acceptance EventAcceptance::accept(const Context& ctx, const AcceptingSource& source, Event event) {
  try {
    normalize(event, clock_.now());
  } catch (const EventError& e) {
    throw ApiError(400, e.what());
  }

  db::Tx tx(pool_, ctx);
  IntakeStore::lockSource(tx, source.id);
  EventLookup found =
      IntakeStore::lookup(tx, source.workspaceId, source.id, event.event_id, event.fingerprint);
  if (found.replayed) return {.alert = std::move(*found.replayed), .deduplicated = true};

  const Fold fold = decideFold(found.current ? &*found.current : nullptr, event);
  if (fold == Fold::kStale) {
    Alert& current = *found.current;
    changes_.apply(tx, source.workspaceId, current, [&](AlertEdit& e) {
      e.write = Write::kTimelineOnly;
      e.note(timeline_kind::kIgnored, kStaleActor, "", kStaleDetail);
    });
    if (!event.event_id.empty()) {
      IntakeStore::recordEvent(tx, source.id, event.event_id, current.id, false);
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
  IntakeStore::recordEvent(tx, source.id, event.event_id, result.alert.id, true);
  tx.commit();
  return {.alert = std::move(result.alert), .deduplicated = false};
}

}  // namespace ravenly
