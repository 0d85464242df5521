// DOM building helpers. Every piece of text that reaches the page goes through
// createTextNode/textContent, so data from events can never become markup.

const PROPS = new Set(['value', 'checked', 'selected', 'disabled', 'hidden', 'required', 'multiple', 'readOnly', 'open', 'indeterminate']);
let seq = 0;

export function uid(prefix = 'f') {
  seq += 1;
  return `${prefix}-${seq}`;
}

function setAttrs(el, attrs) {
  if (!attrs) return;
  for (const [key, value] of Object.entries(attrs)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') el.setAttribute('class', value);
    else if (key === 'text') el.textContent = String(value);
    else if (key.startsWith('on') && typeof value === 'function') el.addEventListener(key.slice(2), value);
    else if (PROPS.has(key)) el[key] = value;
    else el.setAttribute(key, value === true ? '' : String(value));
  }
}

export function append(el, children) {
  for (const child of children.flat(Infinity)) {
    if (child === null || child === undefined || child === false) continue;
    el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return el;
}

export function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  setAttrs(el, attrs);
  return append(el, children);
}

const SVG_NS = 'http://www.w3.org/2000/svg';
export function s(tag, attrs, ...children) {
  const el = document.createElementNS(SVG_NS, tag);
  setAttrs(el, attrs);
  return append(el, children);
}

export function replace(el, ...children) {
  el.replaceChildren();
  return append(el, children);
}

// Only web links may become clickable: javascript:, data: and custom schemes stay text.
function safeUrl(value) {
  if (typeof value !== 'string' || value === '') return null;
  try {
    const url = new URL(value, window.location.origin);
    if (url.protocol !== 'http:' && url.protocol !== 'https:') return null;
    if (!/^https?:\/\//i.test(value.trim())) return null;
    return url.href;
  } catch {
    return null;
  }
}

export function extLink(url, text) {
  const href = safeUrl(url);
  if (!href) return h('span', null, text ?? url ?? '');
  return h('a', { href, target: '_blank', rel: 'noopener noreferrer' }, text ?? url);
}

const dateTime = new Intl.DateTimeFormat('ru-RU', { dateStyle: 'short', timeStyle: 'medium' });
const dateOnly = new Intl.DateTimeFormat('ru-RU', { day: '2-digit', month: '2-digit' });

export function fmtTime(value) {
  if (!value) return '—';
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return String(value);
  return dateTime.format(date);
}

export function fmtDay(date) {
  return dateOnly.format(date);
}

export function timeEl(value) {
  if (!value) return h('span', null, '—');
  return h('time', { datetime: value }, fmtTime(value));
}

export function fmtDuration(seconds) {
  if (seconds === null || seconds === undefined || Number.isNaN(Number(seconds))) return '—';
  let rest = Math.round(Number(seconds));
  if (rest < 60) return `${rest} с`;
  const days = Math.floor(rest / 86400);
  rest -= days * 86400;
  const hours = Math.floor(rest / 3600);
  rest -= hours * 3600;
  const minutes = Math.floor(rest / 60);
  const secs = rest - minutes * 60;
  const parts = [];
  if (days) parts.push(`${days} д`);
  if (hours) parts.push(`${hours} ч`);
  if (minutes) parts.push(`${minutes} мин`);
  if (secs && !days && !hours) parts.push(`${secs} с`);
  return parts.join(' ');
}

export function field(label, control, hint) {
  if (!control.id) control.id = uid();
  const kids = [h('label', { for: control.id }, label), control];
  if (hint) {
    const hintId = uid('hint');
    control.setAttribute('aria-describedby', hintId);
    kids.push(h('p', { class: 'hint', id: hintId }, hint));
  }
  return h('div', { class: 'field' }, kids);
}

export function input(attrs = {}) {
  return h('input', { type: 'text', ...attrs });
}

export function select(options, value, attrs = {}) {
  const el = h('select', attrs);
  for (const option of options) {
    const [optValue, optLabel] = Array.isArray(option) ? option : [option, option];
    el.append(h('option', { value: optValue, selected: String(optValue) === String(value ?? '') }, optLabel));
  }
  return el;
}

export function checkbox(label, checked, attrs = {}) {
  const box = h('input', { type: 'checkbox', checked: Boolean(checked), ...attrs });
  return { box, el: h('label', { class: 'check' }, box, label) };
}

// An error region that screen readers announce when it gets text.
export function errorBox() {
  return h('p', { class: 'form-error', role: 'alert' });
}

export function showError(box, err) {
  const text = err ? (err.message || String(err)) : '';
  // Rewriting the same text would make screen readers repeat it on every refresh.
  if (box.textContent !== text) box.textContent = text;
}

// Runs an async action with the button disabled, reporting failures in the box.
export async function busy(button, box, action) {
  if (box) showError(box, null);
  const buttons = Array.isArray(button) ? button : [button];
  for (const b of buttons) if (b) b.disabled = true;
  try {
    return await action();
  } catch (err) {
    if (box) showError(box, err);
    else flash(err.message);
    return undefined;
  } finally {
    for (const b of buttons) if (b) b.disabled = false;
  }
}

export function flash(text) {
  const area = document.getElementById('flash');
  if (!area) return;
  area.replaceChildren(h('p', null, text));
  clearTimeout(flash.timer);
  flash.timer = setTimeout(() => area.replaceChildren(), 6000);
}

export function skeletonCards(count) {
  return h('ul', { class: 'cards', 'aria-hidden': 'true' },
    Array.from({ length: count }, () => h('li', { class: 'card skeleton' })));
}

export function table(headers, rows, caption) {
  const head = h('tr', null, headers.map((cell) => {
    const [text, cls] = Array.isArray(cell) ? cell : [cell, null];
    return h('th', { scope: 'col', class: cls }, text);
  }));
  // The wrapper scrolls sideways on narrow screens; it takes focus so keyboards can scroll it too.
  return h('div', { class: 'table-wrap', tabindex: '0', role: 'region', 'aria-label': caption || 'Таблица' },
    h('table', null, caption ? h('caption', null, caption) : null, h('thead', null, head), h('tbody', null, rows)));
}

async function copyText(text, inputEl) {
  try {
    await navigator.clipboard.writeText(text);
    flash('Скопировано в буфер обмена');
  } catch {
    if (inputEl) {
      inputEl.focus();
      inputEl.select();
    }
    flash('Не удалось скопировать автоматически: текст выделен, скопируйте его вручную (Ctrl+C)');
  }
}

export function secretField(label, value, hint) {
  const box = h('input', { type: 'text', readOnly: true, value, class: 'mono' });
  box.id = uid();
  const button = h('button', { type: 'button', class: 'secondary', onclick: () => copyText(value, box) }, 'Копировать');
  button.setAttribute('aria-label', `Копировать: ${label}`);
  const kids = [h('label', { for: box.id }, label), h('div', { class: 'secret' }, box, button)];
  if (hint) kids.push(h('p', { class: 'hint' }, hint));
  return h('div', { class: 'field' }, kids);
}

export function newClientId(prefix) {
  const bytes = new Uint8Array(12);
  crypto.getRandomValues(bytes);
  return prefix + Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

export const numberOr = (value, fallback = 0) => {
  const n = Number(String(value).trim());
  return String(value).trim() === '' || !Number.isFinite(n) ? fallback : Math.trunc(n);
};
