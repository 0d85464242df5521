// Time zones: a text field with the browser's list of IANA names as
// suggestions, and conversion between instants and wall-clock time in a zone.
import { h, field, uid } from './dom.js';

let zones = null;
function zoneList() {
  if (!zones) {
    try {
      zones = Intl.supportedValuesOf('timeZone');
    } catch {
      zones = ['UTC', 'Europe/Moscow'];
    }
  }
  return zones;
}

export function timezoneInput(value, label = 'Часовой пояс (IANA, пусто — UTC)') {
  const listId = uid('zones');
  const control = h('input', { type: 'text', value, list: listId, autocomplete: 'off', placeholder: 'Europe/Moscow' });
  const datalist = h('datalist', { id: listId }, zoneList().map((z) => h('option', { value: z })));
  const el = h('div', null, field(label, control), datalist);
  return { el, input: control };
}

function validZone(zone) {
  try {
    new Intl.DateTimeFormat('en-US', { timeZone: zone || 'UTC' });
    return zone || 'UTC';
  } catch {
    return 'UTC';
  }
}

// Offset of the zone from UTC at an instant, in milliseconds.
function offsetAt(ms, zone) {
  const parts = new Intl.DateTimeFormat('en-US', {
    timeZone: validZone(zone), hourCycle: 'h23', year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', second: '2-digit',
  }).formatToParts(new Date(ms));
  const get = (type) => Number(parts.find((p) => p.type === type).value);
  const asUtc = Date.UTC(get('year'), get('month') - 1, get('day'), get('hour'), get('minute'), get('second'));
  return asUtc - Math.floor(ms / 1000) * 1000;
}

// "2025-03-01T09:00" read as wall-clock time in the zone → RFC 3339 UTC text.
export function wallToInstant(local, zone) {
  const match = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2}))?$/.exec(local || '');
  if (!match) return '';
  const guess = Date.UTC(+match[1], +match[2] - 1, +match[3], +match[4], +match[5], +(match[6] || 0));
  let ms = guess - offsetAt(guess, zone);
  ms = guess - offsetAt(ms, zone);
  return new Date(ms).toISOString().replace('.000Z', 'Z');
}

// RFC 3339 instant → "YYYY-MM-DDTHH:MM" wall-clock time in the zone, for datetime-local inputs.
export function instantToWall(value, zone) {
  if (!value) return '';
  const ms = new Date(value).getTime();
  if (Number.isNaN(ms)) return '';
  const local = new Date(ms + offsetAt(ms, zone));
  return local.toISOString().slice(0, 16);
}
