// The post-mortem of one incident (one per incident): read by everyone,
// written by responders and administrators.
import { api, enc } from './api.js';
import { h, field, input, select, errorBox, showError, busy, flash, uid } from './dom.js';
import { canAct } from './state.js';
import { pageable, userName } from './people.js';

const STATUS = [['draft', 'Черновик'], ['published', 'Опубликован']];

function taskRow(task, users, onRemove) {
  const title = input({ value: task.title || '' });
  const owner = select([['', '— без исполнителя —'], ...pageable(users).map((u) => [u.id, u.name])], task.owner_id || '');
  const due = input({ type: 'date', value: task.due || '' });
  const done = h('input', { type: 'checkbox', checked: Boolean(task.done), id: uid() });
  const remove = h('button', { type: 'button', class: 'danger small' }, 'Удалить задачу');
  const el = h('div', { class: 'step' },
    field('Задача', title),
    h('div', { class: 'row' }, field('Исполнитель', owner), field('Срок', due)),
    h('label', { class: 'check' }, done, 'Выполнена'),
    h('div', { class: 'actions' }, remove));
  remove.addEventListener('click', () => onRemove(row));
  const row = {
    el,
    read: () => ({ id: task.id || '', title: title.value, owner_id: owner.value, due: due.value, done: done.checked }),
  };
  return row;
}

function readOnlyView(record, users) {
  const d = record.data;
  return [
    h('p', null, `${d.name} — ${d.status === 'published' ? 'опубликован' : 'черновик'}`),
    h('h3', null, 'Влияние'), h('p', { class: 'desc' }, d.impact || '—'),
    h('h3', null, 'Причина'), h('p', { class: 'desc' }, d.cause || '—'),
    h('h3', null, 'Решение'), h('p', { class: 'desc' }, d.resolution || '—'),
    h('h3', null, 'Задачи'),
    (d.tasks || []).length
      ? h('ul', null, d.tasks.map((t) => h('li', null, `${t.done ? '✔ ' : ''}${t.title}`, t.owner_id ? ` — ${userName(users, t.owner_id)}` : '', t.due ? ` (до ${t.due})` : '')))
      : h('p', { class: 'muted' }, 'Задач нет'),
  ];
}

export function postmortemSection(ctx, alertId, currentAlert, users) {
  const body = h('div', null, h('p', { class: 'loading' }, 'Загрузка…'));
  const loadBox = errorBox();

  async function load() {
    let records;
    try {
      records = await api.get(`/v1/operations/postmortems?alert_id=${enc(alertId)}`);
    } catch (err) {
      body.replaceChildren();
      showError(loadBox, err);
      return;
    }
    if (!ctx.alive()) return;
    const record = records[0] || null;
    if (!canAct()) {
      body.replaceChildren(...(record ? readOnlyView(record, users) : [h('p', { class: 'muted' }, 'Разбора пока нет')]));
      return;
    }
    body.replaceChildren(editor(record));
  }

  function editor(record) {
    let state = record ? { id: record.id, revision: record.revision } : { id: '', revision: 0 };
    const d = record ? record.data : { name: `Разбор: ${currentAlert().title || alertId}`, status: 'draft', tasks: [] };
    const name = input({ value: d.name || '', maxlength: '120' });
    const status = select(STATUS, d.status || 'draft');
    const impact = h('textarea', { rows: '3' }, d.impact || '');
    const cause = h('textarea', { rows: '3' }, d.cause || '');
    const resolution = h('textarea', { rows: '3' }, d.resolution || '');
    const tasksEl = h('div');
    const rows = [];
    const removeRow = (row) => {
      rows.splice(rows.indexOf(row), 1);
      row.el.remove();
    };
    const addRow = (task) => {
      const row = taskRow(task, users, removeRow);
      rows.push(row);
      tasksEl.append(row.el);
    };
    (d.tasks || []).forEach(addRow);
    const addTask = h('button', { type: 'button', class: 'secondary' }, 'Добавить задачу');
    addTask.addEventListener('click', () => addRow({}));
    const box = errorBox();
    const submit = h('button', { type: 'submit' }, record ? 'Сохранить разбор' : 'Создать разбор');
    const form = h('form', { novalidate: true, id: 'postmortem-form' },
      field('Название', name), field('Статус', status), field('Влияние', impact), field('Причина', cause), field('Решение', resolution),
      h('fieldset', null, h('legend', null, 'Задачи по итогам'), tasksEl, addTask), box, h('div', { class: 'actions' }, submit));
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      busy(submit, box, async () => {
        const saved = await api.post('/v1/operations/postmortems', {
          id: state.id, revision: state.revision,
          data: { name: name.value, alert_id: alertId, status: status.value, impact: impact.value, cause: cause.value, resolution: resolution.value, tasks: rows.map((r) => r.read()) },
        });
        state = { id: saved.id, revision: saved.revision };
        flash('Разбор сохранён');
        // Redraw from the stored record so generated task ids and cleaned texts are what is edited next.
        form.replaceWith(editor(saved));
      });
    });
    return form;
  }

  load();
  return [h('h2', { id: 'pm-h' }, 'Разбор инцидента'), loadBox, body];
}
