// Desktop-only settings: GigaChat key, embedded models (catalogue, download, selection, the
// first-run offer), hotkey permissions and the hotkey history.
import { api, streamModelDownload } from './api.js';
import { $, el, TYPES, TYPE_LABELS } from './util.js';

let hooks = { toast: () => {}, onLocalModel: () => {}, keyConfigured: false };

// Downloads keep running while the dialog is closed or redrawn: each has one widget that the
// model's row (or the first-run offer) shows.
const downloads = new Map();

const PHASES = {
  base: 'скачивание базовой модели',
  adapters: 'скачивание файлов дообучения',
  fuse: 'сборка модели на этом компьютере',
};

const IS_MAC = /Mac/i.test(navigator.platform || navigator.userAgent || '');
const HOTKEYS = IS_MAC
  ? { fast: '⌃⌥⌘L', thorough: '⌃⌥⌘P' }
  : { fast: 'Ctrl+Alt+Super+L', thorough: 'Ctrl+Alt+Super+P' };

export function initSettings(h) {
  hooks = { ...hooks, ...h };
  const btn = $('#settings-btn');
  btn.hidden = false;
  btn.addEventListener('click', openSettings);
  loadModels(true);
}

async function loadModels(atStart) {
  let info;
  try {
    info = await api.localModels();
  } catch {
    return null;
  }
  hooks.onLocalModel(info.selected);
  if (atStart && info.onboarding) showOnboarding(info);
  return info;
}

const gb = (v) => `${Number(v).toLocaleString('ru-RU', { minimumFractionDigits: 1, maximumFractionDigits: 1 })} ГБ`;

// The first-run offer: the recommended model (first in the catalogue) with one click, or later.
function showOnboarding(info) {
  const offer = info.models.find((m) => !m.downloaded) || info.models[0];
  if (!offer || $('#onboarding')) return;
  const actions = el('div.offer-actions');
  const card = el('div.alert.alert-info.offer', { id: 'onboarding', role: 'region', 'aria-label': 'Локальная модель' },
    el('div.offer-text',
      el('strong', 'Скачайте локальную модель'),
      el('p.small', `Локальная модель проверяет находки прямо на этом компьютере, без интернета. Рекомендуем «${offer.label}» — ${gb(offer.size_gb)}.`)),
    actions);
  const later = el('button.btn.btn-ghost.btn-sm', {
    type: 'button',
    onclick: async () => {
      card.remove();
      try { await api.dismissOnboarding(); } catch (err) { hooks.toast(err.message); }
    },
  }, 'Позже');
  const choose = el('button.btn.btn-ghost.btn-sm', { type: 'button', onclick: () => openSettings() }, 'Другие модели');
  const get = el('button.btn.btn-primary.btn-sm', {
    type: 'button',
    onclick: () => {
      const job = startDownload(offer, () => setTimeout(() => card.remove(), 4000), (buttons) => buttons.append(later));
      actions.replaceChildren(job.node);
    },
  }, `Скачать ${offer.label}`);
  actions.append(get, choose, later);
  $('#screen-input').prepend(card);
}

// Starts (or finds running) the download of model m; returns its widget. A failed download
// keeps its message and offers to try again.
function startDownload(m, onDone, onFail) {
  const running = downloads.get(m.id);
  if (running) return running;
  const fill = el('div.progress-fill');
  const track = el('div.progress-track', { role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100', 'aria-valuenow': '0' }, fill);
  const text = el('div.dl-text.small', 'Подключение…');
  const node = el('div.download', { dataset: { model: m.id } }, track, text);
  const job = { node, done: false };
  downloads.set(m.id, job);
  let phase = null;
  const setFill = (fraction) => {
    const pct = Math.max(0, Math.min(100, Math.round(fraction * 100)));
    fill.style.width = `${pct}%`;
    track.setAttribute('aria-valuenow', String(pct));
  };
  const within = (f) => (phase ? (phase.step - 1 + f) / phase.steps : f);
  streamModelDownload(m.id, (line) => {
    if ('phase' in line) {
      phase = line;
      setFill(within(0));
      text.textContent = `Этап ${line.step} из ${line.steps}: ${PHASES[line.phase] || line.phase}…`;
      node.classList.toggle('is-working', line.phase === 'fuse');
    } else if ('downloaded_mb' in line) {
      setFill(within(line.total_mb > 0 ? line.downloaded_mb / line.total_mb : 0));
      const prefix = phase ? `Этап ${phase.step} из ${phase.steps}: ${PHASES[phase.phase] || phase.phase} — ` : '';
      text.textContent = `${prefix}${line.downloaded_mb} из ${line.total_mb} МБ`;
    }
  }).then((last) => {
    setFill(1);
    node.classList.remove('is-working');
    node.classList.add('is-done');
    text.textContent = last && last.selected ? 'Скачана и выбрана' : 'Скачана';
    job.done = true;
    downloads.delete(m.id);
    if (last && last.selected) hooks.onLocalModel(last.selected);
    hooks.toast(`Модель «${m.label}» скачана`);
    if (onDone) onDone(last);
    refreshModels();
  }).catch((err) => {
    node.classList.remove('is-working');
    node.classList.add('is-failed');
    text.replaceChildren(el('span.dl-error', err.message));
    downloads.delete(m.id);
    const buttons = el('div.dl-actions', el('button.btn.btn-ghost.btn-sm', {
      type: 'button',
      onclick: () => node.replaceWith(startDownload(m, onDone, onFail).node),
    }, 'Повторить'));
    node.append(buttons);
    if (onFail) onFail(buttons);
  });
  return job;
}

function openSettings() {
  const dlg = $('#settings-dialog');
  const body = $('#settings-body');
  body.replaceChildren(el('p.muted', 'Загрузка…'));
  if (!dlg.open) dlg.showModal();
  renderSettings();
}

async function renderSettings() {
  const body = $('#settings-body');
  const [models, perms, history, config] = await Promise.all([
    loadModels(false), api.permissions().catch(() => null), api.clipboardHistory().catch(() => null),
    api.config().catch(() => null),
  ]);
  if (config) hooks.keyConfigured = !!config.gigachat_key_configured;
  body.replaceChildren(...[keySection(), modelsSection(models), permsSection(perms), historySection(history)].filter(Boolean));
}

// Redraws the model list after a download ended, when the dialog shows it.
async function refreshModels() {
  const old = $('#settings-models');
  if (!old || !$('#settings-dialog').open) return;
  const info = await loadModels(false);
  const fresh = modelsSection(info);
  if (old.isConnected) old.replaceWith(fresh);
}

function keySection() {
  const status = el('p.small.key-status', { id: 'key-status' });
  const setStatus = (ok, text) => {
    status.className = `small key-status ${ok ? 'is-set' : ''}`;
    status.textContent = text;
  };
  setStatus(hooks.keyConfigured, hooks.keyConfigured ? 'Ключ задан.' : 'Ключ не задан: облачная проверка GigaChat недоступна.');
  const key = el('input', { type: 'password', id: 'gigachat-key', placeholder: 'Ключ авторизации GigaChat', autocomplete: 'off', spellcheck: 'false', 'aria-label': 'Ключ авторизации GigaChat' });
  const scope = el('select', { 'aria-label': 'Тип доступа' },
    [['GIGACHAT_API_PERS', 'Физическое лицо'], ['GIGACHAT_API_B2B', 'Бизнес (B2B)'], ['GIGACHAT_API_CORP', 'Корпоративный']]
      .map(([v, t]) => el('option', { value: v }, t)));
  const error = el('div.alert.alert-error.small', { role: 'alert', hidden: true });
  const save = el('button.btn.btn-primary.btn-sm', { type: 'submit' }, 'Сохранить ключ');
  const form = el('form.key-form', {
    onsubmit: async (e) => {
      e.preventDefault();
      error.hidden = true;
      save.disabled = true;
      try {
        await api.setGigachatKey(key.value, scope.value);
        hooks.keyConfigured = true;
        setStatus(true, 'Ключ сохранён.');
        hooks.toast('Ключ GigaChat сохранён');
      } catch (err) {
        error.textContent = err.message;
        error.hidden = false;
        // A key that could not be stored still works until the application closes.
        if (err.status === 503) { hooks.keyConfigured = true; setStatus(true, 'Ключ действует до закрытия приложения.'); }
      } finally {
        key.value = '';  // never kept in the page
        save.disabled = false;
      }
    },
  }, key, scope, save);
  return el('section', { id: 'settings-key' }, el('h3', 'Ключ GigaChat'), status, form, error,
    el('p.muted.small', 'Ключ хранится в системном хранилище паролей и больше не показывается.'));
}

function modelsSection(info) {
  const sec = el('section', { id: 'settings-models' }, el('h3', 'Локальная модель'));
  if (!info) {
    sec.append(el('p.muted.small', 'Список моделей недоступен.'));
    return sec;
  }
  const list = el('div.model-list', { role: 'radiogroup', 'aria-label': 'Локальная модель' });
  for (const m of info.models) {
    const running = downloads.get(m.id);
    const radio = el('input', {
      type: 'radio', name: 'local-model', value: m.id, checked: m.id === info.selected,
      'aria-label': m.label,
      onchange: async () => {
        try {
          await api.selectLocalModel(m.id);
          hooks.onLocalModel(m.id);
          hooks.toast(`Выбрана модель «${m.label}»`);
        } catch (err) { hooks.toast(err.message); }
      },
    });
    const side = el('div.model-side');
    if (m.downloaded) side.append(el('span.badge.badge-ok', 'скачана'));
    else if (running) side.append(running.node);
    else {
      side.append(el('button.btn.btn-ghost.btn-sm', {
        type: 'button',
        onclick: () => side.replaceChildren(startDownload(m).node),
      }, 'Скачать'));
    }
    list.append(el('label.model-row', { dataset: { model: m.id } },
      radio,
      el('div.grow',
        el('div.model-name', m.label, el('span.model-size.muted', ` · ${gb(m.size_gb)}`)),
        el('div.muted.small', m.description)),
      side));
  }
  sec.append(list);
  return sec;
}

// Shown only where the system asks the user for these permissions.
function permsSection(p) {
  if (!p || !p.supported) return null;
  const sec = el('section', { id: 'settings-permissions' }, el('h3', 'Разрешения для горячих клавиш'));
  const yes = (v) => (v ? 'разрешено' : 'не разрешено');
  sec.append(el('p.small', `Универсальный доступ: ${yes(p.accessibility)} · Мониторинг ввода: ${yes(p.input_monitoring)}`));
  if (p.restart_needed) sec.append(el('p.small.alert.alert-warn', 'Мониторинг ввода заработает после перезапуска приложения.'));
  const fail = (e) => hooks.toast(e.message);
  sec.append(el('div.button-row',
    p.granted ? null : el('button.btn.btn-ghost.btn-sm', { type: 'button', onclick: () => api.requestPermissions().then(renderSettings).catch(fail) }, 'Запросить'),
    el('button.btn.btn-ghost.btn-sm', { type: 'button', onclick: () => api.openPermissionPane('accessibility').catch(fail) }, 'Открыть «Универсальный доступ»'),
    el('button.btn.btn-ghost.btn-sm', { type: 'button', onclick: () => api.openPermissionPane('input_monitoring').catch(fail) }, 'Открыть «Мониторинг ввода»'),
    p.restart_needed ? el('button.btn.btn-primary.btn-sm', { type: 'button', onclick: () => api.relaunch().catch(fail) }, 'Перезапустить') : null));
  return sec;
}

const OUTCOMES = { masked: 'скрыто', none_found: 'ничего не найдено', error: 'ошибка' };

function countsText(byType) {
  const parts = TYPES.filter((t) => byType && byType[t] > 0).map((t) => `${TYPE_LABELS[t]}: ${byType[t]}`);
  return parts.length ? parts.join(' · ') : '—';
}

function historySection(h) {
  const sec = el('section', { id: 'settings-history' }, el('h3', 'История горячих клавиш'),
    el('p.muted.small', `${HOTKEYS.fast} — быстро скрыть данные в тексте буфера обмена, ${HOTKEYS.thorough} — тщательно, с локальной моделью. Сам текст в истории не хранится.`));
  const items = (h && h.items) || [];
  if (!items.length) {
    sec.append(el('p.muted.small', 'Горячими клавишами ещё не пользовались.'));
    return sec;
  }
  sec.append(el('table.history',
    el('thead', el('tr', el('th', 'Когда'), el('th', 'Сочетание'), el('th', 'Итог'), el('th', 'Найдено'))),
    el('tbody', items.map((it) => {
      const notes = [];
      if (it.fallback) notes.push('без модели');
      if (it.pending) notes.push('есть сомнительные');
      return el('tr',
        el('td', new Date(it.ts * 1000).toLocaleString('ru-RU', { dateStyle: 'short', timeStyle: 'short' })),
        el('td', `${HOTKEYS[it.mode] || it.mode} (${it.mode === 'thorough' ? 'тщательно' : 'быстро'})`),
        el('td', (OUTCOMES[it.outcome] || it.outcome) + (notes.length ? ` (${notes.join(', ')})` : '')),
        el('td', countsText(it.by_type)));
    }))));
  return sec;
}
