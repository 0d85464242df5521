// Small accessible SVG charts: each is a figure with a caption, an SVG with
// a title and a description, and the same numbers as a table for those who
// would rather read than look.
import { h, s, uid, fmtTime, fmtDuration, table } from './dom.js';

const PALETTE = ['#1f5fbf', '#b35c00', '#2e7d32', '#7b1fa2', '#00838f', '#ad1457', '#5d4037', '#455a64'];
const SEVERITY_COLORS = { critical: '#b3261e', warning: '#c77700', info: '#1f5fbf' };

function figure(caption, svg, titleText, descText, dataTable, legend) {
  const titleId = uid('ct');
  const descId = uid('cd');
  svg.setAttribute('role', 'img');
  svg.setAttribute('aria-labelledby', `${titleId} ${descId}`);
  svg.prepend(s('title', { id: titleId }, titleText), s('desc', { id: descId }, descText));
  return h('figure', { class: 'chart' }, h('figcaption', null, caption), legend || null, svg,
    h('details', null, h('summary', null, 'Таблица данных'), dataTable));
}

// Drawn at the width it will be shown, so text stays readable on a phone.
function chartWidth() {
  const main = document.querySelector('main');
  const available = main ? main.clientWidth - 32 : 800;
  return Math.max(300, Math.min(800, available));
}

// How often to label an axis so labels about 48 px wide never overlap.
const labelEvery = (count, plotWidth) => Math.max(1, Math.ceil(count / Math.max(1, Math.floor(plotWidth / 48))));

function legendList(items) {
  return h('ul', { class: 'legend' }, items.map(([label, color]) => h('li', null, h('span', { class: 'swatch', style: `background:${color}` }), label)));
}

// On-call coverage as one horizontal band: a segment per person, gaps hatched red.
export function coverageChart(segments, nameOf, zone) {
  const width = chartWidth();
  const height = 90;
  const left = 10;
  const right = 10;
  const band = { y: 18, h: 36 };
  if (!segments.length) return h('p', { class: 'muted' }, 'Нет данных о покрытии');
  const t0 = new Date(segments[0].start).getTime();
  const t1 = new Date(segments[segments.length - 1].end).getTime();
  const span = Math.max(1, t1 - t0);
  const x = (t) => left + ((t - t0) / span) * (width - left - right);
  const people = [...new Set(segments.filter((sg) => !sg.gap && sg.user_id).map((sg) => sg.user_id))];
  const color = (id) => PALETTE[people.indexOf(id) % PALETTE.length];
  const svg = s('svg', { viewBox: `0 0 ${width} ${height}` });
  const hatch = uid('hatch');
  svg.append(s('defs', null, s('pattern', { id: hatch, width: 8, height: 8, patternUnits: 'userSpaceOnUse', patternTransform: 'rotate(45)' },
    s('rect', { width: 8, height: 8, fill: '#fdecea' }), s('line', { x1: 0, y1: 0, x2: 0, y2: 8, stroke: '#b3261e', 'stroke-width': 3 }))));
  for (const sg of segments) {
    const a = x(new Date(sg.start).getTime());
    const b = x(new Date(sg.end).getTime());
    const who = sg.gap ? 'никто не дежурит' : nameOf(sg.user_id);
    svg.append(s('rect', { x: a, y: band.y, width: Math.max(0.5, b - a), height: band.h, fill: sg.gap ? `url(#${hatch})` : color(sg.user_id), stroke: '#fff', 'stroke-width': 1 },
      s('title', null, `${who}: ${fmtTime(sg.start)} — ${fmtTime(sg.end)}`)));
  }
  // Day ticks at the viewer's local midnights; every other day when the span is long.
  const days = Math.round(span / 86400000);
  const every = labelEvery(days, width - left - right);
  const first = new Date(t0);
  first.setHours(24, 0, 0, 0);
  for (let d = new Date(first), i = 0; d.getTime() <= t1; d.setDate(d.getDate() + 1), i++) {
    if (i % every) continue;
    const t = d.getTime();
    svg.append(s('line', { x1: x(t), y1: band.y - 4, x2: x(t), y2: band.y + band.h + 4, stroke: '#4f5864', 'stroke-width': 1 }),
      s('text', { x: Math.min(x(t) + 2, width - 40), y: band.y + band.h + 22, 'font-size': 13, fill: '#1b1f24' }, d.toLocaleDateString('ru-RU', { day: '2-digit', month: '2-digit' })));
  }
  const gaps = segments.filter((sg) => sg.gap);
  const desc = `${segments.length} отрезков с ${fmtTime(segments[0].start)} по ${fmtTime(segments[segments.length - 1].end)}; `
    + (gaps.length ? `дыр в покрытии: ${gaps.length}.` : 'дыр в покрытии нет.');
  const rows = segments.map((sg) => h('tr', null, h('td', null, fmtTime(sg.start)), h('td', null, fmtTime(sg.end)),
    h('td', null, sg.gap ? 'никто — дыра в покрытии' : nameOf(sg.user_id))));
  const legend = legendList([...people.map((id) => [nameOf(id), color(id)]), ...(gaps.length ? [['никто не дежурит', '#b3261e']] : [])]);
  return figure(`Кто дежурит${zone ? ` (пояс расписания ${zone}; время показано в вашем поясе)` : ''}`, svg, 'Покрытие дежурств', desc,
    table(['Начало', 'Конец', 'Дежурный'], rows), legend);
}

// Stacked bars: incidents per day by severity.
export function severityBars(days) {
  const width = chartWidth();
  const height = 260;
  const pad = { l: 40, r: 10, t: 12, b: 36 };
  // Whole-number gridlines: up to four, at evenly spaced integer counts.
  const peakCount = Math.max(1, ...days.map((d) => d.critical + d.warning + d.info));
  const ticks = Math.min(4, peakCount);
  const max = Math.ceil(peakCount / ticks) * ticks;
  const bw = (width - pad.l - pad.r) / Math.max(1, days.length);
  const y = (v) => height - pad.b - (v / max) * (height - pad.t - pad.b);
  const svg = s('svg', { viewBox: `0 0 ${width} ${height}` });
  axes(svg, width, height, pad, max, (v) => String(Math.round(v)), ticks);
  days.forEach((d, i) => {
    let base = 0;
    for (const sev of ['critical', 'warning', 'info']) {
      const v = d[sev];
      if (!v) continue;
      svg.append(s('rect', { x: pad.l + i * bw + bw * 0.12, y: y(base + v), width: bw * 0.76, height: y(base) - y(base + v), fill: SEVERITY_COLORS[sev] },
        s('title', null, `${d.label}: ${sev} — ${v}`)));
      base += v;
    }
    if (i % labelEvery(days.length, width - pad.l - pad.r) === 0) {
      svg.append(s('text', { x: pad.l + i * bw + bw / 2, y: height - pad.b + 18, 'font-size': 12, 'text-anchor': 'middle', fill: '#1b1f24' }, d.label));
    }
  });
  const total = days.reduce((sum, d) => sum + d.critical + d.warning + d.info, 0);
  const peak = days.reduce((best, d) => (d.critical + d.warning + d.info > best.n ? { n: d.critical + d.warning + d.info, label: d.label } : best), { n: 0, label: '' });
  const desc = `Всего инцидентов за ${days.length} дн.: ${total}. ${peak.n ? `Больше всего — ${peak.n} — ${peak.label}.` : ''}`;
  const rows = days.map((d) => h('tr', null, h('td', null, d.label), h('td', { class: 'num' }, String(d.critical)), h('td', { class: 'num' }, String(d.warning)), h('td', { class: 'num' }, String(d.info))));
  return figure('Инциденты по дням и срочности', svg, 'Инциденты по дням', desc,
    table(['День', ['critical', 'num'], ['warning', 'num'], ['info', 'num']], rows),
    legendList([['critical', SEVERITY_COLORS.critical], ['warning', SEVERITY_COLORS.warning], ['info', SEVERITY_COLORS.info]]));
}

function axes(svg, width, height, pad, max, fmt, ticks = 4) {
  for (let i = 0; i <= ticks; i++) {
    const v = (max * i) / ticks;
    const yy = height - pad.b - (i / ticks) * (height - pad.t - pad.b);
    svg.append(s('line', { x1: pad.l, y1: yy, x2: width - pad.r, y2: yy, stroke: i ? '#e3e7ec' : '#4f5864', 'stroke-width': 1 }),
      s('text', { x: pad.l - 4, y: yy + 4, 'font-size': 12, 'text-anchor': 'end', fill: '#1b1f24' }, fmt(v)));
  }
}

// Lines: daily median time to acknowledge and to resolve.
export function durationLines(days) {
  const width = chartWidth();
  const height = 260;
  const pad = { l: 64, r: 10, t: 12, b: 36 };
  const series = [['tta', 'до подтверждения', '#1f5fbf'], ['ttr', 'до закрытия', '#b35c00']];
  const values = days.flatMap((d) => [d.tta, d.ttr]).filter((v) => v !== null);
  const max = Math.max(60, ...values);
  const step = (width - pad.l - pad.r) / Math.max(1, days.length - 1);
  const x = (i) => pad.l + (days.length === 1 ? (width - pad.l - pad.r) / 2 : i * step);
  const y = (v) => height - pad.b - (v / max) * (height - pad.t - pad.b);
  const svg = s('svg', { viewBox: `0 0 ${width} ${height}` });
  axes(svg, width, height, pad, max, fmtDuration);
  for (const [key, label, color] of series) {
    let d = '';
    let pen = false;
    days.forEach((day, i) => {
      const v = day[key];
      if (v === null) {
        pen = false;
        return;
      }
      d += `${pen ? 'L' : 'M'}${x(i).toFixed(1)},${y(v).toFixed(1)}`;
      pen = true;
      svg.append(s('circle', { cx: x(i), cy: y(v), r: 3.5, fill: color }, s('title', null, `${day.label}: ${label} — ${fmtDuration(v)}`)));
    });
    if (d) svg.append(s('path', { d, fill: 'none', stroke: color, 'stroke-width': 2.5 }));
  }
  days.forEach((day, i) => {
    if (i % labelEvery(days.length, width - pad.l - pad.r) === 0) {
      svg.append(s('text', { x: x(i), y: height - pad.b + 18, 'font-size': 12, 'text-anchor': 'middle', fill: '#1b1f24' }, day.label));
    }
  });
  const measured = (key) => days.filter((d) => d[key] !== null);
  const median = (arr) => {
    if (!arr.length) return null;
    const sorted = [...arr].sort((a, b) => a - b);
    const mid = (sorted.length - 1) / 2;
    return (sorted[Math.floor(mid)] + sorted[Math.ceil(mid)]) / 2;
  };
  const desc = `Медиана по дням. До подтверждения: ${fmtDuration(median(measured('tta').map((d) => d.tta)))} в среднем по дням с данными; `
    + `до закрытия: ${fmtDuration(median(measured('ttr').map((d) => d.ttr)))}. Дни без данных пропущены.`;
  const rows = days.map((d) => h('tr', null, h('td', null, d.label), h('td', { class: 'num' }, fmtDuration(d.tta)), h('td', { class: 'num' }, fmtDuration(d.ttr))));
  return figure('Время реакции по дням (медиана)', svg, 'Время до подтверждения и до закрытия', desc,
    table(['День', ['До подтверждения', 'num'], ['До закрытия', 'num']], rows),
    legendList(series.map(([, label, color]) => [label, color])));
}
