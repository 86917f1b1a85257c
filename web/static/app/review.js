// Step 2: the marked document and the list of findings.
//
// Decisions change the screen in place: only the finding's list item, its marks and the
// counters are touched, so a click stays fast on a hundred-page document. Corrections
// (bounds, type, split) change the marked occurrences and redraw the touched paragraphs.
// Every review action goes through `act`, which keeps a snapshot for undo.
import { api } from './api.js';
import { applyCorrection, indexOccurrences, planCorrection } from './doc.js';
import { state, statusOf, linkRoot, effectiveTag } from './state.js';
import { judgeFlag } from './judge.js';
import { $, $$, el, TYPES, TYPE_LABELS, TYPE_SINGULAR, LINKABLE, STATUS_LABELS, plural } from './util.js';

let hooks = { toast: () => {}, showError: () => {} };

// Elements by finding id and occurrence key, rebuilt with the list and the document.
const ui = { items: new Map(), marks: new Map(), paras: [], groups: new Map() };
let index = { byId: new Map(), byKey: new Map() };

const STATUS_KEYS = { Digit1: 'confirmed', Digit2: 'pending', Digit3: 'rejected', Numpad1: 'confirmed', Numpad2: 'pending', Numpad3: 'rejected' };

export function initReview(h) {
  hooks = h;
  $$('#screen-review .filter').forEach((b) =>
    b.addEventListener('click', () => setFilter(b.dataset.filter)));
  const view = $('#doc-view');
  view.addEventListener('click', (e) => {
    const m = e.target.closest('mark.f');
    if (m && window.getSelection().isCollapsed) selectOccurrence(Number(m.dataset.key), { scroll: false });
  });
  view.addEventListener('mouseup', () => setTimeout(() => openSelectionPopover({ focus: false }), 0));
  document.addEventListener('mousedown', (e) => {
    if (!e.target.closest('#sel-pop')) closePopover();
  });
  document.addEventListener('keydown', onKey);
  $('#entity-groups').addEventListener('click', onListClick);
  const types = $('#sel-types');
  TYPES.forEach((t, i) => {
    types.append(el('button.btn.btn-ghost', {
      type: 'button', dataset: { type: t }, title: `${TYPE_SINGULAR[t]} (${i + 1})`,
      onclick: () => applySelection(t),
    }, el('span.dot.t-' + t), TYPE_SINGULAR[t]));
  });
  $('#undo-btn').addEventListener('click', undo);
  $('#redo-btn').addEventListener('click', redo);
  $('#next-pending-btn').addEventListener('click', nextPending);
  $('#occ-prev').addEventListener('click', () => stepOccurrence(-1));
  $('#occ-next').addEventListener('click', () => stepOccurrence(1));
  $$('#occ-bar .st').forEach((b) => b.addEventListener('click', () => {
    if (state.cursorKey) setOccurrenceStatus(state.cursorKey, b.dataset.status);
  }));
  $('#occ-split').addEventListener('click', () => { if (state.cursorKey) splitOccurrence(state.cursorKey); });
  const occType = $('#occ-type');
  occType.append(el('option', { value: '' }, 'Тип здесь…'), ...TYPES.map((t) => el('option', { value: t }, TYPE_SINGULAR[t])));
  occType.addEventListener('change', () => {
    const type = occType.value;
    occType.value = '';
    if (type && state.cursorKey) splitOccurrence(state.cursorKey, type);
  });
  const search = $('#doc-search');
  search.addEventListener('input', () => runSearch(search.value));
  search.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') { e.preventDefault(); stepSearch(e.shiftKey ? -1 : 1); }
    else if (e.key === 'Escape') { e.preventDefault(); $('#doc-view').focus({ preventScroll: true }); }
  });
}

// ---------------------------------------------------------------------------------
// Status helpers

function occStatus(o) {
  return o.st || statusOf(o.id);
}

function occurrencesOf(id) {
  return index.byId.get(id) || [];
}

// A finding whose every occurrence went to corrected findings no longer stands in the list.
function isRetired(id) {
  const ent = state.entities[id];
  return !!ent && ent.hadMarks && !occurrencesOf(id).length;
}

function listed(id) {
  return state.entities[id] && !isRetired(id);
}

function passesFilter(id) {
  const s = statusOf(id);
  if (state.filter === 'pending') return s === 'pending';
  if (state.filter === 'rejected') return s === 'rejected';
  return true;
}

// List order: grouped by type, as the list shows them.
function listOrder() {
  const out = [];
  for (const t of TYPES) for (const id of state.order) if (state.entities[id].type === t && listed(id)) out.push(id);
  return out;
}

function visibleIds() {
  return listOrder().filter(passesFilter);
}

function pendingCount() {
  let n = 0;
  for (const id of state.order) if (listed(id) && statusOf(id) === 'pending') n++;
  return n;
}

// What finalize receives. A finding counts as rejected when none of its occurrences is kept
// masked; occurrences decided apart from their finding are left unmarked (kept as text), or
// carry the finding when it is rejected as a whole but kept here.
export function reviewDecisions() {
  const statuses = {};
  const sendStatus = {};
  for (const id of Object.keys(state.entities)) {
    const occ = occurrencesOf(id);
    const own = statusOf(id);
    if (!occ.length) {
      statuses[id] = state.entities[id].hadMarks ? 'rejected' : own;
      continue;
    }
    const kept = occ.filter(({ o }) => occStatus(o) !== 'rejected');
    if (!kept.length) statuses[id] = 'rejected';
    else if (own !== 'rejected') statuses[id] = own;
    else statuses[id] = kept.some(({ o }) => occStatus(o) === 'pending') ? 'pending' : 'confirmed';
    sendStatus[id] = statuses[id];
  }
  const keep = (o) => sendStatus[o.id] === 'rejected' || occStatus(o) !== 'rejected';
  return { statuses, keep };
}

// Occurrences kept as text although their spelling is replaced elsewhere: an edited-in-place
// DOCX replaces spellings wherever they stand, so such a decision reaches the text outputs only.
export function partialDecisions() {
  let n = 0;
  for (const [id, occ] of index.byId) {
    if (!state.entities[id]) continue;
    const rejected = occ.filter(({ o }) => occStatus(o) === 'rejected').length;
    if (rejected && rejected < occ.length) n += rejected;
  }
  return n;
}

// ---------------------------------------------------------------------------------
// Undo and redo: snapshots of everything a review action may change.

const undoStack = [];
const redoStack = [];
let structure = 0;   // changes when occurrences are added, removed or moved
let structureSeq = 0;

function snapshot(label) {
  return {
    label,
    statuses: { ...state.statuses },
    links: { ...state.links },
    order: state.order.slice(),
    entities: { ...state.entities },
    occ: state.doc.paragraphs.map((p) => p.occ.map((o) => ({ ...o }))),
    structure,
    selectedId: state.selectedId,
    cursorKey: state.cursorKey,
  };
}

function restore(snap) {
  const sameStructure = snap.structure === structure;
  state.statuses = snap.statuses;
  state.links = snap.links;
  state.order = snap.order;
  state.entities = snap.entities;
  state.doc.paragraphs.forEach((p, i) => { p.occ = snap.occ[i]; });
  structure = snap.structure;
  state.selectedId = snap.selectedId;
  state.cursorKey = snap.cursorKey;
  state.dirtyAfterResult = true;
  if (sameStructure) {
    index = indexOccurrences(state.doc);
    paintAll();
  } else {
    renderReview();
  }
}

export function resetHistory() {
  undoStack.length = 0;
  redoStack.length = 0;
  syncHistoryButtons();
}

export function hasReviewChanges() {
  return undoStack.length > 0;
}

// Runs one review action; `structural` when it moves occurrences.
function act(label, fn, { structural = false } = {}) {
  undoStack.push(snapshot(label));
  if (undoStack.length > 500) undoStack.shift();
  redoStack.length = 0;
  if (structural) structure = ++structureSeq;
  state.dirtyAfterResult = true;
  fn();
  syncHistoryButtons();
}

function undo() {
  const snap = undoStack.pop();
  if (!snap) { hooks.toast('Отменять нечего'); return; }
  redoStack.push({ ...snapshot(snap.label) });
  restore(snap);
  syncHistoryButtons();
  hooks.toast('Отменено: ' + snap.label);
}

function redo() {
  const snap = redoStack.pop();
  if (!snap) { hooks.toast('Повторять нечего'); return; }
  undoStack.push(snapshot(snap.label));
  restore(snap);
  syncHistoryButtons();
  hooks.toast('Повторено: ' + snap.label);
}

function syncHistoryButtons() {
  const u = $('#undo-btn'), r = $('#redo-btn');
  u.disabled = !undoStack.length;
  r.disabled = !redoStack.length;
  u.title = undoStack.length ? `Отменить: ${undoStack[undoStack.length - 1].label} (Ctrl+Z)` : 'Отменить (Ctrl+Z)';
  r.title = redoStack.length ? `Повторить: ${redoStack[redoStack.length - 1].label} (Ctrl+Shift+Z)` : 'Повторить (Ctrl+Shift+Z)';
}

// ---------------------------------------------------------------------------------
// Rendering

// A new extraction: remember which findings came with marks and forget the history.
export function startReview() {
  for (const p of state.doc.paragraphs) for (const o of p.occ) {
    const ent = state.entities[o.id];
    if (ent) ent.hadMarks = true;
  }
  state.cursorKey = null;
  resetHistory();
  hits = [];
  hitAt = -1;
  $('#doc-search').value = '';
  $('#search-pos').textContent = '';
  renderReview();
}

export function renderReview() {
  performance.mark('nimbrel:render:start');
  index = indexOccurrences(state.doc);
  if (state.cursorKey && !index.byKey.has(state.cursorKey)) state.cursorKey = null;
  if (state.selectedId && !listed(state.selectedId)) state.selectedId = null;
  renderLegend();
  renderDoc();
  performance.measure('nimbrel:render:doc', 'nimbrel:render:start');
  performance.mark('nimbrel:render:list:start');
  renderList();
  performance.measure('nimbrel:render:list', 'nimbrel:render:list:start');
  renderCounts();
  paintOccBar();
  syncHistoryButtons();
  performance.measure('nimbrel:render', 'nimbrel:render:start');
}

// Repaints every item and mark without rebuilding them (after an undo of decisions).
function paintAll() {
  if (state.cursorKey && !index.byKey.has(state.cursorKey)) state.cursorKey = null;
  for (const id of ui.items.keys()) paintItem(id);
  for (const [key, m] of ui.marks) {
    const ref = index.byKey.get(key);
    if (ref) paintMark(m, ref.o);
  }
  for (const t of TYPES) paintGroupHead(t);
  renderCounts();
  paintOccBar();
  syncRoving();
}

function renderLegend() {
  const legend = $('#legend');
  legend.replaceChildren();
  for (const t of TYPES) {
    const n = state.order.filter((id) => state.entities[id].type === t && listed(id)).length;
    if (!n) continue;
    legend.append(el('span.legend-item', el('span.dot.t-' + t), `${TYPE_LABELS[t]} · ${n}`));
  }
  legend.append(el('span.legend-item', el('span.swatch-pending'), 'под вопросом'));
}

function renderDoc() {
  const view = $('#doc-view');
  const frag = document.createDocumentFragment();
  ui.marks = new Map();
  ui.paras = state.doc.paragraphs.map((p, i) => {
    const pe = buildParagraph(p, i);
    frag.append(pe);
    return pe;
  });
  view.replaceChildren(frag);
}

function buildParagraph(p, i) {
  const pe = document.createElement('p');
  pe.dataset.p = String(i);
  let cursor = 0;
  for (const o of p.occ) {
    if (o.start > cursor) pe.append(p.text.slice(cursor, o.start));
    const m = document.createElement('mark');
    m.dataset.id = o.id;
    m.dataset.key = String(o.key);
    m.textContent = p.text.slice(o.start, o.end);
    paintMark(m, o);
    ui.marks.set(o.key, m);
    pe.append(m);
    cursor = o.end;
  }
  if (cursor < p.text.length) pe.append(p.text.slice(cursor));
  return pe;
}

function redrawParagraphs(list) {
  for (const i of list) {
    const old = ui.paras[i];
    for (const m of old.querySelectorAll('mark')) ui.marks.delete(Number(m.dataset.key));
    const pe = buildParagraph(state.doc.paragraphs[i], i);
    old.replaceWith(pe);
    ui.paras[i] = pe;
  }
}

function paintMark(m, o) {
  const ent = state.entities[o.id];
  const s = occStatus(o);
  const type = ent ? ent.type : o.type;
  let cls = 'f f-' + type;
  if (s === 'pending') cls += ' s-pending';
  else if (s === 'rejected') cls += ' s-rejected';
  if (o.st) cls += ' is-own';
  if (o.id === state.selectedId) cls += ' is-active';
  if (o.key === state.cursorKey) cls += ' is-current';
  if (state.filter !== 'all' && !passesFilter(o.id)) cls += ' is-dim';
  if (m.className !== cls) m.className = cls;
  const title = ent ? `${effectiveTag(o.id)} · ${ent.role || TYPE_SINGULAR[ent.type]} · ${STATUS_LABELS[s].toLowerCase()}` +
    (o.st ? ' (только здесь)' : '') : '';
  if (m.title !== title) m.title = title;
}

function paintMarksOf(id) {
  for (const { o } of occurrencesOf(id)) {
    const m = ui.marks.get(o.key);
    if (m) paintMark(m, o);
  }
}

function renderCounts() {
  const ids = state.order.filter(listed);
  const pending = ids.filter((id) => statusOf(id) === 'pending').length;
  const rejected = ids.filter((id) => statusOf(id) === 'rejected').length;
  $('#cnt-all').textContent = ids.length;
  $('#cnt-pending').textContent = pending || '';
  $('#cnt-rejected').textContent = rejected || '';
  let marks = 0;
  for (const id of ids) marks += occurrencesOf(id).length;
  $('#review-summary').textContent =
    `${ids.length} ${plural(ids.length, 'находка', 'находки', 'находок')}, ` +
    `${marks} ${plural(marks, 'вхождение', 'вхождения', 'вхождений')}` +
    (pending ? ` · ${pending} под вопросом` : ' · всё проверено');
  const next = $('#next-pending-btn');
  next.disabled = !pending;
  next.textContent = pending ? `Следующая под вопросом (${pending})` : 'Под вопросом ничего нет';
}

// Long lists are built in slices: the first screenful at once, the rest between frames,
// so the review shows without waiting for hundreds of items.
const FIRST_SLICE = 80;
const NEXT_SLICE = 120;
let listGeneration = 0;
let listRest = null;   // builds the next `count` waiting items, while some wait

function renderList() {
  const box = $('#entity-groups');
  const frag = document.createDocumentFragment();
  ui.items = new Map();
  ui.groups = new Map();
  const queue = [];
  for (const t of TYPES) {
    const ids = state.order.filter((id) => state.entities[id].type === t && listed(id) && passesFilter(id));
    if (!ids.length) continue;
    const head = el('div.group-head', el('span.dot.t-' + t), el('h3', TYPE_LABELS[t]), el('span.count'), el('span.group-action'));
    const group = el('section.group', { dataset: { type: t } }, head);
    ui.groups.set(t, head);
    paintGroupHead(t);
    for (const id of ids) queue.push([group, id]);
    frag.append(group);
  }
  if (!queue.length) {
    frag.append(el('div.empty', state.order.some(listed)
      ? (state.filter === 'pending' ? 'Находок под вопросом нет.' : 'Отклонённых находок нет.')
      : 'Персональные данные не найдены. Выделите фрагмент в документе, чтобы добавить его вручную.'));
  }
  const generation = ++listGeneration;
  let next = 0;
  const build = (count) => {
    const stop = Math.min(queue.length, next + count);
    for (; next < stop; next++) {
      const [group, id] = queue[next];
      const item = buildItem(id);
      ui.items.set(id, item);
      group.append(item);
    }
    if (next >= queue.length) {
      listRest = null;
      box.dataset.complete = 'true';
      performance.mark('nimbrel:list:complete');
    }
  };
  listRest = (count) => {
    if (generation !== listGeneration) return;
    build(count);
    syncRoving();
  };
  box.dataset.complete = 'false';
  build(FIRST_SLICE);
  box.replaceChildren(frag);
  syncRoving();
  const more = () => {
    if (generation !== listGeneration || !listRest) return;
    listRest(NEXT_SLICE);
    if (listRest) setTimeout(more, 0);
  };
  // The rest waits for the first frame: the document and the top of the list show first.
  if (listRest) requestAnimationFrame(() => setTimeout(more, 0));
}

function paintGroupHead(t) {
  const head = ui.groups.get(t);
  if (!head) return;
  const all = state.order.filter((id) => state.entities[id].type === t && listed(id));
  const pendingOfType = all.filter((id) => statusOf(id) === 'pending').length;
  head.querySelector('.count').textContent = String(all.length);
  const slot = head.querySelector('.group-action');
  const want = pendingOfType ? `Подтвердить все (${pendingOfType})` : '✓ все проверены';
  if (slot.textContent === want) return;
  slot.replaceChildren(pendingOfType
    ? el('button.btn-link', {
      type: 'button', title: 'Подтвердить все находки этого типа, которые под вопросом',
      onclick: () => confirmAllOfType(t),
    }, want)
    : el('span.group-done', want));
}

// The fixed part of a list item, cloned for each finding (far cheaper than building it).
let itemTemplate = null;
function itemSkeleton() {
  if (!itemTemplate) {
    itemTemplate = el('div.item', { tabindex: '-1' },
      el('div.item-text'),
      el('div.status-seg', { role: 'group', 'aria-label': 'Статус находки' },
        stButton('confirmed', '✓', 'Подтвердить (1)'),
        stButton('pending', '?', 'Под вопросом (2)'),
        stButton('rejected', '✕', 'Отклонить (3)')),
      el('div.item-meta'),
      el('div.item-extra'));
  }
  return itemTemplate.cloneNode(true);
}

function stButton(status, label, title) {
  return el(`button.st.st-${status}`, { type: 'button', title, 'aria-label': title, dataset: { status } }, label);
}

function buildItem(id) {
  const item = itemSkeleton();
  item.dataset.id = id;
  item.firstChild.textContent = state.entities[id].text;
  paintItem(id, item);
  return item;
}

// One listener for the whole list: status buttons and clicks on an item.
function onListClick(e) {
  const item = e.target.closest('.item');
  if (!item) return;
  const id = item.dataset.id;
  const st = e.target.closest('.status-seg .st');
  if (st) {
    select(id, { scroll: false });
    setStatus(id, st.dataset.status);
    return;
  }
  if (e.target.closest('button, select')) return;
  select(id, { scroll: true });
}

function paintItem(id, item = ui.items.get(id)) {
  if (!item) return;
  const ent = state.entities[id];
  const s = statusOf(id);
  item.className = `item is-${s}` + (id === state.selectedId ? ' is-selected' : '');
  for (const b of item.querySelectorAll('.status-seg .st')) {
    const on = b.dataset.status === s;
    b.classList.toggle('is-on', on);
    b.setAttribute('aria-pressed', String(on));
  }
  const occ = occurrencesOf(id);
  const own = occ.filter(({ o }) => o.st && o.st !== s);
  const conf = Number(ent.confidence);
  item.querySelector('.item-meta').replaceChildren(...[
    el('span.tag.tag-' + ent.type, effectiveTag(id)),
    ent.role ? el('span', ent.role) : null,
    ent.manual ? el('span.flag-manual', 'вручную') : el('span.conf' + (conf < 90 ? '.conf-low' : ''), { title: 'Уверенность' }, `${conf}%`),
    el('span', { title: 'Вхождений в документе' }, `×${occ.length}`),
    s === 'pending' ? el('span.flag-pending', 'под вопросом') : null,
    judgeFlag(ent, state.judge),
    own.length ? el('span.flag-own', { title: 'Решения по отдельным вхождениям' },
      `${own.length} ${plural(own.length, 'вхождение', 'вхождения', 'вхождений')} — своё решение`) : null,
  ].filter(Boolean));
  item.querySelector('.item-extra').replaceChildren(...extraRows(id));
}

// Link and type controls show on the chosen finding only, to keep the list calm.
function extraRows(id) {
  const ent = state.entities[id];
  const rows = [];
  const linkedTo = state.links[id];
  const isLinked = linkedTo !== undefined && state.entities[linkedTo];
  if (isLinked) {
    rows.push(el('div.link-row',
      el('span.linked-to', `↳ то же, что «${state.entities[linkRoot(id)].text}»`),
      el('button.btn-link', { type: 'button', onclick: () => unlink(id) }, 'Отвязать')));
  }
  if (id !== state.selectedId) return rows;
  const controls = el('div.link-row');
  controls.append(el('select.type-select', {
    'aria-label': 'Тип находки', title: 'Изменить тип находки',
    onchange: (e) => { if (e.target.value !== ent.type) changeType(id, e.target.value); },
  }, TYPES.map((t) => el('option', { value: t, selected: t === ent.type }, TYPE_SINGULAR[t]))));
  if (LINKABLE.has(ent.type) && !isLinked && state.order.some((o) => linkCandidate(id, o))) {
    // The choices (possibly hundreds of spellings) are filled in when the control is used,
    // so choosing a finding stays cheap.
    const sel = el('select.link-select', { 'aria-label': 'Связать написание', onchange: (e) => { if (e.target.value) link(id, e.target.value); } },
      el('option', { value: '' }, ent.type === 'person' ? 'Тот же человек, что…' : 'Та же организация, что…'));
    const fill = () => {
      if (sel.options.length > 1) return;
      sel.append(...state.order.filter((o) => linkCandidate(id, o))
        .map((o) => el('option', { value: o }, `${state.entities[o].text} — ${effectiveTag(o)}`)));
    };
    for (const ev of ['focus', 'pointerdown', 'mousedown']) sel.addEventListener(ev, fill);
    controls.append(sel);
  }
  rows.push(controls);
  return rows;
}

function linkCandidate(id, o) {
  const ent = state.entities[id];
  return o !== id && listed(o) && state.entities[o].type === ent.type && statusOf(o) !== 'rejected' && linkRoot(o) !== id;
}

// One item in the list takes Tab; arrows move between items.
function syncRoving() {
  let first = true;
  for (const [id, item] of ui.items) {
    const on = state.selectedId ? id === state.selectedId : first;
    item.tabIndex = on ? 0 : -1;
    first = false;
  }
}

// Only what one finding's decision touches: its item, its marks, its group and the counters.
function paintEntity(id) {
  paintItem(id);
  paintMarksOf(id);
  for (const other of Object.keys(state.links)) if (linkRoot(other) === id && other !== id) paintItem(other);
  paintGroupHead(state.entities[id].type);
  renderCounts();
  paintOccBar();
}

// ---------------------------------------------------------------------------------
// Selection and navigation

// Builds whatever slices of the list are still waiting (before moving through it).
function completeList() {
  if (listRest) listRest(Infinity);
}

function select(id, { scroll, occKey = null }) {
  if (!ui.items.has(id)) completeList();
  const prev = state.selectedId;
  state.selectedId = id;
  const occ = occurrencesOf(id);
  if (occKey) state.cursorKey = occKey;
  else if (prev !== id || !occ.some(({ o }) => o.key === state.cursorKey)) state.cursorKey = occ.length ? occ[0].o.key : null;
  if (prev && prev !== id && state.entities[prev]) { paintItem(prev); paintMarksOf(prev); }
  paintItem(id);
  paintMarksOf(id);
  syncRoving();
  paintOccBar();
  ui.items.get(id)?.scrollIntoView({ block: 'nearest' });
  if (scroll) scrollToCursor();
}

function selectOccurrence(key, { scroll }) {
  const ref = index.byKey.get(key);
  if (!ref) return;
  const prevKey = state.cursorKey;
  if (ref.o.id === state.selectedId) {
    state.cursorKey = key;
    repaintKey(prevKey);
    repaintKey(key);
    paintOccBar();
    if (scroll) scrollToCursor();
    return;
  }
  select(ref.o.id, { scroll, occKey: key });
  repaintKey(prevKey);
}

function repaintKey(key) {
  const ref = key && index.byKey.get(key);
  const m = key && ui.marks.get(key);
  if (ref && m) paintMark(m, ref.o);
}

function scrollToCursor() {
  const m = state.cursorKey && ui.marks.get(state.cursorKey);
  if (m) m.scrollIntoView({ block: 'center' });
}

function stepOccurrence(d) {
  if (!state.selectedId) return;
  const occ = occurrencesOf(state.selectedId);
  if (!occ.length) return;
  const at = occ.findIndex(({ o }) => o.key === state.cursorKey);
  const next = at < 0 ? 0 : (at + d + occ.length) % occ.length;
  selectOccurrence(occ[next].o.key, { scroll: true });
}

function paintOccBar() {
  const bar = $('#occ-bar');
  const id = state.selectedId;
  const occ = id ? occurrencesOf(id) : [];
  if (!id || !state.entities[id]) { bar.hidden = true; return; }
  bar.hidden = false;
  const at = occ.findIndex(({ o }) => o.key === state.cursorKey);
  $('#occ-what').textContent = `«${shorten(state.entities[id].text, 40)}»`;
  $('#occ-pos').textContent = occ.length ? `${at < 0 ? '–' : at + 1} из ${occ.length}` : 'нет вхождений';
  $('#occ-prev').disabled = $('#occ-next').disabled = occ.length < 2;
  const cur = at >= 0 ? occ[at].o : null;
  const s = cur ? occStatus(cur) : null;
  for (const b of $$('#occ-bar .st')) {
    b.disabled = !cur;
    const on = !!cur && !!cur.st && b.dataset.status === s;
    b.classList.toggle('is-on', on);
    b.setAttribute('aria-pressed', String(on));
  }
  $('#occ-split').disabled = !cur || occ.length < 2;
  $('#occ-type').disabled = !cur;
  $('#occ-own').textContent = cur && cur.st ? `здесь: ${STATUS_LABELS[cur.st].toLowerCase()}` : '';
}

function shorten(s, n) {
  return s.length > n ? s.slice(0, n - 1) + '…' : s;
}

function move(d) {
  completeList();
  const ids = visibleIds();
  if (!ids.length) return;
  const at = ids.indexOf(state.selectedId);
  const next = at < 0 ? (d > 0 ? 0 : ids.length - 1) : Math.min(ids.length - 1, Math.max(0, at + d));
  select(ids[next], { scroll: true });
  ui.items.get(ids[next])?.focus({ preventScroll: true });
}

function nextPending() {
  completeList();
  const order = listOrder();
  const start = order.indexOf(state.selectedId);
  for (let k = 1; k <= order.length; k++) {
    const id = order[(start + k + order.length) % order.length];
    if (statusOf(id) === 'pending') {
      if (!passesFilter(id)) setFilter('all');
      select(id, { scroll: true });
      ui.items.get(id)?.focus({ preventScroll: true });
      return;
    }
  }
  hooks.toast('Находок под вопросом больше нет');
}

function setFilter(f) {
  state.filter = f;
  $$('#screen-review .filter').forEach((b) => b.classList.toggle('is-on', b.dataset.filter === f));
  renderList();
  for (const [key, m] of ui.marks) {
    const ref = index.byKey.get(key);
    if (ref) paintMark(m, ref.o);
  }
}

// ---------------------------------------------------------------------------------
// Decisions

function setStatus(id, status) {
  if (!state.entities[id] || statusOf(id) === status) return;
  performance.mark('nimbrel:decision:start');
  act(`${STATUS_LABELS[status].toLowerCase()} «${shorten(state.entities[id].text, 30)}»`, () => {
    state.statuses[id] = status;
    // A decision for the whole finding makes per-occurrence decisions that agree with it redundant.
    for (const { o } of occurrencesOf(id)) if (o.st === status) delete o.st;
    paintEntity(id);
  });
  performance.measure('nimbrel:decision', 'nimbrel:decision:start');
}

function setOccurrenceStatus(key, status) {
  const ref = index.byKey.get(key);
  if (!ref) return;
  const { o } = ref;
  const next = status === statusOf(o.id) ? undefined : status;
  if (o.st === next) return;
  performance.mark('nimbrel:decision:start');
  act(`${STATUS_LABELS[status].toLowerCase()} одно вхождение «${shorten(state.entities[o.id].text, 30)}»`, () => {
    if (next) o.st = next; else delete o.st;
    paintEntity(o.id);
  });
  performance.measure('nimbrel:decision', 'nimbrel:decision:start');
}

function confirmAllOfType(type) {
  const ids = state.order.filter((id) => state.entities[id].type === type && listed(id) && statusOf(id) === 'pending');
  if (!ids.length) return;
  act(`подтверждение всех: ${TYPE_LABELS[type].toLowerCase()}`, () => {
    for (const id of ids) state.statuses[id] = 'confirmed';
    for (const id of ids) { paintItem(id); paintMarksOf(id); }
    paintGroupHead(type);
    renderCounts();
    paintOccBar();
  });
  hooks.toast(`Подтверждено: ${ids.length}`);
}

export function link(id, target) {
  act(`связь «${shorten(state.entities[id].text, 30)}»`, () => {
    state.links[id] = linkRoot(target);
    paintEntity(id);
  });
  hooks.toast(`Связано: «${state.entities[id].text}» получит тег ${effectiveTag(id)}`);
}

function unlink(id) {
  act(`отвязка «${shorten(state.entities[id].text, 30)}»`, () => {
    delete state.links[id];
    paintEntity(id);
  });
}

// ---------------------------------------------------------------------------------
// Corrections: they need a finding of the right text and type from the service.

async function manualEntity(text, type) {
  const resp = await api.manual({ session_id: state.sessionId, text, type, subtype: null });
  state.entities = {
    ...state.entities,
    [resp.id]: {
      type: resp.type, role: '', text: resp.text, confidence: resp.confidence,
      idTag: resp.idTag, manual: true, hadMarks: true,
    },
  };
  return resp.id;
}

function placeInOrder(newId, afterId) {
  const order = state.order.filter((x) => x !== newId);
  const at = afterId ? order.indexOf(afterId) : -1;
  if (at < 0) order.push(newId); else order.splice(at + 1, 0, newId);
  state.order = order;
}

function afterStructuralChange(paras, focusId, focusKey) {
  index = indexOccurrences(state.doc);
  redrawParagraphs(paras);
  if (state.filter !== 'all' && focusId && !passesFilter(focusId)) {
    state.filter = 'all';
    $$('#screen-review .filter').forEach((b) => b.classList.toggle('is-on', b.dataset.filter === 'all'));
  }
  if (focusId) { state.selectedId = focusId; state.cursorKey = focusKey; }
  if (state.selectedId && !listed(state.selectedId)) { state.selectedId = null; state.cursorKey = null; }
  renderLegend();
  renderList();
  // Marks outside the redrawn paragraphs may belong to a finding that changed.
  for (const [key, m] of ui.marks) {
    const ref = index.byKey.get(key);
    if (ref) paintMark(m, ref.o);
  }
  renderCounts();
  paintOccBar();
  if (focusId && listed(focusId) && !ui.items.has(focusId)) completeList();
  if (focusId) ui.items.get(focusId)?.scrollIntoView({ block: 'nearest' });
}

// Turns [start, end) of paragraph p into an occurrence of a finding of `type`, widening or
// narrowing the findings it overlaps, and does the same wherever the same text stands.
async function correctSpan(p, start, end, type) {
  const plan = planCorrection(state.doc, p, start, end);
  const text = plan.text;
  if (!text.trim()) return;
  const only = plan.replaced.length === 1 ? plan.replaced[0] : null;
  if (only && only.start === start && only.end === end && state.entities[only.id].type === type) {
    hooks.toast('Этот фрагмент уже отмечен так');
    return;
  }
  // A live finding of the same text and type takes the new occurrences; otherwise a new one.
  let id = state.order.find((x) => listed(x) && state.entities[x].text === text && state.entities[x].type === type &&
    statusOf(x) !== 'rejected' && !plan.replaced.some((o) => o.id === x));
  let fresh = false;
  if (!id) {
    try {
      id = await manualEntity(text, type);
    } catch (err) {
      hooks.showError(err.message);
      return;
    }
    fresh = true;
  }
  const old = plan.replaced.map((o) => state.entities[o.id]?.text).filter(Boolean);
  const label = old.length ? `границы «${shorten(old[0], 24)}» → «${shorten(text, 24)}»` : `добавление «${shorten(text, 30)}»`;
  let key = null;
  act(label, () => {
    if (fresh) {
      placeInOrder(id, plan.replaced[0]?.id);
      state.statuses[id] = 'confirmed';
    }
    const paras = applyCorrection(state.doc, plan, id, type);
    key = state.doc.paragraphs[p].occ.find((o) => o.start === start && o.id === id)?.key ?? null;
    afterStructuralChange(paras, id, key);
  }, { structural: true });
  window.getSelection().removeAllRanges();
  const n = plan.places.length;
  hooks.toast(old.length
    ? `Исправлено: «${shorten(text, 40)}», ${n} ${plural(n, 'вхождение', 'вхождения', 'вхождений')}, тег ${effectiveTag(id)}`
    : `Добавлено «${shorten(text, 40)}»: ${n} ${plural(n, 'вхождение', 'вхождения', 'вхождений')}, тег ${effectiveTag(id)}`);
}

// A new type for a finding: its occurrences move to a finding of that type (and tag).
async function changeType(id, type) {
  const ent = state.entities[id];
  let target;
  try {
    target = await manualEntity(ent.text, type);
  } catch (err) {
    hooks.showError(err.message);
    paintItem(id);
    return;
  }
  const occ = occurrencesOf(id);
  act(`тип «${shorten(ent.text, 30)}»: ${TYPE_SINGULAR[type].toLowerCase()}`, () => {
    const paras = new Set();
    for (const { p, o } of occ) { o.id = target; o.type = type; paras.add(p); }
    placeInOrder(target, id);
    state.order = state.order.filter((x) => x !== id || !ent.hadMarks);
    state.statuses[target] = statusOf(id) === 'rejected' ? 'confirmed' : statusOf(id);
    if (!ent.hadMarks) state.statuses[id] = 'rejected';
    delete state.links[id];
    for (const k of Object.keys(state.links)) if (state.links[k] === id) delete state.links[k];
    const key = occ.some(({ o }) => o.key === state.cursorKey) ? state.cursorKey : occ[0]?.o.key ?? null;
    afterStructuralChange([...paras], target, key);
  }, { structural: true });
  hooks.toast(`Тип изменён: «${shorten(ent.text, 40)}» — ${TYPE_SINGULAR[type].toLowerCase()}, тег ${effectiveTag(target)}`);
}

// One occurrence becomes a finding of its own (another person of the same name, say),
// of the same type or of another one.
async function splitOccurrence(key, type = null) {
  const ref = index.byKey.get(key);
  if (!ref) return;
  const { p, o } = ref;
  const ent = state.entities[o.id];
  const newType = type || ent.type;
  if (occurrencesOf(o.id).length < 2) {
    if (newType !== ent.type) changeType(o.id, newType);
    else hooks.toast('У находки одно вхождение — отделять нечего');
    return;
  }
  const text = state.doc.paragraphs[p].text.slice(o.start, o.end);
  let target;
  try {
    target = await manualEntity(text, newType);
  } catch (err) {
    hooks.showError(err.message);
    return;
  }
  const from = o.id;
  act(`отделение вхождения «${shorten(text, 30)}»`, () => {
    const cur = index.byKey.get(key).o;
    const st = occStatus(cur);
    cur.id = target;
    cur.type = newType;
    delete cur.st;
    placeInOrder(target, from);
    state.statuses[target] = st;
    afterStructuralChange([p], target, key);
  }, { structural: true });
  hooks.toast(`Вхождение отделено: «${shorten(text, 40)}», тег ${effectiveTag(target)}`);
}

// ---------------------------------------------------------------------------------
// The selection popover: add a missed finding or correct the bounds of one.

let pendingSpan = null;

function paragraphOf(node) {
  const elNode = node.nodeType === Node.ELEMENT_NODE ? node : node.parentElement;
  return elNode ? elNode.closest('#doc-view > p') : null;
}

// Offset of a DOM point within its paragraph's text.
function offsetIn(pe, node, offset) {
  const r = document.createRange();
  r.selectNodeContents(pe);
  r.setEnd(node, offset);
  return r.toString().length;
}

function selectionSpan() {
  const sel = window.getSelection();
  if (!sel || sel.isCollapsed || !sel.rangeCount) return null;
  const range = sel.getRangeAt(0);
  const view = $('#doc-view');
  if (!view.contains(range.commonAncestorContainer)) return null;
  const a = paragraphOf(range.startContainer), b = paragraphOf(range.endContainer);
  if (!a || a !== b) return { crosses: true };
  const p = Number(a.dataset.p);
  let start = offsetIn(a, range.startContainer, range.startOffset);
  let end = offsetIn(a, range.endContainer, range.endOffset);
  const text = state.doc.paragraphs[p].text;
  while (start < end && /\s/.test(text[start])) start++;
  while (end > start && /\s/.test(text[end - 1])) end--;
  if (start >= end) return null;
  if (/\n/.test(text.slice(start, end))) return { crosses: true };
  return { p, start, end, text: text.slice(start, end) };
}

function openSelectionPopover({ focus }) {
  const pop = $('#sel-pop');
  const span = selectionSpan();
  if (!span) { pop.hidden = true; return false; }
  if (span.crosses) {
    pop.hidden = true;
    hooks.toast('Выделите фрагмент в пределах одного абзаца');
    return false;
  }
  pendingSpan = span;
  const para = state.doc.paragraphs[span.p];
  const over = para.occ.filter((o) => o.start < span.end && span.start < o.end);
  const title = $('#sel-title');
  if (over.length) {
    const was = para.text.slice(over[0].start, over[over.length - 1].end);
    title.textContent = `Исправить «${shorten(was, 28)}» → «${shorten(span.text, 28)}» как`;
  } else {
    title.textContent = `Добавить «${shorten(span.text, 48)}» как`;
  }
  const suggested = over.length ? state.entities[over[0].id]?.type : null;
  for (const b of $$('#sel-types button')) b.classList.toggle('is-suggested', b.dataset.type === suggested);
  const range = window.getSelection().getRangeAt(0);
  const rect = range.getBoundingClientRect();
  pop.hidden = false;
  const left = Math.max(12, Math.min(window.scrollX + rect.left, window.scrollX + document.documentElement.clientWidth - pop.offsetWidth - 12));
  pop.style.left = `${left}px`;
  pop.style.top = `${window.scrollY + rect.bottom + 8}px`;
  if (focus) ($(`#sel-types button[data-type="${suggested}"]`) || $('#sel-types button')).focus();
  return true;
}

function closePopover({ refocus = false } = {}) {
  const pop = $('#sel-pop');
  if (pop.hidden) return;
  pop.hidden = true;
  if (refocus) $('#doc-view').focus({ preventScroll: true });
}

async function applySelection(type) {
  const span = pendingSpan;
  closePopover();
  pendingSpan = null;
  if (!span) return;
  await correctSpan(span.p, span.start, span.end, type);
  $('#doc-view').focus({ preventScroll: true });
}

// Keyboard selection: Shift+arrows grow or shrink a selection that starts at the current
// occurrence (or search hit); Enter then offers the types.
function extendSelection(e) {
  const sel = window.getSelection();
  const view = $('#doc-view');
  const inDoc = sel.rangeCount && view.contains(sel.getRangeAt(0).commonAncestorContainer) && !sel.isCollapsed;
  if (!inDoc) {
    const ref = state.cursorKey && index.byKey.get(state.cursorKey);
    if (!ref) return false;
    selectModelRange(ref.p, ref.o.start, ref.o.end);
  }
  const dir = e.code === 'ArrowRight' || e.code === 'ArrowDown' ? 'forward' : 'backward';
  const unit = e.code === 'ArrowUp' || e.code === 'ArrowDown' ? 'line' : (e.ctrlKey || e.altKey ? 'word' : 'character');
  sel.modify('extend', dir, unit);
  return true;
}

function domPoint(pe, offset) {
  const walker = document.createTreeWalker(pe, NodeFilter.SHOW_TEXT);
  let left = offset;
  let last = null;
  for (let n; (n = walker.nextNode());) {
    if (left <= n.data.length) return [n, left];
    left -= n.data.length;
    last = n;
  }
  return last ? [last, last.data.length] : [pe, 0];
}

function selectModelRange(p, start, end) {
  const pe = ui.paras[p];
  const r = document.createRange();
  r.setStart(...domPoint(pe, start));
  r.setEnd(...domPoint(pe, end));
  const sel = window.getSelection();
  sel.removeAllRanges();
  sel.addRange(r);
  return r;
}

// ---------------------------------------------------------------------------------
// Search in the document text

let hits = [];
let hitAt = -1;

function runSearch(q) {
  hits = [];
  hitAt = -1;
  const needle = q.trim().toLowerCase();
  if (needle) {
    state.doc.paragraphs.forEach((para, p) => {
      const hay = para.lower || (para.lower = para.text.toLowerCase());
      for (let at = hay.indexOf(needle); at >= 0; at = hay.indexOf(needle, at + needle.length)) {
        hits.push({ p, start: at, end: at + needle.length });
      }
    });
  }
  $('#search-pos').textContent = needle ? (hits.length ? `${hits.length} ${plural(hits.length, 'совпадение', 'совпадения', 'совпадений')}` : 'не найдено') : '';
}

function stepSearch(d) {
  if (!hits.length) return;
  hitAt = hitAt < 0 ? (d > 0 ? 0 : hits.length - 1) : (hitAt + d + hits.length) % hits.length;
  const h = hits[hitAt];
  const r = selectModelRange(h.p, h.start, h.end);
  const box = r.getBoundingClientRect();
  const view = $('#doc-view');
  const vb = view.getBoundingClientRect();
  if (box.top < vb.top || box.bottom > vb.bottom) view.scrollTop += box.top - vb.top - vb.height / 2;
  $('#search-pos').textContent = `${hitAt + 1} из ${hits.length}`;
}

// ---------------------------------------------------------------------------------
// Keys

function onKey(e) {
  if (state.screen !== 'review') return;
  const target = e.target;
  const inField = target.closest && target.closest('input, select, textarea, dialog');
  const mod = e.ctrlKey || e.metaKey;
  if (mod && !e.altKey && e.code === 'KeyZ' && !inField) {
    e.preventDefault();
    if (e.shiftKey) redo(); else undo();
    return;
  }
  if (mod && !e.altKey && e.code === 'KeyY' && !inField) { e.preventDefault(); redo(); return; }
  if (!$('#sel-pop').hidden) {
    if (e.key === 'Escape') { e.preventDefault(); closePopover({ refocus: true }); return; }
    const n = /^Digit([1-5])$/.exec(e.code);
    if (n && !mod) { e.preventDefault(); applySelection(TYPES[Number(n[1]) - 1]); return; }
    if (e.code === 'ArrowRight' || e.code === 'ArrowLeft') {
      const buttons = $$('#sel-types button');
      const at = buttons.indexOf(document.activeElement);
      if (at >= 0) { e.preventDefault(); buttons[(at + (e.code === 'ArrowRight' ? 1 : -1) + buttons.length) % buttons.length].focus(); }
      return;
    }
    if (target.closest('#sel-pop')) return;
  }
  if (inField) return;
  if (e.shiftKey && !e.metaKey && ['ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown'].includes(e.code) &&
      (target.closest('#doc-view') || target.closest('#entity-groups') || target === document.body)) {
    if (extendSelection(e)) {
      e.preventDefault();
      $('#doc-view').focus({ preventScroll: true });
    }
    return;
  }
  if (mod || e.altKey) return;
  if (e.key === 'Escape') { closePopover(); window.getSelection().removeAllRanges(); return; }
  if (e.key === 'Enter' && target.closest('#doc-view')) {
    if (openSelectionPopover({ focus: true })) e.preventDefault();
    return;
  }
  if (target.closest('button, a') && (e.key === 'Enter' || e.key === ' ')) return;
  const code = e.code;
  const st = STATUS_KEYS[code];
  if (code === 'ArrowDown' || code === 'KeyJ') move(1);
  else if (code === 'ArrowUp' || code === 'KeyK') move(-1);
  else if (st && e.shiftKey) { if (state.cursorKey) setOccurrenceStatus(state.cursorKey, st); }
  else if (st || code === 'Delete') { if (state.selectedId) setStatus(state.selectedId, st || 'rejected'); }
  else if (code === 'BracketRight') stepOccurrence(1);
  else if (code === 'BracketLeft') stepOccurrence(-1);
  else if (code === 'KeyN') nextPending();
  else if (code === 'KeyS' && state.cursorKey) splitOccurrence(state.cursorKey);
  else if (code === 'Slash' || e.key === '/') $('#doc-search').focus();
  else return;
  e.preventDefault();
}
