// Devices: the list (own devices; administrators see all), pairing a phone
// with a code and a QR code of the pairing link, and this browser tab as a device.
import { api, enc } from './api.js';
import { h, replace, field, input, errorBox, showError, busy, flash, timeEl, secretField, fmtTime, skeletonCards } from './dom.js';
import { isAdmin, canAct, session } from './state.js';
import { qrSvg } from './qr.js';
import * as tabDevice from './tab_device.js';

const MODE = { websocket: 'WebSocket / опрос', apns: 'APNs (iOS)', fcm: 'FCM (Android)' };

export async function render(ctx) {
  ctx.title('Устройства');
  const list = h('ul', { class: 'cards', id: 'device-list' });
  const loadBox = errorBox();
  const skeleton = skeletonCards(2);
  ctx.main.append(h('h1', null, 'Устройства'));
  if (canAct()) ctx.main.append(h('div', { class: 'grid2' }, tabSection(ctx, load), pairSection(ctx, load)));
  else ctx.main.append(h('p', { class: 'muted' }, 'Наблюдатели не получают пейджи и не подключают устройства.'));
  ctx.main.append(h('h2', null, isAdmin() ? 'Все устройства workspace' : 'Мои устройства'), loadBox, skeleton, list);

  async function load() {
    try {
      const devices = await api.get('/v1/devices');
      if (!ctx.alive()) return;
      showError(loadBox, null);
      replace(list, devices.length ? devices.map(deviceCard) : h('li', { class: 'muted' }, 'Устройств нет'));
    } catch (err) {
      showError(loadBox, err);
    } finally {
      skeleton.remove();
    }
  }

  function deviceCard(device) {
    const box = errorBox();
    const own = tabDevice.paired()?.device_id === device.id;
    const kids = [
      h('span', { class: 'card-title' }, device.name, own ? ' (эта вкладка)' : ''),
      h('div', { class: 'meta' },
        isAdmin() ? h('span', null, `Владелец: ${device.user_name}`) : null,
        h('span', null, MODE[device.mode] || device.mode),
        h('span', null, 'Последняя связь: ', timeEl(device.last_seen)),
        device.revoked ? h('span', { class: 'badge state-firing' }, 'отозвано') : null),
    ];
    if (!device.revoked && (isAdmin() || device.user_id === session.me.id)) {
      const revoke = h('button', { type: 'button', class: 'danger small' }, 'Отозвать');
      revoke.addEventListener('click', () => {
        if (!window.confirm(`Отозвать устройство «${device.name}»? Оно перестанет получать пейджи.`)) return;
        busy(revoke, box, async () => {
          if (own) await tabDevice.forget();
          else await api.del(`/v1/devices/${enc(device.id)}`);
          flash('Устройство отозвано');
          await load();
        });
      });
      kids.push(h('div', { class: 'actions' }, revoke));
    }
    kids.push(box);
    return h('li', { class: 'card' }, kids);
  }

  await load();
}

function pairSection(ctx, reload) {
  const box = errorBox();
  const area = h('div', { 'aria-live': 'polite' });
  const start = h('button', { type: 'button' }, 'Получить код сопряжения');
  let countdown = null;
  ctx.onLeave(() => clearInterval(countdown));
  start.addEventListener('click', () => busy(start, box, async () => {
    const pairing = await api.post('/v1/pairing');
    const left = h('p', { class: 'muted' });
    const tick = () => {
      const seconds = Math.max(0, Math.round((new Date(pairing.expires_at) - Date.now()) / 1000));
      left.textContent = seconds > 0
        ? `Код действует ещё ${Math.floor(seconds / 60)} мин ${seconds % 60} с (до ${fmtTime(pairing.expires_at)}).`
        : 'Срок кода истёк. Получите новый.';
      if (seconds === 0) {
        clearInterval(countdown);
        reload();
      }
    };
    clearInterval(countdown);
    countdown = setInterval(tick, 1000);
    tick();
    replace(area,
      h('p', null, 'Отсканируйте QR-код приложением Ravenly или введите код вручную.'),
      qrSvg(pairing.link, 'QR-код ссылки сопряжения устройства'),
      secretField('Код сопряжения', pairing.code),
      secretField('Ссылка сопряжения', pairing.link),
      h('p', null, `Сервер: ${pairing.server_url}`),
      left);
  }));
  return h('section', { class: 'panel', 'aria-labelledby': 'pair-h' }, h('h2', { id: 'pair-h' }, 'Подключить телефон'),
    h('p', null, 'Код одноразовый и действует 10 минут.'), h('div', { class: 'actions' }, start), box, area);
}

function tabSection(ctx, reload) {
  const panel = h('section', { class: 'panel', 'aria-labelledby': 'tab-h', id: 'tab-device' });
  const box = errorBox();

  function draw() {
    const { device, error } = tabDevice.status();
    const kids = [h('h2', { id: 'tab-h' }, 'Эта вкладка как устройство')];
    if (error) kids.push(h('p', { class: 'form-error' }, error));
    if (device) {
      const test = h('button', { type: 'button', class: 'secondary' }, 'Проверить звук');
      test.addEventListener('click', () => {
        if (!tabDevice.playPage(true)) flash('Браузер не разрешил воспроизвести звук');
      });
      const off = h('button', { type: 'button', class: 'danger' }, 'Отключить вкладку');
      off.addEventListener('click', () => busy(off, box, async () => {
        await tabDevice.forget();
        flash('Вкладка больше не принимает пейджи');
        await reload();
      }));
      const perm = 'Notification' in window ? Notification.permission : 'unsupported';
      kids.push(h('p', { id: 'tab-device-status' }, `Вкладка принимает пейджи как устройство «${device.name}». Держите её открытой.`),
        h('p', { class: 'muted' }, perm === 'granted' ? 'Уведомления рабочего стола включены.'
          : perm === 'denied' ? 'Уведомления рабочего стола запрещены в настройках браузера; пейджи видны на странице и звучат.'
            : 'Уведомления рабочего стола недоступны; пейджи видны на странице и звучат.'),
        h('div', { class: 'actions' }, test, off));
    } else {
      const name = input({ value: 'Вкладка браузера', maxlength: '120' });
      const pair = h('button', { type: 'submit' }, 'Принимать пейджи в этой вкладке');
      const form = h('form', { novalidate: true, id: 'tab-pair' }, field('Имя устройства', name), h('div', { class: 'actions' }, pair));
      form.addEventListener('submit', (event) => {
        event.preventDefault();
        busy(pair, box, async () => {
          await tabDevice.pairThisTab(name.value);
          flash('Вкладка подключена как устройство');
          await reload();
        });
      });
      kids.push(h('p', null, 'Вкладка будет звучать и показывать уведомления о пейджах, пока она открыта.'), form);
    }
    kids.push(box);
    panel.replaceChildren(...kids);
  }
  const unsubscribe = tabDevice.subscribe(draw);
  ctx.onLeave(unsubscribe);
  draw();
  return panel;
}
