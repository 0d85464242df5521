// The delivery queue on a real database: which devices an alert change
// reaches, when a delivery sounds, supersede, not-before times, priorities,
// the payload record and the "queued" timeline entry.
#include "app/delivery/delivery_queue.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/alerts/alert_store.h"
#include "app/delivery/delivery.h"
#include "core/ids.h"
#include "core/json.h"
#include "support/database.h"

namespace ravenly {
namespace {

using namespace std::chrono_literals;

// The helpers below store and enqueue alerts for kWorkspace only; kOtherWorkspace is there so that
// a user and a device outside it can be shown not to count.
constexpr const char* kWorkspace = "ws_main";
constexpr const char* kOtherWorkspace = "ws_other";
// Compared character for character with the timeline detail, so rewording it in the queue means
// changing it here too.
constexpr const char* kNoDevices = "No active recipient devices. Pair a device in Settings.";

// A fixed whole-second instant: times derived from it come back from the database without rounding
// and can be compared with plain equality.
const Time kNow = *parseTime("2026-03-01T10:00:00Z");

using Queued = std::pair<std::int64_t, std::string>;
using QueuedList = std::vector<Queued>;

// One stored delivery row.
struct Row {
  std::string id;
  std::string device;
  // These defaults are also what a test reads when it indexes the map from revision() with a
  // device that has no row.
  std::int64_t revision = 0;
  int priority = 0;
  bool audible = false;
  bool superseded = false;
  std::string status;
  Time nextAttempt{};
  json::value payload;
};

// Records what the queue hands to the phone channel, and can refuse.
class FakePhone final : public PhonePager {
 public:
  void enqueuePhone(db::Tx& tx, std::string_view workspaceId, const PageRequest& page,
                    const Alert& alert) override {
    // Still the caller's transaction: nothing of the enqueue is written yet.
    calls.push_back({std::string(workspaceId), page.recipients, page.sound, alert.revision,
                     tx.exec("SELECT count(*) FROM deliveries").int64(0, 0)});
    // Thrown after the call has been recorded, so a refused call still shows up in `calls`.
    if (fail) throw std::runtime_error("phone channel down");
  }
  struct Call {
    std::string workspace;
    PageTargets recipients;
    bool sound;
    std::int64_t revision;
    // Counts the whole table through the caller's transaction, so 0 shows that the phone channel
    // was called before the queue inserted its row. That reading holds only if the test stored no
    // delivery earlier.
    std::int64_t deliveriesBefore;
  };
  std::vector<Call> calls;
  bool fail = false;
};

// Seeds two workspaces, each with a source called "src_" plus the workspace id, four users in the
// main one and olga in the other. Devices are left to the tests, because which devices exist, and
// whose they are, is what most cases vary.
class DeliveryQueueTest : public test::DatabaseTest {
 protected:
  void SetUp() override {
    test::DatabaseTest::SetUp();
    // A skip in the base SetUp returns only from that function, so this one has to stop by itself
    // before it uses the pool.
    if (IsSkipped()) return;
    for (const char* ws : {kWorkspace, kOtherWorkspace}) {
      sql("INSERT INTO workspaces (id, name) VALUES ($1, $1)", ws);
      // Hashing the workspace id gives the two sources different token hashes.
      sql("INSERT INTO sources (id, workspace_id, name, kind, token_hash, token_hint) "
          "VALUES ($1, $2, 'Prod', 'generic', $3, 'hint')",
          std::string("src_") + ws, ws, hash(ws));
    }
    for (const char* user : {"alice", "bob", "carol", "dave"}) addUser(kWorkspace, user);
    addUser(kOtherWorkspace, "olga");
  }

  // Runs on the pool, not inside a test's db::Tx, so it sees committed state only. That is why
  // save() and enqueue() commit before rows() or queued() look.
  template <class... Args>
  db::Result sql(std::string_view query, const Args&... args) {
    return pool().exec(Context(), query, args...);
  }

  // The id doubles as name and as the local part of the address, so tests can use "alice" directly
  // as a recipient key.
  void addUser(const std::string& workspace, const std::string& id) {
    sql("INSERT INTO users (id, workspace_id, email, name, role) "
        "VALUES ($1, $2, $1 || '@example.com', $1, 'responder')",
        id, workspace);
  }

  // A device of `user` in its workspace; its id is "dev_" + `name`.
  std::string addDevice(const std::string& user, const std::string& name) {
    std::string id = "dev_" + name;
    // The workspace is copied from the user's row, so a device cannot end up in a different
    // workspace from its owner. For an unknown user the SELECT is empty: nothing is inserted, no
    // error is raised, and the returned id names no row.
    sql("INSERT INTO devices (id, workspace_id, user_id, name) "
        "SELECT $1, workspace_id, id, $1 FROM users WHERE id = $2",
        id, user);
    return id;
  }

  // A firing alert, stored at revision 1 (not yet enqueued).
  Alert newAlert(const std::string& notificationSeverity = "critical") {
    // Starts from JSON with a key that has no field in Alert, so that the payload comparison also
    // proves unknown keys survive decoding, storing and encoding.
    Alert alert = decodeAlert(json::parse(R"({"future_key":{"kept":true}})"));
    alert.id = newID("alt_");
    alert.source_id = std::string("src_") + kWorkspace;
    alert.source_name = "Prod";
    // The id is new each time, so several alerts in one test never share a fingerprint.
    alert.fingerprint = alert.id;
    alert.state = AlertState::Firing;
    // Stays "critical" whatever the argument is; only notification_severity varies, which lets the
    // priority test tell the two fields apart.
    alert.severity = "critical";
    alert.notification_severity = notificationSeverity;
    alert.title = "Disk full <db1>";
    alert.labels = {{"host", "db1"}};
    alert.count = 1;
    alert.revision = 1;
    alert.created_at = alert.starts_at = alert.last_seen = kNow;
    save(alert);
    return alert;
  }

  void save(const Alert& alert) {
    db::Tx tx(pool(), Context());
    saveAlert(tx, kWorkspace, alert);
    tx.commit();
  }

  // The transaction holds the enqueue alone, since save() has already committed the alert. With
  // `reminder` left empty the stored payload says "reminder": false.
  void enqueue(const Alert& alert, PageTargets recipients, bool sound,
               std::optional<bool> reminder = std::nullopt) {
    db::Tx tx(pool(), Context());
    queue_.enqueue(tx, kWorkspace, PageRequest{std::move(recipients), sound, reminder}, alert);
    tx.commit();
  }

  // The next revision of `alert`, stored.
  void bump(Alert& alert, AlertState state = AlertState::Firing) {
    // Changes the caller's object, so the next enqueue() with it uses the new revision. The state
    // is overwritten as well: a bump without a state turns an acknowledged alert back to firing.
    alert.revision += 1;
    alert.state = state;
    save(alert);
  }

  // Sorted by revision and then device id, so tests may rely on positions: with devices a1 and a2
  // at one revision, index 0 is dev_a1.
  std::vector<Row> rows(const Alert& alert) {
    auto r =
        sql("SELECT id, device_id, revision, priority, audible, superseded, status, next_attempt, "
            "payload FROM deliveries WHERE alert_id = $1 ORDER BY revision, device_id",
            alert.id);
    std::vector<Row> out;
    for (int i = 0; i < r.rows(); ++i) {
      out.push_back(Row{r.text(i, 0), r.text(i, 1), r.int64(i, 2), static_cast<int>(r.int64(i, 3)),
                        r.boolean(i, 4), r.boolean(i, 5), r.text(i, 6), r.time(i, 7),
                        r.json(i, 8)});
    }
    return out;
  }

  // Rows of one revision by device.
  std::map<std::string, Row> revision(const Alert& alert, std::int64_t rev) {
    std::map<std::string, Row> out;
    for (auto& row : rows(alert)) {
      // Expects one row per device and revision. A second one would replace the first in the map,
      // so tests about duplicates count rows() instead.
      if (row.revision == rev) out[row.device] = row;
    }
    return out;
  }

  // The "queued" entries, oldest first, as (revision, detail); each is
  // checked for its actor and the absence of a device.
  std::vector<Queued> queued(const Alert& alert) {
    auto r =
        sql("SELECT actor, device_id IS NULL, revision, detail FROM timeline "
            "WHERE alert_id = $1 AND kind = 'queued' ORDER BY id",
            alert.id);
    std::vector<Queued> out;
    for (int i = 0; i < r.rows(); ++i) {
      // EXPECT and not ASSERT, because a fatal assertion can only be used in a function returning
      // void.
      EXPECT_EQ(r.text(i, 0), "system");
      EXPECT_TRUE(r.boolean(i, 1));
      out.emplace_back(r.int64(i, 2), r.text(i, 3));
    }
    return out;
  }

  // Gives every listed user the same not-before time. Tests that need different times per user
  // build the PageTargets themselves.
  static PageTargets at(std::initializer_list<std::string> users, Time when = kNow) {
    PageTargets out;
    for (const auto& user : users) out[user] = when;
    return out;
  }

  // Five seconds past kNow, so a next_attempt taken from the page (kNow) can be told from one
  // taken from the clock (kNow + 5 s).
  ManualClock clock_{kNow + 5s};
  // Declared after clock_, which it is constructed with. It has no phone pager; the phone test
  // builds its own queue.
  DeliveryQueue queue_{clock_};
};

// Olga is named as a recipient, yet her device belongs to the other workspace. The enqueue still
// succeeds and leaves a timeline entry explaining why there are no rows.
TEST_F(DeliveryQueueTest, AWorkspaceWithoutDevicesQueuesNothingAndSaysSo) {
  addDevice("olga", "other_ws");  // another workspace's device never counts
  Alert alert = newAlert();
  enqueue(alert, at({"alice", "olga"}), true);
  EXPECT_TRUE(rows(alert).empty());
  EXPECT_EQ(queued(alert), (QueuedList{{1, kNoDevices}}));
}

TEST_F(DeliveryQueueTest, ARecipientWithTwoDevicesGetsTheSamePayloadOnBoth) {
  addDevice("alice", "a1");
  addDevice("alice", "a2");
  addDevice("bob", "b1");  // neither a recipient nor involved
  Alert alert = newAlert();
  enqueue(alert, at({"alice"}), true);

  auto got = rows(alert);
  ASSERT_EQ(got.size(), 2u);
  // The expected document comes from the alert in memory. The check on the next line makes sure
  // the unknown key is in it, as otherwise the payload comparison would say nothing about that
  // key.
  json::value document = encodeAlert(alert);
  ASSERT_TRUE(document.as_object().contains("future_key"));
  for (std::size_t i = 0; i < got.size(); ++i) {
    const Row& row = got[i];
    SCOPED_TRACE(row.device);
    EXPECT_EQ(row.device, i == 0 ? "dev_a1" : "dev_a2");
    // The prefix takes 4 characters and the rest 36, which makes 40.
    EXPECT_TRUE(row.id.starts_with("del_") && row.id.size() == 40) << row.id;
    EXPECT_EQ(row.revision, 1);
    EXPECT_EQ(row.priority, 0);
    EXPECT_TRUE(row.audible);
    EXPECT_FALSE(row.superseded);
    EXPECT_EQ(row.status, "queued");
    // The recipient's own time, not the clock's, which would be kNow + 5 s.
    EXPECT_EQ(row.nextAttempt, kNow);
    // The payload repeats the id of its row, and that is the one key in which the two devices'
    // payloads differ.
    EXPECT_EQ(row.payload, json::value(json::object{{"id", row.id},
                                                    {"alert_id", alert.id},
                                                    {"revision", 1},
                                                    {"audible", true},
                                                    {"alert", document},
                                                    {"reminder", false},
                                                    {"superseded", false}}));
  }
  EXPECT_NE(got[0].id, got[1].id);
  EXPECT_EQ(queued(alert), (QueuedList{{1, "2 device(s); durable outbox"}}));
}

// Equality of Boost.JSON objects ignores key order, so the payload comparison in the previous test
// would not notice a reordering. This one walks the keys in their stored order and then checks the
// serialized text.
TEST_F(DeliveryQueueTest, ThePayloadRecordKeepsItsKeyOrder) {
  Alert alert = decodeAlert(json::parse(R"({"id":"alt_1","revision":3,"zz_future":1})"));
  // `superseded` is not set here: its default must still be written out, as false.
  Delivery delivery{.id = "del_1",
                    .alert_id = "alt_1",
                    .revision = 3,
                    .audible = true,
                    .alert = encodeAlert(alert),
                    .reminder = true};
  json::value encoded = json::encode(delivery);
  std::vector<std::string> keys;
  for (const auto& kv : encoded.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "alert_id", "revision", "audible", "alert",
                                            "reminder", "superseded"}));
  std::string text = json::serialize(encoded);
  EXPECT_TRUE(text.starts_with(R"({"id":"del_1","alert_id":"alt_1","revision":3,"audible":true,)"
                               R"("alert":{)"))
      << text;
  // The alert's unknown key stays inside "alert", right before the delivery's own "reminder".
  EXPECT_TRUE(text.ends_with(R"("zz_future":1},"reminder":true,"superseded":false})")) << text;
}

// A device counts as involved through its row for an earlier revision. Bob's has one from revision
// 1, Carol's has none.
TEST_F(DeliveryQueueTest, DevicesThatSawTheAlertGetLaterRevisionsSilently) {
  addDevice("alice", "a1");
  addDevice("bob", "b1");
  addDevice("carol", "c1");  // never involved
  Alert alert = newAlert();
  enqueue(alert, at({"alice", "bob"}), true);

  // Bob is no longer paged; his device still learns the new revision at
  // once, silently, although the alert is firing and the page sounds.
  bump(alert);
  enqueue(alert, at({"alice"}, kNow + 1h), true);
  auto second = revision(alert, 2);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_TRUE(second["dev_a1"].audible);
  EXPECT_EQ(second["dev_a1"].nextAttempt, kNow + 1h);
  EXPECT_FALSE(second["dev_b1"].audible);
  EXPECT_EQ(second["dev_b1"].payload.at("audible"), json::value(false));
  // A silent update has no page time to wait for, so it is due at the clock's now, kNow + 5 s,
  // while Alice's page waits until kNow + 1h.
  EXPECT_EQ(second["dev_b1"].nextAttempt, clock_.now());

  // The first revision's rows are superseded: status and payload say so,
  // the audible column keeps what it was.
  for (const auto& [device, row] : revision(alert, 1)) {
    SCOPED_TRACE(device);
    EXPECT_TRUE(row.superseded);
    EXPECT_EQ(row.status, "superseded");
    EXPECT_TRUE(row.audible);
    EXPECT_EQ(row.payload.at("superseded"), json::value(true));
    EXPECT_EQ(row.payload.at("audible"), json::value(false));
    EXPECT_EQ(row.payload.at("revision"), json::value(1));
  }
  EXPECT_EQ(queued(alert),
            (QueuedList{{1, "2 device(s); durable outbox"}, {2, "2 device(s); durable outbox"}}));
}

TEST_F(DeliveryQueueTest, AlertsThatAreNotFiringQueueOnlySilentRows) {
  addDevice("alice", "a1");
  // The page asks for sound each time, so the silence can only come from the state. A new alert
  // per state keeps earlier rows from having an influence.
  for (auto state : {AlertState::Acknowledged, AlertState::Snoozed, AlertState::Resolved}) {
    SCOPED_TRACE(state);
    Alert alert = newAlert();
    alert.state = state;
    save(alert);
    enqueue(alert, at({"alice"}), true);
    auto got = rows(alert);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].audible);
    EXPECT_EQ(got[0].payload.at("audible"), json::value(false));
  }
}

// Sound is requested at revisions 1 and 4 only. Revision 2 sounds for Alice by inheriting from 1,
// revision 3 follows a received page, 5 is acknowledged, and 6 is firing again but follows the
// silent 5.
TEST_F(DeliveryQueueTest, AnUnreceivedAudiblePageKeepsSoundingOnItsReplacement) {
  addDevice("alice", "a1");
  addDevice("bob", "b1");
  Alert alert = newAlert();
  enqueue(alert, at({"alice", "bob"}), true);

  // A quiet update: the unheard page carries its sound to Alice's new row;
  // Bob is no longer paged, so his row is silent whatever he had.
  bump(alert);
  enqueue(alert, at({"alice"}), false);
  auto second = revision(alert, 2);
  EXPECT_TRUE(second["dev_a1"].audible);
  EXPECT_FALSE(second["dev_b1"].audible);

  // Once the device has received the page, there is nothing left to carry.
  sql("UPDATE deliveries SET received_at = now() WHERE alert_id = $1 AND revision = 2", alert.id);
  bump(alert);
  enqueue(alert, at({"alice", "bob"}), false);
  auto third = revision(alert, 3);
  EXPECT_FALSE(third["dev_a1"].audible);
  EXPECT_FALSE(third["dev_b1"].audible);
  // A received delivery is never superseded.
  EXPECT_FALSE(revision(alert, 2)["dev_a1"].superseded);

  // A silent row carries nothing either, and an acknowledged alert does not
  // sound even for a still-unheard page.
  bump(alert);
  enqueue(alert, at({"alice"}), true);
  bump(alert, AlertState::Acknowledged);
  enqueue(alert, at({"alice"}), false);
  EXPECT_FALSE(revision(alert, 5)["dev_a1"].audible);
  // Firing again, so the silence of revision 6 is due to the silent row before it and not to the
  // state.
  bump(alert);
  enqueue(alert, at({"alice"}), false);
  EXPECT_FALSE(revision(alert, 6)["dev_a1"].audible);
}

// The carry depends on the interval of the new revision: with 300 the unheard reminder still
// sounds, with 0 it falls silent.
TEST_F(DeliveryQueueTest, AnUnheardReminderCarriesOnlyWhileRemindersRepeat) {
  addDevice("alice", "a1");
  struct Case {
    std::int64_t intervalAfter;
    bool audible;
  } cases[] = {{300, true}, {0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intervalAfter);
    Alert alert = newAlert();
    alert.reminder_interval_seconds = 300;
    // Saved a second time at revision 1, because newAlert() stored the alert without an interval.
    save(alert);
    enqueue(alert, at({"alice"}), true, true);
    EXPECT_EQ(revision(alert, 1)["dev_a1"].payload.at("reminder"), json::value(true));

    alert.reminder_interval_seconds = c.intervalAfter;
    bump(alert);
    enqueue(alert, at({"alice"}), false);
    Row row = revision(alert, 2)["dev_a1"];
    EXPECT_EQ(row.audible, c.audible);
    // The sound carries over, the reminder mark does not: it describes the new request, which is
    // no reminder.
    EXPECT_EQ(row.payload.at("reminder"), json::value(false));
  }
}

TEST_F(DeliveryQueueTest, QuietHoursDelayTheRecipientsNotTheRow) {
  addDevice("alice", "a1");
  addDevice("bob", "b1");
  Alert alert = newAlert();
  // Bob's time is already a minute past and is stored as given, not raised to the clock's now.
  PageTargets targets{{"alice", kNow + 8h}, {"bob", kNow - 1min}};
  enqueue(alert, targets, true);
  auto first = revision(alert, 1);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first["dev_a1"].nextAttempt, kNow + 8h);
  EXPECT_EQ(first["dev_b1"].nextAttempt, kNow - 1min);
  EXPECT_TRUE(first["dev_a1"].audible);
}

TEST_F(DeliveryQueueTest, PriorityFollowsTheNotificationSeverityExactly) {
  addDevice("alice", "a1");
  struct Case {
    std::string severity;
    // The match is exact and case-sensitive: "critical" gives 0, "warning" gives 1, and the other
    // values here, "Critical" and the empty string among them, give 2.
    int priority;
  } cases[] = {{"critical", 0}, {"warning", 1}, {"info", 2}, {"", 2}, {"Critical", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.severity);
    Alert alert = newAlert(c.severity);
    enqueue(alert, at({"alice"}), true);
    auto got = rows(alert);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].priority, c.priority);
  }
}

TEST_F(DeliveryQueueTest, RevokedDevicesAndDisabledUsersGetNothing) {
  addDevice("alice", "a1");
  addDevice("alice", "a_revoked");
  addDevice("bob", "b1");
  addDevice("olga", "o1");
  Alert alert = newAlert();
  enqueue(alert, at({"alice", "bob"}), true);
  // Two devices of Alice and one of Bob. Olga's is not there, as she was not named yet.
  ASSERT_EQ(rows(alert).size(), 3u);

  // Revoked, disabled: not even the silent update of an involved device.
  sql("UPDATE devices SET revoked = true WHERE id = 'dev_a_revoked'");
  sql("UPDATE users SET disabled = true WHERE id = 'bob'");
  bump(alert);
  // Names Olga too, whose device is neither revoked nor disabled but sits in another workspace. Of
  // the four candidates only dev_a1 is left.
  enqueue(alert, at({"alice", "bob", "olga"}), true);
  auto second = revision(alert, 2);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_TRUE(second.contains("dev_a1"));
  EXPECT_EQ(queued(alert),
            (QueuedList{{1, "3 device(s); durable outbox"}, {2, "1 device(s); durable outbox"}}));
  // Their old rows are left alone (nobody supersedes what nobody replaces).
  EXPECT_FALSE(revision(alert, 1)["dev_b1"].superseded);
}

TEST_F(DeliveryQueueTest, RepeatingOneRevisionCountsTheDeviceButKeepsItsDelivery) {
  addDevice("alice", "a1");
  Alert alert = newAlert();
  enqueue(alert, at({"alice"}), true);
  Row before = rows(alert).at(0);
  // Asks for no sound this time; an unchanged id and payload show that the stored row was kept and
  // not rewritten.
  enqueue(alert, at({"alice"}), false);
  auto after = rows(alert);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].id, before.id);
  EXPECT_FALSE(after[0].superseded);
  EXPECT_EQ(after[0].payload, before.payload);
  // Both calls write an entry and both count the device, although the second stored no row.
  EXPECT_EQ(queued(alert),
            (QueuedList{{1, "1 device(s); durable outbox"}, {1, "1 device(s); durable outbox"}}));
}

TEST_F(DeliveryQueueTest, PhoneNotificationsComeFirstAndTheirFailureAbortsTheEnqueue) {
  addDevice("alice", "a1");
  FakePhone phone;
  DeliveryQueue queue(clock_, &phone);
  Alert alert = newAlert();
  {
    db::Tx tx(pool(), Context());
    queue.enqueue(tx, kWorkspace, PageRequest{at({"alice"}, kNow + 1min), true, {}}, alert);
    tx.commit();
  }
  ASSERT_EQ(phone.calls.size(), 1u);
  EXPECT_EQ(phone.calls[0].workspace, kWorkspace);
  // The pager receives the recipients with their not-before times, so it can honour the same
  // delay.
  EXPECT_EQ(phone.calls[0].recipients, at({"alice"}, kNow + 1min));
  EXPECT_TRUE(phone.calls[0].sound);
  EXPECT_EQ(phone.calls[0].revision, 1);
  EXPECT_EQ(phone.calls[0].deliveriesBefore, 0);

  phone.fail = true;
  bump(alert);
  {
    // Leaves the block without a commit, so the checks below see only what revision 1 wrote: one
    // row, not superseded, and one timeline entry. Revision 2 of the alert itself was committed by
    // bump().
    db::Tx tx(pool(), Context());
    EXPECT_THROW(queue.enqueue(tx, kWorkspace, PageRequest{at({"alice"}), true, {}}, alert),
                 std::runtime_error);
  }
  EXPECT_EQ(rows(alert).size(), 1u);
  EXPECT_FALSE(rows(alert)[0].superseded);
  EXPECT_EQ(queued(alert).size(), 1u);
}

}  // namespace
}  // namespace ravenly
