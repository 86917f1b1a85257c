// Statistics page: figures of the operation journal, no document text ever.
const $ = (s) => document.querySelector(s);
let scope = 'session';

function h(tag, attrs = {}, ...kids) {
  const n = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k.startsWith('on')) n.addEventListener(k.slice(2), v);
    else n.setAttribute(k, v);
  }
  for (const k of kids.flat()) if (k !== null && k !== undefined) n.append(k instanceof Node ? k : String(k));
  return n;
}

const SVG = 'http://www.w3.org/2000/svg';
function s(tag, attrs = {}, text) {
  const n = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) n.setAttribute(k, v);
  if (text !== undefined) n.textContent = text;
  return n;
}

const fmt = (n) => (typeof n === 'number' ? n.toLocaleString('ru-RU') : String(n ?? '—'));
const TYPE_NAMES = { person: 'Люди', org: 'Организации', contact: 'Контакты', address: 'Адреса', id: 'Идентификаторы' };
const TYPE_COLORS = { person: '#2a62c9', org: '#7546c0', contact: '#0e7f74', address: '#a96a10', id: '#bb3556' };
const KIND_NAMES = { text: 'Текст', docx: 'DOCX', pdf: 'PDF', 'pdf-scan': 'Скан PDF', scan: 'Фото/скан' };
const ENGINE_NAMES = { 'no-ai': 'Без ИИ', none: 'Без ИИ', 'regex-fallback': 'Откат на правила' };

// Readable names of the journal's engine labels ("none", "cloud:GigaChat-2-Pro", "local:…").
export function engineName(raw) {
  if (raw === null || raw === undefined || raw === '') return '—';
  if (ENGINE_NAMES[raw]) return ENGINE_NAMES[raw];
  const at = raw.indexOf(':');
  const engine = (at < 0 ? raw : raw.slice(0, at)).toLowerCase();
  const model = at < 0 ? '' : raw.slice(at + 1);
  if (engine === 'cloud') return model ? `GigaChat · ${model.replace(/^GigaChat-/i, '')}` : 'GigaChat';
  if (engine === 'local') return model ? `Локальная модель · ${model}` : 'Локальная модель';
  return raw;
}

// Horizontal bars: rows [{label, value, note?, color?}]. Text is HTML, so it keeps its
// size and wraps at any panel width; only the bar itself is drawn.
function bars(rows, { unit = '' } = {}) {
  if (!rows.length) return h('div', { class: 'empty' }, 'Нет данных');
  const max = Math.max(...rows.map((r) => r.value), 1);
  return h('div', { class: 'bars', role: 'list' }, rows.map((r) => {
    const svg = s('svg', { class: 'bar', viewBox: '0 0 100 10', preserveAspectRatio: 'none', 'aria-hidden': 'true' });
    svg.append(s('rect', { x: 0, y: 0, width: 100, height: 10, rx: 2, fill: '#f0efea' }));
    svg.append(s('rect', { x: 0, y: 0, width: Math.max(1, (100 * r.value) / max), height: 10, rx: 2, fill: r.color || '#23407a' }));
    return h('div', { class: 'bar-row', role: 'listitem' },
      h('span', { class: 'bar-label' }, r.label),
      svg,
      h('span', { class: 'bar-val' }, h('b', {}, fmt(r.value) + unit), r.note ? ` · ${r.note}` : ''));
  }));
}

function table(cols, rows) {
  if (!rows.length) return h('div', { class: 'empty' }, 'Нет записей');
  return h('table', { class: 't' },
    h('thead', {}, h('tr', {}, cols.map((c) => h('th', {}, c.title)))),
    h('tbody', {}, rows.map((r) => h('tr', {}, cols.map((c) => h('td', c.num ? { class: 'num' } : {}, c.render(r)))))));
}

function when(ts) {
  const d = new Date(ts);
  return isNaN(d) ? ts : d.toLocaleString('ru-RU', { dateStyle: 'short', timeStyle: 'short' });
}

function render(st) {
  $('#session-info').textContent = st.session_started
    ? `Сессия с ${when(st.session_started)} · всего операций: ${fmt(st.all_time_total)}`
    : `Всего операций: ${fmt(st.all_time_total)}`;
  const kpis = [
    ['Операций', fmt(st.total)],
    ['Находок на документ', fmt(st.avg_found)],
    ['Без правок', fmt(st.no_edits_pct) + '%'],
    ['Отклонено находок', fmt(st.reject_entity_pct) + '%'],
    ['Медиана проверки', fmt(st.median_review_seconds) + ' с'],
    ['Добавлено вручную', fmt(st.manual_total)],
    ['Сбоев модели за 30 дней', fmt(st.fallback_30d)],
    ['Токенов GigaChat', fmt(st.total_tokens)],
  ];
  $('#kpis').replaceChildren(...kpis.map(([l, v]) => h('div', { class: 'card kpi' }, h('div', { class: 'v' }, v), h('div', { class: 'l' }, l))));

  $('#by-engine').replaceChildren(bars((st.by_engine || []).map((r) => ({ label: ENGINE_NAMES[r.label] || r.label, value: r.n }))));
  $('#by-type').replaceChildren(bars((st.by_type || []).map((r) => ({
    label: TYPE_NAMES[r.type] || r.type, value: r.found, color: TYPE_COLORS[r.type],
    note: `отклонено ${fmt(r.reject_pct)}%` + (r.manual ? `, вручную ${fmt(r.manual)}` : ''),
  }))));
  $('#by-input').replaceChildren(bars((st.by_input_kind_quality || []).map((r) => ({
    label: KIND_NAMES[r.input_kind] || r.input_kind, value: r.n,
    note: `отклонено ${fmt(r.reject_pct)}%, вручную ${fmt(r.manual_per_doc)}/док`,
  }))));
  $('#by-model').replaceChildren(
    bars([...(st.by_model || []).map((r) => ({ label: engineName(r.label), value: r.n })),
      ...(st.by_source || []).map((r) => ({ label: r.label === 'desktop' ? 'Источник: macOS' : 'Источник: сервер', value: r.n, color: '#7a8090' }))]));
  $('#incidents').replaceChildren(table([
    { title: 'Когда', render: (r) => when(r.timestamp) },
    { title: 'Способ', render: (r) => h('span', { title: r.engine }, engineName(r.engine)) },
    { title: 'Причина', render: (r) => r.fallback_reason || '—' },
  ], st.incidents || []));
  $('#recent').replaceChildren(table([
    { title: 'Когда', render: (r) => when(r.timestamp) },
    { title: 'Способ', render: (r) => h('span', { title: r.engine }, engineName(r.engine)) },
    { title: 'Документ', render: (r) => KIND_NAMES[r.input_kind] || r.input_kind },
    { title: 'Найдено', num: true, render: (r) => fmt(r.found) },
    { title: 'Подтв.', num: true, render: (r) => fmt(r.confirmed) },
    { title: 'Откл.', num: true, render: (r) => fmt(r.rejected) },
    { title: 'Вручную', num: true, render: (r) => fmt(r.manual_added) },
    { title: 'Токены', num: true, render: (r) => fmt(r.total_tokens) },
    { title: 'Сбой', render: (r) => (r.used_fallback ? h('span', { class: 'yes' }, 'да') : 'нет') },
  ], st.recent || []));
}

function showError(msg) {
  $('#error').textContent = msg || '';
  $('#error').hidden = !msg;
}

async function load() {
  try {
    const resp = await fetch('/api/admin/stats?scope=' + scope);
    const body = await resp.json();
    if (!resp.ok) throw new Error(body.detail || `Ошибка ${resp.status}`);
    showError('');
    render(body);
  } catch (err) {
    showError('Не удалось загрузить статистику: ' + err.message);
  }
}

async function reset() {
  if (!confirm('Начать новую сессию статистики? Прошлые операции останутся в режиме «За всё время».')) return;
  try {
    const resp = await fetch('/api/admin/reset-session', { method: 'POST', headers: { 'X-Admin-Action': 'reset-session' } });
    const body = await resp.json();
    if (!resp.ok) throw new Error(body.detail || `Ошибка ${resp.status}`);
    await load();
  } catch (err) {
    showError('Не удалось начать новую сессию: ' + err.message);
  }
}

document.querySelectorAll('.seg button').forEach((b) => b.addEventListener('click', () => {
  scope = b.dataset.scope;
  document.querySelectorAll('.seg button').forEach((x) => x.classList.toggle('is-on', x === b));
  load();
}));
$('#refresh').addEventListener('click', load);
$('#reset').addEventListener('click', reset);
load();
