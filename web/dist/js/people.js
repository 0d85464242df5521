// The workspace's members, loaded once per page visit and shared by forms that pick people.
import { api } from './api.js';
import { h, uid } from './dom.js';
import { ROLE } from './words.js';

let cache = null;
let cachedAt = 0;

export async function loadUsers(force = false) {
  if (!force && cache && Date.now() - cachedAt < 30000) return cache;
  cache = await api.get('/v1/users');
  cachedAt = Date.now();
  return cache;
}

export function forgetUsers() {
  cache = null;
}

export function userName(users, id) {
  if (!id) return '—';
  const user = users?.find((u) => u.id === id);
  return user ? user.name : id;
}

// Members that may be paged: enabled and not viewers.
export const pageable = (users) => users.filter((u) => !u.disabled && u.role !== 'viewer');

// A group of checkboxes; read() answers the chosen ids in the list's order.
export function peoplePicker(legend, users, chosen, hint) {
  const set = new Set(chosen || []);
  const boxes = users.map((u) => {
    const box = h('input', { type: 'checkbox', value: u.id, checked: set.has(u.id) });
    return { box, el: h('label', { class: 'check' }, box, `${u.name} (${ROLE[u.role] || u.role})`) };
  });
  const known = new Set(users.map((u) => u.id));
  const unknown = [...set].filter((id) => !known.has(id));
  const fs = h('fieldset', null, h('legend', null, legend),
    hint ? h('p', { class: 'hint' }, hint) : null,
    boxes.length ? h('div', { class: 'checks' }, boxes.map((b) => b.el)) : h('p', { class: 'muted' }, 'Нет подходящих участников'));
  return {
    el: fs,
    read: () => [...boxes.filter((b) => b.box.checked).map((b) => b.box.value), ...unknown],
  };
}

// An ordered list of people (rotation order matters): add from a select, move, remove.
export function orderedPeople(legend, users, chosen) {
  const ids = [...(chosen || [])];
  const list = h('ol', { class: 'order-list' });
  const pick = h('select', { id: uid() }, h('option', { value: '' }, '— выберите —'),
    users.map((u) => h('option', { value: u.id }, u.name)));
  const addButton = h('button', { type: 'button', class: 'secondary small' }, 'Добавить');
  const name = (id) => userName(users, id);

  function move(index, delta) {
    const target = index + delta;
    if (target < 0 || target >= ids.length) return;
    [ids[index], ids[target]] = [ids[target], ids[index]];
    draw();
  }
  function draw() {
    list.replaceChildren(...ids.map((id, i) => h('li', null,
      h('span', null, name(id)),
      h('button', { type: 'button', class: 'secondary small', disabled: i === 0, 'aria-label': `Поднять ${name(id)}`, onclick: () => move(i, -1) }, '↑'), ' ',
      h('button', { type: 'button', class: 'secondary small', disabled: i === ids.length - 1, 'aria-label': `Опустить ${name(id)}`, onclick: () => move(i, 1) }, '↓'), ' ',
      h('button', { type: 'button', class: 'danger small', 'aria-label': `Убрать ${name(id)}`, onclick: () => { ids.splice(i, 1); draw(); } }, 'Убрать'))));
    if (!ids.length) list.append(h('li', { class: 'muted' }, 'Пока никого'));
  }
  addButton.addEventListener('click', () => {
    if (pick.value) {
      ids.push(pick.value);
      pick.value = '';
      draw();
    }
  });
  draw();
  const el = h('fieldset', null, h('legend', null, legend), list,
    h('div', { class: 'row' }, h('div', { class: 'field' }, h('label', { for: pick.id }, 'Участник'), pick), h('div', { class: 'field' }, addButton)));
  return { el, read: () => [...ids] };
}
