// Incident reports: the server's grouped table with a CSV download, and charts
// of incidents per day by severity and of reaction times over the period.
import { api, qs } from './api.js';
import { h, replace, field, select, errorBox, showError, busy, table, fmtDuration, fmtDay } from './dom.js';
import { severityBars, durationLines } from './charts.js';

const GROUPS = [['service', 'по сервисам'], ['responder', 'по ответственным'], ['team', 'по командам']];
const PERIODS = [['7', '7 дней'], ['30', '30 дней'], ['90', '90 дней'], ['365', '365 дней']];
const CHART_LIMIT = 500;

function median(values) {
  if (!values.length) return null;
  const sorted = [...values].sort((a, b) => a - b);
  const mid = (sorted.length - 1) / 2;
  return (sorted[Math.floor(mid)] + sorted[Math.ceil(mid)]) / 2;
}

// Buckets incidents by local day of acceptance: counts by severity and median reaction times.
function dailySeries(alerts, days, now = new Date()) {
  const start = new Date(now.getFullYear(), now.getMonth(), now.getDate() - (days - 1));
  const buckets = [];
  for (let i = 0; i < days; i++) {
    const date = new Date(start.getFullYear(), start.getMonth(), start.getDate() + i);
    buckets.push({ date, label: fmtDay(date), critical: 0, warning: 0, info: 0, ack: [], resolve: [] });
  }
  for (const a of alerts) {
    const created = new Date(a.created_at);
    const index = Math.floor((new Date(created.getFullYear(), created.getMonth(), created.getDate()) - start) / 86400000 + 0.5);
    if (index < 0 || index >= days) continue;
    const b = buckets[index];
    const sev = ['critical', 'warning'].includes(a.severity) ? a.severity : 'info';
    b[sev] += 1;
    const acked = a.first_acked_at || a.acked_at;
    if (acked) b.ack.push(Math.max(0, (new Date(acked) - created) / 1000));
    if (a.state === 'resolved' && a.resolved_at) b.resolve.push(Math.max(0, (new Date(a.resolved_at) - new Date(a.starts_at || a.created_at)) / 1000));
  }
  return buckets.map((b) => ({ label: b.label, critical: b.critical, warning: b.warning, info: b.info, tta: median(b.ack), ttr: median(b.resolve) }));
}

export async function render(ctx) {
  ctx.title('Отчёты');
  const days = select(PERIODS, ctx.query.get('days') || '30');
  const group = select(GROUPS, ctx.query.get('group') || 'service');
  const show = h('button', { type: 'submit' }, 'Показать');
  const csv = h('a', { class: 'button secondary', download: 'ravenly-report.csv' }, 'Скачать CSV');
  const form = h('form', { class: 'toolbar', 'aria-label': 'Параметры отчёта' }, field('Период', days), field('Группировка', group), show, csv);
  const box = errorBox();
  const tableArea = h('div', { class: 'report-table' }, h('p', { class: 'loading' }, 'Загрузка…'));
  const chartBox = errorBox();
  const charts = h('div', { class: 'charts' });
  ctx.main.append(h('h1', null, 'Отчёты'), form, box, tableArea, h('h2', null, 'Динамика'), chartBox, charts);

  function updateCsv() {
    csv.href = `/v1/reports${qs({ days: days.value, group: group.value, format: 'csv' })}`;
  }

  async function loadTable() {
    const report = await api.get(`/v1/reports${qs({ days: days.value, group: group.value })}`);
    if (!ctx.alive()) return;
    const rows = report.rows.map((r) => h('tr', null, h('td', null, r.name), h('td', { class: 'num' }, String(r.incidents)),
      h('td', { class: 'num' }, String(r.acknowledged)), h('td', { class: 'num' }, String(r.resolved)),
      h('td', { class: 'num' }, fmtDuration(r.median_ack_seconds)), h('td', { class: 'num' }, fmtDuration(r.p95_ack_seconds)),
      h('td', { class: 'num' }, fmtDuration(r.median_resolve_seconds)), h('td', { class: 'num' }, fmtDuration(r.p95_resolve_seconds))));
    replace(tableArea, rows.length
      ? table(['Группа', ['Инцидентов', 'num'], ['Подтверждено', 'num'], ['Закрыто', 'num'], ['ACK, медиана', 'num'], ['ACK, p95', 'num'], ['Закрытие, медиана', 'num'], ['Закрытие, p95', 'num']], rows,
        `За ${report.days} дн., ${GROUPS.find(([g]) => g === report.group)?.[1] || report.group}`)
      : h('p', { class: 'muted' }, 'За этот период инцидентов не было.'));
  }

  async function loadCharts() {
    const [open, resolved] = await Promise.all([
      api.get(`/v1/alerts${qs({ limit: CHART_LIMIT })}`),
      api.get(`/v1/alerts${qs({ state: 'resolved', limit: CHART_LIMIT })}`),
    ]);
    if (!ctx.alive()) return;
    const series = dailySeries([...open, ...resolved], Number(days.value));
    const truncated = open.length >= CHART_LIMIT || resolved.length >= CHART_LIMIT;
    replace(charts, severityBars(series), durationLines(series),
      truncated ? h('p', { class: 'muted' }, `Графики построены по последним ${CHART_LIMIT} открытым и ${CHART_LIMIT} закрытым инцидентам.`) : null);
  }

  async function run() {
    history.replaceState(null, '', `/reports${qs({ days: days.value, group: group.value })}`);
    updateCsv();
    await Promise.all([
      loadTable().then(() => showError(box, null), (err) => { tableArea.replaceChildren(); showError(box, err); }),
      loadCharts().then(() => showError(chartBox, null), (err) => { charts.replaceChildren(); showError(chartBox, err); }),
    ]);
  }
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    busy(show, box, run);
  });
  updateCsv();
  await run();
}
