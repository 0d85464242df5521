// Operations records (schedules, escalation policies, teams, services): one
// list-and-editor page per kind. Saves carry the revision that was read, so a
// concurrent edit is refused by the server instead of being overwritten.
import { api } from './api.js';
import { h, replace, field, input, select, errorBox, showError, busy, flash, skeletonCards, numberOr, timeEl, uid } from './dom.js';
import { isAdmin } from './state.js';
import { loadUsers, pageable, peoplePicker, orderedPeople, userName } from './people.js';
import { timezoneInput, wallToInstant, instantToWall } from './zones.js';
import { coverageChart } from './charts.js';

const WEEKDAYS = [[1, 'Пн'], [2, 'Вт'], [3, 'Ср'], [4, 'Чт'], [5, 'Пт'], [6, 'Сб'], [0, 'Вс']];

const KINDS = {
  schedules: { title: 'Расписания дежурств', one: 'расписание', add: 'Новое расписание', empty: 'Расписаний пока нет', form: scheduleForm, meta: scheduleMeta },
  policies: { title: 'Политики эскалации', one: 'политику', add: 'Новая политика', empty: 'Политик пока нет', form: policyForm, meta: policyMeta },
  teams: { title: 'Команды', one: 'команду', add: 'Новая команда', empty: 'Команд пока нет', form: teamForm, meta: teamMeta },
  services: { title: 'Сервисы', one: 'сервис', add: 'Новый сервис', empty: 'Сервисов пока нет', form: serviceForm, meta: serviceMeta },
};

export async function render(ctx) {
  const kind = ctx.params[0];
  const conf = KINDS[kind];
  ctx.title(conf.title);
  const loadBox = errorBox();
  const list = h('ul', { class: 'cards', id: `${kind}-list` });
  const editorArea = h('div');
  const skeleton = skeletonCards(2);
  // Disabled until the people and records the editor offers are loaded.
  const addButton = h('button', { type: 'button', hidden: !isAdmin(), disabled: true }, conf.add);
  ctx.main.append(h('h1', null, conf.title), h('div', { class: 'actions' }, addButton), editorArea, loadBox, skeleton, list);

  // Reference data the forms pick from.
  const refs = { users: [], teams: [], policies: [], schedules: [] };
  try {
    const [users, teams, policies, schedules] = await Promise.all([
      loadUsers(),
      kind === 'schedules' || kind === 'services' ? api.get('/v1/operations/teams') : [],
      kind === 'services' ? api.get('/v1/operations/policies') : [],
      kind === 'policies' ? api.get('/v1/operations/schedules') : [],
    ]);
    Object.assign(refs, { users, teams, policies, schedules });
  } catch (err) {
    showError(loadBox, err);
  }
  if (!ctx.alive()) return;

  async function load() {
    try {
      const records = await api.get(`/v1/operations/${kind}`);
      if (!ctx.alive()) return;
      showError(loadBox, null);
      replace(list, records.length ? records.map(card) : h('li', { class: 'muted' }, conf.empty));
    } catch (err) {
      showError(loadBox, err);
    } finally {
      skeleton.remove();
    }
  }

  function card(record) {
    const open = h('button', { type: 'button', class: 'secondary small' }, isAdmin() ? 'Изменить' : 'Открыть');
    open.addEventListener('click', () => edit(record));
    return h('li', { class: 'card' }, h('span', { class: 'card-title' }, record.data.name),
      h('div', { class: 'meta' }, conf.meta(record.data, refs), h('span', null, 'Изменено: ', timeEl(record.updated_at))),
      h('div', { class: 'actions' }, open));
  }

  function edit(record) {
    let envelope = record ? { id: record.id, revision: record.revision } : { id: '', revision: 0 };
    const built = conf.form(record ? record.data : null, refs, ctx);
    const box = errorBox();
    const save = h('button', { type: 'submit' }, 'Сохранить');
    const close = h('button', { type: 'button', class: 'secondary' }, 'Закрыть');
    close.addEventListener('click', () => editorArea.replaceChildren());
    const form = h('form', { class: 'panel', novalidate: true, id: `${kind}-form` },
      h('h2', null, record ? `Изменить: ${record.data.name}` : conf.add),
      built.el, box, h('div', { class: 'actions' }, isAdmin() ? save : null, close), built.extra || null);
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      if (!isAdmin()) return;
      busy(save, box, async () => {
        const stored = await api.post(`/v1/operations/${kind}`, { id: envelope.id, revision: envelope.revision, data: built.read() });
        envelope = { id: stored.id, revision: stored.revision };
        flash('Сохранено');
        await load();
      });
    });
    replace(editorArea, form);
    form.querySelector('input')?.focus();
  }

  addButton.addEventListener('click', () => edit(null));
  addButton.disabled = false;
  await load();
}

function scheduleMeta(d, refs) {
  return [h('span', null, `Ротация: ${d.rotation_days} дн.`), h('span', null, `Участники: ${(d.user_ids || []).map((id) => userName(refs.users, id)).join(', ')}`),
    h('span', null, `Пояс: ${d.timezone || 'UTC'}`)];
}
function policyMeta(d) {
  return [h('span', null, `Этапов: ${(d.steps || []).length}`), h('span', null, `Повторов: ${d.repeats || 0}`)];
}
function teamMeta(d, refs) {
  return [h('span', null, `Участники: ${(d.user_ids || []).map((id) => userName(refs.users, id)).join(', ') || '—'}`)];
}
function serviceMeta(d, refs) {
  const team = refs.teams.find((t) => t.id === d.team_id);
  const policy = refs.policies.find((p) => p.id === d.policy_id);
  return [h('span', null, `Команда: ${team ? team.data.name : '—'}`), h('span', null, `Политика: ${policy ? policy.data.name : '—'}`)];
}

const recordOptions = (records, empty) => [['', empty], ...records.map((r) => [r.id, r.data.name])];

function teamForm(d, refs) {
  const doc = d || {};
  const name = input({ value: doc.name || '' });
  const description = h('textarea', { rows: '3' }, doc.description || '');
  const people = peoplePicker('Участники', refs.users.filter((u) => !u.disabled), doc.user_ids);
  return {
    el: h('div', null, field('Название', name), field('Описание', description), people.el),
    read: () => ({ name: name.value, description: description.value, user_ids: people.read() }),
  };
}

function serviceForm(d, refs) {
  const doc = d || {};
  const name = input({ value: doc.name || '' });
  const description = h('textarea', { rows: '3' }, doc.description || '');
  const team = select(recordOptions(refs.teams, 'без команды'), doc.team_id || '');
  const policy = select(recordOptions(refs.policies, 'без политики'), doc.policy_id || '');
  const runbook = input({ type: 'url', value: doc.runbook_url || '', placeholder: 'https://wiki.example.com/runbook' });
  return {
    el: h('div', null, field('Название (как поле service в событиях)', name), field('Описание', description),
      h('div', { class: 'row' }, field('Команда', team), field('Политика эскалации', policy)), field('Runbook (HTTPS)', runbook)),
    read: () => ({ name: name.value, description: description.value, team_id: team.value, policy_id: policy.value, runbook_url: runbook.value.trim() }),
  };
}

function policyForm(d, refs) {
  const doc = d || { steps: [{ delay_seconds: 300, user_ids: [], schedule_ids: [] }], repeats: 0 };
  const name = input({ value: doc.name || '' });
  const repeats = input({ type: 'number', min: '0', max: '3', value: String(doc.repeats ?? 0), inputmode: 'numeric' });
  const stepsEl = h('div');
  const steps = [];
  const people = pageable(refs.users);

  function renumber() {
    steps.forEach((st, i) => { st.legend.textContent = `Этап ${i + 1}`; });
  }
  function addStep(step) {
    const delay = input({ type: 'number', min: '10', max: '86400', value: String(step.delay_seconds ?? 300), inputmode: 'numeric' });
    const users = peoplePicker('Кого пейджить', people, step.user_ids);
    const schedBoxes = refs.schedules.map((sch) => {
      const box = h('input', { type: 'checkbox', value: sch.id, checked: (step.schedule_ids || []).includes(sch.id), id: uid() });
      return { box, el: h('label', { class: 'check' }, box, sch.data.name) };
    });
    const legend = h('legend');
    const remove = h('button', { type: 'button', class: 'danger small' }, 'Удалить этап');
    const el = h('fieldset', { class: 'step' }, legend,
      field('Ожидание ACK перед следующим этапом, секунд (10–86400)', delay), users.el,
      h('fieldset', null, h('legend', null, 'Дежурные по расписаниям'),
        schedBoxes.length ? h('div', { class: 'checks' }, schedBoxes.map((b) => b.el)) : h('p', { class: 'muted' }, 'Расписаний нет')),
      h('div', { class: 'actions' }, remove));
    const entry = { el, legend, read: () => ({ delay_seconds: numberOr(delay.value), user_ids: users.read(), schedule_ids: schedBoxes.filter((b) => b.box.checked).map((b) => b.box.value) }) };
    remove.addEventListener('click', () => {
      steps.splice(steps.indexOf(entry), 1);
      el.remove();
      renumber();
    });
    steps.push(entry);
    stepsEl.append(el);
    renumber();
  }
  (doc.steps || []).forEach(addStep);
  const add = h('button', { type: 'button', class: 'secondary' }, 'Добавить этап');
  add.addEventListener('click', () => addStep({ delay_seconds: 300 }));
  return {
    el: h('div', null, field('Название', name), stepsEl, h('div', { class: 'actions' }, add), field('Повторов всей политики (0–3)', repeats)),
    read: () => ({ name: name.value, steps: steps.map((s) => s.read()), repeats: numberOr(repeats.value) }),
  };
}

function scheduleForm(d, refs, ctx) {
  const doc = d || { rotation_days: 7, user_ids: [], weekdays: [], overrides: [], timezone: '' };
  const zone = doc.timezone || '';
  const name = input({ value: doc.name || '' });
  const tz = timezoneInput(zone);
  const start = input({ type: 'datetime-local', value: instantToWall(doc.start, zone) });
  const rotation = input({ type: 'number', min: '1', max: '90', value: String(doc.rotation_days ?? 7), inputmode: 'numeric' });
  const people = pageable(refs.users);
  const rotationPeople = orderedPeople('Участники ротации (по порядку)', people, doc.user_ids);
  const dayBoxes = WEEKDAYS.map(([num, label]) => {
    const box = h('input', { type: 'checkbox', value: String(num), checked: (doc.weekdays || []).includes(num), id: uid() });
    return { box, el: h('label', { class: 'check' }, box, label) };
  });
  const team = select(recordOptions(refs.teams, 'без команды'), doc.team_id || '');
  const overridesEl = h('div');
  const overrides = [];

  function addOverride(o) {
    const who = select([['', '— выберите —'], ...people.map((u) => [u.id, u.name])], o.user_id || '');
    const from = input({ type: 'datetime-local', value: instantToWall(o.start, tz.input.value.trim()) });
    const to = input({ type: 'datetime-local', value: instantToWall(o.end, tz.input.value.trim()) });
    const reason = input({ value: o.reason || '' });
    const remove = h('button', { type: 'button', class: 'danger small' }, 'Удалить замену');
    const el = h('div', { class: 'step' }, h('div', { class: 'row' }, field('Кто дежурит', who), field('С', from), field('До', to)), field('Причина', reason),
      h('div', { class: 'actions' }, remove));
    const entry = {
      el,
      read: (z) => ({ id: o.id || '', user_id: who.value, start: wallToInstant(from.value, z) || undefined, end: wallToInstant(to.value, z) || undefined, reason: reason.value }),
    };
    remove.addEventListener('click', () => {
      overrides.splice(overrides.indexOf(entry), 1);
      el.remove();
    });
    overrides.push(entry);
    overridesEl.append(el);
  }
  (doc.overrides || []).forEach(addOverride);
  const addO = h('button', { type: 'button', class: 'secondary' }, 'Добавить замену');
  addO.addEventListener('click', () => addOverride({}));

  function read() {
    const z = tz.input.value.trim();
    return {
      name: name.value,
      timezone: z,
      start: wallToInstant(start.value, z) || undefined,
      rotation_days: numberOr(rotation.value),
      user_ids: rotationPeople.read(),
      weekdays: dayBoxes.filter((b) => b.box.checked).map((b) => Number(b.box.value)),
      overrides: overrides.map((o) => o.read(z)),
      team_id: team.value,
    };
  }

  // The coverage preview: who is on call over the next days, holes included.
  const days = select([['3', '3 дня'], ['7', '7 дней'], ['14', '14 дней']], '7');
  const previewBox = errorBox();
  const run = h('button', { type: 'button', class: 'secondary' }, 'Показать покрытие');
  const result = h('div', { id: 'schedule-preview' });
  run.addEventListener('click', () => busy(run, previewBox, async () => {
    const answer = await api.post('/v1/oncall/preview', { schedule: read(), days: Number(days.value) });
    replace(result,
      h('p', null, `Сейчас дежурит: ${answer.now_user_id ? userName(refs.users, answer.now_user_id) : 'никто'}`),
      coverageChart(answer.coverage || [], (id) => userName(refs.users, id), tz.input.value.trim()));
  }));
  const extra = h('section', { 'aria-label': 'Покрытие расписания' }, h('h3', null, 'Покрытие'),
    h('div', { class: 'row' }, field('Период', days), h('div', { class: 'field' }, run)), previewBox, result);
  ctx.onLeave(() => result.replaceChildren());

  return {
    el: h('div', null, field('Название', name), tz.el,
      field('Начало ротации (время передачи смены)', start, 'Местное время в поясе расписания.'),
      field('Дней на человека (1–90)', rotation), rotationPeople.el,
      h('fieldset', null, h('legend', null, 'Дни дежурства (пусто — все)'), h('div', { class: 'checks' }, dayBoxes.map((b) => b.el))),
      h('fieldset', null, h('legend', null, 'Замены'), overridesEl, addO),
      field('Команда', team)),
    read,
    extra,
  };
}
