/*
 * Matches a kind exactly against the fixed list and builds the 400 refusal that ends with the
 * kind.
 */
#include "app/operations/ops_record.h"

#include <algorithm>

namespace ravenly {

bool knownOpsKind(std::string_view kind) {
  return std::find(kOpsKinds.begin(), kOpsKinds.end(), kind) != kOpsKinds.end();
}

ApiError missingRecord(std::string_view kind) {
  return ApiError(400, "Связанный объект не найден: " + std::string(kind));
}

}  // namespace ravenly
