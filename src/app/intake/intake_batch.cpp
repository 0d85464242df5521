#include "app/intake/intake_batch.h"

#include "app/api/errors.h"
#include "core/ids.h"
#include "core/text.h"

namespace ravenly {
namespace {

constexpr std::size_t kBatchIdHexDigits = 24;

}  // namespace

std::string batchEventId(std::string_view idempotencyKey, std::size_t batchSize,
                         const Event& event) {
  if (batchSize <= 1) return std::string(idempotencyKey);
  std::string digest = hash(event.fingerprint + event.status + startsAtJSON(event));
  std::string id(idempotencyKey);
  id += ':';
  id += std::string_view(digest).substr(0, kBatchIdHexDigits);
  return id;
}

std::vector<NormalizedEvent> readBatch(std::string_view kind, const boost::json::value& body,
                                       std::string_view idempotencyKey, Time now,
                                       const IntakeHints& hints) {
  std::vector<Event> events;
  try {
    events = parseEvents(kind, body, hints);
  } catch (const EventError& e) {
    throw BatchError(IntakeRefusal::BadFormat, e.what());
  }
  if (idempotencyKey.size() > kMaxIdempotencyKeyBytes) {
    throw BatchError(IntakeRefusal::BadIdempotencyKey, kMsgIdempotencyKeyTooLong);
  }
  // The key becomes a stored event id; text the database cannot hold would
  // fail only once the first event is under way.
  if (!isStorableText(idempotencyKey)) {
    throw BatchError(IntakeRefusal::BadIdempotencyKey, kMsgIdempotencyKeyText);
  }

  const Leniency leniency = leniencyOf(kind);
  std::vector<NormalizedEvent> out;
  out.reserve(events.size());
  for (Event& event : events) {
    const bool keyed = !idempotencyKey.empty();
    const Event parsed = keyed ? event : Event{};
    if (keyed) event.eventId = batchEventId(idempotencyKey, events.size(), parsed);
    try {
      out.push_back(normalize(event, now, leniency));
    } catch (const EventError& e) {
      throw BatchError(IntakeRefusal::InvalidEvent, e.what());
    }
    // Events of one body that came without a fingerprint would all get the
    // same id from the parsed text and be answered as replays of the first;
    // the fingerprint derived from their content tells them apart. The id
    // (key, colon, 24 digits) stays within the limit normalisation checked.
    if (keyed && parsed.fingerprint.empty() && events.size() > 1) {
      Event derived = parsed;
      derived.fingerprint = event.fingerprint;
      out.back().eventId = batchEventId(idempotencyKey, events.size(), derived);
    }
  }
  return out;
}

}  // namespace ravenly
