// Accepting an invitation. The token travels in the URL fragment, which the
// browser never sends to a server; it is read here, removed from the address
// bar and posted in request bodies only.
import { api } from './api.js';
import { h, field, input, errorBox, busy, showError, fmtTime } from './dom.js';
import { signedInAs } from './app.js';
import { ROLE } from './words.js';

let pendingToken = '';

export async function render(ctx) {
  ctx.title('Приглашение');
  const fromHash = new URLSearchParams(location.hash.slice(1)).get('token');
  if (fromHash) {
    pendingToken = fromHash;
    history.replaceState(null, '', '/join');
  }
  const token = pendingToken;
  const box = errorBox();
  ctx.main.append(h('h1', null, 'Приглашение в Ravenly'));
  if (!token) {
    ctx.main.append(h('p', null, 'В ссылке нет ключа приглашения. Откройте ссылку из приглашения целиком или попросите администратора создать новую.'));
    return;
  }
  const info = h('div', { class: 'panel narrow' }, h('p', { class: 'loading' }, 'Проверяем приглашение…'));
  ctx.main.append(info, box);
  let invite;
  try {
    invite = await api.post('/v1/invites/inspect', { token }, { quiet401: true });
  } catch (err) {
    info.remove();
    showError(box, err);
    return;
  }
  if (!ctx.alive()) return;
  info.replaceChildren(
    h('p', null, 'Workspace: ', h('strong', null, invite.workspace)),
    h('p', null, `Роль: ${ROLE[invite.role] || invite.role}`),
    h('p', { class: 'muted' }, `Действует до ${fmtTime(invite.expires_at)}`));

  const email = input({ type: 'email', required: true, autocomplete: 'username', value: invite.email || '', readOnly: Boolean(invite.email) });
  const name = input({ required: true, autocomplete: 'name' });
  const password = input({ type: 'password', required: true, autocomplete: 'new-password' });
  const submit = h('button', { type: 'submit' }, 'Присоединиться');
  const form = h('form', { class: 'panel narrow', novalidate: true },
    field('Email', email, invite.email ? 'Приглашение создано для этого адреса.' : null),
    field('Ваше имя', name), field('Пароль', password, 'От 12 до 72 байт.'),
    h('div', { class: 'actions' }, submit));
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    busy(submit, box, async () => {
      const answer = await api.post('/v1/invites/accept', { token, email: email.value, name: name.value, password: password.value }, { quiet401: true });
      pendingToken = '';
      await signedInAs(answer.user);
      ctx.navigate('/', { replace: true });
    });
  });
  box.before(form);
}
