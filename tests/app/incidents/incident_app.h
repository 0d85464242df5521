#pragma once
// The real App over a fresh database for the incident endpoints: an
// administrator from the first set-up, a responder and a viewer signed in,
// a monitoring source, alerts opened through the alert change pattern with
// the real routing and delivery queue, and a clock the test moves.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/alerts/alert_changes.h"
#include "app/alerts/alert_store.h"
#include "app/delivery/delivery_queue.h"
#include "app/routing/incident_router.h"
#include "core/clock.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/time.h"
#include "support/api.h"
#include "support/messages.h"
#include "support/test_app.h"

namespace ravenly::testing_incidents {

using test::expect;
using test::HttpResponse;
using test::str;
using test::TestApp;
using Headers = std::map<std::string, std::string>;

inline const Time kNow = parseTime("2026-03-02T09:00:00Z").value();
inline constexpr const char* kSource = "src_prom";
inline constexpr const char* kOtherWorkspace = "ws_other";
inline constexpr const char* kOtherSource = "src_other";

inline std::string body(const json::value& v) { return json::serialize(v); }

// A signed-in person: user id, session token, display name and e-mail.
using test::Member;

// What a test alert is opened with.
struct NewAlert {
  std::string title = "Disk full on db1";
  std::string severity = "critical";
  std::string service;
  std::string workspace;  // empty: the main workspace
  std::string source = kSource;
};

class IncidentAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RAVENLY_REQUIRE_DATABASE();
    server_ = std::make_unique<TestApp>(
        [](Config& c) { c.alertmanagerURL = "http://alertmanager.test:9093"; }, nullptr, &clock_);
    auto client = server_->client();
    auto installation =
        test::setUpInstallation(client, {.name = "Anna Admin", .password = kPassword});
    admin_.token = installation.token;
    admin_.name = "Anna Admin";
    admin_.id = installation.userId;
    workspace_ = installation.workspaceId;
    responder_ = member("responder", "Rita Responder");
    viewer_ = member("viewer", "Vera Viewer");

    sql("INSERT INTO sources (id, workspace_id, name, kind, token_hash, token_hint) "
        "VALUES ($1, $2, 'Prometheus', 'generic', $3, 'hint')",
        kSource, workspace_, hash(kSource));
    sql("INSERT INTO workspaces (id, name) VALUES ($1, 'Other')", kOtherWorkspace);
    sql("INSERT INTO sources (id, workspace_id, name, kind, token_hash, token_hint) "
        "VALUES ($1, $2, 'Other', 'generic', $3, 'hint')",
        kOtherSource, kOtherWorkspace, hash(kOtherSource));
    changes_.emplace(server_->pool(), router_, &queue_, clock_);
  }

  template <class... Args>
  db::Result sql(std::string_view query, const Args&... args) {
    return server_->pool().exec(Context(), query, args...);
  }
  std::int64_t count(std::string_view query, const std::string& arg) {
    return sql(query, arg).int64(0, 0);
  }

  HttpResponse call(const std::string& method, const std::string& target, const std::string& token,
                    const std::string& payload = {}) {
    Headers headers;
    if (!token.empty()) headers["Authorization"] = "Bearer " + token;
    return server_->client().request(method, target, payload, headers);
  }

  // A member of the main workspace with `role`, signed in with a browser
  // session.
  Member member(const std::string& role, const std::string& name) {
    auto client = server_->client();
    return test::addMember(client, admin_.token,
                           {.role = role, .name = name, .password = kPassword});
  }

  // Pairs a phone for `who`; the member as that device's session, and the
  // device id.
  std::pair<Member, std::string> pairDevice(const Member& who, const std::string& name) {
    auto code = str(expect(201, call("POST", "/v1/pairing", who.token)).json().at("code"));
    auto paired = expect(201, call("POST", "/v1/devices/pair", "",
                                   body(json::object{{"code", code}, {"name", name}})))
                      .json();
    Member device = who;
    device.token = str(paired.at("token"));
    return {device, str(paired.at("device_id"))};
  }

  // Opens a firing alert as intake does: routed (every active administrator
  // and responder is paged when no rule matches), stored at revision 1 and
  // queued with sound.
  Alert openAlert(const NewAlert& spec = {}) {
    Alert draft;
    draft.id = newID("alt_");
    draft.source_id = spec.source;
    draft.source_name = "Prometheus";
    draft.fingerprint = draft.id;
    draft.state = AlertState::Firing;
    draft.severity = spec.severity;
    draft.service = spec.service;
    draft.title = spec.title;
    draft.labels = {{"alertname", "DiskFull"}};
    draft.count = 1;
    draft.created_at = draft.starts_at = draft.last_seen = clock_.now();
    std::string workspace = spec.workspace.empty() ? workspace_ : spec.workspace;
    db::Tx tx(server_->pool(), Context());
    ChangeResult created = changes_->create(tx, workspace, draft, [](AlertEdit& e) {
      e.route = true;
      e.page = Page::kTargets;
      e.sound = true;
      e.note("accepted", "Prometheus", "", "Новый алерт");
    });
    tx.commit();
    return created.alert;
  }

  // Changes a stored alert as another writer would (intake, timers, silences).
  Alert changeAlert(const std::string& alertId, const std::function<void(Alert&)>& edit) {
    return changes_
        ->change(Context(), workspace_, alertId, 0,
                 [&](AlertEdit& e) {
                   edit(e.alert);
                   e.write = Write::kSameRevision;
                 })
        .alert;
  }

  Alert storedAlert(const std::string& alertId) {
    return decodeAlert(sql("SELECT data FROM alerts WHERE id = $1", alertId).json(0, 0));
  }

  HttpResponse act(const Member& who, const std::string& alertId, const json::object& request) {
    return call("POST", "/v1/alerts/" + alertId + "/actions", who.token, body(request));
  }

  // The deliveries written for one revision of the alert: device -> audible.
  std::map<std::string, bool> pages(const std::string& alertId, std::int64_t revision) {
    auto rows =
        sql("SELECT device_id, audible FROM deliveries WHERE alert_id = $1 AND revision = $2",
            alertId, revision);
    std::map<std::string, bool> out;
    for (int i = 0; i < rows.rows(); ++i) out[rows.text(i, 0)] = rows.boolean(i, 1);
    return out;
  }

  // A phone of the administrator, added behind the API's back.
  std::string adminPhone() {
    sql("INSERT INTO devices (id, workspace_id, user_id, name) VALUES ('dev_admin', $1, $2, 'A')",
        workspace_, admin_.id);
    return "dev_admin";
  }

  static constexpr const char* kPassword = "member-password-1";

  ManualClock clock_{kNow};
  std::unique_ptr<TestApp> server_;
  IncidentRouter router_{clock_};
  DeliveryQueue queue_{clock_};
  std::optional<AlertChanges> changes_;  // over the test's database
  std::string workspace_;
  Member admin_;
  Member responder_;
  Member viewer_;
};

}  // namespace ravenly::testing_incidents
