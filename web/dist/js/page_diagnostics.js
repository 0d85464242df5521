// Diagnostics (administrators): versions, queue, peering and recent delivery jobs.
import { api } from './api.js';
import { h, replace, errorBox, showError, table, timeEl } from './dom.js';

export async function render(ctx) {
  ctx.title('Диагностика');
  const box = errorBox();
  const area = h('div', null, h('p', { class: 'loading' }, 'Загрузка…'));
  ctx.main.append(h('h1', null, 'Диагностика'), box, area);
  try {
    const d = await api.get('/v1/diagnostics');
    if (!ctx.alive()) return;
    const peering = d.peering || {};
    replace(area,
      h('dl', { class: 'props' },
        h('dt', null, 'Версия'), h('dd', null, d.version),
        h('dt', null, 'База данных'), h('dd', null, d.database),
        h('dt', null, 'Очередь'), h('dd', null, d.queue),
        h('dt', null, 'FCM'), h('dd', null, d.fcm_enabled ? 'настроен' : 'не настроен'),
        h('dt', null, 'Пиринг'), h('dd', null, peering.enabled ? `включён (${peering.state || '—'}, лидер ${peering.leader || '—'})` : 'выключен')),
      peering.enabled ? h('details', null, h('summary', null, 'Подробности пиринга'), h('pre', { class: 'desc' }, JSON.stringify(peering, null, 2))) : null,
      h('h2', null, 'Последние доставки'),
      (d.delivery_jobs || []).length
        ? table(['Создана', 'Инцидент', 'Устройство', 'Статус', ['Попыток', 'num'], 'Ошибка', 'Получена', 'Показана'],
          d.delivery_jobs.map((j) => h('tr', null, h('td', null, timeEl(j.created_at)), h('td', null, h('a', { href: `/incidents/${encodeURIComponent(j.alert_id)}` }, j.alert_id)),
            h('td', null, j.device_id), h('td', null, j.status), h('td', { class: 'num' }, String(j.attempts)), h('td', null, j.error || '—'),
            h('td', null, timeEl(j.received_at)), h('td', null, timeEl(j.displayed_at)))))
        : h('p', { class: 'muted' }, 'Доставок пока нет'));
  } catch (err) {
    area.replaceChildren();
    showError(box, err);
  }
}
