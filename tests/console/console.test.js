// End-to-end tests of the web console against the real server. The tests run
// in order and share the workspace they build: the administrator set up first,
// the sources, users and incidents created along the way.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  BASE, BOOTSTRAP, launch, openSession, go, waitPath, waitText, heading, fill, valueOf, click, errorText,
  screenshot, axeViolations, apiCall, postEvent,
} from './harness.js';

const ADMIN = { name: 'Анна Админ', email: 'anna@example.com', password: 'admin-password-1' };
const RESPONDER = { name: 'Борис Дежурный', email: 'boris@example.com', password: 'responder-pass-1' };
const VIEWER = { name: 'Вера Наблюдатель', email: 'vera@example.com', password: 'viewer-password-1' };

let browser;
let admin;
let viewer;
let sourceToken = '';
let incidentId = '';
let incidentTitle = '';

before(async () => {
  browser = await launch();
});

after(async () => {
  await browser?.close();
});

function clean(page) {
  assert.deepEqual(page.problems, [], 'no script errors and no CSP refusals');
}

// Pictures of a page state for people to look at, and its axe-core check.
async function checkPage(page, name) {
  await screenshot(page, name);
  const violations = await axeViolations(page);
  assert.deepEqual(violations.map((v) => `${v.id} (${v.impact}) ${v.help} — ${v.nodes.join(', ')}`), [], `accessibility of ${name}`);
}

async function signIn(page, who) {
  await go(page, '/login');
  await fill(page, 'Email', who.email);
  await fill(page, 'Пароль', who.password);
  await click(page, 'Войти');
  await page.waitForFunction(() => location.pathname === '/' && document.querySelector('#nav:not([hidden])'), { timeout: 15000 });
}

async function ensureSource() {
  if (sourceToken) return sourceToken;
  const { page } = admin;
  await go(page, '/sources');
  await fill(page, 'Название', 'Prometheus прод', '#source-create');
  await click(page, 'Создать источник');
  await page.waitForSelector('#source-secret');
  sourceToken = await valueOf(page, 'Токен источника', '#source-secret');
  return sourceToken;
}

test('first set-up with the bootstrap token, sign-out and sign-in', { timeout: 60000 }, async () => {
  admin = await openSession(browser);
  const { page } = admin;
  await page.goto(`${BASE}/`, { waitUntil: 'domcontentloaded' });
  await waitPath(page, '/setup');
  await fill(page, 'Ключ первоначальной настройки', 'wrong-token');
  await fill(page, 'Название workspace', 'Ravenly тест');
  await fill(page, 'Ваше имя', ADMIN.name);
  await fill(page, 'Email', ADMIN.email);
  await fill(page, 'Пароль', ADMIN.password);
  await click(page, 'Создать workspace');
  assert.equal(await errorText(page), 'Неверный ключ первоначальной настройки');
  assert.equal(await valueOf(page, 'Ваше имя'), ADMIN.name, 'the refused form keeps what was typed');

  await fill(page, 'Ключ первоначальной настройки', BOOTSTRAP);
  await click(page, 'Создать workspace');
  await page.waitForFunction(() => location.pathname === '/' && document.querySelector('main h1')?.textContent === 'Инциденты', { timeout: 15000 });
  await waitText(page, '#who', ADMIN.name);
  await waitText(page, '#nav', 'Аудит');

  await click(page, 'Выйти');
  await waitPath(page, '/login');
  await page.goto(`${BASE}/sources`, { waitUntil: 'domcontentloaded' });
  await waitPath(page, '/login');

  await fill(page, 'Email', ADMIN.email);
  await fill(page, 'Пароль', 'not-the-password');
  await click(page, 'Войти');
  assert.equal(await errorText(page), 'Неверный email или пароль');

  await fill(page, 'Пароль', ADMIN.password);
  await click(page, 'Войти');
  await waitPath(page, '/sources');
  assert.equal(await heading(page), 'Источники');
  clean(page);
});

test('users: a refused account keeps the form, a valid one is listed', { timeout: 60000 }, async () => {
  const { page } = admin;
  await go(page, '/users');
  await fill(page, 'Email', RESPONDER.email, '#user-create');
  await fill(page, 'Имя', RESPONDER.name, '#user-create');
  await fill(page, 'Начальный пароль', 'short', '#user-create');
  await click(page, 'Создать участника');
  assert.equal(await errorText(page, '#user-create'), 'Пароль должен содержать 12–72 байта');
  assert.equal(await valueOf(page, 'Email', '#user-create'), RESPONDER.email);

  await fill(page, 'Начальный пароль', RESPONDER.password, '#user-create');
  await click(page, 'Создать участника');
  await waitText(page, '#user-list', RESPONDER.name);
  clean(page);
});

test('an invitation link signs up a viewer; the token never leaves the fragment', { timeout: 60000 }, async () => {
  const { page } = admin;
  await go(page, '/users');
  await fill(page, 'Роль', 'viewer', '#invite-create');
  await click(page, 'Создать приглашение');
  await page.waitForFunction(() => document.querySelector('#invite-create input.mono')?.value.includes('/join#token='));
  const link = await page.$eval('#invite-create input.mono', (el) => el.value);
  const token = link.split('#token=')[1];
  assert.match(token, /^inv_/);
  await waitText(page, '#invite-list', 'ожидает');

  viewer = await openSession(browser);
  const vp = viewer.page;
  await vp.goto(link, { waitUntil: 'domcontentloaded' });
  await waitText(vp, 'main', 'Ravenly тест');
  assert.equal(await vp.evaluate(() => location.hash), '', 'the token is removed from the address bar');
  await fill(vp, 'Email', VIEWER.email);
  await fill(vp, 'Ваше имя', VIEWER.name);
  await fill(vp, 'Пароль', VIEWER.password);
  await click(vp, 'Присоединиться');
  await vp.waitForFunction(() => location.pathname === '/' && document.querySelector('#who')?.textContent.includes('наблюдатель'), { timeout: 15000 });
  // A navigation's URL still shows its fragment; what matters is that no request sends the token.
  assert.ok(!vp.requests.some((url) => url.split('#')[0].includes(token)), 'no request URL carries the invitation token');
  assert.ok(!(await vp.$eval('#nav', (n) => n.textContent.includes('Аудит'))), 'a viewer is not offered the audit log');
  clean(vp);

  await go(page, '/users');
  await waitText(page, '#invite-list', 'принято');
});

test('sources: create shows the token once, rotate and revoke', { timeout: 60000 }, async () => {
  const token = await ensureSource();
  assert.match(token, /^src_[0-9a-f]{36}$/);
  const { page } = admin;
  const url = await valueOf(page, 'Адрес приёма событий', '#source-secret');
  assert.equal(url, `${BASE}/v1/integrations/generic/${token}`);

  await fill(page, 'Название', 'Временный', '#source-create');
  await fill(page, 'Тип', 'grafana', '#source-create');
  await click(page, 'Создать источник');
  await waitText(page, '#source-list', 'Временный');
  const card = await page.waitForFunction(() => [...document.querySelectorAll('#source-list li')].find((li) => li.textContent.includes('Временный')));
  const cardIndex = await card.evaluate((li) => [...li.parentNode.children].indexOf(li) + 1);
  const scope = `#source-list li:nth-child(${cardIndex})`;
  const oldHint = await page.$eval(scope, (li) => li.textContent.match(/Токен: …(\w+)/)[1]);
  await click(page, 'Сменить токен', scope);
  await waitText(page, '#source-secret', 'Новый токен');
  const rotated = await valueOf(page, 'Токен источника', '#source-secret');
  assert.notEqual(rotated.slice(-8), oldHint);
  await waitText(page, scope, `Токен: …${rotated.slice(-8)}`);
  await click(page, 'Отозвать', scope);
  await waitText(page, scope, 'отозван');

  // The token shown once is not in the list any more after a reload.
  await go(page, '/sources');
  await waitText(page, '#source-list', 'Временный');
  assert.ok(!(await page.$eval('main', (m, secret) => m.textContent.includes(secret), rotated)));
  clean(page);
});

test('a viewer is offered no write controls', { timeout: 60000 }, async () => {
  const vp = viewer.page;
  await go(vp, '/sources');
  await waitText(vp, '#source-list', 'Prometheus прод');
  const forbidden = ['Создать источник', 'Сменить токен', 'Отозвать', 'Тестовый алерт'];
  const offered = await vp.$$eval('button', (bs, names) => bs.filter((b) => b.offsetParent && names.includes(b.textContent.trim())).map((b) => b.textContent), forbidden);
  assert.deepEqual(offered, []);
  await go(vp, '/users');
  await waitText(vp, '#user-list', ADMIN.name);
  assert.equal(await vp.$('#user-create'), null);
  assert.equal(await vp.$('#invite-create'), null);
  await go(vp, '/rules');
  assert.ok(!(await vp.$$eval('button', (bs) => bs.some((b) => b.offsetParent && b.textContent.trim() === 'Новое правило'))));
  await go(vp, '/audit');
  assert.equal(await heading(vp), 'Страница не найдена');
  clean(vp);
});

test('passwords: own change with the current one, and an administrator resetting another', { timeout: 60000 }, async () => {
  const vp = viewer.page;
  await go(vp, '/account');
  await fill(vp, 'Текущий пароль', 'not-my-password-at-all');
  await fill(vp, 'Новый пароль', 'viewer-password-2');
  await fill(vp, 'Новый пароль ещё раз', 'viewer-password-2');
  await click(vp, 'Сменить пароль');
  assert.equal(await errorText(vp, '#password-form'), 'Неверный текущий пароль. Для восстановления локального входа обратитесь к администратору');
  await fill(vp, 'Текущий пароль', VIEWER.password);
  await click(vp, 'Сменить пароль');
  await waitText(vp, '#flash', 'Пароль изменён');
  VIEWER.password = 'viewer-password-2';
  clean(vp);

  const { page } = admin;
  await go(page, '/users');
  const index = await page.waitForFunction((name) => {
    const items = [...document.querySelectorAll('#user-list > li')];
    const i = items.findIndex((li) => li.textContent.includes(name));
    return i >= 0 ? i + 1 : null;
  }, {}, RESPONDER.name);
  const scope = `#user-list > li:nth-child(${await index.jsonValue()})`;
  await page.click(`${scope} summary`);
  await fill(page, 'Ваш текущий пароль', ADMIN.password, scope);
  await fill(page, 'Новый пароль для', 'responder-pass-2', scope);
  await click(page, 'Задать новый пароль', scope);
  await waitText(page, '#flash', `Пароль ${RESPONDER.name} изменён`);
  RESPONDER.password = 'responder-pass-2';
  const login = await apiCall('POST', '/v1/auth/login', { email: RESPONDER.email, password: RESPONDER.password });
  assert.equal(login.status, 200, 'the new password signs in');
  clean(page);
});

test('a new event appears in the open incident list without a reload', { timeout: 60000 }, async () => {
  const token = await ensureSource();
  const { page } = admin;
  await go(page, '/');
  await page.waitForSelector('#incident-list');
  await page.evaluate(() => { window.__sameDocument = true; });
  incidentTitle = `Диск заполнен на db-1 ${Date.now()}`;
  incidentId = await postEvent(token, {
    title: incidentTitle, severity: 'warning', service: 'postgres', environment: 'prod', fingerprint: `disk-${Date.now()}`,
    labels: { host: 'db-1' }, description: 'Свободно 2%',
  });
  await waitText(page, '#incident-list', incidentTitle, 20000);
  assert.equal(await page.evaluate(() => window.__sameDocument), true, 'the list updated without reloading the page');
  clean(page);
});

test('acknowledging from the detail adds to the timeline', { timeout: 60000 }, async () => {
  assert.ok(incidentId, 'needs the incident of the previous test');
  const { page } = admin;
  await go(page, `/incidents/${incidentId}`);
  await page.waitForSelector('#action-ack:not([hidden])');
  await page.waitForSelector('#timeline li[data-kind="accepted"]');
  assert.equal(await page.$$eval('#timeline li[data-kind="acted"]', (l) => l.length), 0);
  await page.click('#action-ack');
  await page.waitForSelector('#timeline li[data-kind="acted"]', { timeout: 15000 });
  await waitText(page, '#incident-state', 'подтверждён');
  await page.waitForSelector('#action-ack', { hidden: true });

  // A comment goes through the same page and lands in the thread and the timeline.
  await fill(page, 'Новый комментарий', 'Чистим старые WAL');
  await click(page, 'Добавить комментарий');
  await waitText(page, '#comments', 'Чистим старые WAL');
  await page.waitForSelector('#timeline li[data-kind="comment_added"]', { timeout: 15000 });
  clean(page);
});

test('a viewer sees the incident but no action buttons', { timeout: 60000 }, async () => {
  assert.ok(incidentId, 'needs an incident');
  const vp = viewer.page;
  await go(vp, `/incidents/${incidentId}`);
  await waitText(vp, 'main h1', incidentTitle);
  await vp.waitForSelector('#timeline');
  assert.equal(await vp.$('#action-ack'), null);
  assert.equal(await vp.$('#action-snooze'), null);
  assert.equal(await vp.$('#postmortem-form'), null);
  const buttons = await vp.$$eval('main button', (bs) => bs.filter((b) => b.offsetParent).map((b) => b.textContent.trim()));
  assert.ok(!buttons.some((b) => /Подтвердить|Отложить|Назначить|Добавить комментарий|silence/i.test(b)), `offered: ${buttons.join(', ')}`);
  clean(vp);
});

test('markup in event text is shown as text and never runs', { timeout: 60000 }, async () => {
  const token = await ensureSource();
  const { page } = admin;
  await go(page, '/');
  await page.waitForSelector('#incident-list');
  const title = '<script>window.__xss=1</script><img src=x onerror="window.__xss=2">Опасный заголовок';
  const id = await postEvent(token, {
    title, severity: 'critical', fingerprint: `xss-${Date.now()}`,
    description: '<b>жирный</b><svg onload="window.__xss=3"></svg>',
    labels: { note: '<img src=x onerror="window.__xss=4">', '<i>key</i>': 'v' },
    links: { runbook: 'https://example.com/runbook', evil: 'javascript:window.__xss=5' },
  });
  await waitText(page, '#incident-list', 'Опасный заголовок', 20000);
  assert.equal(await page.$('#incident-list img, #incident-list script, #incident-list b'), null);
  assert.ok(await page.$eval('#incident-list', (l) => l.textContent.includes('<script>window.__xss=1</script>')));

  await go(page, `/incidents/${id}`);
  await waitText(page, 'main h1', 'Опасный заголовок');
  assert.equal(await page.$eval('main h1', (h) => h.textContent), title);
  assert.equal(await page.$('main img, main svg[onload], main b, main i'), null);
  await waitText(page, 'main', 'note=<img src=x onerror="window.__xss=4">');
  const hrefs = await page.$$eval('main a[href]', (as) => as.map((a) => a.getAttribute('href')));
  assert.ok(!hrefs.some((h) => h.toLowerCase().startsWith('javascript:')));
  const external = await page.$$eval('main a[target="_blank"]', (as) => as.map((a) => a.rel));
  assert.ok(external.every((rel) => rel.includes('noopener') && rel.includes('noreferrer')));
  assert.equal(await page.evaluate(() => window.__xss), undefined, 'no injected script ran');
  assert.deepEqual(page.dialogs.filter((d) => !d.startsWith('confirm:')), [], 'no alert or prompt was opened');
  clean(page);
});

test('a paired browser tab receives a page and its receipts reach the timeline', { timeout: 90000 }, async () => {
  const token = await ensureSource();
  const tab = await openSession(browser);
  const { page, context } = tab;
  await context.overridePermissions(BASE, ['notifications']);
  await page.evaluateOnNewDocument(() => {
    window.__tones = 0;
    window.__notes = [];
    const create = AudioContext.prototype.createOscillator;
    AudioContext.prototype.createOscillator = function oscillator(...args) {
      window.__tones += 1;
      return create.apply(this, args);
    };
    const Native = window.Notification;
    window.Notification = class extends Native {
      constructor(title, options) {
        super(title, options);
        window.__notes.push(`${title}|${options?.body || ''}`);
      }
    };
  });
  await signIn(page, RESPONDER);
  await go(page, '/devices');
  await fill(page, 'Имя устройства', 'Вкладка теста');
  await click(page, 'Принимать пейджи в этой вкладке');
  await page.waitForSelector('#tab-device-status');
  await waitText(page, '#device-list', 'Вкладка теста');
  await click(page, 'Получить код сопряжения');
  await page.waitForSelector('svg.qr path');
  await checkPage(page, 'devices-pairing-1280');

  const title = `Пейдж во вкладку ${Date.now()}`;
  const id = await postEvent(token, { title, severity: 'critical', fingerprint: `tab-${Date.now()}` });
  // Other pages (reminders of earlier incidents) may reach the tab too; this one must be among them.
  await page.waitForFunction((t) => window.__notes.some((n) => n.includes(t)), { timeout: 20000 }, title);
  await page.waitForSelector('#pager:not([hidden])');
  await checkPage(page, 'tab-paged-1280');
  assert.ok(await page.evaluate(() => window.__tones) > 0, 'a sound was played');

  await go(page, `/incidents/${id}`);
  await page.waitForSelector('#timeline li[data-kind="received"]', { timeout: 20000 });
  await page.waitForSelector('#timeline li[data-kind="displayed"]', { timeout: 20000 });

  await go(page, '/devices');
  await click(page, 'Отключить вкладку');
  await page.waitForSelector('#tab-pair');
  assert.equal(await page.evaluate(() => localStorage.getItem('ravenly.tabDevice')), null);
  clean(page);
  await context.close();
});

test('a refused rule and a refused schedule show the server message in the form', { timeout: 60000 }, async () => {
  const { page } = admin;
  await go(page, '/rules');
  await click(page, 'Новое правило');
  await fill(page, 'Название', 'Без получателей', '#rule-form');
  await fill(page, 'Сервис', 'postgres', '#rule-form');
  await click(page, 'Сохранить правило');
  assert.equal(await errorText(page, '#rule-form'), 'Выберите от 1 до 100 получателей');
  assert.equal(await valueOf(page, 'Название', '#rule-form'), 'Без получателей');
  assert.equal(await valueOf(page, 'Сервис', '#rule-form'), 'postgres');
  await checkPage(page, 'rule-editor-1280');

  await go(page, '/schedules');
  await click(page, 'Новое расписание');
  await fill(page, 'Название', 'Основная ротация', '#schedules-form');
  await fill(page, 'Часовой пояс', 'Europe/Moscow', '#schedules-form');
  await fill(page, 'Дней на человека', '0', '#schedules-form');
  await click(page, 'Сохранить');
  assert.equal(await errorText(page, '#schedules-form'), 'Укажите начало, участников и ротацию от 1 до 90 дней');
  assert.equal(await valueOf(page, 'Название', '#schedules-form'), 'Основная ротация');
  assert.equal(await valueOf(page, 'Часовой пояс', '#schedules-form'), 'Europe/Moscow');
  clean(page);
});

test('a schedule is saved and its on-call preview is drawn with a table alternative', { timeout: 60000 }, async () => {
  const { page } = admin;
  await go(page, '/schedules');
  await click(page, 'Новое расписание');
  await fill(page, 'Название', 'Дежурство БД', '#schedules-form');
  await page.$eval('#schedules-form input[type="datetime-local"]', (el) => { el.value = '2025-01-06T09:00'; });
  await fill(page, 'Дней на человека', '1', '#schedules-form');
  await fill(page, 'Участник', await page.evaluate(async () => (await (await fetch('/v1/users')).json()).find((u) => u.role === 'admin').id), '#schedules-form');
  await click(page, 'Добавить', '#schedules-form');
  await click(page, 'Сохранить');
  await waitText(page, '#schedules-list', 'Дежурство БД');
  await click(page, 'Показать покрытие');
  await page.waitForSelector('#schedule-preview svg[role="img"] title');
  assert.ok(await page.$('#schedule-preview table'));
  await checkPage(page, 'schedule-editor-1280');
  await page.setViewport({ width: 360, height: 800 });
  await checkPage(page, 'schedule-editor-360');
  await page.setViewport({ width: 1280, height: 900 });
  clean(page);
});

const PAGES = [
  ['incidents', '/'], ['incident', null], ['sources', '/sources'], ['rules', '/rules'], ['schedules', '/schedules'],
  ['policies', '/policies'], ['teams', '/teams'], ['services', '/services'], ['postmortems', '/postmortems'],
  ['users', '/users'], ['devices', '/devices'], ['reports', '/reports'], ['metrics', '/metrics'], ['settings', '/settings'],
  ['audit', '/audit'], ['diagnostics', '/diagnostics'], ['account', '/account'],
];

test('main pages pass axe-core without serious or critical violations, at 1280 and 360 px', { timeout: 300000 }, async () => {
  const problems = [];
  for (const width of [1280, 360]) {
    const { page, context } = await openSession(browser, width);
    await go(page, '/login');
    await screenshot(page, `login-${width}`);
    if (await page.evaluate(() => /\bnull\b|undefined/.test(document.body.innerText))) problems.push(`login@${width}: the page shows null or undefined`);
    problems.push(...(await axeViolations(page)).map((v) => `login@${width}: ${v.id} (${v.impact}) ${v.nodes.join(', ')}`));
    await signIn(page, ADMIN);
    for (const [name, route] of PAGES) {
      const target = route ?? (incidentId ? `/incidents/${incidentId}` : null);
      if (!target) continue;
      await go(page, target);
      // Placeholders go once a page's data (or its error) is in, so the picture and the check see the loaded state.
      const settled = await page.waitForFunction(() => !document.querySelector('main .loading, main .skeleton'), { timeout: 10000 }).then(() => true, () => false);
      if (!settled) problems.push(`${name}@${width}: placeholders still shown after 10 s`);
      await screenshot(page, `${name}-${width}`);
      problems.push(...(await axeViolations(page)).map((v) => `${name}@${width}: ${v.id} (${v.impact}) ${v.help} — ${v.nodes.join(', ')}`));
      const leaked = await page.evaluate(() => document.body.innerText.match(/\b(undefined|null|NaN)\b|\[object Object\]/)?.[0]);
      if (leaked) problems.push(`${name}@${width}: the page shows "${leaked}"`);
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      if (overflow > 1) problems.push(`${name}@${width}: page is ${overflow}px wider than the window`);
    }
    problems.push(...page.problems);
    await context.close();
  }
  assert.deepEqual(problems, []);
});

test('the rest of the API the console needs answers as JSON', { timeout: 30000 }, async () => {
  // A direct check that the server routes the console relies on exist, so a
  // missing endpoint is named here rather than only through a page's error text.
  const login = await fetch(`${BASE}/v1/auth/login`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ email: ADMIN.email, password: ADMIN.password }) });
  const { token } = await login.json();
  const missing = [];
  for (const route of ['/v1/alerts', '/v1/rules', '/v1/operations/schedules', '/v1/devices', '/v1/channels', '/v1/workspace', '/v1/reports', '/v1/metrics', '/v1/audit', '/v1/diagnostics']) {
    const answer = await apiCall('GET', route, undefined, { Authorization: `Bearer ${token}` });
    if (answer.status !== 200) missing.push(`${route}: HTTP ${answer.status}`);
  }
  assert.deepEqual(missing, []);
});
