// Routing rules: the list, an editor whose refusals are shown in the server's
// words with the form kept as typed, and a preview against a sample event.
import { api, enc } from './api.js';
import { h, replace, field, input, select, errorBox, showError, busy, flash, checkbox, skeletonCards, numberOr, timeEl } from './dom.js';
import { isAdmin } from './state.js';
import { loadUsers, pageable, peoplePicker, userName } from './people.js';
import { SEVERITY } from './words.js';
import { timezoneInput } from './zones.js';

const SEVERITIES = [['', 'любая'], ['critical', 'critical'], ['warning', 'warning'], ['info', 'info']];
const REMINDER = [['severity', 'только для critical'], ['repeat', 'для всех'], ['off', 'выключены']];

function parseLabels(text) {
  const labels = {};
  const lines = text.split('\n');
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i].trim();
    if (!line) continue;
    const eq = line.indexOf('=');
    if (eq <= 0) throw new Error(`Метки, строка ${i + 1}: ожидается имя=значение`);
    labels[line.slice(0, eq).trim()] = line.slice(eq + 1).trim();
  }
  return labels;
}

const labelsText = (labels) => Object.entries(labels || {}).map(([k, v]) => `${k}=${v}`).join('\n');

export async function render(ctx) {
  ctx.title('Правила');
  const loadBox = errorBox();
  const list = h('ul', { class: 'cards', id: 'rule-list' });
  const editorArea = h('div');
  const skeleton = skeletonCards(2);
  // Disabled until the people, sources and policies the editor offers are loaded.
  const addButton = h('button', { type: 'button', hidden: !isAdmin(), disabled: true }, 'Новое правило');
  ctx.main.append(h('h1', null, 'Правила маршрутизации'),
    h('p', { class: 'muted' }, 'Правило решает, кого и как настойчиво пейджить по совпавшим инцидентам. Если не совпало ни одно правило, пейджатся все администраторы и дежурные.'),
    h('div', { class: 'actions' }, addButton), editorArea, loadBox, skeleton, list);

  let users = [];
  let sources = [];
  let policies = [];
  try {
    [users, sources, policies] = await Promise.all([loadUsers(), api.get('/v1/sources'), api.get('/v1/operations/policies').catch(() => [])]);
  } catch (err) {
    showError(loadBox, err);
  }
  if (!ctx.alive()) return;
  let rules = [];

  async function load() {
    try {
      rules = await api.get('/v1/rules');
      if (!ctx.alive()) return;
      showError(loadBox, null);
      replace(list, rules.length ? rules.map(ruleCard) : h('li', { class: 'muted' }, 'Правил пока нет'));
    } catch (err) {
      showError(loadBox, err);
    } finally {
      skeleton.remove();
    }
  }

  function ruleCard(rule) {
    const m = rule.match || {};
    const cond = [
      m.source_id ? `источник ${sources.find((s) => s.id === m.source_id)?.name || m.source_id}` : null,
      m.severity ? `severity ${m.severity}` : null,
      m.service ? `сервис ${m.service}` : null,
      m.environment ? `окружение ${m.environment}` : null,
      ...Object.entries(m.labels || {}).map(([k, v]) => `${k}=${v}`),
    ].filter(Boolean);
    const open = h('button', { type: 'button', class: 'secondary small' }, isAdmin() ? 'Изменить' : 'Открыть');
    open.addEventListener('click', () => edit(rule));
    return h('li', { class: 'card' },
      h('span', { class: 'card-title' }, rule.name),
      h('div', { class: 'meta' },
        h('span', { class: rule.enabled ? 'badge state-acknowledged' : 'badge state-resolved' }, rule.enabled ? 'включено' : 'выключено'),
        h('span', null, cond.length ? `Условия: ${cond.join(', ')}` : 'Все инциденты'),
        h('span', null, `Получатели: ${(rule.recipient_ids || []).map((id) => userName(users, id)).join(', ') || '—'}`)),
      h('div', { class: 'actions' }, open));
  }

  function edit(rule) {
    replace(editorArea, editor(rule));
    editorArea.querySelector('input')?.focus();
  }

  function editor(rule) {
    const r = rule || { enabled: true, match: { labels: {} }, recipient_ids: [], backup_ids: [], ack_timeout_seconds: 300, reminder_mode: 'severity', reminder_interval_seconds: 180, ack_repage_seconds: 0 };
    const m = r.match || {};
    const name = input({ value: r.name || '' });
    const enabled = checkbox('Правило включено', r.enabled);
    const source = select([['', 'любой'], ...sources.filter((s) => !s.revoked || s.id === m.source_id).map((s) => [s.id, s.name])], m.source_id || '');
    const severity = select(SEVERITIES, m.severity || '');
    const service = input({ value: m.service || '' });
    const environment = input({ value: m.environment || '' });
    const labels = h('textarea', { rows: '3', placeholder: 'team=db' }, labelsText(m.labels));
    const recipients = peoplePicker('Получатели', pageable(users), r.recipient_ids);
    const backups = peoplePicker('Резерв (если никто не подтвердил)', pageable(users), r.backup_ids);
    const policy = select([['', 'без политики'], ...policies.map((p) => [p.id, p.data.name])], r.policy_id || '');
    const ackTimeout = input({ type: 'number', value: String(r.ack_timeout_seconds ?? 300), inputmode: 'numeric' });
    const quietStart = input({ value: r.quiet_start || '', placeholder: '22:00' });
    const quietEnd = input({ value: r.quiet_end || '', placeholder: '08:00' });
    const timezone = timezoneInput(r.timezone || '');
    const reminderMode = select(REMINDER, r.reminder_mode || 'severity');
    const reminderInterval = input({ type: 'number', value: String(r.reminder_interval_seconds ?? 180), inputmode: 'numeric' });
    const notifySeverity = select([['', 'как у инцидента'], ['critical', 'всегда critical']], r.notification_severity || '');
    const repage = input({ type: 'number', value: String(r.ack_repage_seconds ?? 0), inputmode: 'numeric' });
    const box = errorBox();
    const save = h('button', { type: 'submit' }, 'Сохранить правило');
    const cancel = h('button', { type: 'button', class: 'secondary' }, 'Закрыть');
    cancel.addEventListener('click', () => editorArea.replaceChildren());

    function read() {
      return {
        id: r.id || '',
        name: name.value,
        enabled: enabled.box.checked,
        policy_id: policy.value,
        match: { source_id: source.value, severity: severity.value, service: service.value.trim(), environment: environment.value.trim(), labels: parseLabels(labels.value) },
        recipient_ids: recipients.read(),
        backup_ids: backups.read(),
        ack_timeout_seconds: numberOr(ackTimeout.value),
        quiet_start: quietStart.value.trim(),
        quiet_end: quietEnd.value.trim(),
        timezone: timezone.input.value.trim(),
        remind: false,
        reminder_mode: reminderMode.value,
        reminder_interval_seconds: numberOr(reminderInterval.value),
        notification_severity: notifySeverity.value,
        ack_repage_seconds: numberOr(repage.value),
      };
    }

    const kids = [
      h('h2', null, rule ? `Правило «${rule.name}»` : 'Новое правило'),
      field('Название', name), enabled.el,
      h('fieldset', null, h('legend', null, 'Условия'),
        h('div', { class: 'row' }, field('Источник', source), field('Severity', severity)),
        h('div', { class: 'row' }, field('Сервис', service), field('Окружение', environment)),
        field('Метки (по одной на строке, имя=значение)', labels)),
      recipients.el, backups.el,
      field('Политика эскалации', policy),
      field('Ожидание ACK до пейджа резерва, секунд (10–86400)', ackTimeout),
      h('fieldset', null, h('legend', null, 'Тихие часы (critical пейджится всегда)'),
        h('div', { class: 'row' }, field('Начало, ЧЧ:ММ', quietStart), field('Конец, ЧЧ:ММ', quietEnd)), timezone.el),
      h('div', { class: 'row' }, field('Напоминания', reminderMode), field('Интервал напоминаний, секунд (60–86400)', reminderInterval)),
      h('div', { class: 'row' }, field('Срочность уведомления', notifySeverity), field('Повторный пейдж после ACK, секунд (0 или 60–604800)', repage)),
      box,
    ];
    const buttons = [];
    if (isAdmin()) buttons.push(save);
    if (isAdmin() && rule) {
      const del = h('button', { type: 'button', class: 'danger' }, 'Удалить правило');
      del.addEventListener('click', () => {
        if (!window.confirm(`Удалить правило «${rule.name}»?`)) return;
        busy(del, box, async () => {
          await api.del(`/v1/rules/${enc(rule.id)}`);
          editorArea.replaceChildren();
          flash('Правило удалено');
          await load();
        });
      });
      buttons.push(del);
    }
    buttons.push(cancel);
    kids.push(h('div', { class: 'actions' }, buttons));
    const form = h('form', { novalidate: true, id: 'rule-form' }, kids);
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      if (!isAdmin()) return;
      busy(save, box, async () => {
        const stored = await api.post('/v1/rules', read());
        r.id = stored.id;
        flash('Правило сохранено');
        await load();
        edit(stored);
      });
    });
    // The preview sits outside the form, so Enter in its fields never saves the rule.
    return h('div', { class: 'panel' }, form, previewPanel(read));
  }

  function previewPanel(read) {
    const source = select([['', '—'], ...sources.map((s) => [s.id, s.name])], '');
    const severity = select([['critical', 'critical'], ['warning', 'warning'], ['info', 'info']], 'warning');
    const service = input();
    const environment = input();
    const labels = h('textarea', { rows: '2', placeholder: 'team=db' });
    const box = errorBox();
    const run = h('button', { type: 'button', class: 'secondary' }, 'Проверить правило');
    const result = h('div', { 'aria-live': 'polite', id: 'rule-preview' });
    run.addEventListener('click', () => busy(run, box, async () => {
      const answer = await api.post('/v1/rules/preview', {
        rule: read(), source_id: source.value,
        event: { severity: severity.value, service: service.value, environment: environment.value, labels: parseLabels(labels.value), title: 'Пример', status: 'firing' },
      });
      replace(result, h('dl', { class: 'props' },
        h('dt', null, 'Совпадает'), h('dd', null, answer.matched ? 'да' : 'нет'),
        h('dt', null, 'Получатели'), h('dd', null, (answer.recipient_ids || []).map((id) => userName(users, id)).join(', ') || '—'),
        h('dt', null, 'Резерв'), h('dd', null, (answer.backup_ids || []).map((id) => userName(users, id)).join(', ') || '—'),
        h('dt', null, 'Доставка не раньше'), h('dd', null, timeEl(answer.deliver_after)),
        h('dt', null, 'Напоминания'), h('dd', null, answer.reminder_interval_seconds ? `каждые ${answer.reminder_interval_seconds} с` : 'нет'),
        h('dt', null, 'Срочность уведомления'), h('dd', null, SEVERITY[answer.notification_severity] || answer.notification_severity),
        h('dt', null, 'Повторный пейдж после ACK'), h('dd', null, answer.ack_repage_seconds ? `${answer.ack_repage_seconds} с` : 'нет')));
    }));
    return h('fieldset', null, h('legend', null, 'Проверка на примере события'),
      h('div', { class: 'row' }, field('Источник', source), field('Severity', severity)),
      h('div', { class: 'row' }, field('Сервис', service), field('Окружение', environment)),
      field('Метки события', labels), box, h('div', { class: 'actions' }, run), result);
  }

  addButton.addEventListener('click', () => edit(null));
  addButton.disabled = false;
  await load();
}
