// The lawyer's application: document → review → result.
import { api, ApiError } from './api.js';
import { parseReviewHtml, serializeForFinalize } from './doc.js';
import { state, resetReview } from './state.js';
import { initReview, renderReview, reviewDecisions, startReview, hasReviewChanges, partialDecisions } from './review.js';
import { initResult, renderResult } from './result.js';
import { initSettings } from './settings.js';
import { initDesktopLinks } from './desktop.js';
import { judgeNote } from './judge.js';
import { $, $$, formatElapsed, plural, randomId } from './util.js';

const ENGINE_KEY = 'nimbrel.engine';
const MODEL_KEY = 'nimbrel.cloudModel';

// Each step is a history entry, so the browser's Back and Forward move between the
// steps of this page instead of leaving it.
function show(screen, { fromHistory = false } = {}) {
  if (!fromHistory && screen !== state.screen) history.pushState({ screen }, '');
  state.screen = screen;
  for (const s of ['input', 'review', 'result']) $('#screen-' + s).hidden = s !== screen;
  const order = ['input', 'review', 'result'];
  $$('.steps li').forEach((li) => {
    const i = order.indexOf(li.dataset.step), cur = order.indexOf(screen);
    li.classList.toggle('is-current', i === cur);
    li.classList.toggle('is-done', i < cur);
  });
  $('#sel-pop').hidden = true;
  window.scrollTo(0, 0);
}

let toastTimer = null;
export function toast(msg) {
  const t = $('#toast');
  t.textContent = msg;
  t.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { t.hidden = true; }, 3200);
}

function setError(box, msg) {
  const b = $(box);
  b.textContent = msg || '';
  b.hidden = !msg;
}

// Busy overlay with elapsed time and, for the judge, "N из M".
let busyTimer = null;
function busy(title) {
  const started = Date.now();
  $('#busy-title').textContent = title;
  $('#busy-progress').textContent = '';
  $('#busy-track').hidden = true;
  $('#busy-elapsed').textContent = '';
  $('#busy').hidden = false;
  clearInterval(busyTimer);
  busyTimer = setInterval(() => {
    $('#busy-elapsed').textContent = 'Прошло ' + formatElapsed(Date.now() - started);
  }, 250);
}
function busyProgress(done, total) {
  if (!total) return;
  $('#busy-progress').textContent = `Проверено ${done} из ${total}`;
  $('#busy-track').hidden = false;
  $('#busy-fill').style.width = `${Math.min(100, (100 * done) / total)}%`;
}
function idle() {
  clearInterval(busyTimer);
  $('#busy').hidden = true;
}

// Step 1
function selectedEngine() {
  const r = document.querySelector('input[name=engine]:checked');
  return r ? r.value : 'none';
}

function syncEngineUi() {
  $('#model-row').hidden = selectedEngine() !== 'cloud';
}

function updateCharCount() {
  const n = $('#doc-text').value.length;
  $('#char-count').textContent = n ? `${n.toLocaleString('ru-RU')} ${plural(n, 'знак', 'знака', 'знаков')}` : '';
}

function setUpload(id, name, note = '') {
  state.uploadId = id;
  state.uploadName = name;
  $('#file-chip').hidden = !id;
  $('#file-chip .chip-text').textContent = name || '';
  $('#upload-note').textContent = note;
  $('#upload-note').hidden = !note;
}

// The uploaded file only matches the text it was read as: once the text changes, the DOCX
// must come from the text, or whatever was edited away would stay in the file.
function onTextEdited() {
  updateCharCount();
  if (!state.uploadId) return;
  const name = state.uploadName;
  const docx = /\.docx$/i.test(name || '');
  setUpload(null, '', docx
    ? `Текст изменён — файл «${name}» больше не используется: DOCX будет собран из текста, оформление исходного файла не сохранится.`
    : `Текст изменён — файл «${name}» больше не используется, обрабатывается текст из поля.`);
}

async function loadDemo() {
  setError('#input-error', '');
  try {
    const demo = await api.demo();
    $('#doc-text').value = demo.text;
    setUpload(null, '');
    updateCharCount();
  } catch (err) {
    setError('#input-error', err.message);
  }
}

async function uploadFile(file) {
  setError('#input-error', '');
  busy('Читаем файл…');
  try {
    const res = await api.upload(file);
    $('#doc-text').value = res.text;
    setUpload(res.upload_id, file.name);
    updateCharCount();
  } catch (err) {
    setError('#input-error', err.message);
  } finally {
    idle();
    $('#file-input').value = '';
  }
}

async function extract() {
  setError('#input-error', '');
  const engine = selectedEngine();
  let model = null;
  if (engine === 'cloud') model = $('#model-select').value;
  else if (engine === 'local') model = state.localModel || null;
  localStorage.setItem(ENGINE_KEY, engine);
  if (engine === 'cloud') localStorage.setItem(MODEL_KEY, model);

  const jobId = randomId();
  busy(engine === 'local' ? 'Локальная модель проверяет находки…' : 'Ищем персональные данные…');
  let polling = true;
  const poll = async () => {
    while (polling) {
      await new Promise((r) => setTimeout(r, 700));
      if (!polling) break;
      try {
        const p = await api.progress(jobId);
        if (polling) busyProgress(p.done, p.total);
      } catch { /* the extraction itself reports failures */ }
    }
  };
  poll();
  try {
    const res = await api.extract({
      text: $('#doc-text').value, engine, model, upload_id: state.uploadId, job_id: jobId,
    });
    resetReview();
    state.sourceName = state.uploadId ? state.uploadName : '';
    state.sessionId = res.session_id;
    state.judge = res.judge || null;
    state.fallbackReason = res.fallback_reason || '';
    state.entities = res.entities || {};
    state.order = Object.keys(state.entities);
    for (const id of state.order) {
      state.statuses[id] = Number(state.entities[id].confidence) >= 90 ? 'confirmed' : 'pending';
    }
    state.doc = parseReviewHtml(res.html || '');
    setError('#review-error', '');
    showJudgeNote(state.judge, state.fallbackReason);
    // A failed cloud or Ollama model is said plainly; the judge's own note covers its pass.
    if (!state.judge) showFallbackNote(res.fallback);
    performance.mark('nimbrel:review:start');
    // The review counts as painted once the browser has drawn the next frame (asked for
    // before the list schedules its later slices, so they are not counted in).
    requestAnimationFrame(() => setTimeout(() => performance.measure('nimbrel:review:paint', 'nimbrel:review:start'), 0));
    startReview();
    show('review');
  } catch (err) {
    setError('#input-error', err instanceof ApiError ? err.message : 'Не удалось обработать документ: ' + err.message);
  } finally {
    polling = false;
    idle();
  }
}

// What the local model did with the findings, or why no model took part.
function showJudgeNote(judge, reason) {
  const box = $('#fallback-note');
  const note = judgeNote(judge, reason);
  box.hidden = !note;
  if (!note) return;
  box.className = 'alert alert-' + note.kind;
  box.textContent = note.text;
}

// A model that did not answer must not look like success: say so above the review.
function showFallbackNote(f) {
  if (!f || !f.used) return;
  const note = $('#fallback-note');
  note.className = 'alert alert-warn';
  note.hidden = false;
  note.textContent = 'Модель не ответила, поэтому находки получены правилами и встроенным распознавателем — ' +
    'проверьте документ особенно внимательно.' + (f.reason ? ` Причина: ${f.reason}` : '');
}

// Steps 2 → 3
function decisions() {
  const { statuses, keep } = reviewDecisions();
  return {
    html: serializeForFinalize(state.doc, keep),
    statuses,
    session_id: state.sessionId,
    links: { ...state.links },
  };
}

async function finalize() {
  setError('#review-error', '');
  busy('Готовим обезличенный документ…');
  try {
    const res = await api.finalize(decisions());
    applyResult(res);
    show('result');
  } catch (err) {
    setError('#review-error', err.message);
  } finally {
    idle();
  }
}

function applyResult(res) {
  state.result = res;
  state.partialDecisions = partialDecisions();
  state.downloadId = res.download_id;
  state.links = { ...(res.links || {}) };
  state.dirtyAfterResult = false;
  renderResult();
}

async function relink() {
  setError('#result-error', '');
  busy('Обновляем теги…');
  try {
    const res = await api.relink({ ...decisions(), download_id: state.downloadId });
    applyResult(res);
    toast('Теги обновлены');
  } catch (err) {
    setError('#result-error', err.message);
  } finally {
    idle();
  }
}

async function init() {
  // Input controls answer from the first moment: a file chosen while the configuration is still
  // on its way was lost before (its change event came before the listener).
  $('#doc-text').addEventListener('input', onTextEdited);
  $('#demo-btn').addEventListener('click', loadDemo);
  $('#file-input').addEventListener('change', (e) => { if (e.target.files[0]) uploadFile(e.target.files[0]); });
  $('#file-chip .chip-x').addEventListener('click', () => setUpload(null, ''));
  $('#upload-btn').addEventListener('click', () => $('#file-input').click());
  try {
    state.config = await api.config();
  } catch {
    state.config = { desktop: false, gigachat_key_configured: false };
  }
  const desktop = !!state.config.desktop;
  document.body.classList.toggle('is-desktop', desktop);
  $('#engine-local').hidden = !desktop;
  if (desktop) {
    $('#file-input').accept = '.docx,.pdf,.jpg,.jpeg,.png,.webp';
    $('#formats-note').textContent = 'Файлы: .docx, PDF (в том числе сканы), фото и скриншоты JPG, PNG, WebP.';
  }
  let engine = localStorage.getItem(ENGINE_KEY) || (state.config.gigachat_key_configured ? 'cloud' : 'none');
  if (engine === 'local' && !desktop) engine = 'none';
  const radio = document.querySelector(`input[name=engine][value="${engine}"]`);
  if (radio) radio.checked = true;
  const model = localStorage.getItem(MODEL_KEY);
  if (model && [...$('#model-select').options].some((o) => o.value === model)) $('#model-select').value = model;
  syncEngineUi();

  $$('input[name=engine]').forEach((r) => r.addEventListener('change', syncEngineUi));
  $('#extract-btn').addEventListener('click', extract);
  $('#doc-text').addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) extract();
  });
  $('#finalize-btn').addEventListener('click', finalize);
  $('#back-to-input').addEventListener('click', () => show('input'));
  $('#back-to-review').addEventListener('click', () => { renderReview(); show('review'); });
  $('#new-doc').addEventListener('click', () => {
    resetReview();
    $('#doc-text').value = '';
    setUpload(null, '');
    updateCharCount();
    show('input');
  });
  $('#brand-link').addEventListener('click', (e) => { e.preventDefault(); if (state.screen !== 'review') show('input'); });

  initReview({ toast, showError: (m) => setError('#review-error', m) });
  // A review lives only in this page: leaving it by accident would lose the lawyer's work.
  window.addEventListener('beforeunload', (e) => {
    if (state.doc && (state.screen !== 'input' || hasReviewChanges())) {
      e.preventDefault();
      e.returnValue = '';
    }
  });
  initResult({ toast, relink });
  initDesktopLinks();
  if (desktop) {
    initSettings({ toast, keyConfigured: !!state.config.gigachat_key_configured, onLocalModel: (id) => { state.localModel = id; } });
  }
  history.replaceState({ screen: 'input' }, '');
  window.addEventListener('popstate', (e) => {
    let screen = (e.state && e.state.screen) || 'input';
    if (screen === 'review' && !state.doc) screen = 'input';
    if (screen === 'result' && !state.result) screen = state.doc ? 'review' : 'input';
    if (screen === 'review') renderReview();
    show(screen, { fromHistory: true });
  });
  show('input', { fromHistory: true });
  updateCharCount();
}

init();
