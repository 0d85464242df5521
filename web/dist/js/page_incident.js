// One incident: its document, the actions a responder may take, the silence at
// the source, the timeline, comments and the post-mortem. The summary and the
// timeline refresh every few seconds; forms are never redrawn under the person.
import { api, enc, ApiError } from './api.js';
import { h, replace, field, input, select, errorBox, showError, busy, flash, timeEl, extLink, newClientId, fmtTime } from './dom.js';
import { canAct } from './state.js';
import { every } from './poll.js';
import { loadUsers, pageable, userName } from './people.js';
import { SEVERITY, STATE, TIMELINE, sevClass, stateClass } from './words.js';
import { postmortemSection } from './postmortem_form.js';

const REFRESH_MS = 4000;

function props(pairs) {
  return h('dl', { class: 'props' }, pairs.filter(Boolean).flatMap(([k, v]) => [h('dt', null, k), h('dd', null, v)]));
}

function chips(map, label) {
  const entries = Object.entries(map || {});
  if (!entries.length) return h('p', { class: 'muted' }, 'нет');
  return h('ul', { class: 'chips', 'aria-label': label }, entries.map(([k, v]) => h('li', null, `${k}=${v}`)));
}

function summary(alert, users) {
  const links = Object.entries(alert.links || {});
  const silence = alert.source_silence;
  return [
    h('p', null,
      h('span', { class: sevClass(alert.severity) }, SEVERITY[alert.severity] || alert.severity || '—'), ' ',
      h('span', { class: stateClass(alert.state), id: 'incident-state' }, STATE[alert.state] || alert.state)),
    alert.description ? h('p', { class: 'desc' }, alert.description) : null,
    props([
      ['Сервис', alert.service || '—'],
      ['Окружение', alert.environment || '—'],
      ['Источник', alert.source_name || '—'],
      ['Событий', String(alert.count ?? 1)],
      ['Открыт', timeEl(alert.created_at)],
      ['Начало проблемы', timeEl(alert.starts_at)],
      ['Последнее событие', timeEl(alert.last_seen)],
      alert.resolved_at ? ['Закрыт', timeEl(alert.resolved_at)] : null,
      alert.acked_at ? ['Подтвердил', [alert.acked_name || userName(users, alert.acked_by), ', ', timeEl(alert.acked_at)]] : null,
      ['Ответственный', alert.assignee_id ? userName(users, alert.assignee_id) : 'не назначен'],
      alert.snooze_until ? ['Пауза до', timeEl(alert.snooze_until)] : null,
      ['Получатели', (alert.recipients || []).map((id) => userName(users, id)).join(', ') || '—'],
      silence ? ['Silence в Alertmanager', `${silence.state}, до ${fmtTime(silence.ends_at)}`] : null,
      ['Ревизия', String(alert.revision)],
    ]),
    h('h2', null, 'Метки'),
    chips(alert.labels, 'Метки'),
    links.length ? h('h2', null, 'Ссылки') : null,
    links.length ? h('ul', null, links.map(([k, v]) => h('li', null, `${k}: `, extLink(v)))) : null,
  ];
}

function timelineList(entries) {
  if (!entries?.length) return h('p', { class: 'muted' }, 'Записей нет');
  return h('ol', { class: 'timeline', id: 'timeline' }, entries.map((e) => h('li', { 'data-kind': e.kind },
    h('div', null, h('strong', null, TIMELINE[e.kind] || e.kind), e.actor ? ` — ${e.actor}` : ''),
    e.detail ? h('div', null, e.detail) : null,
    h('div', { class: 'when' }, timeEl(e.created_at), e.revision ? ` · ревизия ${e.revision}` : '', e.device_id ? ` · устройство ${e.device_id}` : ''))));
}

export async function render(ctx) {
  const id = ctx.params[0];
  const heading = h('h1', null, 'Инцидент');
  const loadBox = errorBox();
  const summaryEl = h('section', { 'aria-label': 'Сводка', class: 'summary' }, h('p', { class: 'loading' }, 'Загрузка…'));
  const actionsEl = h('section', { 'aria-labelledby': 'actions-h' });
  const silenceEl = h('section', { 'aria-labelledby': 'silence-h' });
  const timelineEl = h('div', { 'aria-live': 'off' });
  const commentsEl = h('section', { 'aria-labelledby': 'comments-h' });
  const postmortemEl = h('section', { 'aria-labelledby': 'pm-h' });
  ctx.title('Инцидент');
  ctx.main.append(h('p', null, h('a', { href: '/' }, '← Все инциденты')), heading, loadBox, summaryEl, actionsEl, silenceEl,
    h('section', { 'aria-labelledby': 'timeline-h' }, h('h2', { id: 'timeline-h' }, 'Хронология'), timelineEl), commentsEl, postmortemEl);

  let users = [];
  let detail = null;
  try {
    users = await loadUsers();
  } catch {
    users = [];
  }

  let actions = null;
  let silence = null;
  let comments = null;
  let commentCount = -1;

  async function refresh() {
    let next;
    try {
      next = await api.get(`/v1/alerts/${enc(id)}`);
    } catch (err) {
      if (!ctx.alive()) return;
      showError(loadBox, err);
      if (!detail) summaryEl.replaceChildren();
      return;
    }
    if (!ctx.alive()) return;
    showError(loadBox, null);
    detail = next;
    const alert = detail.alert;
    heading.textContent = alert.title || 'Инцидент';
    ctx.title(alert.title || 'Инцидент');
    replace(summaryEl, summary(alert, users));
    replace(timelineEl, timelineList(detail.timeline));
    // Comments written elsewhere show up in the timeline first; then the thread is fetched again.
    const count = (detail.timeline || []).filter((e) => e.kind === 'comment_added').length;
    if (comments && commentCount >= 0 && count !== commentCount) comments.refresh();
    commentCount = count;
    if (actions) actions.update(alert);
    if (silence) silence.update(alert, detail.source_connector);
  }

  await refresh();
  if (!detail) return;
  if (canAct()) {
    actions = actionsPanel(id, users, () => detail.alert, refresh);
    actionsEl.append(...actions.nodes);
    actions.update(detail.alert);
    silence = silencePanel(id, () => detail.alert, refresh);
    silenceEl.append(...silence.nodes);
    silence.update(detail.alert, detail.source_connector);
  }
  comments = commentsSection(ctx, id);
  commentsEl.append(...comments.nodes);
  postmortemEl.append(...postmortemSection(ctx, id, () => detail.alert, users));
  every(ctx, REFRESH_MS, refresh);
}

function actionsPanel(id, users, current, refresh) {
  const box = errorBox();
  const ack = h('button', { type: 'button', id: 'action-ack' }, 'Подтвердить (ACK)');
  const resume = h('button', { type: 'button', class: 'secondary', id: 'action-resume' }, 'Снять паузу');
  const minutes = input({ type: 'number', min: '1', max: '10080', value: '30', inputmode: 'numeric' });
  const snooze = h('button', { type: 'button', class: 'secondary', id: 'action-snooze' }, 'Отложить');
  const assignee = select([['', '— без ответственного —'], ...pageable(users).map((u) => [u.id, u.name])], current().assignee_id || '');
  const assign = h('button', { type: 'button', class: 'secondary', id: 'action-assign' }, 'Назначить');
  const closed = h('p', { class: 'muted', hidden: true }, 'Инцидент закрыт источником мониторинга; действия недоступны.');
  const controls = h('div', null,
    h('div', { class: 'actions' }, ack, resume),
    h('div', { class: 'row' }, field('Пауза, минут (1–10080)', minutes), h('div', { class: 'field' }, snooze)),
    h('div', { class: 'row' }, field('Ответственный', assignee), h('div', { class: 'field' }, assign)));
  const all = [ack, resume, snooze, assign];

  async function act(button, body) {
    await busy(all, box, async () => {
      try {
        await api.post(`/v1/alerts/${enc(id)}/actions`, { ...body, revision: current().revision });
        flash('Готово');
      } finally {
        await refresh();
      }
    });
  }
  ack.addEventListener('click', () => act(ack, { action: 'ack' }));
  resume.addEventListener('click', () => act(resume, { action: 'resume' }));
  snooze.addEventListener('click', () => act(snooze, { action: 'snooze', minutes: Number(minutes.value) }));
  assign.addEventListener('click', () => act(assign, { action: 'assign', assignee_id: assignee.value }));

  return {
    nodes: [h('h2', { id: 'actions-h' }, 'Действия'), closed, controls, box],
    update(alert) {
      const resolved = alert.state === 'resolved';
      closed.hidden = !resolved;
      controls.hidden = resolved;
      ack.hidden = alert.state === 'acknowledged';
      resume.hidden = alert.state !== 'snoozed';
    },
  };
}

function silencePanel(id, current, refresh) {
  const heading = h('h2', { id: 'silence-h' }, 'Silence в Alertmanager');
  const box = errorBox();
  const info = h('div');
  const minutes = input({ type: 'number', min: '1', max: '10080', value: '60', inputmode: 'numeric' });
  const comment = h('textarea', { rows: '2', maxlength: '500' });
  const previewButton = h('button', { type: 'button', class: 'secondary' }, 'Проверить охват');
  const createButton = h('button', { type: 'button', disabled: true }, 'Создать silence');
  const cancelButton = h('button', { type: 'button', class: 'danger' }, 'Снять silence');
  const coverage = h('div', { 'aria-live': 'polite' });
  const form = h('div', null, field('Длительность, минут (1–10080)', minutes), field('Комментарий: почему создаётся silence', comment),
    h('div', { class: 'actions' }, previewButton, createButton), coverage);
  const wrap = h('div', { hidden: true }, heading, info, form, h('div', { class: 'actions' }, cancelButton), box);
  let preview = null;
  let clientId = newClientId('sil_');

  previewButton.addEventListener('click', () => busy([previewButton, createButton], box, async () => {
    preview = await api.post(`/v1/alerts/${enc(id)}/source-silence/preview`);
    replace(coverage, h('p', null, `Под silence попадут алертов в Alertmanager: ${preview.matched_alerts}`),
      h('ul', { class: 'chips', 'aria-label': 'Matchers' }, (preview.matchers || []).map((m) => h('li', null, `${m.name}${m.isEqual ? '=' : '!='}${m.isRegex ? '~' : ''}"${m.value}"`))));
    createButton.disabled = !(preview.matched_alerts > 0);
  }));
  createButton.addEventListener('click', () => busy([previewButton, createButton], box, async () => {
    try {
      await api.post(`/v1/alerts/${enc(id)}/source-silence`, {
        minutes: Number(minutes.value), expected_matches: preview ? preview.matched_alerts : 0,
        comment: comment.value, client_id: clientId, revision: current().revision,
      });
      flash('Silence создан');
      clientId = newClientId('sil_');
      preview = null;
      coverage.replaceChildren();
      comment.value = '';
    } catch (err) {
      if (err instanceof ApiError && err.status === 409) preview = null;
      throw err;
    } finally {
      createButton.disabled = !preview;
      await refresh();
    }
  }));
  cancelButton.addEventListener('click', () => busy(cancelButton, box, async () => {
    await api.del(`/v1/alerts/${enc(id)}/source-silence`);
    flash('Silence снят, пейдж возобновлён');
    await refresh();
  }));

  return {
    nodes: [wrap],
    update(alert, connector) {
      const active = alert.source_silence && alert.source_silence.state === 'active';
      const available = connector && connector.enabled && alert.state !== 'resolved';
      wrap.hidden = !(active || available);
      form.hidden = Boolean(active) || !available;
      cancelButton.hidden = !active;
      if (active) {
        const sil = alert.source_silence;
        replace(info, h('p', null, `Действует до ${fmtTime(sil.ends_at)}. Создал: ${sil.created_by_name || '—'}.`),
          sil.comment ? h('p', null, `Комментарий: ${sil.comment}`) : null,
          sil.last_error ? h('p', { class: 'form-error' }, `Последняя проверка: ${sil.last_error}`) : null);
      } else {
        info.replaceChildren();
      }
    },
  };
}

function commentsSection(ctx, id) {
  const list = h('ul', { class: 'cards', id: 'comments' });
  const more = h('button', { type: 'button', class: 'secondary', hidden: true }, 'Показать ещё');
  const loadBox = errorBox();
  let next = '';
  let firstPageLoaded = false;
  const shown = new Set();

  function item(c) {
    return h('li', { class: 'card', 'data-id': c.id }, h('p', { class: 'desc' }, c.body),
      h('div', { class: 'meta' }, h('span', null, c.author_name), timeEl(c.created_at)));
  }
  async function load(before) {
    try {
      const page = await api.get(`/v1/alerts/${enc(id)}/comments${before ? `?before=${enc(before)}` : ''}`);
      if (!ctx.alive()) return;
      showError(loadBox, null);
      const fresh = (page.comments || []).filter((c) => !shown.has(c.id));
      for (const c of fresh) shown.add(c.id);
      if (before || !firstPageLoaded) {
        list.append(...fresh.map(item));
        next = page.next || '';
        more.hidden = !next;
        firstPageLoaded = true;
      } else {
        // The first page fetched again: new comments go on top; the cursor for older pages stays.
        list.prepend(...fresh.map(item));
      }
    } catch (err) {
      showError(loadBox, err);
    }
  }
  more.addEventListener('click', () => busy(more, loadBox, () => load(next)));

  const nodes = [h('h2', { id: 'comments-h' }, 'Комментарии')];
  if (canAct()) {
    const body = h('textarea', { rows: '3', maxlength: '2000' });
    const box = errorBox();
    const submit = h('button', { type: 'submit' }, 'Добавить комментарий');
    const form = h('form', { novalidate: true }, field('Новый комментарий', body), box, h('div', { class: 'actions' }, submit));
    // One client id per comment being written: a retried post after a lost answer is not doubled.
    let clientId = newClientId('cmt_');
    let clientText = '';
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      if (body.value !== clientText) {
        clientId = newClientId('cmt_');
        clientText = body.value;
      }
      busy(submit, box, async () => {
        const comment = await api.post(`/v1/alerts/${enc(id)}/comments`, { body: body.value, client_id: clientId });
        if (!shown.has(comment.id)) {
          shown.add(comment.id);
          list.prepend(item(comment));
        }
        body.value = '';
        clientText = '';
        flash('Комментарий добавлен');
      });
    });
    nodes.push(form);
  }
  nodes.push(loadBox, list, more);
  load('');
  return { nodes, refresh: () => load('') };
}
