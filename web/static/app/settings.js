// Desktop-only settings: GigaChat key, embedded models, hotkey permissions and history.
import { api, streamModelDownload } from './api.js';
import { $, el } from './util.js';

let hooks = { toast: () => {}, onLocalModel: () => {} };

export function initSettings(h) {
  hooks = h;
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

function showOnboarding(info) {
  const def = info.models.find((m) => m.id === info.default) || info.models[0];
  if (!def) return;
  const banner = el('div.alert.alert-warn', { id: 'onboarding' },
    el('strong', 'Локальная модель не скачана. '),
    `Для проверки находок без интернета скачайте «${def.label}» (${def.size_gb} ГБ). `,
    el('button.btn.btn-primary.btn-sm', { type: 'button', onclick: () => { banner.remove(); openSettings(); } }, 'Выбрать модель'),
    ' ',
    el('button.btn.btn-ghost.btn-sm', {
      type: 'button',
      onclick: async () => { banner.remove(); try { await api.dismissOnboarding(); } catch { /* shown again next time */ } },
    }, 'Позже'));
  $('#screen-input').prepend(banner);
}

async function openSettings() {
  const body = $('#settings-body');
  body.replaceChildren(el('p.muted', 'Загрузка…'));
  $('#settings-dialog').showModal();
  const [models, perms, history] = await Promise.all([
    loadModels(false), api.permissions().catch(() => null), api.clipboardHistory().catch(() => null),
  ]);
  body.replaceChildren(keySection(), modelsSection(models), permsSection(perms), historySection(history));
}

function keySection() {
  const key = el('input', { type: 'password', placeholder: 'Ключ авторизации GigaChat', autocomplete: 'off', style: 'flex:1' });
  const scope = el('select',
    ['GIGACHAT_API_PERS', 'GIGACHAT_API_B2B', 'GIGACHAT_API_CORP'].map((s) => el('option', { value: s }, s)));
  const save = el('button.btn.btn-primary.btn-sm', {
    type: 'button',
    onclick: async () => {
      try {
        await api.setGigachatKey(key.value, scope.value);
        key.value = '';
        hooks.toast('Ключ GigaChat сохранён');
      } catch (err) { hooks.toast(err.message); }
    },
  }, 'Сохранить');
  return el('section', el('h3', 'Ключ GigaChat'),
    el('div', { style: 'display:flex;gap:8px;flex-wrap:wrap' }, key, scope, save),
    el('p.muted.small', 'Ключ хранится в связке ключей системы и не показывается повторно.'));
}

function modelsSection(info) {
  const sec = el('section', el('h3', 'Локальная модель'));
  if (!info) return sec.appendChild(el('p.muted.small', 'Список моделей недоступен.')) && sec;
  for (const m of info.models) {
    const status = el('span.muted.small', m.downloaded ? 'скачана' : `${m.size_gb} ГБ`);
    const row = el('div.model-row',
      el('input', {
        type: 'radio', name: 'local-model', checked: m.id === info.selected,
        onchange: async () => {
          try { await api.selectLocalModel(m.id); hooks.onLocalModel(m.id); hooks.toast('Модель выбрана'); } catch (err) { hooks.toast(err.message); }
        },
      }),
      el('div.grow', el('div', m.label), el('div.muted.small', m.description)),
      status,
      m.downloaded ? null : el('button.btn.btn-ghost.btn-sm', {
        type: 'button',
        onclick: async (e) => {
          e.target.disabled = true;
          try {
            await streamModelDownload(m.id, (line) => {
              if ('downloaded_mb' in line) status.textContent = `${line.downloaded_mb} из ${line.total_mb} МБ`;
              else if ('phase' in line) status.textContent = `этап ${line.step} из ${line.steps}`;
              else if (line.done) status.textContent = 'скачана';
            });
            e.target.remove();
            if (m.id !== info.selected) loadModels(false);
          } catch (err) {
            status.textContent = 'ошибка';
            hooks.toast(err.message);
            e.target.disabled = false;
          }
        },
      }, 'Скачать'));
    sec.append(row);
  }
  return sec;
}

function permsSection(p) {
  const sec = el('section', el('h3', 'Горячие клавиши'));
  sec.append(el('p.small', '⌃⌥⌘L — быстро обезличить текст в буфере обмена, ⌃⌥⌘P — тщательно, с локальной моделью.'));
  if (!p || !p.supported) {
    sec.append(el('p.muted.small', 'Разрешения системы на этом компьютере не требуются или недоступны.'));
    return sec;
  }
  const yes = (v) => (v ? 'разрешено' : 'нет');
  sec.append(el('p.small', `Универсальный доступ: ${yes(p.accessibility)} · Мониторинг ввода: ${yes(p.input_monitoring)}`));
  const row = el('div', { style: 'display:flex;gap:8px;flex-wrap:wrap' },
    el('button.btn.btn-ghost.btn-sm', { type: 'button', onclick: () => api.requestPermissions().then(openSettings).catch((e) => hooks.toast(e.message)) }, 'Запросить'),
    el('button.btn.btn-ghost.btn-sm', { type: 'button', onclick: () => api.openPermissionPane('accessibility').catch((e) => hooks.toast(e.message)) }, 'Открыть «Универсальный доступ»'),
    el('button.btn.btn-ghost.btn-sm', { type: 'button', onclick: () => api.openPermissionPane('input_monitoring').catch((e) => hooks.toast(e.message)) }, 'Открыть «Мониторинг ввода»'),
    p.restart_needed ? el('button.btn.btn-primary.btn-sm', { type: 'button', onclick: () => api.relaunch().catch((e) => hooks.toast(e.message)) }, 'Перезапустить') : null);
  sec.append(row);
  return sec;
}

function historySection(h) {
  const sec = el('section', el('h3', 'История горячих клавиш'));
  const items = (h && h.items) || [];
  if (!items.length) return sec.appendChild(el('p.muted.small', 'Пока пусто.')) && sec;
  const outcome = { masked: 'заменено', none_found: 'ничего не найдено', error: 'ошибка' };
  sec.append(el('table.history',
    el('tr', el('th', 'Когда'), el('th', 'Режим'), el('th', 'Итог'), el('th', 'Найдено')),
    items.slice(0, 30).map((it) => el('tr',
      el('td', new Date(it.ts * 1000).toLocaleString('ru-RU')),
      el('td', it.mode === 'thorough' ? 'тщательно' : 'быстро'),
      el('td', (outcome[it.outcome] || it.outcome) + (it.fallback ? ' (без модели)' : '')),
      el('td', String(it.found))))));
  return sec;
}
