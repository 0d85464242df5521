#pragma once
// The envelope every operations record travels in, the kinds of records, and
// the decoding of a stored document that every reader shares.
#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/api/errors.h"
#include "core/json.h"
#include "core/time.h"

namespace ravenly {

namespace ops_kind {
inline constexpr std::string_view kSchedules = "schedules";
inline constexpr std::string_view kPolicies = "policies";
inline constexpr std::string_view kTeams = "teams";
inline constexpr std::string_view kServices = "services";
inline constexpr std::string_view kPostmortems = "postmortems";
}  // namespace ops_kind

// The kinds the `operations_records.kind` column accepts; case-sensitive.
inline constexpr std::array<std::string_view, 5> kOpsKinds = {
    ops_kind::kSchedules, ops_kind::kPolicies, ops_kind::kTeams, ops_kind::kServices,
    ops_kind::kPostmortems};
bool knownOpsKind(std::string_view kind);

// One record on the wire: `data` is the kind's document.
struct OpsRecord {
  std::string id;  // "ops_" and 36 hexadecimal digits; empty for a new record
  std::string kind;
  std::int64_t revision = 0;
  json::value data;
  Time updated_at{};
};
BOOST_DESCRIBE_STRUCT(OpsRecord, (), (id, kind, revision, data, updated_at))

// The refusal for a reference to a record that does not exist: 400
// "Связанный объект не найден: " followed by the kind.
ApiError missingRecord(std::string_view kind);

// The pure half of reading a record: a missing document is the refusal
// above; a stored document that does not fit its type is a fault of ours
// (every stored document was validated), so it is an internal error.
template <class T>
void decodeOpsRecord(std::string_view kind, const std::optional<json::value>& data, T& out) {
  if (!data) throw missingRecord(kind);
  if (!json::decodeInto(*data, out)) {
    throw std::runtime_error("stored operations record of kind " + std::string(kind) +
                             " does not decode");
  }
}

}  // namespace ravenly
