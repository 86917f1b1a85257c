// Step 3: the anonymized document, downloads, the replacement table and suggestions.
import { api } from './api.js';
import { state, statusOf } from './state.js';
import { judgeReport } from './judge.js';
import { $, el, TYPE_SINGULAR, plural } from './util.js';
import { desktopBridge as bridge } from './desktop.js';

let hooks = { toast: () => {}, relink: async () => {} };

export function initResult(h) {
  hooks = h;
  $('#copy-btn').addEventListener('click', copyText);
  for (const fmt of ['docx', 'txt']) {
    $('#dl-' + fmt).addEventListener('click', (e) => {
      e.preventDefault();
      if (bridge()) saveThroughBridge(fmt);
      else saveInBrowser(fmt);
    });
  }
}

// The service names every download the same; the lawyer gets the source's name back.
export function suggestedName(fmt) {
  let base = (state.sourceName || '').replace(/\.[^.\\/]*$/, '').replace(/[\\/:*?"<>|\u0000-\u001f]+/g, ' ').trim();
  if (!base) base = 'Документ';
  return `${base} (обезличено).${fmt}`;
}

async function fetchDownload(fmt) {
  const resp = await fetch(api.downloadUrl(state.downloadId, fmt));
  if (!resp.ok) {
    let msg = `Не удалось скачать файл (код ${resp.status})`;
    try { msg = (await resp.json()).detail || msg; } catch { /* keep the generic text */ }
    throw new Error(msg);
  }
  return resp.blob();
}

async function saveInBrowser(fmt) {
  try {
    const url = URL.createObjectURL(await fetchDownload(fmt));
    const a = el('a', { href: url, download: suggestedName(fmt), hidden: true });
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
  } catch (err) {
    hooks.toast(err.message);
  }
}

async function saveThroughBridge(fmt) {
  try {
    const bytes = new Uint8Array(await (await fetchDownload(fmt)).arrayBuffer());
    let bin = '';
    for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    const res = await bridge().save_file(suggestedName(fmt), btoa(bin));
    if (res && res.ok) hooks.toast('Файл сохранён: ' + res.path);
    else if (res && !res.cancelled) hooks.toast(res.error || 'Не удалось сохранить файл');
  } catch (err) {
    hooks.toast(err.message);
  }
}

function anonymizedText() {
  return Array.from($('#result-view').querySelectorAll('p'), (p) => p.textContent).join('\n\n');
}

async function copyText() {
  const text = anonymizedText();
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    const ta = el('textarea', { style: 'position:fixed;left:-9999px' });
    ta.value = text;
    document.body.append(ta);
    ta.select();
    document.execCommand('copy');
    ta.remove();
  }
  hooks.toast('Обезличенный текст скопирован');
}

export function renderResult() {
  const r = state.result;
  $('#result-view').innerHTML = r.anonymized_html;
  for (const fmt of ['docx', 'txt']) {
    $('#dl-' + fmt).href = api.downloadUrl(r.download_id, fmt);
    $('#dl-' + fmt).setAttribute('download', suggestedName(fmt));
  }
  $('#dl-docx').dataset.downloadId = r.download_id;

  // The in-place DOCX replaces a spelling wherever it stands; a decision for one
  // occurrence reaches the text outputs only.
  const partial = state.partialDecisions || 0;
  const docxSource = /\.docx$/i.test(state.sourceName || '');
  $('#result-note').hidden = !(partial && docxSource);
  $('#result-note').textContent = partial && docxSource
    ? `В файле DOCX с сохранённым оформлением написание заменяется везде, где встречается: ` +
      `${partial} ${plural(partial, 'вхождение, оставленное', 'вхождения, оставленные', 'вхождений, оставленных')} вами как есть, ` +
      'в DOCX тоже заменены. Точный результат — в тексте выше и в TXT.'
    : '';

  const rep = r.report || {};
  // Why the DOCX is plainer than the uploaded file, when it was built from the text.
  $('#docx-note').textContent = rep.docx_note || '';
  $('#docx-note').hidden = !rep.docx_note;
  const pendingNow = state.order.filter((id) => statusOf(id) === 'pending').length;
  $('#report').replaceChildren(
    el('div.stats',
      stat('found', rep.found, 'найдено'),
      stat('confirmed', rep.confirmed, 'подтверждено'),
      stat('pending', pendingNow, 'под вопросом'),
      stat('rejected', rep.rejected, 'отклонено')),
    el('p.report-note.small.muted',
      `С высокой уверенностью (от 90 %) найдено ${rep.auto ?? 0} из ${rep.found ?? 0}, ` +
      'считая добавленные вручную. Находки под вопросом тоже заменены тегами.'),
    ...[judgeReport(state.judge, state.fallbackReason)].filter(Boolean));
  // What the DOCX lost beyond the body: headers, notes, comments, revisions, properties.
  if (rep.docx) $('#report').append(el('p.report-docx.small', `В DOCX также: ${rep.docx}`));

  const groups = r.replacements || [];
  const replaced = groups.reduce((a, g) => a + g.items.reduce((b, it) => b + it.count, 0), 0);
  const pending = state.order.filter((id) => statusOf(id) === 'pending').length;
  $('#result-summary').textContent =
    `${replaced} ${plural(replaced, 'фрагмент заменён', 'фрагмента заменено', 'фрагментов заменено')} · ` +
    `${groups.length} ${plural(groups.length, 'тег', 'тега', 'тегов')}` +
    (pending ? ` · под вопросом ${pending}, тоже заменены` : '');

  const box = $('#replacements');
  box.replaceChildren();
  if (!groups.length) box.append(el('p.muted.small', 'Ничего не заменено.'));
  for (const g of groups) {
    const total = g.items.reduce((a, it) => a + it.count, 0);
    box.append(el('div.repl-group', { dataset: { tag: g.tag } },
      el('div.repl-head',
        el('span.tag.tag-' + g.type, g.tag),
        el('span.small', g.type === 'contact' || g.type === 'id' ? 'Контакты и реквизиты' : (TYPE_SINGULAR[g.type] || g.type)),
        el('span.muted', `${total} ${plural(total, 'замена', 'замены', 'замен')}`)),
      el('ul.repl-items', g.items.map((it) => el('li',
        el('span', it.text),
        it.linked ? el('button.btn-link', { type: 'button', title: 'Вернуть написанию собственный тег', onclick: () => unlink(it.id) }, 'отвязать') : null,
        el('span.n', `×${it.count}`))))));
  }

  const sugg = r.suggestions || [];
  $('#suggestions-card').hidden = !sugg.length;
  const sbox = $('#suggestions');
  sbox.replaceChildren();
  for (const s of sugg) {
    sbox.append(el('div.sugg',
      el('span.sugg-text', `«${s.text}» — это «${s.target_text}» `, el('span.tag.tag-person', s.target_tag), '?'),
      el('button.btn.btn-ghost.btn-sm', { type: 'button', onclick: () => linkSuggestion(s) }, 'Связать')));
  }
}

function stat(kind, n, label) {
  return el('div.stat.stat-' + kind, el('div.stat-n', String(n ?? 0)), el('div.stat-l', label));
}

async function linkSuggestion(s) {
  state.links[s.id] = s.target_id;
  await hooks.relink();
}

async function unlink(id) {
  delete state.links[id];
  await hooks.relink();
}
