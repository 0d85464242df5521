// Members of the workspace and, for administrators, access changes, password
// resets, new accounts and invitations.
import { api, enc } from './api.js';
import { h, replace, field, input, select, errorBox, showError, busy, flash, timeEl, secretField, skeletonCards } from './dom.js';
import { session, isAdmin } from './state.js';
import { forgetUsers } from './people.js';
import { ROLE, ROLE_OPTIONS } from './words.js';

const INVITE_STATUS = { pending: 'ожидает', accepted: 'принято', revoked: 'отозвано', expired: 'истекло' };

export async function render(ctx) {
  ctx.title('Участники');
  const list = h('ul', { class: 'cards', id: 'user-list' });
  const loadBox = errorBox();
  const skeleton = skeletonCards(2);
  ctx.main.append(h('h1', null, 'Участники'), loadBox, skeleton, list);

  async function loadUsersList() {
    try {
      forgetUsers();
      const users = await api.get('/v1/users');
      if (!ctx.alive()) return;
      showError(loadBox, null);
      replace(list, users.map(userCard));
    } catch (err) {
      showError(loadBox, err);
    } finally {
      skeleton.remove();
    }
  }

  function userCard(user) {
    const self = user.id === session.me.id;
    const kids = [
      h('span', { class: 'card-title' }, user.name, self ? ' (вы)' : ''),
      h('div', { class: 'meta' }, h('span', null, user.email), h('span', null, ROLE[user.role] || user.role),
        user.disabled ? h('span', { class: 'badge state-firing' }, 'доступ отключён') : null),
    ];
    if (isAdmin() && !self) kids.push(adminControls(user));
    return h('li', { class: 'card' }, kids);
  }

  function adminControls(user) {
    const box = errorBox();
    const role = select(ROLE_OPTIONS, user.role);
    const saveRole = h('button', { type: 'button', class: 'secondary small' }, 'Сменить роль');
    const toggle = h('button', { type: 'button', class: user.disabled ? 'secondary small' : 'danger small' }, user.disabled ? 'Включить доступ' : 'Отключить доступ');
    saveRole.addEventListener('click', () => busy(saveRole, box, async () => {
      await api.patch(`/v1/users/${enc(user.id)}`, { role: role.value });
      flash(`Роль пользователя ${user.name} изменена`);
      await loadUsersList();
    }));
    toggle.addEventListener('click', () => {
      if (!user.disabled && !window.confirm(`Отключить доступ ${user.name}? Все сеансы и устройства этого участника перестанут работать.`)) return;
      busy(toggle, box, async () => {
        await api.patch(`/v1/users/${enc(user.id)}`, { disabled: !user.disabled });
        flash(user.disabled ? 'Доступ включён' : 'Доступ отключён');
        await loadUsersList();
      });
    });
    const own = input({ type: 'password', autocomplete: 'current-password' });
    const fresh = input({ type: 'password', autocomplete: 'new-password' });
    const resetBox = errorBox();
    const reset = h('button', { type: 'submit', class: 'secondary' }, 'Задать новый пароль');
    const resetForm = h('form', { novalidate: true },
      field('Ваш текущий пароль', own, 'Подтверждает, что сброс делаете вы.'),
      field(`Новый пароль для ${user.name}`, fresh, 'От 12 до 72 байт. Все браузерные сеансы участника завершатся.'),
      resetBox, h('div', { class: 'actions' }, reset));
    resetForm.addEventListener('submit', (event) => {
      event.preventDefault();
      busy(reset, resetBox, async () => {
        await api.post(`/v1/users/${enc(user.id)}/password`, { current_password: own.value, new_password: fresh.value });
        own.value = '';
        fresh.value = '';
        flash(`Пароль ${user.name} изменён`);
      });
    });
    return h('div', null,
      h('div', { class: 'row' }, field('Роль', role), h('div', { class: 'field' }, saveRole), h('div', { class: 'field' }, toggle)),
      box,
      h('details', null, h('summary', null, 'Сбросить пароль'), resetForm));
  }

  await loadUsersList();
  if (!isAdmin()) return;

  ctx.main.append(createUserForm(), ...invitesSection());

  function createUserForm() {
    const email = input({ type: 'email', autocomplete: 'off' });
    const name = input({ autocomplete: 'off' });
    const password = input({ type: 'password', autocomplete: 'new-password' });
    const role = select(ROLE_OPTIONS, 'responder');
    const box = errorBox();
    const submit = h('button', { type: 'submit' }, 'Создать участника');
    const form = h('form', { class: 'panel', novalidate: true, id: 'user-create' }, h('h2', null, 'Новый участник'),
      h('div', { class: 'row' }, field('Email', email), field('Имя', name)),
      h('div', { class: 'row' }, field('Начальный пароль', password, 'От 12 до 72 байт.'), field('Роль', role)),
      box, h('div', { class: 'actions' }, submit));
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      busy(submit, box, async () => {
        const user = await api.post('/v1/users', { email: email.value, name: name.value, password: password.value, role: role.value });
        email.value = '';
        name.value = '';
        password.value = '';
        flash(`Участник ${user.name} создан`);
        await loadUsersList();
      });
    });
    return form;
  }

  function invitesSection() {
    const email = input({ type: 'email', autocomplete: 'off' });
    const role = select(ROLE_OPTIONS, 'responder');
    const hours = input({ type: 'number', min: '1', max: '168', value: '72', inputmode: 'numeric' });
    const box = errorBox();
    const submit = h('button', { type: 'submit' }, 'Создать приглашение');
    const linkArea = h('div', { 'aria-live': 'polite' });
    const invites = h('ul', { class: 'cards', id: 'invite-list' });
    const listBox = errorBox();
    const form = h('form', { class: 'panel', novalidate: true, id: 'invite-create' }, h('h3', null, 'Новое приглашение'),
      h('div', { class: 'row' }, field('Email (необязательно)', email, 'Пусто — приглашение для любого адреса.'), field('Роль', role), field('Действует, часов (1–168)', hours)),
      box, h('div', { class: 'actions' }, submit), linkArea);
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      busy(submit, box, async () => {
        const answer = await api.post('/v1/invites', { email: email.value, role: role.value, expires_in_hours: Number(hours.value) || 0 });
        email.value = '';
        replace(linkArea, secretField('Ссылка приглашения', answer.link, 'Ссылка показывается один раз. Передайте её приглашённому.'));
        await loadInvites();
      });
    });

    async function loadInvites() {
      try {
        const items = await api.get('/v1/invites');
        if (!ctx.alive()) return;
        showError(listBox, null);
        replace(invites, items.length ? items.map(inviteCard) : h('li', { class: 'muted' }, 'Приглашений нет'));
      } catch (err) {
        showError(listBox, err);
      }
    }
    function inviteCard(inv) {
      const cardBox = errorBox();
      const kids = [
        h('span', { class: 'card-title' }, inv.email || 'Любой email'),
        h('div', { class: 'meta' }, h('span', null, ROLE[inv.role] || inv.role), h('span', null, INVITE_STATUS[inv.status] || inv.status),
          h('span', null, `Создал: ${inv.created_by}`), h('span', null, 'Действует до ', timeEl(inv.expires_at))),
      ];
      if (inv.status === 'pending') {
        const revoke = h('button', { type: 'button', class: 'danger small' }, 'Отозвать');
        revoke.addEventListener('click', () => busy(revoke, cardBox, async () => {
          await api.del(`/v1/invites/${enc(inv.id)}`);
          flash('Приглашение отозвано');
          await loadInvites();
        }));
        kids.push(h('div', { class: 'actions' }, revoke));
      }
      kids.push(cardBox);
      return h('li', { class: 'card' }, kids);
    }
    loadInvites();
    return [h('h2', null, 'Приглашения'), form, listBox, invites];
  }
}
