#pragma once
// One intake body read into the events it carries, checked as a whole
// before any of them is accepted: the format of the kind, the number of
// events, the Idempotency-Key and the event ids derived from it, and the
// normalisation of every event.
#include <boost/json/value.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/api/errors.h"
#include "app/intake/event_formats.h"
#include "app/observability/server_metrics.h"
#include "core/time.h"

namespace ravenly {

inline constexpr std::size_t kMaxIdempotencyKeyBytes = 200;

// A body refused as a whole (always 400), with the reason operators see.
struct BatchError : ApiError {
  BatchError(IntakeRefusal reason, std::string message)
      : ApiError(400, std::move(message)), reason(reason) {}
  IntakeRefusal reason;
};

inline constexpr const char* kMsgIdempotencyKeyTooLong = "Idempotency-Key too long";
inline constexpr const char* kMsgIdempotencyKeyText = "Idempotency-Key must be UTF-8 text";

// The event id an event of a batch of `batchSize` gets from the key: the
// key itself for a single event, else the key, ":" and the first 24
// hexadecimal digits of the digest of the fingerprint, status and JSON text
// of starts_at, all as parsed. `event` must not be normalised yet.
// (readBatch uses the derived fingerprint for an event parsed without one.)
std::string batchEventId(std::string_view idempotencyKey, std::size_t batchSize,
                         const Event& event);

// Parses `body` in the format of `kind` and returns its events normalised at
// `now` with the kind's leniency, with the event ids of `idempotencyKey`
// (empty: no key). The list may be empty (a body about no problem). Throws
// ApiError 400 with the format's or normalisation's message or the key's
// message (as BatchError); nothing is returned unless every event passes.
std::vector<NormalizedEvent> readBatch(std::string_view kind, const boost::json::value& body,
                                       std::string_view idempotencyKey, Time now,
                                       const IntakeHints& hints = {});

}  // namespace ravenly
