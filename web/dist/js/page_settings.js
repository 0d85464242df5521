// Workspace name and data-protection settings (administrators change them,
// everyone reads them) and the workspace export.
import { api } from './api.js';
import { h, field, input, errorBox, showError, busy, flash, checkbox, numberOr } from './dom.js';
import { session, isAdmin } from './state.js';

export async function render(ctx) {
  ctx.title('Настройки');
  const box = errorBox();
  const area = h('div', null, h('p', { class: 'loading' }, 'Загрузка…'));
  ctx.main.append(h('h1', null, 'Настройки workspace'), box, area);
  let ws;
  try {
    ws = await api.get('/v1/workspace');
  } catch (err) {
    area.replaceChildren();
    showError(box, err);
    return;
  }
  if (!ctx.alive()) return;
  const st = ws.settings || {};
  const admin = isAdmin();
  const name = input({ value: ws.name || '', maxlength: '120', readOnly: !admin });
  const body = input({ type: 'number', min: '1', max: '365', value: String(st.body_retention_days ?? 30), readOnly: !admin, inputmode: 'numeric' });
  const meta = input({ type: 'number', min: '1', max: '3650', value: String(st.metadata_retention_days ?? 180), readOnly: !admin, inputmode: 'numeric' });
  const audit = input({ type: 'number', min: '1', max: '3650', value: String(st.audit_retention_days ?? 365), readOnly: !admin, inputmode: 'numeric' });
  const erase = checkbox('Стирать описание инцидента, как только источник сообщил о восстановлении', Boolean(st.erase_description_on_resolve), { disabled: !admin });
  const formBox = errorBox();
  const save = h('button', { type: 'submit' }, 'Сохранить настройки');
  const form = h('form', { class: 'panel', novalidate: true, id: 'settings-form' },
    field('Название workspace', name),
    field('Хранить содержимое закрытых инцидентов, дней (1–365)', body, 'Описание, метки, комментарии и разборы потом стираются.'),
    field('Хранить закрытые инциденты целиком, дней (не меньше предыдущего, до 3650)', meta),
    field('Хранить журнал аудита, дней (1–3650)', audit),
    erase.el, formBox, admin ? h('div', { class: 'actions' }, save) : h('p', { class: 'muted' }, 'Менять настройки могут администраторы.'));
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    if (!admin) return;
    busy(save, formBox, async () => {
      await api.patch('/v1/workspace', {
        name: name.value,
        settings: { body_retention_days: numberOr(body.value), metadata_retention_days: numberOr(meta.value), audit_retention_days: numberOr(audit.value), erase_description_on_resolve: erase.box.checked },
      });
      flash('Настройки сохранены');
    });
  });
  const status = session.status || {};
  const kids = [form,
    h('h2', null, 'Сервер'),
    h('dl', { class: 'props' }, h('dt', null, 'Версия'), h('dd', null, status.version || '—'), h('dt', null, 'Адрес'), h('dd', null, status.server_url || '—'),
      h('dt', null, 'Пиринг'), h('dd', null, status.peering?.enabled ? 'включён' : 'выключен'))];
  if (admin) {
    kids.push(h('h2', null, 'Экспорт'),
      h('p', null, 'Полная выгрузка данных workspace в JSON (без паролей и токенов). Запись об экспорте попадает в журнал аудита.'),
      h('p', null, h('a', { class: 'button secondary', href: '/v1/workspace/export', download: 'ravenly-export.json' }, 'Скачать экспорт')));
  }
  area.replaceChildren(...kids);
}
