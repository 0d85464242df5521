// Self-service sign-up of a new workspace, offered only by a hosted
// installation whose sign-up is open.
import { api } from './api.js';
import { h, field, input, errorBox, busy } from './dom.js';
import { signedInAs } from './app.js';
import { session } from './state.js';

export function render(ctx) {
  ctx.title('Регистрация');
  ctx.main.append(h('h1', null, 'Регистрация команды'));
  if (!session.status?.cloud_enabled || !session.status?.signup_enabled) {
    ctx.main.append(h('p', null, 'Регистрация на этом сервере недоступна. Попросите администратора прислать приглашение.'),
      h('p', null, h('a', { href: '/login' }, 'Ко входу')));
    return;
  }
  const workspace = input({ autocomplete: 'organization' });
  const name = input({ autocomplete: 'name' });
  const email = input({ type: 'email', autocomplete: 'username' });
  const password = input({ type: 'password', autocomplete: 'new-password' });
  const box = errorBox();
  const submit = h('button', { type: 'submit' }, 'Создать кабинет');
  const form = h('form', { class: 'panel narrow', novalidate: true },
    field('Название команды', workspace), field('Ваше имя', name), field('Email', email), field('Пароль', password, 'От 12 до 72 байт.'),
    box, h('div', { class: 'actions' }, submit));
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    busy(submit, box, async () => {
      const answer = await api.post('/v1/auth/signup', { workspace: workspace.value, name: name.value, email: email.value, password: password.value }, { quiet401: true });
      await signedInAs(answer.user);
      ctx.navigate('/', { replace: true });
    });
  });
  ctx.main.append(form, h('p', null, 'Уже есть аккаунт? ', h('a', { href: '/login' }, 'Войти')));
}
