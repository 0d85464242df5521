#pragma once
// A running server with two workspaces, and helpers that put incidents,
// deliveries, timeline and audit rows straight into the database, for the
// tests of the reporting endpoints.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/time.h"
#include "support/api.h"
#include "support/test_app.h"

namespace ravenly::test {

using Headers = std::map<std::string, std::string>;
using std::chrono::seconds;

// One incident as the tests need it; every time is relative to its
// acceptance (`created_at`), which lies `age` before the start of the test.
struct IncidentSpec {
  std::string id;
  std::string source;  // source id
  std::string service;
  std::string state = "firing";
  std::string severity = "warning";
  std::int64_t count = 1;
  std::int64_t ackPolicySeconds = 0;
  seconds age{3600};
  std::optional<seconds> firstAck;  // written as first_acked_at
  std::optional<seconds> ack;       // written as acked_at
  bool legacy = false;              // no first_acked_at key at all
  std::string ackedBy;
  std::string assignee;
  seconds startsAt{0};
  std::optional<seconds> resolvedAt;
};

class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RAVENLY_REQUIRE_DATABASE();
    start_ = clock_.now();
    server_ = std::make_unique<TestApp>(nullptr, nullptr, &clock_);
    auto client = server_->client();
    auto installation = setUpInstallation(client);
    admin_ = installation.token;
    workspace_ = installation.workspaceId;
    adminId_ = installation.userId;
  }

  template <class... Args>
  db::Result sql(std::string_view query, const Args&... args) {
    return server_->pool().exec(Context(), query, args...);
  }

  HttpResponse get(const std::string& target, const std::string& token) {
    return server_->client().get(target, {{"Authorization", "Bearer " + token}});
  }

  // Another workspace with an administrator; returns its id and sets the
  // administrator's session token.
  std::string addWorkspace(const std::string& name, std::string& token) {
    std::string id = newID("ws_");
    sql("INSERT INTO workspaces (id, name) VALUES ($1, $2)", id, name);
    addUser(id, name + " admin", "admin", &token);
    return id;
  }

  // A member of `workspace`; with `token` also a session of theirs.
  std::string addUser(const std::string& workspace, const std::string& name,
                      const std::string& role = "responder", std::string* token = nullptr) {
    std::string id = newID("usr_");
    sql("INSERT INTO users (id, workspace_id, email, name, role) VALUES ($1, $2, $3, $4, $5)", id,
        workspace, id + "@example.com", name, role);
    if (token) {
      *token = newID("ses_");
      sql("INSERT INTO sessions (token_hash, workspace_id, user_id, expires_at) "
          "VALUES ($1, $2, $3, now() + interval '1 day')",
          hash(*token), workspace, id);
    }
    return id;
  }

  std::string addSource(const std::string& workspace, const std::string& name,
                        seconds age = seconds(0)) {
    std::string id = newID("srcid_");
    sql("INSERT INTO sources (id, workspace_id, name, kind, token_hash, token_hint, created_at) "
        "VALUES ($1, $2, $3, 'generic', $4, 'hint', now() - make_interval(secs => $5))",
        id, workspace, name, newID("h_"), static_cast<double>(age.count()));
    return id;
  }

  Time at(const IncidentSpec& s, seconds offset) const { return start_ - s.age + offset; }

  std::string addIncident(const std::string& workspace, IncidentSpec s) {
    if (s.id.empty()) s.id = newID("alt_");
    json::object doc{{"id", s.id},
                     {"source_id", s.source},
                     {"state", s.state},
                     {"severity", s.severity},
                     {"service", s.service},
                     {"count", s.count},
                     {"ack_policy_seconds", s.ackPolicySeconds},
                     {"starts_at", formatTime(at(s, s.startsAt))},
                     {"acked_by", s.ackedBy},
                     {"assignee_id", s.assignee},
                     {"labels", json::object{}}};
    doc["acked_at"] = s.ack ? json::value(formatTime(at(s, *s.ack))) : json::value(nullptr);
    if (!s.legacy) {
      doc["first_acked_at"] =
          s.firstAck ? json::value(formatTime(at(s, *s.firstAck))) : json::value(nullptr);
    }
    doc["resolved_at"] =
        s.resolvedAt ? json::value(formatTime(at(s, *s.resolvedAt))) : json::value(nullptr);
    sql("INSERT INTO alerts (id, workspace_id, source_id, fingerprint, state, severity, revision, "
        "data, created_at) VALUES ($1, $2, $3, $1, $4, $5, 1, $6, $7)",
        s.id, workspace, s.source, s.state, s.severity, json::value(doc), at(s, seconds(0)));
    return s.id;
  }

  std::string addDevice(const std::string& workspace, const std::string& user) {
    std::string id = newID("dev_");
    sql("INSERT INTO devices (id, workspace_id, user_id, name) VALUES ($1, $2, $3, 'Phone')", id,
        workspace, user);
    return id;
  }

  struct DeliverySpec {
    std::string alert;
    std::string device;
    Time created{};
    std::optional<Time> received;
    std::string error;
    bool superseded = false;
  };
  std::string addDelivery(const std::string& workspace, const DeliverySpec& d) {
    std::string id = newID("dlv_");
    sql("INSERT INTO deliveries (id, workspace_id, alert_id, device_id, revision, priority, "
        "payload, status, last_error, received_at, created_at, superseded) "
        "VALUES ($1, $2, $3, $4, (SELECT count(*) FROM deliveries), 1, '{}', "
        "CASE WHEN $8 THEN 'superseded' ELSE 'queued' END, $5, $6, $7, $8)",
        id, workspace, d.alert, d.device, d.error, d.received, d.created, d.superseded);
    return id;
  }

  // The server's clock: starts at the real time (rows are stamped by the
  // database's clock) and moves only when a test moves it.
  ManualClock clock_{ravenly::now()};
  std::unique_ptr<TestApp> server_;
  Time start_{};
  std::string admin_;
  std::string adminId_;
  std::string workspace_;
};

}  // namespace ravenly::test
