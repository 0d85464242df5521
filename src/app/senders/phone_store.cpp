/*
 * Keeps phone settings and moves notifications through their statuses. A row goes from pending to
 * sending, and from there to sent, failed or uncertain; a pending row can also be cancelled, and
 * later revived if it was never attempted. The WHERE clauses enforce much of this, so an update
 * that comes too late matches no row instead of raising an error. The functions use the caller's
 * executor and never commit, which leaves transaction boundaries to the caller.
 */
#include "app/senders/phone_store.h"

#include <stdexcept>

#include "app/alerts/alert_store.h"
#include "core/json.h"
#include "db/text_array.h"

namespace ravenly {
namespace {

// $1 is the user and $2 the workspace, the reverse of the order in which contact() receives them.
constexpr std::string_view kContact = R"sql(
SELECT user_id, phone, sms, voice, delay_seconds FROM notification_contacts
 WHERE user_id = $1 AND workspace_id = $2)sql";

// The WHERE clause keeps an update from ever reaching a row of another
// workspace (user ids are unique, so it never should).
constexpr std::string_view kSaveContact = R"sql(
INSERT INTO notification_contacts (user_id, workspace_id, phone, sms, voice, delay_seconds)
VALUES ($1, $2, $3, $4, $5, $6)
ON CONFLICT (user_id) DO UPDATE
   SET phone = EXCLUDED.phone, sms = EXCLUDED.sms, voice = EXCLUDED.voice,
       delay_seconds = EXCLUDED.delay_seconds
 WHERE notification_contacts.workspace_id = EXCLUDED.workspace_id
RETURNING user_id, phone, sms, voice, delay_seconds)sql";

// The join also requires the user to belong to the contact's workspace, so settings without a
// matching user are not returned.
constexpr std::string_view kPageableContacts = R"sql(
SELECT c.user_id, c.phone, c.sms, c.voice, c.delay_seconds
  FROM notification_contacts c
  JOIN users u ON u.id = c.user_id AND u.workspace_id = c.workspace_id
 WHERE c.workspace_id = $1 AND NOT u.disabled AND u.role <> 'viewer'
   AND c.user_id = ANY($2::text[])
 ORDER BY c.user_id)sql";

// Only pending rows match: a notification already "sending" can no longer be called back.
constexpr std::string_view kCancelPending = R"sql(
UPDATE phone_notifications SET status = 'cancelled'
 WHERE workspace_id = $1 AND alert_id = $2 AND status = 'pending')sql";

// `<> ALL` is true for an empty array, so an empty list of kept users cancels every pending row of
// the alert.
constexpr std::string_view kCancelPendingOfOthers = R"sql(
UPDATE phone_notifications SET status = 'cancelled'
 WHERE workspace_id = $1 AND alert_id = $2 AND status = 'pending'
   AND user_id <> ALL($3::text[]))sql";

// A notification that was ever attempted is final: sending it again could
// reach the person twice.
constexpr std::string_view kSchedule = R"sql(
INSERT INTO phone_notifications (id, workspace_id, alert_id, user_id, phone, channel, next_attempt)
VALUES ($1, $2, $3, $4, $5, $6, $7)
ON CONFLICT (id) DO UPDATE
   SET status = 'pending', next_attempt = EXCLUDED.next_attempt, phone = EXCLUDED.phone
 WHERE phone_notifications.status = 'cancelled' AND phone_notifications.attempted_at IS NULL)sql";

// The age is measured from the attempted_at written by kMarkSending. Two minutes is well above the
// 15-second call limit plus the 10 seconds allowed for writing the outcome, so a send still in
// progress is not normally caught.
constexpr std::string_view kMarkStuck = R"sql(
UPDATE phone_notifications
   SET status = 'uncertain', last_error = 'Worker stopped during provider request'
 WHERE status = 'sending' AND attempted_at < now() - interval '2 minutes')sql";

// SKIP LOCKED lets parallel workers take different rows instead of waiting for each other. The id
// settles the order of rows due at the same moment.
constexpr std::string_view kTakeDue = R"sql(
SELECT id, workspace_id, alert_id, user_id, phone, channel FROM phone_notifications
 WHERE status = 'pending' AND next_attempt <= now()
 ORDER BY next_attempt, id
 LIMIT 1
 FOR UPDATE SKIP LOCKED)sql";

// $4 is the number copied into the row when it was scheduled, so a user who has since changed
// numbers is not contacted on the old one. $5 picks the switch to test: 'sms' reads c.sms,
// anything else c.voice.
constexpr std::string_view kStillWanted = R"sql(
SELECT EXISTS (SELECT 1 FROM alerts a
                WHERE a.id = $1 AND a.workspace_id = $2 AND a.state = 'firing')
   AND EXISTS (SELECT 1 FROM users u
                 JOIN notification_contacts c ON c.user_id = u.id
                WHERE u.id = $3 AND u.workspace_id = $2 AND NOT u.disabled
                  AND u.role <> 'viewer' AND c.phone = $4
                  AND CASE WHEN $5 = 'sms' THEN c.sms ELSE c.voice END))sql";

// There is no check on the current status, so the caller should hold the row's lock, as tickPhone
// does after takeDue.
constexpr std::string_view kSetStatus = R"sql(
UPDATE phone_notifications SET status = $2 WHERE id = $1)sql";

// Setting attempted_at does two jobs: it starts the clock for kMarkStuck and stops kSchedule from
// ever reviving the row.
constexpr std::string_view kMarkSending = R"sql(
UPDATE phone_notifications SET status = 'sending', attempted_at = now() WHERE id = $1)sql";

// If kMarkStuck has already turned the row "uncertain", a late outcome changes nothing.
constexpr std::string_view kStoreOutcome = R"sql(
UPDATE phone_notifications SET status = $2, last_error = $3, provider_id = $4
 WHERE id = $1 AND status = 'sending')sql";

}  // namespace

std::optional<PhoneContact> PhoneStore::contact(db::Executor& db, std::string_view workspaceId,
                                                std::string_view userId) {
  return db.exec(kContact, userId, workspaceId).optionalOne<PhoneContact>();
}

PhoneContact PhoneStore::saveContact(db::Executor& db, std::string_view workspaceId,
                                     const PhoneContact& contact) {
  auto rows = db.exec(kSaveContact, contact.userId, workspaceId, contact.phone, contact.sms,
                      contact.voice, contact.delaySeconds);
  // The upsert returns no row only when the user id exists under another workspace and its WHERE
  // clause blocked the update.
  if (rows.empty()) throw std::runtime_error("phone settings of another workspace");
  return rows.one<PhoneContact>();
}

std::vector<PhoneContact> PhoneStore::pageableContacts(db::Executor& db,
                                                       std::string_view workspaceId,
                                                       const std::vector<std::string>& userIds) {
  return db.exec(kPageableContacts, workspaceId, db::textArray(userIds)).all<PhoneContact>();
}

// A null `keepUsers` means no exceptions.
void PhoneStore::cancelPending(db::Executor& db, std::string_view workspaceId,
                               std::string_view alertId,
                               const std::vector<std::string>* keepUsers) {
  if (keepUsers) {
    db.exec(kCancelPendingOfOthers, workspaceId, alertId, db::textArray(*keepUsers));
  } else {
    db.exec(kCancelPending, workspaceId, alertId);
  }
}

// The caller is not told whether the row was inserted, revived or left alone. A row cancelled
// before any attempt becomes pending with the new time and phone; one already sent stays as it is.
void PhoneStore::schedule(db::Executor& db, const PhoneNotification& n, Time nextAttempt) {
  db.exec(kSchedule, n.id, n.workspaceId, n.alertId, n.userId, n.phone, n.channel, nextAttempt);
}

void PhoneStore::markStuckUncertain(db::Executor& db) { db.exec(kMarkStuck); }

// Takes a Tx because the row lock lasts only until the transaction ends. The caller must change
// the status before committing, or the same row will be picked again.
std::optional<PhoneNotification> PhoneStore::takeDue(db::Tx& tx) {
  return tx.exec(kTakeDue).optionalOne<PhoneNotification>();
}

// The query has no outer FROM and so yields exactly one row, even when the alert or user is gone;
// reading cell (0, 0) needs no check for an empty result.
bool PhoneStore::stillWanted(db::Executor& db, const PhoneNotification& n) {
  return db.exec(kStillWanted, n.alertId, n.workspaceId, n.userId, n.phone, n.channel)
      .boolean(0, 0);
}

void PhoneStore::setStatus(db::Executor& db, std::string_view id, std::string_view status) {
  db.exec(kSetStatus, id, status);
}

void PhoneStore::markSending(db::Executor& db, std::string_view id) { db.exec(kMarkSending, id); }

void PhoneStore::storeOutcome(db::Executor& db, std::string_view id, std::string_view status,
                              std::string_view lastError, std::string_view providerId) {
  db.exec(kStoreOutcome, id, status, lastError, providerId);
}

// The channel, "sms" or "voice", is recorded as the actor.
void PhoneStore::timelineRow(db::Executor& db, const PhoneNotification& n, std::string_view kind,
                             std::string_view detail) {
  recordTimeline(db, TimelineEntry{.workspaceId = n.workspaceId,
                                   .alertId = n.alertId,
                                   .kind = std::string(kind),
                                   .actor = n.channel,
                                   .detail = std::string(detail)});
}

}  // namespace ravenly
