// Russian names for the server's codes (states, severities, roles, timeline kinds).

export const SEVERITY = { critical: 'критический', warning: 'предупреждение', info: 'информация' };
export const STATE = { firing: 'активен', acknowledged: 'подтверждён', snoozed: 'на паузе', resolved: 'закрыт' };
export const ROLE = { admin: 'администратор', responder: 'дежурный', viewer: 'наблюдатель' };
export const ROLE_OPTIONS = [['responder', 'Дежурный'], ['viewer', 'Наблюдатель'], ['admin', 'Администратор']];
export const KINDS = [['generic', 'Generic JSON'], ['alertmanager', 'Prometheus Alertmanager'], ['grafana', 'Grafana'], ['sentry', 'Sentry'], ['zabbix', 'Zabbix']];

export const TIMELINE = {
  accepted: 'Инцидент открыт',
  deduplicated: 'Повторное событие',
  resolved: 'Закрыт источником',
  reopened: 'Открыт снова',
  severity_upgraded: 'Повышена срочность',
  source_silence_interrupted: 'Silence прерван',
  ignored: 'Событие проигнорировано',
  acted: 'Действие',
  comment_added: 'Комментарий',
  merged: 'Объединён',
  source_silence_created: 'Создан silence',
  source_silence_cancelled: 'Silence снят',
  source_silence_expired: 'Silence истёк',
  reminder: 'Напоминание',
  escalated: 'Эскалация на резерв',
  policy_escalated: 'Следующий этап эскалации',
  snooze_expired: 'Пауза закончилась',
  ack_timeout: 'Подтверждение истекло',
  ack_policy_updated: 'Обновлены сроки подтверждения',
  reminder_policy_updated: 'Обновлены напоминания',
  queued: 'Поставлено в очередь доставки',
  dispatched: 'Передано устройству',
  received: 'Получено устройством',
  displayed: 'Показано на устройстве',
  phone_sent: 'SMS или звонок отправлен',
  phone_failed: 'SMS или звонок не удался',
};

export const sevClass = (sev) => `badge sev-${['critical', 'warning', 'info'].includes(sev) ? sev : 'info'}`;
export const stateClass = (state) => `badge state-${['firing', 'acknowledged', 'snoozed', 'resolved'].includes(state) ? state : 'firing'}`;
