// The browser tab as a paging device. A browser cannot put a bearer token on a
// WebSocket upgrade, so the tab polls the device queue with its own device
// token (kept in localStorage), confirms each delivery with the "received" and
// "displayed" receipts, and pages its person with a generated sound and a
// desktop notification.
import { api, ApiError } from './api.js';
import { h, replace } from './dom.js';
import { SEVERITY, STATE } from './words.js';

const KEY = 'ravenly.tabDevice';
const VISIBLE_INTERVAL = 2000;
const HIDDEN_INTERVAL = 10000;
const ERROR_INTERVAL = 5000;

const listeners = new Set();
const seen = new Map();
let timer = null;
let running = false;
let polling = false;
let lastError = '';
let audio = null;

export function paired() {
  try {
    const value = JSON.parse(localStorage.getItem(KEY) || 'null');
    return value && value.token && value.device_id ? value : null;
  } catch {
    return null;
  }
}

export function status() {
  return { device: paired(), error: lastError };
}

export function subscribe(fn) {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

function changed() {
  for (const fn of listeners) fn(status());
}

// Audio may only start after a user gesture; pairing and "test sound" are such gestures.
function unlockAudio() {
  try {
    if (!audio) audio = new AudioContext();
    if (audio.state === 'suspended') audio.resume();
  } catch {
    audio = null;
  }
}

export function playPage(critical = true) {
  unlockAudio();
  if (!audio) return false;
  const start = audio.currentTime + 0.05;
  const tones = critical ? [880, 660, 880, 660, 880, 660] : [660, 880];
  tones.forEach((freq, i) => {
    const osc = audio.createOscillator();
    const gain = audio.createGain();
    osc.type = 'square';
    osc.frequency.value = freq;
    const t = start + i * 0.22;
    gain.gain.setValueAtTime(0.0001, t);
    gain.gain.exponentialRampToValueAtTime(0.18, t + 0.02);
    gain.gain.exponentialRampToValueAtTime(0.0001, t + 0.2);
    osc.connect(gain).connect(audio.destination);
    osc.start(t);
    osc.stop(t + 0.21);
  });
  return true;
}

export async function pairThisTab(name) {
  unlockAudio();
  if ('Notification' in window && Notification.permission === 'default') {
    try {
      await Notification.requestPermission();
    } catch {
      /* the page works without desktop notifications */
    }
  }
  const pairing = await api.post('/v1/pairing');
  const result = await api.post('/v1/devices/pair', { code: pairing.code, name, mode: 'websocket' }, { quiet401: true });
  localStorage.setItem(KEY, JSON.stringify({ token: result.token, device_id: result.device_id, name, user_id: result.user?.id || '' }));
  lastError = '';
  changed();
  start();
  return result;
}

// Revokes the tab's device with the person's session and forgets the token.
export async function forget() {
  const device = paired();
  if (!device) return;
  try {
    await api.del(`/v1/devices/${encodeURIComponent(device.device_id)}`, { quiet401: true });
  } catch (err) {
    if (!(err instanceof ApiError) || (err.status !== 404 && err.status !== 401)) throw err;
  } finally {
    localStorage.removeItem(KEY);
    stop();
    changed();
  }
}

export function start() {
  if (running || !paired()) return;
  running = true;
  document.addEventListener('visibilitychange', onVisibility);
  window.addEventListener('storage', onStorage);
  schedule(0);
}

export function stop() {
  running = false;
  clearTimeout(timer);
  document.removeEventListener('visibilitychange', onVisibility);
  window.removeEventListener('storage', onStorage);
}

function onVisibility() {
  if (document.visibilityState === 'visible') schedule(0);
}

function onStorage(event) {
  if (event.key !== KEY) return;
  if (!paired()) stop();
  else start();
  changed();
}

function schedule(delay) {
  clearTimeout(timer);
  if (!running) return;
  timer = setTimeout(poll, delay);
}

async function poll() {
  if (polling) return;
  const device = paired();
  if (!device) {
    stop();
    return;
  }
  polling = true;
  let next = document.visibilityState === 'visible' ? VISIBLE_INTERVAL : HIDDEN_INTERVAL;
  try {
    const deliveries = await api.get('/v1/deliveries', { token: device.token });
    if (lastError) {
      lastError = '';
      changed();
    }
    for (const delivery of deliveries || []) await handle(device, delivery);
  } catch (err) {
    if (err instanceof ApiError && (err.status === 401 || err.status === 403)) {
      // The device was revoked (or its person disabled): stop paging this tab.
      localStorage.removeItem(KEY);
      lastError = 'Вкладка больше не принимает алерты: устройство отозвано.';
      stop();
      changed();
      polling = false;
      return;
    }
    lastError = err.message;
    changed();
    next = ERROR_INTERVAL;
  }
  polling = false;
  schedule(next);
}

function remember(id) {
  seen.set(id, Date.now());
  if (seen.size > 500) seen.delete(seen.keys().next().value);
}

async function handle(device, delivery) {
  // The channel is at-least-once: a repeat gets its receipt again but is shown only once.
  await api.post('/v1/receipts', { delivery_id: delivery.id, kind: 'received' }, { token: device.token });
  if (seen.has(delivery.id)) return;
  remember(delivery.id);
  if (!delivery.superseded) show(delivery);
  await api.post('/v1/receipts', { delivery_id: delivery.id, kind: 'displayed' }, { token: device.token });
}

function show(delivery) {
  const alert = delivery.alert || {};
  const audible = delivery.audible && !delivery.superseded && alert.state === 'firing';
  const severity = alert.notification_severity || alert.severity || '';
  const title = alert.title || 'Инцидент';
  const href = `/incidents/${encodeURIComponent(alert.id || delivery.alert_id)}`;
  const pager = document.getElementById('pager');
  if (pager) {
    const close = h('button', { type: 'button', class: 'secondary small', onclick: () => { pager.hidden = true; } }, 'Скрыть');
    replace(pager, h('div', { class: 'pager-inner', role: audible ? 'alert' : 'status' },
      h('strong', null, delivery.reminder ? 'Напоминание' : 'Пейдж'),
      h('span', null, `${SEVERITY[severity] || severity} · ${STATE[alert.state] || alert.state || ''}`),
      h('a', { href }, title),
      close));
    pager.hidden = false;
  }
  if (audible) playPage(severity === 'critical');
  if ('Notification' in window && Notification.permission === 'granted') {
    try {
      const note = new Notification(`Ravenly: ${SEVERITY[severity] || severity || 'инцидент'}`, {
        body: `${title} (${STATE[alert.state] || alert.state || ''})`,
        tag: alert.id || delivery.alert_id,
        renotify: Boolean(audible),
        silent: !audible,
      });
      note.onclick = () => {
        window.focus();
        window.history.pushState(null, '', href);
        window.dispatchEvent(new PopStateEvent('popstate'));
        note.close();
      };
    } catch {
      /* notifications are a convenience; the banner above is always shown */
    }
  }
}
