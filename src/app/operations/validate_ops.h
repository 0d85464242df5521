#pragma once
// Validation and normalisation of operations documents, kind by kind. Every
// refusal is an ApiError (400 unless noted) with the message users see; the
// first rule broken answers. A stored document is the validated value written
// out again: keys the kind does not know are dropped, and defaults (empty
// arrays, generated ids, cleaned texts, the trimmed name) are filled in.
#include <string_view>

#include "app/alerts/alert.h"
#include "app/operations/ops_directory.h"
#include "app/operations/ops_documents.h"
#include "app/schedules/schedule.h"
#include "core/json.h"

namespace ravenly {

// The document to store for a record of `kind` being saved with `data`;
// `recordId` is the envelope's id, empty for a new record. A document that
// is not an object of the kind's type (an absent one included) is refused
// with the kind's first message; an unknown kind is 404 "Не найдено".
json::value validateOps(std::string_view kind, std::string_view recordId, const json::value& data,
                        OpsDirectory& directory);

// The rules of each kind after decoding, applied in place.
void validateTeam(OpsTeam& team, OpsDirectory& directory);
void validateService(OpsService& service, OpsDirectory& directory);
void validatePolicy(EscalationPolicy& policy, OpsDirectory& directory);
void validateSchedule(OnCallSchedule& schedule, OpsDirectory& directory);
void validatePostmortem(Postmortem& postmortem, std::string_view recordId, OpsDirectory& directory);

}  // namespace ravenly
