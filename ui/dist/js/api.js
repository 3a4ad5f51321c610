// The daemon's JSON API, same origin, under "/api". Failures become ApiError with the HTTP status
// and the API's error code (empty when the answer was not the JSON error envelope, such as the
// plain 404 of a route this daemon does not have).

export class ApiError extends Error {
  constructor(status, code, text) {
    super(code || `HTTP ${status}`);
    this.status = status;
    this.code = code;
    this.text = text;
  }

  // True when the daemon has no such route (or no such record: check code as well).
  get missing() {
    return this.status === 404 || this.status === 405;
  }
}

// options.timeoutMs ends a request the daemon does not answer in time, as unreachable; the body
// must then arrive within the same time. options.headers are added to the request's, and
// options.cache is fetch's cache mode.
async function send(method, path, body, options = {}) {
  const init = {method, headers: {Accept: 'application/json', ...options.headers}};
  if (options.cache) init.cache = options.cache;
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  if (options.timeoutMs) init.signal = AbortSignal.timeout(options.timeoutMs);
  let res;
  try {
    res = await fetch(`/api${path}`, init);
  } catch (err) {
    throw new ApiError(0, 'daemon_unreachable', String(err));
  }
  return res;
}

// The answer's body as text; a connection lost while it arrives is the daemon being unreachable.
async function bodyText(res) {
  try {
    return await res.text();
  } catch (err) {
    throw new ApiError(0, 'daemon_unreachable', String(err));
  }
}

// The error a failed answer stands for: its status, and the API's error code when the body is the
// JSON error envelope.
function failure(res, text) {
  let code = '';
  try {
    const e = JSON.parse(text).error;
    if (typeof e === 'string') code = e;
  } catch { /* not the envelope */ }
  return new ApiError(res.status, code, text);
}

// The decoded JSON of an answer (null when it is empty or not JSON); ApiError when it failed.
async function decoded(res) {
  const text = await bodyText(res);
  if (!res.ok) throw failure(res, text);
  try {
    return text ? JSON.parse(text) : null;
  } catch {
    return null;
  }
}

// Sends one request and gives the decoded JSON answer (null for 204).
export async function api(method, path, body, options) {
  const res = await send(method, path, body, options);
  if (res.status === 204) return null;
  return decoded(res);
}

// GET of a plain-text answer (a run's output).
export async function apiText(path) {
  const res = await send('GET', path);
  const text = await bodyText(res);
  if (!res.ok) throw failure(res, text);
  return text;
}

// One piece of a run's output from byte offset on: {bytes, next, ended, size}. size is the
// output's length as far as the daemon knows it (null when it does not say).
export async function apiOutputPiece(runID, offset) {
  const res = await send('GET', `/runs/${encodeURIComponent(runID)}/output?offset=${offset}`);
  if (!res.ok) throw failure(res, await bodyText(res));
  const bytes = new Uint8Array(await res.arrayBuffer());
  const next = Number(res.headers.get('Lurvik-Next-Offset'));
  const sizeText = res.headers.get('Lurvik-Output-Size');
  return {
    bytes,
    next: Number.isFinite(next) ? next : offset + bytes.length,
    ended: res.headers.get('Lurvik-Run-Ended') === 'true',
    size: sizeText === null ? null : Number(sizeText),
  };
}

// A query string from an object, leaving out empty values.
export function query(params) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) {
    if (v !== undefined && v !== null && v !== '') q.set(k, String(v));
  }
  const s = q.toString();
  return s ? `?${s}` : '';
}

// A GET that names the entity tag of the answer the page already holds. Gives {notModified: true}
// when the daemon answers 304, else {data, etag} with the decoded answer and its new tag.
export async function apiIfChanged(path, etag) {
  const headers = etag ? {'If-None-Match': etag} : {};
  const res = await send('GET', path, undefined, {headers, cache: 'no-store'});
  if (res.status === 304) return {notModified: true};
  return {data: await decoded(res), etag: res.headers.get('ETag') || ''};
}
