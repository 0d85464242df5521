#include "app/peering/peer_protocol_routes.h"

#include <boost/describe.hpp>
#include <memory>

#include "app/peering/journal.h"
#include "app/peering/snapshot.h"
#include "app/peering/tables.h"
#include "core/log.h"
#include "core/time.h"

namespace ravenly {
namespace {

constexpr const char* kMsgChangesParams = "after ≥ 0, limit 0–1000, wait 0–25";
constexpr const char* kMsgJournalGap = "journal_gap";
constexpr const char* kMsgUnknownTable = "unknown table";
constexpr const char* kMsgSnapshotLimit = "limit 1–1000";
constexpr const char* kMsgSnapshotAfter = "after must be a JSON primary key";

// How often a waiting long poll reads the journal again.
constexpr auto kPollInterval = std::chrono::milliseconds(250);
// One journal read of a waiting long poll; the request itself has no
// deadline of its own, its wait is counted here.
constexpr auto kReadLimit = std::chrono::seconds(10);

constexpr std::string_view kPrunedThrough = "SELECT pruned_through FROM peer_self";
// The caller sends as `after` the position up to which it has committed
// everything: its acknowledgement, on which pruning relies.
constexpr std::string_view kConfirmServed =
    "INSERT INTO peer_links(site_id,served_cursor,served_at) VALUES($1,$2,now()) "
    "ON CONFLICT(site_id) DO UPDATE SET "
    "served_cursor=greatest(peer_links.served_cursor,excluded.served_cursor),served_at=now()";

std::optional<std::int64_t> queryInt(const http::Request& req, std::string_view name) {
  auto text = req.query(name);
  return parseInt64(text.value_or(""));
}

json::value errorBody(std::string_view message) { return json::object{{"error", message}}; }

// The long poll of one request, kept alive by the timer and work callbacks
// that hold it.
class JournalWait : public std::enable_shared_from_this<JournalWait> {
 public:
  JournalWait(db::Pool& pool, const Clock& clock, std::shared_ptr<http::PendingAnswer> pending,
              http::Headers headers, Context ctx, std::string caller, std::string selfId,
              std::int64_t after, std::int64_t limit, Clock::Steady deadline)
      : pool_(pool),
        clock_(clock),
        pending_(std::move(pending)),
        headers_(std::move(headers)),
        ctx_(std::move(ctx)),
        caller_(std::move(caller)),
        selfId_(std::move(selfId)),
        after_(after),
        limit_(limit),
        deadline_(deadline) {}

  // Waits on the I/O timer (no thread held), then reads on the work pool.
  void schedule() {
    pending_->after(kPollInterval, [self = shared_from_this()] {
      if (self->ctx_.cancelled()) return;  // the caller went away: no answer
      if (!self->pending_->work([self] { self->step(); })) {
        self->finish(503, errorBody(kMsgBusy));
      }
    });
  }

 private:
  void step() {
    if (ctx_.cancelled()) return;
    try {
      ChangesPage page = readJournal(pool_, ctx_.withTimeout(kReadLimit), caller_, after_, limit_);
      if (page.changes.empty() && clock_.steadyNow() < deadline_) return schedule();
      page.site_id = selfId_;
      finish(200, json::encode(page));
    } catch (const std::exception& e) {
      if (ctx_.cancelled()) return;
      log::error("request failed", {{"route", "GET /v1/peering/changes"}, {"error", e.what()}});
      finish(500, errorBody(kMsgInternal));
    }
  }

  void finish(int status, const json::value& body) {
    http::Response answer;
    answer.headers = headers_;
    respondJSON(answer, status, body);
    pending_->finish(std::move(answer));
  }

  db::Pool& pool_;
  const Clock& clock_;
  std::shared_ptr<http::PendingAnswer> pending_;
  http::Headers headers_;
  Context ctx_;
  std::string caller_;
  std::string selfId_;
  std::int64_t after_;
  std::int64_t limit_;
  Clock::Steady deadline_;
};

}  // namespace

void PeerProtocolRoutes::registerRoutes(ApiRoutes& routes) {
  routes.add("POST /v1/peering/hello",
             [this](http::Request& req, http::Response& res) { peerHello(req, res); });
  // The long poll has no deadline of its own: it waits at most 25 seconds,
  // and each of its reads has its own limit.
  routes.add(
      "GET /v1/peering/changes",
      [this](http::Request& req, http::Response& res) { peerChanges(req, res); },
      http::RouteOptions{.timeout = std::chrono::milliseconds(0)});
  routes.add("GET /v1/peering/snapshot",
             [this](http::Request& req, http::Response& res) { peerSnapshot(req, res); });
}

void PeerProtocolRoutes::peerHello(http::Request& req, http::Response& res) {
  PeerCaller caller = auth_.authenticate(req);
  // What a member tells in its hello is not read here: any JSON object will
  // do, whatever shape another version gives its members.
  if (!decodeValue(req).is_object()) throw ApiError(400, kMsgBadJSON);
  std::int64_t head = journalAllocated(pool_, req.ctx);
  const PeerView& view = caller.view;
  bool eligible = view.eligible && view.managerAlive && view.state == "active";
  json::object answer{
      {"site_id", view.siteId},          {"state", view.state}, {"eligible", eligible},
      {"leader", view.leader},           {"head", head},        {"version", config_.version},
      {"time", formatTime(clock_.now())}};
  // This site's verifier, for a member that missed it while the cluster
  // switched to keys of their own (site_keys); a verifier proves a key and
  // cannot stand in for one.
  if (!view.key.empty()) answer["key_hash"] = peerKeyVerifier(view.key);
  respondJSON(res, 200, answer);
}

void PeerProtocolRoutes::peerChanges(http::Request& req, http::Response& res) {
  PeerCaller caller = auth_.authenticate(req);
  auto after = queryInt(req, "after");
  auto limit = queryInt(req, "limit");
  auto wait = queryInt(req, "wait");
  if (!after || !limit || !wait || *after < 0 || *limit < 0 || *limit > 1000 || *wait < 0 ||
      *wait > 25) {
    throw ApiError(400, kMsgChangesParams);
  }
  auto started = clock_.steadyNow();
  Context reads = req.ctx.withTimeout(kReadLimit);
  {
    auto conn = pool_.acquire(reads);
    auto pruned = conn->exec(reads, kPrunedThrough);
    // A probe (limit 0) is always answered; a reader that would miss pruned
    // entries must copy a snapshot instead.
    if (!pruned.empty() && *after < pruned.int64(0, 0) && *limit > 0) {
      throw ApiError(410, kMsgJournalGap);
    }
    conn->exec(reads, kConfirmServed, caller.siteId, *after);
  }
  ChangesPage page = readJournal(pool_, reads, caller.siteId, *after, *limit);
  if (!page.changes.empty() || *limit == 0 || *wait == 0) {
    page.site_id = caller.view.siteId;
    respond(res, 200, page);
    return;
  }
  // Nothing yet: wait for a change without holding a work-pool thread.
  auto pending = res.defer();
  auto waiting = std::make_shared<JournalWait>(pool_, clock_, pending, res.headers, req.ctx,
                                               caller.siteId, caller.view.siteId, *after, *limit,
                                               started + std::chrono::seconds(*wait));
  waiting->schedule();
}

void PeerProtocolRoutes::peerSnapshot(http::Request& req, http::Response& res) {
  auth_.authenticate(req);
  const PeerTable* table = findPeerTable(req.query("tbl").value_or(""));
  if (!table) throw ApiError(400, kMsgUnknownTable);
  auto limit = queryInt(req, "limit");
  if (!limit || *limit < 1 || *limit > 1000) throw ApiError(400, kMsgSnapshotLimit);
  std::optional<std::string> after = req.query("after");
  if (after && after->empty()) after.reset();
  if (after) {
    // Only a key object can name a row; anything else would fail in the
    // database instead of being refused here.
    bool keyObject = false;
    try {
      keyObject = json::parse(*after).is_object();
    } catch (const std::exception&) {
    }
    if (!keyObject) throw ApiError(400, kMsgSnapshotAfter);
  }

  // The table name comes from the list of replicated tables, never from the
  // request itself.
  std::string quoted = quoteIdentifier(table->name);
  std::string sql =
      "SELECT to_jsonb(t) AS row,coalesce(v.version,0) AS version,"
      "coalesce(v.site,'') AS site FROM " +
      quoted + " t LEFT JOIN peer_versions v ON v.tbl='" + std::string(table->name) +
      "' AND v.pk=" + pkObjectSQL("t", table->keys) + "::text WHERE $1::jsonb IS NULL OR (" +
      pkListSQL("t", table->keys) + ") > (SELECT " + pkListSQL("p", table->keys) +
      " FROM jsonb_populate_record(NULL::" + quoted + ",$1::jsonb) p) ORDER BY " +
      pkListSQL("t", table->keys) + " LIMIT $2";
  SnapshotPage page{.rows = pool_.exec(req.ctx, sql, after, *limit).all<SnapshotRow>()};
  for (SnapshotRow& row : page.rows) dropLocalColumns(*table, row.row);
  respond(res, 200, page);
}

}  // namespace ravenly
