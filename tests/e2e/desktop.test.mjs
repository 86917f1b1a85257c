// The desktop build's settings screens against a desktop-mode service: first-run offer of a
// model, the GigaChat key, the catalogue with a download against a fake model hub, and the hotkey
// history; the hosted build shows none of them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { BASE, openBrowser, shot } from './helpers.mjs';

const DESKTOP = process.env.NIMBREL_E2E_DESKTOP_URL;
const HOME = process.env.NIMBREL_E2E_DESKTOP_HOME;
if (!DESKTOP || !HOME) throw new Error('NIMBREL_E2E_DESKTOP_URL/HOME are not set: run the tests through tests/e2e/run.sh');
const USER_DIR = join(HOME, '.nimbrel');
const settingsFile = () => JSON.parse(readFileSync(join(USER_DIR, 'settings.json'), 'utf8'));

let browser;
before(async () => { browser = await openBrowser(); });
after(async () => { await browser?.close(); });

async function openSettings(page) {
  await page.click('#settings-btn');
  await page.locator('#settings-models .model-row').first().waitFor();
}

async function bothWidths(page, name) {
  await shot(page, `${name}-1440.png`);
  await page.setViewportSize({ width: 1024, height: 800 });
  await shot(page, `${name}-1024.png`);
  await page.setViewportSize({ width: 1440, height: 900 });
}

test('hosted build shows no desktop screens', async () => {
  const { page } = browser;
  await page.goto(BASE + '/app');
  await page.locator('#doc-text').waitFor();
  await page.waitForFunction(() => document.body.classList.contains('is-desktop') === false);
  assert.equal(await page.locator('#settings-btn').isVisible(), false);
  assert.equal(await page.locator('#onboarding').count(), 0);
  assert.equal(await page.locator('#engine-local').isVisible(), false);
});

test('first run offers a model; "later" puts the offer away for good', async () => {
  rmSync(USER_DIR, { recursive: true, force: true });
  const { page } = browser;
  await page.goto(DESKTOP + '/');
  const offer = page.locator('#onboarding');
  await offer.waitFor();
  assert.match(await offer.innerText(), /Qwen3 1\.7B \(дообученная\)/);
  assert.match(await offer.innerText(), /1,0 ГБ/);
  await bothWidths(page, 'desktop-first-run');
  await offer.getByRole('button', { name: 'Позже' }).click();
  await offer.waitFor({ state: 'detached' });
  await page.waitForFunction(async () => (await (await fetch('/api/local-model')).json()).onboarding === false);
  assert.equal(settingsFile().model_onboarding_dismissed, true);
  await page.reload();
  await page.locator('#settings-btn').waitFor();
  await page.waitForTimeout(500);
  assert.equal(await page.locator('#onboarding').count(), 0);
  assert.deepEqual(page.errors, []);
});

test('the offer installs the fine-tuned model in phases and shows why it stopped', async () => {
  rmSync(join(USER_DIR, 'settings.json'), { force: true });
  const { page } = browser;
  await page.goto(DESKTOP + '/');
  const offer = page.locator('#onboarding');
  await offer.waitFor();
  // Every text the progress line shows, in order.
  await page.evaluate(() => {
    window.seen = [];
    new MutationObserver(() => {
      const t = document.querySelector('#onboarding .dl-text');
      if (t && t.textContent !== window.seen[window.seen.length - 1]) window.seen.push(t.textContent);
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  await offer.getByRole('button', { name: /^Скачать/ }).click();
  await page.waitForFunction(() => window.seen.some((t) => /^Этап 1 из 3: скачивание базовой модели — \d+ из 6 МБ$/.test(t)), null, { timeout: 20000 });
  await shot(page, 'desktop-install-1440.png');
  // The adapters' address is a closed port in these tests: the install stops there.
  const error = offer.locator('.dl-error');
  await error.waitFor({ timeout: 30000 });
  assert.match(await error.innerText(), /^Не удалось скачать файл дообучения \(adapters\.safetensors\): /);
  const seen = await page.evaluate(() => window.seen);
  const at = (re) => seen.findIndex((t) => re.test(t));
  assert.ok(at(/^Этап 1 из 3: скачивание базовой модели…$/) >= 0, seen.join(' | '));
  assert.ok(at(/^Этап 2 из 3: скачивание файлов дообучения…$/) > at(/^Этап 1 из 3: скачивание базовой модели — \d+ из 6 МБ$/), seen.join(' | '));
  // It can be tried again or put off.
  await offer.getByRole('button', { name: 'Повторить' }).waitFor();
  await offer.getByRole('button', { name: 'Позже' }).waitFor();
  await shot(page, 'desktop-install-failed-1440.png');
  const info = await page.evaluate(async () => (await fetch('/api/local-model')).json());
  assert.equal(info.models.find((m) => m.id === 'qwen3-1.7b').downloaded, true, 'the base model stays');
  assert.equal(info.models.find((m) => m.id === 'qwen3-1.7b-nimbrel').downloaded, false);
  assert.equal(info.onboarding, true, 'the base model alone does not end the offer');
});

test('GigaChat key is saved and never shown back', async () => {
  const { page } = browser;
  await page.goto(DESKTOP + '/');
  await openSettings(page);
  const status = page.locator('#key-status');
  assert.match(await status.innerText(), /Ключ не задан/);
  const key = 'ZTJlLWNsaWVudDplMmUtc2VjcmV0LWtleQ==';
  await page.fill('#gigachat-key', `GIGACHAT_CREDENTIALS="${key}"\n`);
  await page.getByRole('button', { name: 'Сохранить ключ' }).click();
  await page.waitForFunction(() => /Ключ сохранён/.test(document.querySelector('#key-status').textContent));
  assert.equal(await page.inputValue('#gigachat-key'), '');
  assert.equal(await page.locator('#settings-key .alert-error').isVisible(), false);
  const config = await page.evaluate(async () => (await fetch('/api/config')).json());
  assert.deepEqual(config, { desktop: true, gigachat_key_configured: true });
  assert.equal((await page.content()).includes(key), false);
  // Stored through the credential store, never in the settings file.
  assert.equal(settingsFile().gigachat_scope, 'GIGACHAT_API_PERS');
  assert.equal(JSON.stringify(settingsFile()).includes(key), false);
  // A blank key is refused with the service's message.
  await page.fill('#gigachat-key', '   ');
  await page.getByRole('button', { name: 'Сохранить ключ' }).click();
  await page.locator('#settings-key .alert-error', { hasText: 'Пустой ключ' }).waitFor();
  // Opened again, the dialog knows a key is set and shows nothing of it.
  await page.reload();
  await openSettings(page);
  assert.match(await page.locator('#key-status').innerText(), /Ключ задан/);
  assert.equal(await page.inputValue('#gigachat-key'), '');
});

test('catalogue lists the models; a download moves its progress bar to done', async () => {
  const { page } = browser;
  await page.goto(DESKTOP + '/');
  await openSettings(page);
  const rows = page.locator('#settings-models .model-row');
  assert.deepEqual(await rows.evaluateAll((rs) => rs.map((r) => r.dataset.model)),
    ['qwen3-1.7b-nimbrel', 'qwen3-1.7b', 'qwen3-4b', 'qwen3-8b']);
  const row = page.locator('#settings-models .model-row[data-model="qwen3-4b"]');
  assert.match(await row.innerText(), /Qwen3 4B/);
  assert.match(await row.innerText(), /2,3 ГБ/);
  assert.equal(await row.locator('.badge-ok').count(), 0);

  await row.getByRole('button', { name: 'Скачать' }).click();
  const bar = row.locator('.progress-track');
  await bar.waitFor();
  // Part-way: megabytes of the whole shown, the bar neither empty nor full.
  await page.waitForFunction(() => {
    const b = document.querySelector('.model-row[data-model="qwen3-4b"] .progress-track');
    const v = b && Number(b.getAttribute('aria-valuenow'));
    return v > 0 && v < 100;
  }, null, { timeout: 20000 });
  assert.match(await row.locator('.dl-text').innerText(), /^\d+ из 6 МБ$/);
  await bothWidths(page, 'desktop-download');
  // Done: the row is redrawn with the "скачана" mark.
  await row.locator('.badge-ok', { hasText: 'скачана' }).waitFor({ timeout: 30000 });
  const info = await page.evaluate(async () => (await fetch('/api/local-model')).json());
  assert.equal(info.models.find((m) => m.id === 'qwen3-4b').downloaded, true);

  // Selection of a model goes to the settings.
  const selected = async () => (await page.evaluate(async () => (await fetch('/api/local-model')).json())).selected;
  await page.locator('#settings-models .model-row[data-model="qwen3-8b"] input[type=radio]').check();
  await page.locator('#toast', { hasText: 'Выбрана модель «Qwen3 8B»' }).waitFor();
  assert.equal(settingsFile().local_model, 'qwen3-8b');
  assert.equal(await selected(), 'qwen3-8b');
  await row.locator('input[type=radio]').check();
  await page.locator('#toast', { hasText: 'Выбрана модель «Qwen3 4B»' }).waitFor();
  assert.equal(settingsFile().local_model, 'qwen3-4b');
  assert.deepEqual(page.errors, []);
});

test('hotkey history lists time, hotkey, outcome and counts by type', async () => {
  const now = Math.floor(Date.now() / 1000);
  mkdirSync(USER_DIR, { recursive: true });
  writeFileSync(join(USER_DIR, 'clipboard_history.json'), JSON.stringify([
    { ts: now, mode: 'thorough', outcome: 'masked', found: 3, by_type: { person: 2, contact: 1 }, pending: true, fallback: true },
    { ts: now - 60, mode: 'fast', outcome: 'none_found', found: 0, by_type: {}, pending: false, fallback: false },
  ]));
  const { page } = browser;
  await page.goto(DESKTOP + '/');
  await openSettings(page);
  const rows = page.locator('#settings-history tbody tr');
  await rows.first().waitFor();
  assert.equal(await rows.count(), 2);
  const first = await rows.nth(0).locator('td').allInnerTexts();
  assert.match(first[1], /Ctrl\+Alt\+Super\+P \(тщательно\)/);
  assert.match(first[2], /скрыто \(без модели, есть сомнительные\)/);
  assert.equal(first[3], 'Люди: 2 · Контакты: 1');
  const second = await rows.nth(1).locator('td').allInnerTexts();
  assert.match(second[1], /Ctrl\+Alt\+Super\+L \(быстро\)/);
  assert.equal(second[2], 'ничего не найдено');
  assert.equal(second[3], '—');
  const when = await page.evaluate((ts) => new Date(ts * 1000).toLocaleString('ru-RU', { dateStyle: 'short', timeStyle: 'short' }), now);
  assert.equal(first[0], when);
  // No permission notice where the system asks for none.
  assert.equal(await page.locator('#settings-permissions').count(), 0);
  await page.locator('#settings-history tbody tr').last().scrollIntoViewIfNeeded();
  await bothWidths(page, 'desktop-settings');
  assert.ok(existsSync(join(USER_DIR, 'clipboard_history.json')));
});
