// All post-mortems of the workspace; each is written from its incident's page.
import { api } from './api.js';
import { h, replace, errorBox, showError, skeletonCards, timeEl } from './dom.js';

export async function render(ctx) {
  ctx.title('Разборы');
  const box = errorBox();
  const list = h('ul', { class: 'cards', id: 'postmortem-list' });
  const skeleton = skeletonCards(2);
  ctx.main.append(h('h1', null, 'Разборы инцидентов'), h('p', { class: 'muted' }, 'Разбор пишется на странице инцидента.'), box, skeleton, list);
  try {
    const records = await api.get('/v1/operations/postmortems');
    if (!ctx.alive()) return;
    replace(list, records.length ? records.map((r) => {
      const tasks = r.data.tasks || [];
      return h('li', { class: 'card' },
        h('a', { class: 'card-title', href: `/incidents/${encodeURIComponent(r.data.alert_id)}` }, r.data.name),
        h('div', { class: 'meta' }, h('span', null, r.data.status === 'published' ? 'опубликован' : 'черновик'),
          h('span', null, `Задач выполнено: ${tasks.filter((t) => t.done).length} из ${tasks.length}`),
          h('span', null, 'Изменён: ', timeEl(r.updated_at))));
    }) : h('li', { class: 'muted' }, 'Разборов пока нет'));
  } catch (err) {
    showError(box, err);
  } finally {
    skeleton.remove();
  }
}
