/*
 * Works out whom to page for one alert and brings the alert's own timers in line with the rules. A
 * pass over the rules collects targets, backups and the shortest periods; if none matched, a
 * service policy, policies already attached or finally the responders take over. Escalated backups
 * and policy steps then join the targets. Last, new periods are compared with the old ones, so
 * routing an unchanged alert again does not push running deadlines further out.
 */
#include "app/routing/incident_routing.h"

#include <chrono>

#include "app/escalation/policy_targets.h"
#include "app/routing/quiet_hours.h"
#include "app/routing/rule_match.h"

namespace ravenly {
namespace {

constexpr std::string_view kCritical = "critical";

// The smallest positive period wins; 0 means none so far.
void lowerPeriod(std::int64_t& current, std::int64_t candidate) {
  if (candidate > 0 && (current == 0 || candidate < current)) current = candidate;
}

std::vector<std::string> userIds(const PageTargets& targets) {
  std::vector<std::string> out;
  out.reserve(targets.size());
  for (const auto& [user, at] : targets) out.push_back(user);  // the map keeps them sorted
  return out;
}

}  // namespace

PageTargets routeAlert(Alert& alert, Time now, RoutingReads& reads) {
  const bool critical = alert.severity == kCritical;
  PageTargets targets;
  PageTargets backups;
  std::int64_t escalationDelay = kDefaultEscalationSeconds;
  std::int64_t reminder = 0;
  std::int64_t repage = 0;
  std::string notificationSeverity = alert.severity;
  bool matched = false;
  // Copied before the alert is overwritten further down; without the copies the timer checks would
  // compare each new period with itself.
  const std::int64_t oldReminder = alert.reminder_interval_seconds;
  const std::int64_t oldRepage = alert.ack_repage_seconds;
  const bool oldRepageConfigured = alert.ack_repage_configured;

  for (const Rule& rule : reads.rules()) {
    if (!ruleMatches(rule, alert)) continue;
    const std::int64_t period = reminderPeriod(rule, alert.severity);
    // Matching rules asking for 300, 0 and 60 seconds leave 60: a zero does not switch off another
    // rule's reminders.
    lowerPeriod(reminder, period);
    if (rule.notification_severity == kCritical) notificationSeverity = kCritical;
    lowerPeriod(repage, rule.ack_repage_seconds);
    const Time at = notifyAt(now, rule, alert.severity);
    attachPolicy(alert, rule.id, rule.policy_id, at, reads);
    for (const auto& user : rule.recipient_ids) addTarget(targets, user, at);
    // Backups stand behind reminders: a rule that does not keep reminding
    // about this alert does not escalate it either.
    if (critical || period > 0) {
      for (const auto& user : rule.backup_ids) addTarget(backups, user, at);
      // Only a rule that names backups may shorten the delay. With timeouts 600 and 300 on two
      // such rules it goes 86400, 600, 300; if neither has backups it stays 86400.
      if (!rule.backup_ids.empty() && rule.ack_timeout_seconds > 0 &&
          rule.ack_timeout_seconds < escalationDelay) {
        escalationDelay = rule.ack_timeout_seconds;
      }
    }
    matched = true;
  }

  const std::int64_t defaultReminder = critical ? kDefaultCriticalReminderSeconds : 0;
  if (!matched && !alert.policy_initialized && !alert.service.empty()) {
    std::string policyId = reads.servicePolicy(alert.service);
    if (!policyId.empty()) {
      attachPolicy(alert, "service:" + alert.service, policyId, now, reads);
      reminder = defaultReminder;
      matched = true;
    }
  }
  // An alert that got its policies in an earlier routing is left to them and does not fall through
  // to paging all responders.
  if (!matched && !alert.policies.empty()) {
    reminder = defaultReminder;
    matched = true;
  }
  if (!matched) {
    // Nobody was chosen: everybody who can act is paged at once, whatever
    // the hour, and the (absent) backups would follow soon.
    reminder = defaultReminder;
    for (const auto& user : reads.responders()) addTarget(targets, user, now);
    escalationDelay = kFallbackEscalationSeconds;
  }

  if (alert.escalated) {
    for (const auto& [user, at] : backups) addTarget(targets, user, at);
  }
  policyTargets(alert, targets, now, reads);

  // Set only after the service lookup above has tested it; set earlier, the service's policy would
  // never be attached.
  alert.policy_initialized = true;
  alert.recipients = userIds(targets);
  alert.backup_ids = userIds(backups);

  const bool firing = alert.state == AlertState::Firing;
  // A pending escalation keeps its moment while the delay is unchanged. If the delay drops from
  // 600 to 300, the new moment counts from `now`, not from the original start.
  if (backups.empty() || !firing || alert.escalated) {
    alert.escalate_at.reset();
  } else if (!alert.escalate_at || escalationDelay != alert.ack_policy_seconds) {
    alert.escalate_at = now + std::chrono::seconds(escalationDelay);
  }
  alert.ack_policy_seconds = escalationDelay;

  alert.reminder_configured = true;
  alert.reminder_interval_seconds = reminder;
  alert.notification_severity = notificationSeverity;
  alert.ack_repage_configured = true;
  alert.ack_repage_seconds = repage;

  if (!firing || reminder == 0) {
    alert.next_reminder_at.reset();
  } else if (!alert.next_reminder_at || reminder != oldReminder) {
    alert.next_reminder_at = now + std::chrono::seconds(reminder);
  }

  if (alert.state != AlertState::Acknowledged || repage <= 0) {
    alert.ack_deadline.reset();
  } else if (!alert.ack_deadline || repage != oldRepage || !oldRepageConfigured) {
    alert.ack_deadline = now + std::chrono::seconds(repage);
  }
  return targets;
}

}  // namespace ravenly
