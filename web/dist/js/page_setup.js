// First set-up of a fresh installation: the bootstrap token creates the
// workspace and its first administrator, who is signed in at once.
import { api } from './api.js';
import { h, field, input, errorBox, busy } from './dom.js';
import { signedInAs } from './app.js';
import { session } from './state.js';

export function render(ctx) {
  ctx.title('Первоначальная настройка');
  const token = input({ type: 'password', autocomplete: 'off', required: true });
  const workspace = input({ required: true, autocomplete: 'organization' });
  const name = input({ required: true, autocomplete: 'name' });
  const email = input({ type: 'email', required: true, autocomplete: 'username' });
  const password = input({ type: 'password', required: true, autocomplete: 'new-password', minlength: '12' });
  const box = errorBox();
  const submit = h('button', { type: 'submit' }, 'Создать workspace');
  const form = h('form', { class: 'panel narrow', novalidate: true },
    field('Ключ первоначальной настройки', token, 'Значение BOOTSTRAP_TOKEN из окружения сервера.'),
    field('Название workspace', workspace),
    field('Ваше имя', name),
    field('Email', email),
    field('Пароль', password, 'От 12 до 72 байт.'),
    box, h('div', { class: 'actions' }, submit));
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    busy(submit, box, async () => {
      const answer = await api.post('/v1/setup', {
        token: token.value, workspace: workspace.value, name: name.value, email: email.value, password: password.value,
      }, { quiet401: true });
      session.status = { ...session.status, setup_required: false };
      await signedInAs(answer.user);
      ctx.navigate('/', { replace: true });
    });
  });
  ctx.main.append(h('h1', null, 'Первоначальная настройка Ravenly'),
    h('p', null, 'На сервере ещё нет ни одного пользователя. Создайте workspace и первого администратора.'), form);
}
