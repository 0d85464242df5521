// Drives a running server through a representative set of routes and checks
// every answer against the OpenAPI description: the status must be one the
// operation documents, and a JSON body must match that answer's schema.
//   node answers.mjs BASE_URL BOOTSTRAP_TOKEN DOCUMENT
import { readFileSync } from 'node:fs';
import Ajv2020 from 'ajv/dist/2020.js';
import addFormats from 'ajv-formats';

const [base, bootstrap, docPath] = process.argv.slice(2);
const doc = JSON.parse(readFileSync(docPath, 'utf8'));
const ajv = new Ajv2020({ strict: false, allErrors: true });
addFormats(ajv);
ajv.addSchema(doc, 'openapi.json');

let passed = 0;
let failed = 0;
const pointer = (...parts) => parts.map((p) => String(p).replaceAll('~', '~0').replaceAll('/', '~1')).join('/');

// The operation of the document that the route pattern names.
function check(pattern, status, headers, body) {
  const [method, path] = pattern.split(' ');
  const op = doc.paths[path]?.[method.toLowerCase()];
  const label = `${pattern} -> ${status}`;
  const fail = (why) => {
    failed++;
    console.log(`not ok ${label}: ${why}`);
  };
  if (!op) return fail('operation not in the document');
  const key = op.responses[String(status)] ? String(status) : op.responses.default ? 'default' : null;
  if (!key) return fail(`status not documented (documented: ${Object.keys(op.responses).join(', ')})`);
  let answer = op.responses[key];
  let ref = `openapi.json#/${pointer('paths', path, method.toLowerCase(), 'responses', key)}`;
  if (answer.$ref) {
    ref = `openapi.json${answer.$ref}`;
    answer = answer.$ref.split('/').slice(1).reduce((o, k) => o[k.replaceAll('~1', '/').replaceAll('~0', '~')], doc);
  }
  const media = answer.content ? Object.keys(answer.content)[0] : null;
  const type = (headers.get('content-type') || '').split(';')[0];
  if (media === null) {
    if (body.length > 0 && status !== 204) return fail('documented without a body but got one');
  } else {
    if (type !== media) return fail(`content type ${type}, documented ${media}`);
    if (media === 'application/json') {
      const validate = ajv.getSchema(`${ref}/content/${pointer(media)}/schema`);
      if (!validate(JSON.parse(body))) {
        return fail(`${ajv.errorsText(validate.errors)}\n    body: ${body.slice(0, 400)}`);
      }
    }
  }
  passed++;
  console.log(`ok ${label}`);
}

let cookie = '';
async function call(pattern, path, { body, auth, headers = {}, raw } = {}) {
  const [method] = pattern.split(' ');
  const h = { ...headers };
  if (auth) h.Authorization = `Bearer ${auth}`;
  if (body !== undefined || raw !== undefined) h['Content-Type'] = 'application/json';
  const res = await fetch(base + path, {
    method,
    headers: h,
    body: raw !== undefined ? raw : body !== undefined ? JSON.stringify(body) : undefined,
  });
  const text = await res.text();
  check(pattern, res.status, res.headers, text);
  const setCookie = res.headers.get('set-cookie');
  if (setCookie) cookie = setCookie.split(';')[0];
  try {
    return { status: res.status, json: JSON.parse(text) };
  } catch {
    return { status: res.status, json: null };
  }
}

await call('GET /healthz', '/healthz');
await call('GET /readyz', '/readyz');
await call('GET /v1/status', '/v1/status');
await call('GET /v1/openapi.json', '/v1/openapi.json');
await call('POST /v1/setup', '/v1/setup', { body: { token: 'wrong', workspace: 'W', name: 'A', email: 'a@example.com', password: 'correct horse battery' } });
const setup = await call('POST /v1/setup', '/v1/setup', {
  body: { token: bootstrap, workspace: 'Ops', name: 'Admin', email: 'admin@example.com', password: 'correct horse battery' },
});
const admin = setup.json.token;
await call('POST /v1/auth/login', '/v1/auth/login', { body: { email: 'admin@example.com', password: 'wrong password!' } });
await call('POST /v1/auth/login', '/v1/auth/login', { body: { email: 'admin@example.com', password: 'correct horse battery' } });
await call('GET /v1/me', '/v1/me');
await call('GET /v1/me', '/v1/me', { auth: admin });
await call('GET /v1/users', '/v1/users', { auth: admin });
await call('POST /v1/users', '/v1/users', { auth: admin, raw: '{"email":' });
const user = await call('POST /v1/users', '/v1/users', {
  auth: admin,
  body: { email: 'resp@example.com', name: 'Responder', password: 'another good password', role: 'responder' },
});
await call('PATCH /v1/users/{id}', `/v1/users/${user.json.id}`, { auth: admin, body: { role: 'viewer' } });
await call('PATCH /v1/users/{id}', '/v1/users/usr_missing', { auth: admin, body: { role: 'viewer' } });
await call('GET /v1/invites', '/v1/invites', { auth: admin });
await call('POST /v1/invites', '/v1/invites', { auth: admin, body: { email: 'new@example.com', role: 'viewer' } });
await call('POST /v1/invites/inspect', '/v1/invites/inspect', { body: { token: 'inv_nothing' } });
await call('GET /v1/sources', '/v1/sources', { auth: admin });
const source = await call('POST /v1/sources', '/v1/sources', { auth: admin, body: { name: 'Prometheus', kind: 'generic' } });
await call('POST /v1/events', '/v1/events', { auth: 'src_wrong', body: { title: 'x' } });
const event = { title: 'Disk full', severity: 'critical', service: 'db', fingerprint: 'disk-1', event_id: 'e1' };
const accepted = await call('POST /v1/events', '/v1/events', { auth: source.json.token, body: event });
await call('POST /v1/integrations/{kind}/{token}', `/v1/integrations/generic/${source.json.token}`, { body: event });
await call('POST /v1/sources/{id}/test', `/v1/sources/${source.json.source.id}/test`, { auth: admin });
await call('POST /v1/sources/{id}/rotate', `/v1/sources/${source.json.source.id}/rotate`, { auth: admin });
await call('GET /v1/sources/{id}/alertmanager', `/v1/sources/${source.json.source.id}/alertmanager`, { auth: admin });
const alertId = accepted.json.events[0].alert_id;
await call('GET /v1/alerts', '/v1/alerts', { auth: admin });
await call('GET /v1/alerts/{id}', `/v1/alerts/${alertId}`, { auth: admin });
await call('GET /v1/alerts/{id}', '/v1/alerts/alt_missing', { auth: admin });
await call('POST /v1/alerts/{id}/actions', `/v1/alerts/${alertId}/actions`, { auth: admin, body: { action: 'ack' } });
await call('POST /v1/alerts/{id}/comments', `/v1/alerts/${alertId}/comments`, { auth: admin, body: { body: 'Looking', client_id: 'client-0001' } });
await call('GET /v1/alerts/{id}/comments', `/v1/alerts/${alertId}/comments`, { auth: admin });
await call('GET /v1/rules', '/v1/rules', { auth: admin });
await call('GET /v1/devices', '/v1/devices', { auth: admin });
const pairing = await call('POST /v1/pairing', '/v1/pairing', { auth: admin });
await call('POST /v1/devices/pair', '/v1/devices/pair', { body: { code: pairing.json.code, name: '' } });
const device = await call('POST /v1/devices/pair', '/v1/devices/pair', { body: { code: pairing.json.code, name: 'Phone' } });
await call('GET /v1/deliveries', '/v1/deliveries', { auth: device.json.token });
await call('GET /v1/deliveries', '/v1/deliveries', { auth: admin });
await call('GET /v1/devices', '/v1/devices', { auth: admin });
await call('GET /v1/channels', '/v1/channels', { auth: admin });
await call('GET /v1/metrics', '/v1/metrics', { auth: admin });
await call('GET /v1/reports', '/v1/reports', { auth: admin });
await call('GET /v1/operations/{kind}', '/v1/operations/schedules', { auth: admin });
await call('GET /v1/audit', '/v1/audit', { auth: admin });
await call('GET /v1/diagnostics', '/v1/diagnostics', { auth: admin });
await call('GET /v1/workspace', '/v1/workspace', { auth: admin });
await call('PATCH /v1/workspace', '/v1/workspace', { auth: admin, body: { name: 'Operations' } });
await call('GET /v1/workspace/export', '/v1/workspace/export', { auth: admin });
await call('DELETE /v1/sources/{id}', `/v1/sources/${source.json.source.id}`, { auth: admin });
await call('POST /v1/auth/logout', '/v1/auth/logout', { auth: admin });

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
