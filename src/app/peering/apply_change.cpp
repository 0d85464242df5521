#include "app/peering/apply_change.h"

#include <boost/describe.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "app/alerts/alert.h"
#include "app/alerts/alert_lifecycle.h"
#include "app/alerts/alert_store.h"
#include "app/alerts/timeline_entry.h"
#include "app/delivery/delivery_store.h"
#include "app/peering/capture.h"
#include "core/time.h"
#include "db/error.h"

namespace ravenly {
namespace {

// The row's register (null when it has none) and, in the same round trip,
// the capture settings of the change. A change the register supersedes then
// writes nothing, and whatever is written next sets its own settings first.
constexpr std::string_view kReadRegisterAndCapture =
    "SELECT v.version,v.site,set_config('ravenly.peer_origin',$3,true),"
    "set_config('ravenly.peer_version',$4,true),set_config('ravenly.peer_nolog',$5,true) "
    "FROM (VALUES(1)) one LEFT JOIN peer_versions v ON v.tbl=$1 AND v.pk=$2::jsonb::text";

// Also when no trigger fired (a delete of a row absent here, an upsert that
// changed nothing), so the register still remembers what was accepted.
// Written in the same statement as the row change, ahead of it; the capture
// trigger, which fires once the statement is done, then finds the same pair
// and leaves it as it is.
constexpr std::string_view kRecordVersionFirst =
    "WITH recorded AS (INSERT INTO peer_versions(tbl,pk,version,site,deleted) "
    "VALUES($2,$3::jsonb::text,$4,$5,$6) "
    "ON CONFLICT(tbl,pk) DO UPDATE SET version=excluded.version,site=excluded.site,"
    "deleted=excluded.deleted,updated_at=now() "
    "WHERE (peer_versions.version,peer_versions.site)<(excluded.version,excluded.site)) ";

constexpr std::string_view kReadColumns =
    "SELECT column_name FROM information_schema.columns "
    "WHERE table_schema=current_schema() AND table_name=$1 ORDER BY ordinal_position";

constexpr std::string_view kOtherOpenAlert =
    "SELECT id,created_at FROM alerts WHERE workspace_id=$1 AND source_id=$2 AND fingerprint=$3 "
    "AND state<>'resolved' AND id<>$4 FOR UPDATE";

// The register of a row: null version and site when it has none.
struct VersionRegister {
  std::optional<std::int64_t> version;
  std::optional<std::string> site;
};
BOOST_DESCRIBE_STRUCT(VersionRegister, (), (version, site))

struct OpenAlert {
  std::string id;
  Time createdAt;
};
BOOST_DESCRIBE_STRUCT(OpenAlert, (), (id, createdAt))

constexpr std::string_view kMergedDetail =
    "Дубликат, созданный на другой площадке во время разрыва связи. Основной алерт: ";

constexpr std::string_view kPeeringActor = "peering";

// The process-wide column cache. The schema changes only through the
// migrations at start-up, so entries are never dropped.
struct ColumnCache {
  std::mutex mutex;  // guards byTable
  std::map<std::string, std::shared_ptr<const std::vector<std::string>>, std::less<>> byTable;
};

ColumnCache& columnCache() {
  static ColumnCache cache;
  return cache;
}

bool isIntegrityViolation(const db::Error& e) { return e.sqlstate.starts_with("23"); }

const json::value* member(const json::object& row, std::string_view key) {
  auto it = row.find(key);
  return it == row.end() ? nullptr : &it->value();
}

std::string stringMember(const json::object& row, std::string_view key, bool& ok) {
  const json::value* v = member(row, key);
  if (!v || !v->is_string()) {
    ok = false;
    return {};
  }
  return std::string(v->get_string());
}

// A change wins over the stored register when its version is higher, or
// equal and its origin sorts after the stored site.
bool newerThan(std::int64_t version, std::string_view origin, std::int64_t storedVersion,
               std::string_view storedSite) {
  if (version != storedVersion) return version > storedVersion;
  return origin > storedSite;
}

// The row change of the key (or row) in $1.
std::string deleteSQL(const PeerTable& table) {
  std::string t = quoteIdentifier(table.name);
  return "DELETE FROM " + t + " t WHERE (" + pkListSQL("t", table.keys) + ") = (SELECT " +
         pkListSQL("p", table.keys) + " FROM jsonb_populate_record(NULL::" + t + ",$1::jsonb) p)";
}

}  // namespace

std::shared_ptr<const std::vector<std::string>> columns(db::Tx& tx, std::string_view table) {
  ColumnCache& cache = columnCache();
  {
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.byTable.find(table); it != cache.byTable.end()) return it->second;
  }
  // Read outside the lock: two first readers may both query, and store the
  // same list.
  auto rows = tx.exec(kReadColumns, table);
  auto names = std::make_shared<std::vector<std::string>>();
  names->reserve(rows.rows());
  for (int i = 0; i < rows.rows(); ++i) names->push_back(rows.text(i, 0));
  std::lock_guard lock(cache.mutex);
  auto [it, inserted] = cache.byTable.emplace(std::string(table), std::move(names));
  return it->second;
}

namespace {

std::string upsertSQL(db::Tx& tx, const PeerTable& table, const json::object& row) {
  auto cols = columns(tx, table.name);
  std::string insertList;
  std::string updateList;
  for (const std::string& col : *cols) {
    if (!row.contains(col)) continue;
    if (!insertList.empty()) insertList += ',';
    insertList += quoteIdentifier(col);
    bool isKey = false;
    for (std::string_view key : table.keys) isKey = isKey || key == col;
    if (isKey) continue;
    if (!updateList.empty()) updateList += ',';
    updateList += quoteIdentifier(col) + "=EXCLUDED." + quoteIdentifier(col);
  }
  if (insertList.empty()) throw std::runtime_error("row shares no column with this site");
  std::string keyList;
  for (std::string_view key : table.keys) {
    if (!keyList.empty()) keyList += ',';
    keyList += quoteIdentifier(key);
  }
  std::string t = quoteIdentifier(table.name);
  std::string action = updateList.empty() ? "DO NOTHING" : "DO UPDATE SET " + updateList;
  return "INSERT INTO " + t + "(" + insertList + ") SELECT " + insertList +
         " FROM jsonb_populate_record(NULL::" + t + ",$1::jsonb) ON CONFLICT(" + keyList + ") " +
         action;
}

}  // namespace

void upsertRow(db::Tx& tx, const PeerTable& table, const json::object& row) {
  tx.exec(upsertSQL(tx, table, row), json::value(row));
}

void mergeAlertInto(db::Tx& tx, std::string_view workspaceId, std::string_view loserId,
                    std::string_view survivorId, AlertChanges& changes) {
  std::optional<Alert> loser = AlertChanges::lockAlert(tx, workspaceId, loserId);
  if (!loser) throw std::runtime_error("alert to merge not found: " + std::string(loserId));
  // A new revision that routes and pages nobody: the survivor pages.
  changes.apply(tx, workspaceId, *loser, [&](AlertEdit& e) {
    mergeInto(e.alert, survivorId, e.now);
    e.note(timeline_kind::kMerged, kPeeringActor, "",
           std::string(kMergedDetail) + std::string(survivorId));
  });
  DeliveryStore::supersedeUnreceived(tx, loserId);
}

void reconcileAlert(db::Tx& tx, json::object& row, const std::function<void()>& reapply,
                    AlertChanges& changes) {
  bool ok = true;
  std::string id = stringMember(row, "id", ok);
  std::string workspaceId = stringMember(row, "workspace_id", ok);
  std::string sourceId = stringMember(row, "source_id", ok);
  std::string fingerprint = stringMember(row, "fingerprint", ok);
  std::string state = stringMember(row, "state", ok);
  std::string createdText = stringMember(row, "created_at", ok);
  if (!ok || state == wireName(AlertState::Resolved)) return;
  // to_jsonb writes timestamptz with the session's offset; parse both forms.
  std::optional<Time> created = parseTime(createdText);
  if (!created) created = parsePostgresTime(createdText);
  if (!created) return;

  // At most one: open alerts of a fingerprint are unique.
  std::optional<OpenAlert> other =
      tx.exec(kOtherOpenAlert, workspaceId, sourceId, fingerprint, id).optionalOne<OpenAlert>();
  if (!other) return;
  const std::string& localId = other->id;
  const Time localCreated = other->createdAt;

  bool incomingSurvives = *created < localCreated || (*created == localCreated && id < localId);
  if (incomingSurvives) {
    // The merge is this site's own change: journalled under its own origin
    // with a fresh version, so the other sites learn of it too.
    captureLocal(tx);
    mergeAlertInto(tx, workspaceId, localId, id, changes);
    reapply();
    return;
  }

  json::value* data = row.if_contains("data");
  if (!data || !data->is_object())
    throw std::runtime_error("alert " + id + ": data is not an object");
  Alert incoming = decodeAlert(*data);
  mergeInto(incoming, localId, changes.clock().now());
  *data = encodeAlert(incoming);
  row["state"] = wireName(incoming.state);
}

void supersedeMergedDelivery(db::Tx& tx, json::object& row) {
  const json::value* alertId = member(row, "alert_id");
  if (!alertId || !alertId->is_string()) return;
  // A received delivery stays as it was.
  if (const json::value* received = member(row, "received_at"); received && !received->is_null())
    return;
  if (mergedInto(tx, alertId->get_string()).empty()) return;
  if (json::value* payload = row.if_contains("payload"); payload && payload->is_object()) {
    (*payload).get_object()["superseded"] = true;
    (*payload).get_object()["audible"] = false;
  }
  row["superseded"] = true;
  row["status"] = "superseded";
}

ApplyOutcome applyChange(db::Tx& tx, bool nolog, const PeerChange& change, AlertChanges& changes,
                         Guard guard) {
  const PeerTable* table = findPeerTable(change.tbl);
  if (!table) return {.conflict = "unknown table " + change.tbl};

  const std::string version = std::to_string(change.version);
  const std::string_view nologSetting = nolog ? "on" : "";
  auto stored =
      tx.exec(kReadRegisterAndCapture, table->name, change.pk, change.origin, version, nologSetting)
          .one<VersionRegister>();
  if (stored.version &&
      !newerThan(change.version, change.origin, *stored.version, stored.site.value_or(""))) {
    return {};
  }
  const bool isDelete = change.op == "D";
  if (!isDelete && !change.row.is_object()) return {.conflict = "malformed row"};

  std::optional<db::Savepoint> savepoint;
  if (guard == Guard::Savepoint) savepoint.emplace(tx, "peer_apply");
  try {
    json::value subject;
    std::string changeSQL;
    if (isDelete) {
      changeSQL = deleteSQL(*table);
      subject = change.pk;
    } else {
      json::object row = change.row.get_object();
      if (table->name == "alerts") {
        reconcileAlert(
            tx, row, [&] { captureAs(tx, change.origin, change.version, nolog); }, changes);
      }
      if (table->name == "deliveries") supersedeMergedDelivery(tx, row);
      changeSQL = upsertSQL(tx, *table, row);
      subject = std::move(row);
    }
    // The register is written even when the row change changes nothing (a
    // delete of a row absent here, an upsert of what is already stored).
    tx.exec(std::string(kRecordVersionFirst) + changeSQL, subject, table->name, change.pk,
            change.version, change.origin, isDelete);
  } catch (const db::Error& e) {
    if (!isIntegrityViolation(e)) throw;
    if (!savepoint) throw UnguardedConflict(e.what());
    savepoint->rollback();
    // The register stays as it was, so a later change of this row is tried.
    return {.conflict = change.tbl + " " + json::serialize(change.pk) + ": " + e.what()};
  }
  if (savepoint) savepoint->release();
  return {.applied = true};
}

}  // namespace ravenly
