// Sign-in with e-mail and password; the server sets the HttpOnly session cookie.
import { api } from './api.js';
import { h, append, field, input, errorBox, busy } from './dom.js';
import { signedInAs } from './app.js';
import { session } from './state.js';

function safeNext(value) {
  // Only a path of this console, never another origin ("//host" and "/\\host" included).
  if (!value || !value.startsWith('/')) return '/';
  try {
    const url = new URL(value, location.origin);
    return url.origin === location.origin ? url.pathname + url.search : '/';
  } catch {
    return '/';
  }
}

export function render(ctx) {
  ctx.title('Вход');
  const email = input({ type: 'email', autocomplete: 'username', required: true });
  const password = input({ type: 'password', autocomplete: 'current-password', required: true });
  const box = errorBox();
  const submit = h('button', { type: 'submit' }, 'Войти');
  const form = h('form', { class: 'panel narrow', novalidate: true },
    field('Email', email), field('Пароль', password), box, h('div', { class: 'actions' }, submit));
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    busy(submit, box, async () => {
      const answer = await api.post('/v1/auth/login', { email: email.value, password: password.value }, { quiet401: true });
      await signedInAs(answer.user);
      ctx.navigate(safeNext(ctx.query.get('next')), { replace: true });
    });
  });
  const signup = session.status?.cloud_enabled && session.status?.signup_enabled;
  append(ctx.main, [h('h1', null, 'Вход в Ravenly'), form,
    signup ? h('p', null, 'Новая команда? ', h('a', { href: '/signup' }, 'Зарегистрировать кабинет')) : null,
    h('p', { class: 'muted' }, 'Получили приглашение? Откройте ссылку из него — она приведёт на страницу регистрации.')]);
}
