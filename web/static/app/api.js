// Calls to the service. Slow routes answer 200 at once and keep the connection
// alive with spaces, so every body is read whole and parsed as one JSON document;
// an object with "detail" is a failure whatever the status.

export class ApiError extends Error {
  constructor(message, status) {
    super(message);
    this.status = status;
  }
}

function detailMessage(detail) {
  if (typeof detail === 'string') return detail;
  if (Array.isArray(detail)) {
    // Validation errors: [{loc, msg, ...}]
    return 'Некорректный запрос: ' + detail.map((d) => (d && d.msg) || JSON.stringify(d)).join('; ');
  }
  return JSON.stringify(detail);
}

export async function readJson(resp) {
  const raw = await resp.text();
  let body;
  try {
    body = JSON.parse(raw);
  } catch {
    throw new ApiError(`Сервер вернул неожиданный ответ (код ${resp.status})`, resp.status);
  }
  if (body && typeof body === 'object' && !Array.isArray(body) && 'detail' in body) {
    throw new ApiError(detailMessage(body.detail), resp.status);
  }
  if (!resp.ok) throw new ApiError(`Ошибка сервера (код ${resp.status})`, resp.status);
  return body;
}

async function request(method, url, body) {
  let resp;
  const init = { method, headers: {} };
  if (body instanceof FormData) {
    // The desktop service takes uploads only from its own page; a foreign form cannot add this.
    init.headers['X-Nimbrel-Upload'] = '1';
    init.body = body;
  }
  else if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  try {
    resp = await fetch(url, init);
  } catch {
    throw new ApiError('Нет связи с сервером Nimbrel. Проверьте, что приложение запущено.', 0);
  }
  return readJson(resp);
}

export const api = {
  config: () => request('GET', '/api/config'),
  demo: () => request('GET', '/api/demo'),
  upload: (file) => {
    const fd = new FormData();
    fd.append('file', file, file.name);
    return request('POST', '/api/upload', fd);
  },
  extract: (body) => request('POST', '/api/extract', body),
  progress: (jobId) => request('GET', '/api/progress/' + encodeURIComponent(jobId)),
  manual: (body) => request('POST', '/api/entities/manual', body),
  finalize: (body) => request('POST', '/api/finalize', body),
  relink: (body) => request('POST', '/api/relink', body),
  downloadUrl: (id, format) => `/api/download/${encodeURIComponent(id)}?format=${format}`,
  localModels: () => request('GET', '/api/local-model'),
  selectLocalModel: (modelId) => request('POST', '/api/settings/local-model', { model_id: modelId }),
  dismissOnboarding: () => request('POST', '/api/local-model/onboarding/dismiss', {}),
  setGigachatKey: (credentials, scope) =>
    request('POST', '/api/settings/gigachat-key', { credentials, scope }),
  permissions: () => request('GET', '/api/permissions'),
  requestPermissions: () => request('POST', '/api/permissions/request', {}),
  openPermissionPane: (pane) => request('POST', '/api/permissions/open', { pane }),
  relaunch: () => request('POST', '/api/permissions/relaunch', {}),
  clipboardHistory: () => request('GET', '/api/clipboard-history'),
};

// Model download progress arrives as NDJSON lines while the download runs.
export async function streamModelDownload(modelId, onLine) {
  let resp;
  try {
    resp = await fetch('/api/local-model/download', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ model_id: modelId }),
    });
  } catch {
    throw new ApiError('Нет связи с сервером Nimbrel.', 0);
  }
  if (!resp.ok) return readJson(resp);
  const reader = resp.body.getReader();
  const decoder = new TextDecoder();
  let buf = '';
  let last = null;
  for (;;) {
    let chunk;
    try {
      chunk = await reader.read();
    } catch {
      throw new ApiError('Скачивание прервалось: связь с приложением потеряна.', 0);
    }
    const { value, done } = chunk;
    if (value) buf += decoder.decode(value, { stream: true });
    let nl;
    while ((nl = buf.indexOf('\n')) >= 0) {
      const line = buf.slice(0, nl).trim();
      buf = buf.slice(nl + 1);
      if (!line) continue;
      const rec = JSON.parse(line);
      if ('detail' in rec) throw new ApiError(detailMessage(rec.detail), resp.status);
      last = rec;
      onLine(rec);
    }
    if (done) break;
  }
  // The stream always ends with "done" or "detail"; anything else is a broken connection.
  if (!last || !last.done) throw new ApiError('Скачивание прервалось: связь с приложением потеряна.', 0);
  return last;
}
