// Step 2: the marked document and the list of findings.
import { api } from './api.js';
import { addOccurrences, countOccurrences, findFreeOccurrences } from './doc.js';
import { state, statusOf, linkRoot, effectiveTag } from './state.js';
import { judgeFlag } from './judge.js';
import { $, $$, el, TYPES, TYPE_LABELS, TYPE_SINGULAR, LINKABLE, plural } from './util.js';

let hooks = { toast: () => {}, showError: () => {} };

export function initReview(h) {
  hooks = h;
  $$('#screen-review .filter').forEach((b) =>
    b.addEventListener('click', () => setFilter(b.dataset.filter)));
  const view = $('#doc-view');
  view.addEventListener('click', (e) => {
    const m = e.target.closest('mark.f');
    if (m && window.getSelection().isCollapsed) select(m.dataset.id, { scrollDoc: false });
  });
  view.addEventListener('mouseup', () => setTimeout(onSelection, 0));
  document.addEventListener('mousedown', (e) => {
    if (!e.target.closest('#sel-pop')) $('#sel-pop').hidden = true;
  });
  document.addEventListener('keydown', onKey);
  const types = $('#sel-types');
  for (const t of TYPES) {
    types.append(el('button.btn.btn-ghost', { type: 'button', dataset: { type: t }, onclick: () => addManual(t) },
      el('span.dot.t-' + t), TYPE_SINGULAR[t]));
  }
}

export function renderReview() {
  state.counts = countOccurrences(state.doc);
  renderLegend();
  renderDoc();
  renderList();
  renderCounts();
}

function visibleIds() {
  return state.order.filter((id) => passesFilter(id));
}

function passesFilter(id) {
  const s = statusOf(id);
  if (state.filter === 'pending') return s === 'pending';
  if (state.filter === 'rejected') return s === 'rejected';
  return true;
}

function setFilter(f) {
  state.filter = f;
  $$('#screen-review .filter').forEach((b) => b.classList.toggle('is-on', b.dataset.filter === f));
  renderList();
  refreshMarks();
}

function renderCounts() {
  const ids = state.order;
  const pending = ids.filter((id) => statusOf(id) === 'pending').length;
  const rejected = ids.filter((id) => statusOf(id) === 'rejected').length;
  $('#cnt-all').textContent = ids.length;
  $('#cnt-pending').textContent = pending || '';
  $('#cnt-rejected').textContent = rejected || '';
  const marks = [...state.counts.values()].reduce((a, b) => a + b, 0);
  $('#review-summary').textContent =
    `${ids.length} ${plural(ids.length, 'находка', 'находки', 'находок')}, ` +
    `${marks} ${plural(marks, 'вхождение', 'вхождения', 'вхождений')}` +
    (pending ? ` · ${pending} ${plural(pending, 'требует', 'требуют', 'требуют')} проверки` : ' · всё проверено');
}

function renderLegend() {
  const legend = $('#legend');
  legend.replaceChildren();
  for (const t of TYPES) {
    const n = state.order.filter((id) => state.entities[id].type === t).length;
    if (!n) continue;
    legend.append(el('span.legend-item', el('span.dot.t-' + t), `${TYPE_LABELS[t]} · ${n}`));
  }
  legend.append(el('span.legend-item', el('span.swatch-pending'), 'под вопросом'));
}

function renderDoc() {
  const view = $('#doc-view');
  const frag = document.createDocumentFragment();
  for (const p of state.doc.paragraphs) {
    const pe = el('p');
    let cursor = 0;
    for (const o of p.occ) {
      if (o.start > cursor) pe.append(p.text.slice(cursor, o.start));
      pe.append(el('mark.f.f-' + o.type, { dataset: { id: o.id } }, p.text.slice(o.start, o.end)));
      cursor = o.end;
    }
    if (cursor < p.text.length) pe.append(p.text.slice(cursor));
    frag.append(pe);
  }
  view.replaceChildren(frag);
  refreshMarks();
}

function refreshMarks() {
  for (const m of $$('#doc-view mark.f')) {
    const id = m.dataset.id;
    const s = statusOf(id);
    m.classList.toggle('s-pending', s === 'pending');
    m.classList.toggle('s-rejected', s === 'rejected');
    m.classList.toggle('is-active', id === state.selectedId);
    m.classList.toggle('is-dim', state.filter !== 'all' && !passesFilter(id));
    const ent = state.entities[id];
    m.title = ent ? `${effectiveTag(id)} · ${ent.role || TYPE_SINGULAR[ent.type]} · ${statusText(s)}` : '';
  }
}

function statusText(s) {
  return { confirmed: 'подтверждено', pending: 'под вопросом', rejected: 'отклонено' }[s] || s;
}

function renderList() {
  const box = $('#entity-groups');
  const scroll = box.scrollTop;
  box.replaceChildren();
  let shown = 0;
  for (const t of TYPES) {
    const all = state.order.filter((id) => state.entities[id].type === t);
    const ids = all.filter(passesFilter);
    if (!ids.length) continue;
    shown += ids.length;
    const pendingOfType = all.filter((id) => statusOf(id) === 'pending').length;
    const group = el('section.group', { dataset: { type: t } },
      el('div.group-head',
        el('span.dot.t-' + t),
        el('h3', TYPE_LABELS[t]),
        el('span.count', String(all.length)),
        el('button.btn-link', {
          type: 'button', disabled: !pendingOfType,
          title: 'Подтвердить все находки этого типа, которые ждут проверки',
          onclick: () => confirmAllOfType(t),
        }, pendingOfType ? `Подтвердить все (${pendingOfType})` : 'Все проверены')));
    for (const id of ids) group.append(renderItem(id));
    box.append(group);
  }
  if (!shown) {
    box.append(el('div.empty', state.order.length
      ? (state.filter === 'pending' ? 'Непроверенных находок нет.' : 'Отклонённых находок нет.')
      : 'Персональные данные не найдены. Выделите фрагмент в документе, чтобы добавить его вручную.'));
  }
  box.scrollTop = scroll;
}

function renderItem(id) {
  const ent = state.entities[id];
  const s = statusOf(id);
  const n = state.counts.get(id) || 0;
  const conf = Number(ent.confidence);
  const seg = el('div.status-seg', { role: 'group', 'aria-label': 'Статус' },
    stButton(id, 'confirmed', '✓', 'Подтвердить (1)'),
    stButton(id, 'pending', '?', 'Под вопросом (2)'),
    stButton(id, 'rejected', '✕', 'Отклонить (3)'));
  const meta = el('div.item-meta',
    el('span.tag.tag-' + ent.type, effectiveTag(id)),
    ent.role ? el('span', ent.role) : null,
    ent.manual ? el('span.flag-manual', 'вручную') : el('span.conf' + (conf < 90 ? '.conf-low' : ''), { title: 'Уверенность' }, `${conf}%`),
    el('span', { title: 'Вхождений в документе' }, `×${n}`),
    s === 'pending' ? el('span.flag-pending', 'проверить') : null,
    judgeFlag(ent, state.judge));
  const item = el(`div.item.is-${s}`, { dataset: { id }, tabindex: '-1' },
    el('div.item-text', ent.text), seg, meta, linkRow(id));
  if (id === state.selectedId) item.classList.add('is-selected');
  item.addEventListener('click', (e) => {
    if (e.target.closest('button, select')) return;
    select(id, { scrollDoc: true });
  });
  return item;
}

function stButton(id, status, label, title) {
  return el(`button.st.st-${status}${statusOf(id) === status ? '.is-on' : ''}`, {
    type: 'button', title, 'aria-label': title, 'aria-pressed': String(statusOf(id) === status),
    dataset: { status },
    onclick: () => { select(id, { scrollDoc: false }); setStatus(id, status); },
  }, label);
}

function linkRow(id) {
  const ent = state.entities[id];
  if (!LINKABLE.has(ent.type)) return null;
  const linkedTo = state.links[id];
  const isLinked = linkedTo !== undefined && state.entities[linkedTo];
  // The link control shows on the chosen finding only, to keep the list calm.
  if (!isLinked && id !== state.selectedId) return null;
  if (isLinked) {
    const root = linkRoot(id);
    return el('div.link-row',
      el('span.linked-to', `↳ то же, что «${state.entities[root].text}»`),
      el('button.btn-link', { type: 'button', onclick: () => unlink(id) }, 'Отвязать'));
  }
  const options = state.order.filter((o) => o !== id && state.entities[o].type === ent.type &&
    statusOf(o) !== 'rejected' && linkRoot(o) !== id);
  if (!options.length) return null;
  const sel = el('select', { 'aria-label': 'Связать написание', onchange: (e) => { if (e.target.value) link(id, e.target.value); } },
    el('option', { value: '' }, ent.type === 'person' ? 'Тот же человек, что…' : 'Та же организация, что…'),
    options.map((o) => el('option', { value: o }, `${state.entities[o].text} — ${effectiveTag(o)}`)));
  return el('div.link-row', sel);
}

export function link(id, target) {
  state.links[id] = linkRoot(target);
  state.dirtyAfterResult = true;
  update();
  hooks.toast(`Связано: «${state.entities[id].text}» получит тег ${effectiveTag(id)}`);
}

function unlink(id) {
  delete state.links[id];
  state.dirtyAfterResult = true;
  update();
}

function setStatus(id, status) {
  if (!state.entities[id]) return;
  state.statuses[id] = status;
  state.dirtyAfterResult = true;
  update();
}

function confirmAllOfType(type) {
  let n = 0;
  for (const id of state.order) {
    if (state.entities[id].type === type && statusOf(id) === 'pending') {
      state.statuses[id] = 'confirmed';
      n++;
    }
  }
  state.dirtyAfterResult = true;
  update();
  hooks.toast(`Подтверждено: ${n}`);
}

function update() {
  renderList();
  refreshMarks();
  renderCounts();
}

function select(id, { scrollDoc }) {
  const changed = state.selectedId !== id;
  state.selectedId = id;
  if (changed) renderList();
  refreshMarks();
  const item = $(`#entity-groups .item[data-id="${CSS.escape(id)}"]`);
  if (item) item.scrollIntoView({ block: 'nearest' });
  if (scrollDoc) {
    const m = $(`#doc-view mark.f[data-id="${CSS.escape(id)}"]`);
    if (m) m.scrollIntoView({ block: 'center', behavior: 'smooth' });
  }
}

function onKey(e) {
  if (state.screen !== 'review' || e.ctrlKey || e.metaKey || e.altKey) return;
  if (e.target.closest && e.target.closest('input, select, textarea, dialog')) return;
  if (e.key === 'Escape') { $('#sel-pop').hidden = true; return; }
  const ids = visibleIds();
  const at = ids.indexOf(state.selectedId);
  const move = (d) => {
    if (!ids.length) return;
    const next = at < 0 ? (d > 0 ? 0 : ids.length - 1) : Math.min(ids.length - 1, Math.max(0, at + d));
    select(ids[next], { scrollDoc: true });
  };
  const code = e.code;
  if (code === 'ArrowDown' || code === 'KeyJ') move(1);
  else if (code === 'ArrowUp' || code === 'KeyK') move(-1);
  else if ((code === 'Digit1' || code === 'Numpad1') && state.selectedId) setStatus(state.selectedId, 'confirmed');
  else if ((code === 'Digit2' || code === 'Numpad2') && state.selectedId) setStatus(state.selectedId, 'pending');
  else if ((code === 'Digit3' || code === 'Numpad3' || code === 'Delete') && state.selectedId) setStatus(state.selectedId, 'rejected');
  else if (code === 'KeyN') {
    const order = visibleIds();
    const start = order.indexOf(state.selectedId);
    for (let k = 1; k <= order.length; k++) {
      const id = order[(start + k + order.length) % order.length];
      if (statusOf(id) === 'pending') { select(id, { scrollDoc: true }); break; }
    }
  } else return;
  e.preventDefault();
}

// Manual entities: a selection inside one paragraph of the document.
let pendingSelection = '';

function onSelection() {
  const pop = $('#sel-pop');
  const sel = window.getSelection();
  const view = $('#doc-view');
  if (!sel || sel.isCollapsed || !sel.rangeCount) { pop.hidden = true; return; }
  const range = sel.getRangeAt(0);
  if (!view.contains(range.commonAncestorContainer)) { pop.hidden = true; return; }
  const raw = sel.toString();
  const text = raw.trim();
  if (!text) { pop.hidden = true; return; }
  if (/\n/.test(text)) {
    pop.hidden = true;
    hooks.toast('Выделите фрагмент в пределах одного абзаца');
    return;
  }
  pendingSelection = text;
  $('#sel-text').textContent = text.length > 48 ? text.slice(0, 47) + '…' : text;
  const rect = range.getBoundingClientRect();
  pop.hidden = false;
  const left = Math.max(12, Math.min(window.scrollX + rect.left, window.scrollX + document.documentElement.clientWidth - pop.offsetWidth - 12));
  pop.style.left = `${left}px`;
  pop.style.top = `${window.scrollY + rect.bottom + 8}px`;
}

export async function addManual(type, textArg) {
  const text = (textArg ?? pendingSelection).trim();
  $('#sel-pop').hidden = true;
  if (!text) return;
  if (!findFreeOccurrences(state.doc, text).length) {
    hooks.toast('Все вхождения этого фрагмента уже входят в отмеченные находки');
    return;
  }
  let resp;
  try {
    resp = await api.manual({ session_id: state.sessionId, text, type, subtype: null });
  } catch (err) {
    hooks.showError(err.message);
    return;
  }
  const hits = findFreeOccurrences(state.doc, resp.text);
  addOccurrences(state.doc, hits, resp.id, resp.type);
  state.entities[resp.id] = {
    type: resp.type, role: '', text: resp.text, confidence: resp.confidence,
    idTag: resp.idTag, occurrences: hits.length, manual: true,
  };
  state.order.push(resp.id);
  state.statuses[resp.id] = 'confirmed';
  state.dirtyAfterResult = true;
  window.getSelection().removeAllRanges();
  if (state.filter !== 'all') setFilter('all');
  renderReview();
  select(resp.id, { scrollDoc: false });
  hooks.toast(`Добавлено «${resp.text}»: ${hits.length} ${plural(hits.length, 'вхождение', 'вхождения', 'вхождений')}, тег ${resp.idTag}`);
}
