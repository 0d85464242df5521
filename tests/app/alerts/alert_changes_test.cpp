// The alert change pattern against a real database: each kind of caller's
// steps (routing and paging exactly as asked, through a fake router and a
// recording pager), the revision, the timeline, the optimistic check, and
// rollback leaving nothing behind.
#include "app/alerts/alert_changes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/alerts/alert_store.h"
#include "app/api/errors.h"
#include "core/clock.h"
#include "core/json.h"
#include "support/database.h"
#include "support/messages.h"

namespace ravenly {
namespace {

using std::chrono::minutes;

// A fixed instant, so that page times can be compared exactly: kNow means at once, and kNow plus
// 30 minutes is the time the fake router gives.
const Time kNow = parseTime("2026-03-01T10:00:00Z").value();
constexpr const char* kWorkspace = "ws_changes";
constexpr const char* kAlertId = "alt_changes";

// Routes by writing a recognisable result into the alert, as routing does.
class FakeRouter final : public AlertRouter {
 public:
  // The recipient written here differs from the stored "usr_a", so a page shows by its names
  // whether it went out from the recipients before or after routing.
  PageTargets route(db::Tx&, std::string_view workspaceId, Alert& alert, Time now) override {
    ++calls;
    instants.push_back(now);
    EXPECT_EQ(workspaceId, kWorkspace);
    // Noted during the call, because the revision the router sees depends on whether the change
    // has already raised it.
    revisionsSeen.push_back(alert.revision);
    alert.recipients = {"usr_routed"};
    alert.policy_initialized = true;
    return targets;
  }
  int calls = 0;
  std::vector<Time> instants;
  std::vector<std::int64_t> revisionsSeen;
  // Due in half an hour rather than at once, which sets the routed times apart from those of a
  // page sent immediately.
  PageTargets targets{{"usr_routed", kNow + minutes(30)}};
};

class RecordingPager final : public Pager {
 public:
  // Keeps copies of the page and the alert, because enqueue receives references that may no longer
  // hold the same data when the test looks at them.
  struct Call {
    PageRequest page;
    Alert alert;
  };
  void enqueue(db::Tx&, std::string_view workspaceId, const PageRequest& page,
               const Alert& alert) override {
    EXPECT_EQ(workspaceId, kWorkspace);
    calls.push_back({page, alert});
    // Thrown after the call is recorded. Paging comes after the save and the timeline entry, so
    // this failure tests that both are rolled back.
    if (fail) throw std::runtime_error("outbox unavailable");
  }
  std::vector<Call> calls;
  bool fail = false;
};

class AlertChangesTest : public test::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip in the base SetUp returns only from that function. Without this check the statements
    // below would run with no database behind them.
    if (IsSkipped()) return;
    sql("INSERT INTO workspaces (id, name) VALUES ($1, 'Ops'), ('ws_other', 'Other')", kWorkspace);
    sql("INSERT INTO sources (id, workspace_id, name, kind, token_hash, token_hint) "
        "VALUES ('src_1', $1, 'Prometheus', 'generic', 'h1', 'hint')",
        kWorkspace);
    Alert alert = baseAlert();
    // Committed on its own, so that each change under test loads the alert from the database like
    // any stored one.
    db::Tx tx(pool(), Context());
    saveAlert(tx, kWorkspace, alert);
    tx.commit();
    // Built here and not with the fixture, since the pool must exist first. The router, pager and
    // clock are members declared before it and so outlive it.
    changes.emplace(pool(), router, &pager, clock);
  }

  // The starting point of the numbers below: revision 3 becomes 4 after one counted change. The
  // assignee is not among the recipients, so a page to both can be told apart. Times come from
  // kNow and not from the clock, which lets tests compare the stored alert with a second call of
  // this function.
  static Alert baseAlert() {
    Alert a;
    a.id = kAlertId;
    a.source_id = "src_1";
    a.fingerprint = "fp";
    a.state = AlertState::Firing;
    a.severity = "critical";
    a.revision = 3;
    a.count = 3;
    a.recipients = {"usr_a"};
    a.assignee_id = "usr_owner";
    a.created_at = a.starts_at = a.last_seen = kNow - minutes(5);
    return a;
  }

  template <class... Args>
  db::Result sql(std::string_view query, const Args&... args) {
    return pool().exec(Context(), query, args...);
  }

  // The revision is stored twice, in this column and inside the document that storedAlert()
  // decodes. Tests check both, because they must agree.
  std::int64_t storedRevision() {
    return sql("SELECT revision FROM alerts WHERE id = $1", kAlertId).int64(0, 0);
  }
  Alert storedAlert() {
    return decodeAlert(sql("SELECT data FROM alerts WHERE id = $1", kAlertId).json(0, 0));
  }
  // One string per entry, in the order written: kind/actor/device/revision/detail. The coalesce is
  // needed because joining a null makes the whole string null in SQL; an entry noted without a
  // device shows "-".
  std::vector<std::string> timelineRows() {
    auto rows =
        sql("SELECT kind || '/' || actor || '/' || coalesce(device_id, '-') || '/' || revision || "
            "'/' || detail FROM timeline WHERE alert_id = $1 ORDER BY id",
            kAlertId);
    std::vector<std::string> out;
    for (int i = 0; i < rows.rows(); ++i) out.push_back(rows.text(i, 0));
    return out;
  }

  // Revision 0 stands for a client that sent none, which turns the optimistic check off.
  ChangeResult change(const AlertEditFn& edit, std::int64_t clientRevision = 0) {
    return changes->change(Context(), kWorkspace, kAlertId, clientRevision, edit);
  }

  ManualClock clock{kNow};
  FakeRouter router;
  RecordingPager pager;
  std::optional<AlertChanges> changes;  // over the database of the test
};

// A change happens at one instant: routing and the page see the edit's,
// however long the change takes.
TEST_F(AlertChangesTest, AChangeHasOneInstant) {
  change([&](AlertEdit& e) {
    EXPECT_EQ(e.now, kNow);
    clock.advance(minutes(1));  // time passes while the change runs
    e.route = true;
    e.page = Page::kTargets;
  });
  // Had the clock been asked again after the edit, routing and the page would both show 10:01.
  EXPECT_EQ(router.instants, std::vector<Time>{kNow});
  ASSERT_EQ(pager.calls.size(), 1u);
  EXPECT_EQ(pager.calls[0].page.now, kNow);
}

// Each caller's choice of steps, and what the pattern then does.
TEST_F(AlertChangesTest, EachCallerGetsExactlyTheStepsItAsksFor) {
  // A case names the steps its edit asks for and everything that must follow from them. Since the
  // alert starts at revision 3, a stored 4 means a counted change and a 3 one that was not
  // counted.
  struct Case {
    const char* caller;
    std::function<void(AlertEdit&)> edit;
    int routed;                        // router calls
    std::optional<PageTargets> paged;  // what the pager got, or no call
    bool sound;
    std::int64_t revision;              // stored afterwards
    std::vector<std::string> timeline;  // entries written
  };
  const Time later = kNow + minutes(30);
  Case cases[] = {
      {"acknowledge: routes, pages the current recipients and the assignee",
       [](AlertEdit& e) {
         // Routing runs before the recipients are read: the page goes to "usr_routed", who
         // replaced "usr_a", and to the assignee, both at once.
         e.alert.state = AlertState::Acknowledged;
         e.route = true;
         e.page = Page::kCurrentRecipients;
         e.note("acted", "Anna", "dev_1", "ack");
       },
       1,
       PageTargets{{"usr_owner", kNow}, {"usr_routed", kNow}},
       false,
       4,
       {"acted/Anna/dev_1/4/ack"}},
      {"snooze: no routing, pages the current recipients",
       [](AlertEdit& e) {
         // With no routing the stored "usr_a" stays, and is paged together with the assignee.
         e.alert.state = AlertState::Snoozed;
         e.page = Page::kCurrentRecipients;
         e.note("acted", "Anna", "", "local pause: 5 minutes");
       },
       0,
       PageTargets{{"usr_a", kNow}, {"usr_owner", kNow}},
       false,
       4,
       {"acted/Anna/-/4/local pause: 5 minutes"}},
      {"resume: routes and pages the routed targets with sound",
       [](AlertEdit& e) {
         // Paging the targets uses the router's answer, including its time, so the page is due in
         // 30 minutes and the assignee gets none.
         e.route = true;
         e.page = Page::kTargets;
         e.sound = true;
         e.note("acted", "Anna", "", "local pause cancelled; paging restarted");
       },
       1,
       PageTargets{{"usr_routed", later}},
       true,
       4,
       {"acted/Anna/-/4/local pause cancelled; paging restarted"}},
      {"stale event: only a timeline entry, revision kept",
       [](AlertEdit& e) {
         // The entry carries the unchanged revision 3, as the alert itself is not saved.
         e.write = Write::kTimelineOnly;
         e.note("ignored", "source", "", "Stale event predates current lifecycle");
       },
       0,
       std::nullopt,
       false,
       3,
       {"ignored/source/-/3/Stale event predates current lifecycle"}},
      {"peer merge: stored, queues nothing",
       [](AlertEdit& e) {
         // Resolving does not page by itself; a page goes out only when the edit asks for one.
         e.alert.state = AlertState::Resolved;
         e.alert.merged_into = "alt_survivor";
         e.note("merged", "peering", "", "merged");
       },
       0,
       std::nullopt,
       false,
       4,
       {"merged/peering/-/4/merged"}},
      {"silence cancelled by a change at the source: neither routes nor pages",
       [](AlertEdit& e) { e.note("source_silence_cancelled", "system", "", "cancelled"); },
       0,
       std::nullopt,
       false,
       4,
       {"source_silence_cancelled/system/-/4/cancelled"}},
      {"silence check bookkeeping: saved without a revision",
       [](AlertEdit& e) {
         // The new title is saved while the revision stays, so clients holding revision 3 are not
         // refused after a mere bookkeeping write.
         e.write = Write::kSameRevision;
         e.alert.title = "checked";
       },
       0,
       std::nullopt,
       false,
       3,
       {}},
      {"timer: routes inside its edit, twice, and adds to the targets",
       [](AlertEdit& e) {
         // The edit routes by itself, the second time with escalated already set, and leaves
         // e.route alone, so there are two router calls and not three. The routed user appears
         // once in the targets although both calls return them, and the added user is due at once.
         e.routeNow();
         e.alert.escalated = true;
         e.routeNow();
         addTarget(e.targets, "usr_acker", e.now);
         e.page = Page::kTargets;
         e.sound = true;
         e.reminder = true;
         e.note("escalated", "system", "", "Server ACK policy timer");
       },
       2,
       PageTargets{{"usr_acker", kNow}, {"usr_routed", later}},
       true,
       4,
       {"escalated/system/-/4/Server ACK policy timer"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caller);
    SetUp();  // a fresh database for every case
    // New fakes for each case, so that their counts start at zero, and a new AlertChanges built
    // after SetUp() so that it works on this case's database.
    FakeRouter freshRouter;
    RecordingPager freshPager;
    AlertChanges fresh(pool(), freshRouter, &freshPager, clock);
    // Passes the revision the alert really has, so every kind of write is also taken through the
    // optimistic check.
    ChangeResult result = fresh.change(Context(), kWorkspace, kAlertId, 3, c.edit);

    EXPECT_TRUE(result.written);
    EXPECT_EQ(freshRouter.calls, c.routed);
    // Stops here on a wrong count, because calls[0] below would otherwise read past the end.
    ASSERT_EQ(freshPager.calls.size(), c.paged ? 1u : 0u);
    if (c.paged) {
      EXPECT_EQ(freshPager.calls[0].page.recipients, *c.paged);
      EXPECT_EQ(freshPager.calls[0].page.sound, c.sound);
      // The pager sees the alert as saved.
      EXPECT_EQ(freshPager.calls[0].alert, storedAlert());
      EXPECT_EQ(freshPager.calls[0].alert.revision, c.revision);
    }
    EXPECT_EQ(storedRevision(), c.revision);
    EXPECT_EQ(storedAlert().revision, c.revision);
    EXPECT_EQ(timelineRows(), c.timeline);
    // What the caller gets back must equal what is stored, also for the case where only a timeline
    // entry was written.
    EXPECT_EQ(result.alert, storedAlert());
  }
}

TEST_F(AlertChangesTest, ReminderFlagReachesThePagerOnlyWhenSet) {
  change([](AlertEdit& e) {
    e.page = Page::kTargets;
    e.reminder = true;
  });
  change([](AlertEdit& e) { e.page = Page::kCurrentRecipients; });
  ASSERT_EQ(pager.calls.size(), 2u);
  // An unset flag arrives as no value and not as false, so the pager can tell "not a reminder"
  // from "nothing said about it".
  EXPECT_EQ(pager.calls[0].page.reminder, std::optional<bool>(true));
  EXPECT_EQ(pager.calls[1].page.reminder, std::nullopt);
  EXPECT_EQ(storedRevision(), 5);
}

TEST_F(AlertChangesTest, RoutingSeesTheNewRevision) {
  change([](AlertEdit& e) { e.route = true; });
  // The stored alert has 3, so the revision is raised before routing and not when saving.
  EXPECT_EQ(router.revisionsSeen, std::vector<std::int64_t>{4});
}

TEST_F(AlertChangesTest, AResolvedAlertIsPagedAtOnceWhateverRoutingSays) {
  change([](AlertEdit& e) {
    e.alert.state = AlertState::Resolved;
    e.route = true;
    e.page = Page::kTargets;
  });
  ASSERT_EQ(pager.calls.size(), 1u);
  // The router offered kNow plus 30 minutes, but the page for a resolved alert is moved to now;
  // only the choice of people is kept.
  EXPECT_EQ(pager.calls[0].page.recipients, (PageTargets{{"usr_routed", kNow}}));
}

TEST_F(AlertChangesTest, AStaleClientRevisionIsRefusedAndNothingChanges) {
  // 4 is ahead of the stored 3 and is refused as well: the revision has to match exactly, not
  // merely be recent enough.
  for (std::int64_t sent : {1, 2, 4}) {
    try {
      change([](AlertEdit& e) { e.alert.title = "changed"; }, sent);
      ADD_FAILURE() << "revision " << sent << " was accepted";
    } catch (const ApiError& e) {
      EXPECT_EQ(e.code, 409);
      EXPECT_EQ(e.message, test::kAlertChanged);
    }
  }
  EXPECT_EQ(storedRevision(), 3);
  EXPECT_TRUE(timelineRows().empty());
  // 0 means the client sent none; the current revision passes.
  change([](AlertEdit&) {}, 0);
  // The empty edit before this one already raised the revision to 4, so the number refused in the
  // loop is now the current one. This edit makes it 5.
  change([](AlertEdit&) {}, 4);
  EXPECT_EQ(storedRevision(), 5);
}

TEST_F(AlertChangesTest, AnAlertOutsideTheWorkspaceIsNotFound) {
  // PostgreSQL text can hold neither a zero byte nor invalid UTF-8. Such ids must be answered as
  // not found and not end in a database error. The explicit length 5 keeps the zero byte, at which
  // the string would otherwise end.
  for (std::string id :
       {std::string("alt_missing"), std::string("alt\0x", 5), std::string("\xff")}) {
    try {
      changes->change(Context(), kWorkspace, id, 0, [](AlertEdit&) {});
      ADD_FAILURE() << "found " << id;
    } catch (const ApiError& e) {
      EXPECT_EQ(e.code, 404);
      EXPECT_EQ(e.message, test::kNotFound);
    }
  }
  // The alert exists, but in the other workspace, and is refused there instead of being changed.
  EXPECT_THROW(changes->change(Context(), "ws_other", kAlertId, 0, [](AlertEdit&) {}), ApiError);
  EXPECT_EQ(storedRevision(), 3);
}

TEST_F(AlertChangesTest, AnyFailureRollsBackEverything) {
  // The two failures lie at opposite ends of a change: inside the edit, before anything is saved,
  // and in the pager, after the alert and timeline were written.
  struct Case {
    const char* what;
    std::function<void(AlertEdit&)> edit;
    bool pagerFails;
  } cases[] = {
      {"the edit refuses after changing the document",
       [](AlertEdit& e) {
         e.alert.title = "half";
         e.note("acted", "Anna", "", "ack");
         throw ApiError(409, "Алерт уже закрыт");
       },
       false},
      {"the pager fails after save and timeline",
       [](AlertEdit& e) {
         e.alert.title = "half";
         e.route = true;
         e.page = Page::kTargets;
         e.note("acted", "Anna", "", "resume");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one pager and one database, so the flag is set for each, and the second case
    // also starts from what the first left behind.
    pager.fail = c.pagerFails;
    EXPECT_ANY_THROW(change(c.edit));
    EXPECT_EQ(storedRevision(), 3);
    EXPECT_EQ(storedAlert(), baseAlert());
    EXPECT_TRUE(timelineRows().empty());
  }
}

TEST_F(AlertChangesTest, WithoutAPagerAChangeThatPagesFailsRatherThanLoseThePage) {
  AlertChanges unwired(pool(), router, nullptr, clock);
  // The missing pager counts as an error of the program, not of the client, hence logic_error and
  // not ApiError. The change itself is rolled back, so the revision stays at 3.
  EXPECT_THROW(unwired.change(Context(), kWorkspace, kAlertId, 0,
                              [](AlertEdit& e) { e.page = Page::kCurrentRecipients; }),
               std::logic_error);
  EXPECT_EQ(storedRevision(), 3);
  // Changes that page nobody work.
  unwired.change(Context(), kWorkspace, kAlertId, 0, [](AlertEdit& e) { e.alert.title = "x"; });
  EXPECT_EQ(storedRevision(), 4);
}

TEST_F(AlertChangesTest, LeavingTheAlertUnchangedWritesNothing) {
  auto before = sql("SELECT updated_at FROM alerts WHERE id = $1", kAlertId).text(0, 0);
  ChangeResult result = change([](AlertEdit& e) { e.write = Write::kNothing; }, 3);
  EXPECT_FALSE(result.written);
  EXPECT_EQ(result.alert, baseAlert());
  // The revision alone would not show a save that keeps it, so the row's time of change is
  // compared as well.
  EXPECT_EQ(sql("SELECT updated_at FROM alerts WHERE id = $1", kAlertId).text(0, 0), before);
  EXPECT_TRUE(timelineRows().empty());
  EXPECT_EQ(router.calls, 0);
  EXPECT_TRUE(pager.calls.empty());
}

TEST_F(AlertChangesTest, StepsThatContradictEachOtherAreAProgrammingError) {
  // Each edit pairs a limited kind of write with a step it excludes: routing without saving the
  // alert, paging without a new revision, and a note when nothing is to be written.
  std::function<void(AlertEdit&)> edits[] = {
      [](AlertEdit& e) {
        e.write = Write::kTimelineOnly;
        e.route = true;
      },
      [](AlertEdit& e) {
        e.write = Write::kSameRevision;
        e.page = Page::kTargets;
      },
      [](AlertEdit& e) {
        e.write = Write::kNothing;
        e.note("acted", "", "", "");
      },
  };
  for (const auto& edit : edits) EXPECT_THROW(change(edit), std::logic_error);
  EXPECT_EQ(storedRevision(), 3);
  // The contradiction is found before any step runs, so not even the router was called.
  EXPECT_EQ(router.calls, 0);
}

TEST_F(AlertChangesTest, ANewAlertIsStoredAsRevisionOneInTheCallersTransaction) {
  // A draft has revision 0 and its own id and fingerprint, which keep it apart from the alert that
  // SetUp stored.
  Alert draft = baseAlert();
  draft.id = "alt_new";
  draft.fingerprint = "fp_new";
  draft.revision = 0;
  draft.count = 0;
  {
    // The transaction is destroyed at the end of this block without a commit, and so rolled back.
    // create() must not commit on its own, or the incident would outlive whatever else its caller
    // meant to store with it.
    db::Tx tx(pool(), Context());
    ChangeResult result = changes->create(tx, kWorkspace, draft, [](AlertEdit& e) {
      e.alert.count += 1;
      e.route = true;
      e.page = Page::kTargets;
      e.sound = true;
      e.note("accepted", "Prometheus", "", "firing");
    });
    EXPECT_EQ(result.alert.revision, 1);
    // Not committed: the caller owns the transaction and drops it.
  }
  EXPECT_TRUE(sql("SELECT 1 FROM alerts WHERE id = 'alt_new'").empty());

  db::Tx tx(pool(), Context());
  changes->create(tx, kWorkspace, draft, [](AlertEdit& e) {
    e.alert.count += 1;
    e.route = true;
    e.page = Page::kTargets;
    e.note("accepted", "Prometheus", "", "firing");
  });
  tx.commit();
  auto row = sql("SELECT revision, (data->>'count')::int FROM alerts WHERE id = 'alt_new'");
  EXPECT_EQ(row.int64(0, 0), 1);
  // The draft was used for two creations and the count is still 1. Had the first one changed the
  // caller's draft, the second would have stored 2.
  EXPECT_EQ(row.int64(0, 1), 1);
  EXPECT_EQ(sql("SELECT kind, revision FROM timeline WHERE alert_id = 'alt_new'").text(0, 0),
            "accepted");

  // A draft that already has a revision has been stored before, and creating it again is refused
  // as a programming error.
  Alert used = draft;
  used.revision = 2;
  db::Tx again(pool(), Context());
  EXPECT_THROW(changes->create(again, kWorkspace, used, [](AlertEdit&) {}), std::logic_error);
}

TEST_F(AlertChangesTest, ACallerHoldingTheRowAppliesInsideItsOwnTransaction) {
  db::Tx tx(pool(), Context());
  std::optional<Alert> alert = AlertChanges::lockAlert(tx, kWorkspace, kAlertId);
  ASSERT_TRUE(alert);
  EXPECT_FALSE(AlertChanges::lockAlert(tx, "ws_other", kAlertId));
  // apply() works on the caller's own copy, which therefore shows revision 4 at once. After the
  // rollback that copy is ahead of the database, still at 3, and has to be loaded again before
  // further use.
  changes->apply(tx, kWorkspace, *alert, [](AlertEdit& e) { e.alert.title = "merged"; });
  EXPECT_EQ(alert->revision, 4);
  tx.rollback();
  EXPECT_EQ(storedRevision(), 3);
}

TEST_F(AlertChangesTest, UnknownAndMissingKeysOfAStoredDocumentSurviveAChange) {
  // A document from a newer site: a key this version does not know, at the
  // top and inside a nested record, and without most optional keys.
  sql("UPDATE alerts SET data = $2::jsonb WHERE id = $1", kAlertId,
      std::string(R"({"id":"alt_changes","source_id":"src_1","fingerprint":"fp",)"
                  R"("state":"firing","severity":"critical","revision":3,"future_key":{"a":1},)"
                  R"("source_silence":{"state":"active","vendor_note":"x"}})"));
  change([](AlertEdit& e) { e.alert.title = "edited"; });
  // Read as raw JSON and not through decodeAlert(), so that the keys are seen exactly as stored.
  json::object stored =
      sql("SELECT data FROM alerts WHERE id = $1", kAlertId).json(0, 0).as_object();
  EXPECT_EQ(json::serialize(stored.at("future_key")), R"({"a":1})");
  EXPECT_EQ(stored.at("source_silence").at("vendor_note"), json::value("x"));
  EXPECT_EQ(stored.at("title"), json::value("edited"));
  EXPECT_EQ(stored.at("revision"), json::value(4));
  // The document had no such key before. Saving writes the known optional key out as null while
  // leaving the unknown ones as they were.
  EXPECT_TRUE(stored.at("acked_at").is_null());
}

}  // namespace
}  // namespace ravenly
