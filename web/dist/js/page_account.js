// The signed-in person: profile, own password and phone numbers for SMS and calls.
import { api } from './api.js';
import { h, field, input, errorBox, showError, busy, flash, checkbox } from './dom.js';
import { session, canAct } from './state.js';
import { ROLE } from './words.js';

export async function render(ctx) {
  ctx.title('Профиль');
  const me = session.me;
  ctx.main.append(h('h1', null, 'Профиль'),
    h('dl', { class: 'props' }, h('dt', null, 'Имя'), h('dd', null, me.name), h('dt', null, 'Email'), h('dd', null, me.email),
      h('dt', null, 'Роль'), h('dd', null, ROLE[me.role] || me.role)),
    h('div', { class: 'grid2' }, passwordForm(), phoneSection(ctx)));
}

function passwordForm() {
  const current = input({ type: 'password', autocomplete: 'current-password' });
  const fresh = input({ type: 'password', autocomplete: 'new-password' });
  const repeat = input({ type: 'password', autocomplete: 'new-password' });
  const box = errorBox();
  const submit = h('button', { type: 'submit' }, 'Сменить пароль');
  const form = h('form', { class: 'panel', novalidate: true, id: 'password-form' }, h('h2', null, 'Пароль'),
    field('Текущий пароль', current), field('Новый пароль', fresh, 'От 12 до 72 байт. Другие ваши сеансы в браузерах завершатся.'),
    field('Новый пароль ещё раз', repeat), box, h('div', { class: 'actions' }, submit));
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    if (fresh.value !== repeat.value) {
      showError(box, new Error('Новый пароль и повтор не совпадают'));
      repeat.focus();
      return;
    }
    busy(submit, box, async () => {
      await api.post('/v1/auth/password', { current_password: current.value, new_password: fresh.value });
      current.value = '';
      fresh.value = '';
      repeat.value = '';
      flash('Пароль изменён');
    });
  });
  return form;
}

function phoneSection(ctx) {
  const panel = h('section', { class: 'panel', 'aria-labelledby': 'phone-h' }, h('h2', { id: 'phone-h' }, 'SMS и звонки'),
    h('p', { class: 'loading' }, 'Загрузка…'));
  const box = errorBox();

  async function load() {
    let settings;
    try {
      settings = await api.get('/v1/channels');
    } catch (err) {
      panel.replaceChildren(panel.firstChild, box);
      showError(box, err);
      return;
    }
    if (!ctx.alive()) return;
    panel.replaceChildren(panel.firstChild, ...form(settings));
  }

  function notes(s) {
    return [
      !s.available ? h('p', { class: 'muted' }, 'SMS и звонки на этом сервере не настроены: номер сохранится, но сообщений не будет.') : null,
      s.phone && !s.approved ? h('p', { class: 'muted' }, 'Номер ещё не одобрен администратором сервера: на него ничего не отправляется.') : null,
      h('p', { class: 'hint' }, 'По телефону приходят только критические инциденты, одной фиксированной фразой без подробностей.'),
    ];
  }

  function form(s) {
    const phone = input({ type: 'tel', value: s.phone || '', autocomplete: 'tel', placeholder: '+79991234567', readOnly: !canAct() });
    const sms = checkbox('SMS', s.sms, { disabled: !canAct() });
    const voice = checkbox('Голосовой звонок', s.voice, { disabled: !canAct() });
    const delay = input({ type: 'number', min: '0', max: '3600', value: String(s.delay_seconds ?? 60), inputmode: 'numeric', readOnly: !canAct() });
    const notesEl = h('div', null, notes(s));
    const kids = [notesEl, field('Телефон в международном формате', phone),
      h('fieldset', null, h('legend', null, 'Каналы'), sms.el, voice.el),
      field('Задержка перед отправкой, секунд (0–3600)', delay)];
    if (!canAct()) return kids;
    const submit = h('button', { type: 'submit' }, 'Сохранить');
    const f = h('form', { novalidate: true, id: 'phone-form' }, kids, box, h('div', { class: 'actions' }, submit));
    f.addEventListener('submit', (event) => {
      event.preventDefault();
      busy(submit, box, async () => {
        const delayValue = delay.value.trim() === '' ? 60 : Number(delay.value);
        const stored = await api.post('/v1/channels', { phone: phone.value.trim(), sms: sms.box.checked, voice: voice.box.checked, delay_seconds: delayValue });
        notesEl.replaceChildren(...notes(stored).filter(Boolean));
        flash('Настройки телефона сохранены');
      });
    });
    return [f];
  }

  load();
  return panel;
}
