// The audit log (administrators).
import { api } from './api.js';
import { h, replace, errorBox, showError, table, timeEl } from './dom.js';

export async function render(ctx) {
  ctx.title('Аудит');
  const box = errorBox();
  const area = h('div', null, h('p', { class: 'loading' }, 'Загрузка…'));
  ctx.main.append(h('h1', null, 'Журнал аудита'), h('p', { class: 'muted' }, 'Последние 1000 записей, новые сверху.'), box, area);
  try {
    const rows = await api.get('/v1/audit');
    if (!ctx.alive()) return;
    replace(area, rows.length
      ? table(['Время', 'Кто', 'Действие', 'Объект', 'Площадка'], rows.map((r) => h('tr', null, h('td', null, timeEl(r.created_at)), h('td', null, r.user),
        h('td', null, h('code', null, r.action)), h('td', null, h('code', null, r.target)), h('td', null, r.site || '—'))))
      : h('p', { class: 'muted' }, 'Записей нет'));
  } catch (err) {
    area.replaceChildren();
    showError(box, err);
  }
}
