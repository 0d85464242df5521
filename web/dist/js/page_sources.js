// Sources: intake endpoints with their one-time tokens, rotation, revocation,
// test alerts and, for Alertmanager sources, the connector back to Alertmanager.
import { api, enc } from './api.js';
import { h, replace, field, input, select, errorBox, showError, busy, flash, timeEl, secretField, checkbox, skeletonCards } from './dom.js';
import { isAdmin, canAct } from './state.js';
import { KINDS } from './words.js';

const kindName = (kind) => (KINDS.find(([k]) => k === kind) || [kind, kind])[1];

function tokenPanel(title, answer) {
  return h('div', { class: 'panel', id: 'source-secret' },
    h('h3', null, title),
    h('p', null, 'Токен показывается один раз. Сохраните его сейчас: на сервере хранится только его отпечаток.'),
    secretField('Адрес приёма событий (URL)', answer.url),
    secretField('Токен источника', answer.token, 'Для POST /v1/events передайте его в заголовке Authorization: Bearer <токен>.'));
}

export async function render(ctx) {
  ctx.title('Источники');
  const list = h('ul', { class: 'cards', id: 'source-list' });
  const loadBox = errorBox();
  const secretArea = h('div', { 'aria-live': 'polite' });
  const skeleton = skeletonCards(2);
  ctx.main.append(h('h1', null, 'Источники'),
    h('p', { class: 'muted' }, 'Источник — точка приёма событий от системы мониторинга, защищённая собственным токеном.'));
  if (isAdmin()) ctx.main.append(createForm());
  ctx.main.append(secretArea, loadBox, skeleton, list);

  function createForm() {
    const name = input({ required: true, maxlength: '120' });
    const kind = select(KINDS, 'generic');
    const box = errorBox();
    const submit = h('button', { type: 'submit' }, 'Создать источник');
    const form = h('form', { class: 'panel', novalidate: true, id: 'source-create' }, h('h2', null, 'Новый источник'),
      h('div', { class: 'row' }, field('Название', name), field('Тип', kind)), box, h('div', { class: 'actions' }, submit));
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      busy(submit, box, async () => {
        const answer = await api.post('/v1/sources', { name: name.value, kind: kind.value });
        name.value = '';
        replace(secretArea, tokenPanel(`Источник «${answer.source.name}» создан`, answer));
        await load();
      });
    });
    return form;
  }

  function sourceCard(src) {
    const box = errorBox();
    const buttons = [];
    if (canAct() && !src.revoked) {
      const test = h('button', { type: 'button', class: 'secondary small' }, 'Тестовый алерт');
      test.addEventListener('click', () => busy(test, box, async () => {
        const alert = await api.post(`/v1/sources/${enc(src.id)}/test`);
        replace(secretArea, h('p', { class: 'panel' }, 'Тестовый алерт создан: ', h('a', { href: `/incidents/${enc(alert.id)}` }, alert.title)));
        flash('Тестовый алерт отправлен');
      }));
      buttons.push(test);
    }
    if (isAdmin()) {
      const rotate = h('button', { type: 'button', class: 'secondary small' }, src.revoked ? 'Выпустить новый токен' : 'Сменить токен');
      rotate.addEventListener('click', () => {
        if (!window.confirm(`Сменить токен источника «${src.name}»? Старый токен сразу перестанет работать.`)) return;
        busy(rotate, box, async () => {
          const answer = await api.post(`/v1/sources/${enc(src.id)}/rotate`);
          replace(secretArea, tokenPanel(`Новый токен источника «${src.name}»`, answer));
          await load();
        });
      });
      buttons.push(rotate);
      if (!src.revoked) {
        const revoke = h('button', { type: 'button', class: 'danger small' }, 'Отозвать');
        revoke.addEventListener('click', () => {
          if (!window.confirm(`Отозвать источник «${src.name}»? События с его токеном перестанут приниматься.`)) return;
          busy(revoke, box, async () => {
            await api.del(`/v1/sources/${enc(src.id)}`);
            flash('Источник отозван');
            await load();
          });
        });
        buttons.push(revoke);
      }
    }
    const kids = [
      h('span', { class: 'card-title' }, src.name),
      h('div', { class: 'meta' },
        h('span', null, kindName(src.kind)),
        h('span', null, `Токен: …${src.token_hint}`),
        h('span', null, 'Последнее событие: ', timeEl(src.last_seen)),
        src.revoked ? h('span', { class: 'badge state-firing' }, 'отозван') : h('span', { class: 'badge state-acknowledged' }, 'активен')),
      buttons.length ? h('div', { class: 'actions' }, buttons) : null,
      box,
    ];
    if (src.kind === 'alertmanager' && !src.revoked) kids.push(connectorDetails(src));
    return h('li', { class: 'card' }, kids);
  }

  async function load() {
    try {
      const sources = await api.get('/v1/sources');
      if (!ctx.alive()) return;
      showError(loadBox, null);
      replace(list, sources.length ? sources.map(sourceCard) : h('li', { class: 'muted' }, 'Источников пока нет'));
    } catch (err) {
      showError(loadBox, err);
    } finally {
      skeleton.remove();
    }
  }
  await load();
}

function connectorView(c) {
  return h('dl', { class: 'props' },
    h('dt', null, 'Состояние'), h('dd', null, c.enabled ? 'включён' : 'не настроен'),
    h('dt', null, 'API URL'), h('dd', null, c.api_url || '—', c.using_default ? ' (адрес по умолчанию)' : ''),
    h('dt', null, 'Авторизация'), h('dd', null, c.auth_mode || 'none', c.username ? ` (${c.username})` : ''),
    h('dt', null, 'Секрет сохранён'), h('dd', null, c.has_credentials ? 'да' : 'нет'),
    h('dt', null, 'Последняя проверка'), h('dd', null, c.verified_at ? timeEl(c.verified_at) : '—'),
    c.last_error ? h('dt', null, 'Ошибка') : null, c.last_error ? h('dd', null, c.last_error) : null);
}

function connectorDetails(src) {
  const body = h('div');
  const details = h('details', null, h('summary', null, 'Подключение к Alertmanager API'), body);
  let loaded = false;
  details.addEventListener('toggle', () => {
    if (details.open && !loaded) {
      loaded = true;
      load();
    }
  });
  const box = errorBox();
  const view = h('div');

  async function load() {
    body.replaceChildren(view, box);
    try {
      const c = await api.get(`/v1/sources/${enc(src.id)}/alertmanager`);
      replace(view, connectorView(c));
      if (isAdmin()) body.append(form(c));
    } catch (err) {
      showError(box, err);
    }
  }

  function form(c) {
    const url = input({ type: 'url', value: c.using_default ? '' : (c.api_url || ''), placeholder: 'https://alertmanager.example.com' });
    const mode = select([['none', 'Без авторизации'], ['bearer', 'Bearer token'], ['basic', 'Basic auth']], c.auth_mode || 'none');
    const username = input({ value: c.username || '', autocomplete: 'off' });
    const token = input({ type: 'password', autocomplete: 'new-password' });
    const password = input({ type: 'password', autocomplete: 'new-password' });
    const clear = checkbox('Удалить сохранённый секрет', false);
    const formBox = errorBox();
    const save = h('button', { type: 'submit' }, 'Сохранить подключение');
    const test = h('button', { type: 'button', class: 'secondary' }, 'Проверить подключение');
    const result = h('p', { 'aria-live': 'polite' });
    const f = h('form', { novalidate: true },
      field('Базовый URL Alertmanager', url, 'Без /api/v2 на конце.'), field('Авторизация', mode),
      field('Имя пользователя (Basic auth)', username),
      field('Bearer token', token, c.has_credentials ? 'Оставьте пустым, чтобы сохранить прежний.' : null),
      field('Пароль (Basic auth)', password, c.has_credentials ? 'Оставьте пустым, чтобы сохранить прежний.' : null),
      clear.el, formBox, h('div', { class: 'actions' }, save, test), result);
    f.addEventListener('submit', (event) => {
      event.preventDefault();
      busy([save, test], formBox, async () => {
        const next = await api.put(`/v1/sources/${enc(src.id)}/alertmanager`, {
          api_url: url.value, auth_mode: mode.value, username: username.value, token: token.value, password: password.value, clear_credentials: clear.box.checked,
        });
        token.value = '';
        password.value = '';
        clear.box.checked = false;
        replace(view, connectorView(next));
        flash('Подключение сохранено');
      });
    });
    test.addEventListener('click', () => busy([save, test], formBox, async () => {
      result.textContent = '';
      try {
        const answer = await api.post(`/v1/sources/${enc(src.id)}/alertmanager/test`);
        result.textContent = `Alertmanager отвечает, версия ${answer.version || 'неизвестна'}`;
      } finally {
        try {
          replace(view, connectorView(await api.get(`/v1/sources/${enc(src.id)}/alertmanager`)));
        } catch {
          /* the test's own answer is what matters here */
        }
      }
    }));
    return f;
  }
  return details;
}
