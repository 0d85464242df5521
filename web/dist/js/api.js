// The only way the console talks to the server: JSON over fetch with the
// session cookie, or with a device bearer token for the browser-tab device.

const NETWORK_MESSAGE = 'Не удалось связаться с сервером. Проверьте подключение к сети и повторите попытку.';

export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
  }
}

let unauthorizedHandler = null;

export function onUnauthorized(handler) {
  unauthorizedHandler = handler;
}

function fallbackMessage(status) {
  if (status === 401) return 'Войдите в Ravenly';
  if (status === 403) return 'Недостаточно прав';
  if (status === 404 || status === 405) {
    return `Сервер не поддерживает этот запрос (HTTP ${status}). Возможно, функция ещё не включена на этом сервере.`;
  }
  if (status === 502 || status === 503 || status === 504) {
    return `Сервер временно недоступен (HTTP ${status}). Повторите попытку позже.`;
  }
  if (status >= 500) return 'Внутренняя ошибка сервера';
  return `Сервер отклонил запрос (HTTP ${status}).`;
}

// options.token: device bearer token (the cookie is then not sent);
// options.quiet401: a 401 is an answer to show, not a lost session.
export async function request(method, path, body, options = {}) {
  const headers = { Accept: 'application/json' };
  const init = { method, headers, cache: 'no-store', credentials: options.token ? 'omit' : 'same-origin' };
  if (options.token) headers.Authorization = `Bearer ${options.token}`;
  if (method !== 'GET' && method !== 'HEAD') {
    headers['Content-Type'] = 'application/json';
    if (body !== undefined) init.body = JSON.stringify(body);
  }
  let response;
  let text;
  try {
    response = await fetch(path, init);
    text = await response.text();
  } catch {
    throw new ApiError(0, NETWORK_MESSAGE);
  }
  let data = null;
  const type = response.headers.get('Content-Type') || '';
  if (text && type.includes('json')) {
    try {
      data = JSON.parse(text);
    } catch {
      data = null;
    }
  }
  if (!response.ok) {
    const message = data && typeof data.error === 'string' && data.error ? data.error : fallbackMessage(response.status);
    if (response.status === 401 && !options.token && !options.quiet401 && unauthorizedHandler) unauthorizedHandler();
    throw new ApiError(response.status, message);
  }
  return data;
}

export const api = {
  get: (path, options) => request('GET', path, undefined, options),
  post: (path, body, options) => request('POST', path, body, options),
  put: (path, body, options) => request('PUT', path, body, options),
  patch: (path, body, options) => request('PATCH', path, body, options),
  del: (path, options) => request('DELETE', path, undefined, options),
};

export function qs(params) {
  const search = new URLSearchParams();
  for (const [key, value] of Object.entries(params)) {
    if (value !== undefined && value !== null && value !== '') search.set(key, String(value));
  }
  const text = search.toString();
  return text ? `?${text}` : '';
}

export const enc = encodeURIComponent;
