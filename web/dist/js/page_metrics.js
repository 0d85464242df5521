// Live operational metrics of the workspace.
import { api } from './api.js';
import { h, replace, errorBox, showError, table, fmtDuration } from './dom.js';
import { every } from './poll.js';

const num = (v) => (v === null || v === undefined ? '—' : String(v));

export async function render(ctx) {
  ctx.title('Метрики');
  const box = errorBox();
  const area = h('div', null, h('ul', { class: 'stats', 'aria-hidden': 'true' }, Array.from({ length: 8 }, () => h('li', { class: 'skeleton' }))));
  ctx.main.append(h('h1', null, 'Метрики'), box, area);

  async function load() {
    let m;
    try {
      m = await api.get('/v1/metrics');
    } catch (err) {
      if (!ctx.alive()) return;
      showError(box, err);
      // Placeholders are dropped once it is clear there is nothing to show; the last numbers stay.
      area.querySelector('.stats[aria-hidden]')?.remove();
      return;
    }
    if (!ctx.alive()) return;
    showError(box, null);
    const stat = (k, v) => h('li', null, h('span', { class: 'v' }, v), h('span', { class: 'k' }, k));
    replace(area,
      h('h2', null, 'Инциденты'),
      h('ul', { class: 'stats' }, stat('Открыто', num(m.active)), stat('Не подтверждено', num(m.unacked)), stat('Critical без ACK', num(m.critical)),
        stat('Закрыто', num(m.resolved)), stat('Событий всего', num(m.total_events)), stat('Подавлено повторов', num(m.suppressed_repeats))),
      h('h2', null, 'Скорость'),
      h('ul', { class: 'stats' }, stat('ACK, медиана', fmtDuration(m.median_ack_seconds)), stat('ACK, p95', fmtDuration(m.p95_ack_seconds)),
        stat('Доставка, медиана', fmtDuration(m.median_receipt_seconds)), stat('Доставка, p95', fmtDuration(m.p95_receipt_seconds)),
        stat('Передача critical, p95', fmtDuration(m.p95_dispatch_seconds))),
      h('h2', null, 'Critical и политика ACK'),
      h('ul', { class: 'stats' }, stat('Critical всего', num(m.critical_total)), stat('В срок политики', num(m.critical_within_policy)),
        stat('Просрочено', num(m.critical_overdue)), stat('Доставок в очереди', num(m.pending_deliveries)), stat('Доставок с ошибкой', num(m.failed_deliveries))),
      h('h2', null, 'Самые шумные источники'),
      (m.top_sources || []).length
        ? table(['Источник', ['Инцидентов', 'num'], ['Событий', 'num'], ['Подавлено', 'num']],
          m.top_sources.map((s) => h('tr', null, h('td', null, s.name), h('td', { class: 'num' }, num(s.instances)), h('td', { class: 'num' }, num(s.events)), h('td', { class: 'num' }, num(s.suppressed)))))
        : h('p', { class: 'muted' }, 'Источников нет'));
  }
  await load();
  every(ctx, 15000, load);
}
