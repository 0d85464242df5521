/*
 * Tells the capture trigger how to record later row changes through transaction-local settings,
 * which end at commit or rollback.
 */
#include "app/peering/capture.h"

#include <string>

namespace ravenly {
namespace {

constexpr std::string_view kCaptureAs =
    "SELECT set_config('ravenly.peer_origin',$1,true),set_config('ravenly.peer_version',$2,true),"
    "set_config('ravenly.peer_nolog',$3,true)";

// Clears the origin and nolog only; ravenly.peer_version keeps its earlier value.
constexpr std::string_view kCaptureLocal =
    "SELECT set_config('ravenly.peer_origin','',true),set_config('ravenly.peer_nolog','',true)";

}  // namespace

void captureAs(db::Executor& tx, std::string_view origin, std::int64_t version, bool nolog) {
  // set_config takes text, so version 7 goes as '7' and a false nolog as ''.
  tx.exec(kCaptureAs, origin, std::to_string(version), std::string_view(nolog ? "on" : ""));
}

void captureAsCopyFrom(db::Executor& tx, std::string_view origin) {
  captureAs(tx, origin, 0, true);
}

void captureLocal(db::Executor& tx) { tx.exec(kCaptureLocal); }

}  // namespace ravenly
