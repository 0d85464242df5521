// The incident list: filters in the address bar, refreshed every few seconds
// while visible. Rows are keyed by incident id and redrawn only when their
// revision changes, so focus and scroll position survive the refresh.
import { api, qs } from './api.js';
import { h, field, input, select, errorBox, showError, skeletonCards, timeEl } from './dom.js';
import { every } from './poll.js';
import { SEVERITY, STATE, sevClass, stateClass } from './words.js';

const REFRESH_MS = 4000;

function card(alert) {
  const href = `/incidents/${encodeURIComponent(alert.id)}`;
  const meta = [
    h('span', { class: stateClass(alert.state) }, STATE[alert.state] || alert.state),
    alert.service ? h('span', null, `Сервис: ${alert.service}`) : null,
    alert.environment ? h('span', null, `Окружение: ${alert.environment}`) : null,
    h('span', null, `Источник: ${alert.source_name || '—'}`),
    h('span', null, 'Открыт: ', timeEl(alert.created_at)),
    alert.state === 'resolved' ? h('span', null, 'Закрыт: ', timeEl(alert.resolved_at)) : null,
    h('span', null, `Событий: ${alert.count ?? 1}`),
  ];
  return [
    h('span', { class: sevClass(alert.severity) }, SEVERITY[alert.severity] || alert.severity || '—'), ' ',
    h('a', { href, class: 'card-title' }, alert.title || '(без названия)'),
    h('div', { class: 'meta' }, meta),
  ];
}

export async function render(ctx) {
  ctx.title('Инциденты');
  const query = ctx.query;
  const state = select([['open', 'Открытые'], ['resolved', 'Закрытые']], query.get('state') === 'resolved' ? 'resolved' : 'open');
  const search = input({ type: 'search', value: query.get('q') || '', autocomplete: 'off' });
  const limit = select([['50', '50'], ['200', '200'], ['500', '500']], query.get('limit') || '200');
  const filters = h('form', { class: 'toolbar', role: 'search', 'aria-label': 'Фильтр инцидентов' },
    field('Поиск по названию или сервису', search), field('Состояние', state), field('Показывать', limit));
  const live = h('p', { class: 'live' });
  // Only arrivals are announced; the refresh time is shown but not read out every few seconds.
  const announce = h('p', { class: 'visually-hidden', 'aria-live': 'polite' });
  const box = errorBox();
  const list = h('ul', { class: 'cards', id: 'incident-list', 'aria-label': 'Инциденты' });
  const empty = h('p', { class: 'muted', hidden: true });
  const skeleton = skeletonCards(4);
  ctx.main.append(h('h1', null, 'Инциденты'), filters, live, announce, box, skeleton, list, empty);

  const rows = new Map();
  let firstLoad = true;
  let known = new Set();

  function params() {
    return { state: state.value === 'resolved' ? 'resolved' : '', q: search.value.trim(), limit: limit.value === '200' ? '' : limit.value };
  }

  async function load() {
    const p = params();
    let alerts;
    try {
      alerts = await api.get(`/v1/alerts${qs({ state: p.state || 'open', q: p.q, limit: limit.value })}`);
    } catch (err) {
      if (!ctx.alive()) return;
      showError(box, err);
      skeleton.remove();
      return;
    }
    if (!ctx.alive()) return;
    showError(box, null);
    skeleton.remove();
    const ids = new Set(alerts.map((a) => a.id));
    for (const [id, li] of rows) {
      if (!ids.has(id)) {
        li.remove();
        rows.delete(id);
      }
    }
    let previous = null;
    for (const alert of alerts) {
      let li = rows.get(alert.id);
      if (!li) {
        li = h('li', { class: 'card', 'data-id': alert.id });
        rows.set(alert.id, li);
      }
      const stamp = `${alert.revision}|${alert.state}`;
      if (li.dataset.stamp !== stamp) {
        li.replaceChildren(...card(alert));
        li.dataset.stamp = stamp;
      }
      const expectedPosition = previous ? previous.nextSibling : list.firstChild;
      if (expectedPosition !== li) {
        if (previous) previous.after(li);
        else list.prepend(li);
      }
      previous = li;
    }
    const fresh = alerts.filter((a) => !known.has(a.id)).length;
    if (!firstLoad && fresh > 0 && state.value !== 'resolved') announce.textContent = `Новых инцидентов: ${fresh}`;
    live.textContent = `Обновлено в ${new Date().toLocaleTimeString('ru-RU')} · показано ${alerts.length}`;
    known = ids;
    firstLoad = false;
    empty.hidden = alerts.length > 0;
    empty.textContent = state.value === 'resolved' ? 'Закрытых инцидентов не найдено.' : 'Открытых инцидентов нет.';
  }

  let debounce = null;
  function applyFilters() {
    const p = params();
    history.replaceState(null, '', `/${qs(p)}`);
    for (const li of rows.values()) li.remove();
    rows.clear();
    firstLoad = true;
    known = new Set();
    poller.now();
  }
  filters.addEventListener('submit', (event) => { event.preventDefault(); applyFilters(); });
  state.addEventListener('change', applyFilters);
  limit.addEventListener('change', applyFilters);
  search.addEventListener('input', () => { clearTimeout(debounce); debounce = setTimeout(applyFilters, 350); });
  ctx.onLeave(() => clearTimeout(debounce));

  const poller = every(ctx, REFRESH_MS, load);
  await load();
}
