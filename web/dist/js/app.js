// Console entry point: reads the server status and the signed-in person, draws
// the shell, and routes real paths (/incidents/alt_…) to lazily loaded pages.
import { api, onUnauthorized, ApiError } from './api.js';
import { h, replace, errorBox, showError } from './dom.js';
import { session, isAdmin } from './state.js';
import { ROLE } from './words.js';
import * as tabDevice from './tab_device.js';

const main = document.getElementById('main');
const nav = document.getElementById('nav');
const who = document.getElementById('who');
const menuToggle = document.querySelector('.menu-toggle');

const PUBLIC = new Set(['/login', '/setup', '/join', '/signup']);

// Pages and the roles that see them in the menu (each matches the access of its endpoints).
const NAV = [
  ['/', 'Инциденты', () => true],
  ['/sources', 'Источники', () => true],
  ['/rules', 'Правила', () => true],
  ['/schedules', 'Расписания', () => true],
  ['/policies', 'Эскалации', () => true],
  ['/teams', 'Команды', () => true],
  ['/services', 'Сервисы', () => true],
  ['/postmortems', 'Разборы', () => true],
  ['/users', 'Участники', () => true],
  ['/devices', 'Устройства', () => true],
  ['/reports', 'Отчёты', () => true],
  ['/metrics', 'Метрики', () => true],
  ['/settings', 'Настройки', () => true],
  ['/audit', 'Аудит', isAdmin],
  ['/diagnostics', 'Диагностика', isAdmin],
  ['/account', 'Профиль', () => true],
];

const ROUTES = [
  [/^\/(?:incidents\/?)?$/, () => import('./page_incidents.js')],
  [/^\/incidents\/([^/]+)$/, () => import('./page_incident.js')],
  [/^\/sources$/, () => import('./page_sources.js')],
  [/^\/rules$/, () => import('./page_rules.js')],
  [/^\/(schedules|policies|teams|services)$/, () => import('./page_ops.js')],
  [/^\/postmortems$/, () => import('./page_postmortems.js')],
  [/^\/users$/, () => import('./page_users.js')],
  [/^\/devices$/, () => import('./page_devices.js')],
  [/^\/reports$/, () => import('./page_reports.js')],
  [/^\/metrics$/, () => import('./page_metrics.js')],
  [/^\/settings$/, () => import('./page_settings.js')],
  [/^\/audit$/, () => import('./page_audit.js'), isAdmin],
  [/^\/diagnostics$/, () => import('./page_diagnostics.js'), isAdmin],
  [/^\/account$/, () => import('./page_account.js')],
  [/^\/login$/, () => import('./page_login.js')],
  [/^\/setup$/, () => import('./page_setup.js')],
  [/^\/join$/, () => import('./page_join.js')],
  [/^\/signup$/, () => import('./page_signup.js')],
];

let leaveHandlers = [];
let renderSeq = 0;

export function navigate(path, { replace: replaceEntry = false } = {}) {
  if (replaceEntry) history.replaceState(null, '', path);
  else history.pushState(null, '', path);
  render();
}

function leave() {
  for (const fn of leaveHandlers) {
    try { fn(); } catch { /* a page's clean-up must not block the next page */ }
  }
  leaveHandlers = [];
}

function drawShell() {
  const me = session.me;
  if (!me) {
    nav.hidden = true;
    menuToggle.hidden = true;
    who.replaceChildren();
    return;
  }
  const items = NAV.filter(([, , visible]) => visible());
  replace(nav, h('ul', null, items.map(([path, label]) => h('li', null, h('a', { href: path }, label)))));
  nav.hidden = false;
  menuToggle.hidden = false;
  const logout = h('button', { type: 'button', class: 'small' }, 'Выйти');
  logout.addEventListener('click', signOut);
  replace(who, h('span', null, `${me.name} · ${ROLE[me.role] || me.role}`), logout);
  markCurrent();
}

function markCurrent() {
  const path = location.pathname;
  for (const link of nav.querySelectorAll('a')) {
    const target = link.getAttribute('href');
    const current = target === '/' ? (path === '/' || path.startsWith('/incidents')) : path === target;
    if (current) link.setAttribute('aria-current', 'page');
    else link.removeAttribute('aria-current');
  }
}

async function signOut() {
  // A shared computer must stop ringing once its person signs out, so the tab device goes too.
  await tabDevice.forget().catch(() => {});
  try {
    await api.post('/v1/auth/logout', undefined, { quiet401: true });
  } catch {
    /* the cookie is cleared by the server when it answers; nothing else to do */
  }
  session.me = null;
  drawShell();
  navigate('/login', { replace: true });
}

async function loadMe() {
  try {
    session.me = await api.get('/v1/me', { quiet401: true });
  } catch (err) {
    session.me = null;
    if (!(err instanceof ApiError) || err.status !== 401) throw err;
  }
}

export async function signedInAs(user) {
  session.me = user;
  if (!session.me) await loadMe();
  drawShell();
}

async function render() {
  const seq = ++renderSeq;
  leave();
  const path = location.pathname;
  if (!session.status) return;

  if (session.status.setup_required && path !== '/setup') return navigate('/setup', { replace: true });
  if (!session.status.setup_required && path === '/setup') return navigate(session.me ? '/' : '/login', { replace: true });
  if (!session.me && !PUBLIC.has(path)) {
    const next = path + location.search;
    return navigate(`/login${next !== '/' ? `?next=${encodeURIComponent(next)}` : ''}`, { replace: true });
  }
  if (session.me && (path === '/login' || path === '/signup')) return navigate('/', { replace: true });

  drawShell();
  const found = ROUTES.find(([re]) => re.test(path));
  const ctx = {
    main,
    params: found ? path.match(found[0]).slice(1).map(decodeURIComponent) : [],
    query: new URLSearchParams(location.search),
    navigate,
    onLeave: (fn) => leaveHandlers.push(fn),
    alive: () => seq === renderSeq,
    title: (text) => { document.title = `${text} — Ravenly`; },
  };
  if (!found || (found[2] && !found[2]())) {
    ctx.title('Не найдено');
    replace(main, h('h1', { tabindex: '-1' }, 'Страница не найдена'),
      h('p', null, found ? 'Этот раздел доступен только администраторам.' : 'Такой страницы в консоли нет.'),
      h('p', null, h('a', { href: '/' }, 'К списку инцидентов')));
    focusHeading();
    return;
  }
  let page;
  try {
    page = await found[1]();
  } catch {
    if (seq !== renderSeq) return;
    const box = errorBox();
    replace(main, h('h1', null, 'Ошибка загрузки'), box);
    showError(box, new Error('Не удалось загрузить раздел консоли. Проверьте подключение и обновите страницу.'));
    return;
  }
  if (seq !== renderSeq) return;
  main.replaceChildren();
  await page.render(ctx);
  if (seq === renderSeq) focusHeading();
}

let firstRender = true;
function focusHeading() {
  // After a client-side navigation the focus moves to the new page's heading, as a page load would.
  if (firstRender) {
    firstRender = false;
    return;
  }
  const heading = main.querySelector('h1');
  if (heading) {
    heading.setAttribute('tabindex', '-1');
    heading.focus({ preventScroll: false });
  }
}

function interceptLinks(event) {
  if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return;
  const link = event.target.closest('a');
  if (!link || link.target || link.hasAttribute('download')) return;
  const url = new URL(link.href, location.href);
  if (url.origin !== location.origin || url.pathname.startsWith('/v1/')) return;
  if (url.pathname === location.pathname && url.search === location.search && url.hash) return;
  event.preventDefault();
  nav.classList.add('collapsed');
  menuToggle.setAttribute('aria-expanded', 'false');
  navigate(url.pathname + url.search + url.hash);
}

async function boot() {
  document.addEventListener('click', interceptLinks);
  window.addEventListener('popstate', render);
  menuToggle.addEventListener('click', () => {
    const open = menuToggle.getAttribute('aria-expanded') !== 'true';
    menuToggle.setAttribute('aria-expanded', String(open));
    nav.classList.toggle('collapsed', !open);
  });
  nav.classList.add('collapsed');
  onUnauthorized(() => {
    if (!session.me) return;
    session.me = null;
    drawShell();
    render();
  });
  tabDevice.start();
  try {
    session.status = await api.get('/v1/status');
    if (!session.status.setup_required && location.pathname !== '/join') await loadMe();
  } catch (err) {
    const box = errorBox();
    const retry = h('button', { type: 'button', onclick: () => location.reload() }, 'Повторить');
    replace(main, h('h1', null, 'Ravenly недоступен'), box, retry);
    showError(box, err);
    return;
  }
  await render();
}

boot();
