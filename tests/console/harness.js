// Browser, page and server helpers shared by the console tests.
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import puppeteer from 'puppeteer-core';

const require = createRequire(import.meta.url);

export const BASE = process.env.RAVENLY_BASE_URL || 'http://127.0.0.1:8080';
export const BOOTSTRAP = process.env.RAVENLY_BOOTSTRAP_TOKEN || '';
export const SHOTS = process.env.RAVENLY_SCREENSHOT_DIR || path.resolve('screenshots');
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const WAIT = 15000;

export async function launch() {
  const profile = fs.mkdtempSync('/tmp/ravenly-chromium-');
  const browser = await puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    userDataDir: profile,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--autoplay-policy=no-user-gesture-required', '--lang=ru-RU',
    ],
  });
  // Chromium's helper processes may still write into the profile for a moment
  // after the browser disconnects: retry, and never fail a run over a
  // temporary directory.
  browser.once('disconnected', () => {
    try {
      fs.rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    } catch (err) {
      console.warn(`could not remove the browser profile ${profile}: ${err.message}`);
    }
  });
  return browser;
}

// A fresh, cookie-isolated session with a page that records script errors
// and Content-Security-Policy refusals: either one fails the test that checks.
export async function openSession(browser, width = 1280) {
  const context = await browser.createBrowserContext();
  const page = await context.newPage();
  await page.setViewport({ width, height: 900 });
  page.problems = [];
  page.dialogs = [];
  page.requests = [];
  page.on('pageerror', (err) => page.problems.push(`page error: ${err.message}`));
  page.on('console', (msg) => {
    const text = msg.text();
    if (msg.type() === 'error' && /Content Security Policy|Refused to/i.test(text)) page.problems.push(`csp: ${text}`);
  });
  page.on('request', (req) => page.requests.push(req.url()));
  page.on('dialog', async (dialog) => {
    page.dialogs.push(`${dialog.type()}: ${dialog.message()}`);
    // Confirmations of the console itself are accepted; anything else (alert from injected script) is recorded.
    await (dialog.type() === 'confirm' ? dialog.accept() : dialog.dismiss());
  });
  return { context, page };
}

export async function go(page, route) {
  await page.goto(BASE + route, { waitUntil: 'domcontentloaded' });
  await page.waitForFunction(() => document.querySelector('main h1'), { timeout: WAIT });
}

export async function waitPath(page, pathname) {
  await page.waitForFunction((p) => location.pathname === p, { timeout: WAIT }, pathname);
}

export async function waitText(page, selector, text, timeout = WAIT) {
  await page.waitForFunction((sel, t) => [...document.querySelectorAll(sel)].some((el) => el.textContent.includes(t)),
    { timeout }, selector, text);
}

export async function heading(page) {
  return page.$eval('main h1', (el) => el.textContent.trim());
}

// The control whose visible label starts with `label` (inside `scope`, if given).
async function controlFor(page, label, scope) {
  const handle = await page.waitForFunction((text, sc) => {
    const root = sc ? document.querySelector(sc) : document;
    if (!root) return null;
    const found = [...root.querySelectorAll('label')].find((l) => l.textContent.trim().startsWith(text) && l.offsetParent !== null);
    if (!found) return null;
    return found.control || (found.htmlFor ? document.getElementById(found.htmlFor) : null);
  }, { timeout: WAIT }, label, scope || null);
  return handle.asElement();
}

export async function fill(page, label, value, scope) {
  const el = await controlFor(page, label, scope);
  const tag = await el.evaluate((e) => `${e.tagName}:${e.type}`);
  if (tag.startsWith('SELECT')) {
    await el.select(String(value));
  } else if (tag === 'INPUT:checkbox') {
    const checked = await el.evaluate((e) => e.checked);
    if (checked !== Boolean(value)) await el.click();
  } else {
    await el.evaluate((e) => { e.value = ''; });
    await el.type(String(value));
  }
  return el;
}

export async function valueOf(page, label, scope) {
  const el = await controlFor(page, label, scope);
  return el.evaluate((e) => e.value);
}

export async function click(page, text, scope) {
  const handle = await page.waitForFunction((t, sc) => {
    const root = sc ? document.querySelector(sc) : document;
    if (!root) return null;
    return [...root.querySelectorAll('button, a.button, a')].find((b) => b.textContent.trim() === t && b.offsetParent !== null && !b.disabled) || null;
  }, { timeout: WAIT }, text, scope || null);
  await handle.asElement().click();
}

export async function errorText(page, scope) {
  const handle = await page.waitForFunction((sc) => {
    const root = sc ? document.querySelector(sc) : document;
    const box = root && [...root.querySelectorAll('.form-error')].find((e) => e.textContent.trim());
    return box ? box.textContent.trim() : null;
  }, { timeout: WAIT }, scope || null);
  return handle.jsonValue();
}

export async function screenshot(page, name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, `${name}.png`), fullPage: true });
}

const axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

// axe-core is evaluated through the DevTools protocol, which the page's CSP does not govern.
export async function axeViolations(page) {
  const loaded = await page.evaluate(() => typeof window.axe !== 'undefined');
  if (!loaded) await page.evaluate(axeSource);
  const result = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help, nodes: v.nodes.slice(0, 3).map((n) => n.target.join(' ')) }));
  });
  return result.filter((v) => v.impact === 'serious' || v.impact === 'critical');
}

// Direct API calls of the test itself (intake with a source token, for instance).
export async function apiCall(method, route, body, headers = {}) {
  const response = await fetch(BASE + route, {
    method,
    headers: { 'Content-Type': 'application/json', ...headers },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  let data = null;
  try { data = JSON.parse(text); } catch { data = text; }
  return { status: response.status, data };
}

export async function postEvent(token, event) {
  const answer = await apiCall('POST', '/v1/events', event, { Authorization: `Bearer ${token}` });
  if (answer.status !== 202) throw new Error(`intake answered ${answer.status}: ${JSON.stringify(answer.data)}`);
  return answer.data.events[0].alert_id;
}
