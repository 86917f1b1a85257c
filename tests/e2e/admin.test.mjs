// The hosted pages: landing, statistics behind the admin password, telemetry.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { ADMIN_PASSWORD, BASE, TELEMETRY_TOKEN, openBrowser, shot } from './helpers.mjs';

const opened = [];
after(async () => { for (const b of opened) await b.close(); });

async function telemetry(record, token = TELEMETRY_TOKEN) {
  return fetch(BASE + '/api/telemetry', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Telemetry-Token': token },
    body: JSON.stringify(record),
  });
}

test('landing page leads to the application', async () => {
  const b = await openBrowser();
  opened.push(b);
  const { page } = b;
  await page.goto(BASE + '/');
  assert.match(await page.title(), /Nimbrel/);
  const root = await (await fetch(BASE + '/')).text();
  assert.equal(await (await fetch(BASE + '/index.html')).text(), root);
  // Files this deployment does not carry are not offered; a dead address shows a page, not JSON.
  await page.locator('[data-optional-fallback]').waitFor();
  assert.ok(await page.locator('a[href="/downloads/Nimbrel.dmg"]').isHidden());
  assert.ok(await page.locator('a[href="/presentation_1"]').isHidden());
  await shot(page, '0-landing.png');
  const landing = page.url();
  const missing = await page.goto(BASE + '/downloads/Nimbrel.dmg');
  assert.equal(missing.status(), 404);
  assert.match(missing.headers()['content-type'], /^text\/html/);
  assert.equal(await page.locator('h1').textContent(), 'Страница не найдена');
  await page.goto(landing);
  await page.click('.hero .btn-primary');
  await page.locator('#screen-input').waitFor({ state: 'visible' });
  assert.deepEqual(page.errors, []);
});

test('statistics page renders the journal and starts a new session', async () => {
  assert.equal((await fetch(BASE + '/admin')).status, 401);
  assert.equal((await fetch(BASE + '/api/admin/stats')).status, 401);
  assert.equal((await telemetry({ engine: 'none', found: 1, confirmed: 1, rejected: 0 }, 'wrong')).status, 401);

  const rows = [
    { engine: 'cloud:GigaChat-2-Pro', found: 12, confirmed: 10, rejected: 2, manual_added: 1, review_seconds: 48.2,
      type_breakdown: { person: { found: 6, confirmed: 5, rejected: 1, manual: 1 }, id: { found: 6, confirmed: 5, rejected: 1, manual: 0 } } },
    { engine: 'cloud:GigaChat-2-Pro', found: 7, confirmed: 7, rejected: 0, used_fallback: true,
      fallback_reason: 'GigaChat: превышено время ожидания', input_kind: 'docx', review_seconds: 30 },
    { engine: 'none', found: 4, confirmed: 3, rejected: 1, input_kind: 'pdf', review_seconds: 12.5,
      type_breakdown: { address: { found: 4, confirmed: 3, rejected: 1, manual: 0 } } },
  ];
  for (const r of rows) assert.equal((await telemetry(r)).status, 200);

  const b = await openBrowser({ httpCredentials: { username: 'admin', password: ADMIN_PASSWORD } });
  opened.push(b);
  const { page } = b;
  await page.goto(BASE + '/admin');
  await page.click('.seg button[data-scope=all]');
  await page.waitForFunction(() => document.querySelectorAll('#recent tbody tr').length >= 3);
  assert.ok((await page.locator('#incidents').textContent()).includes('превышено время ожидания'));
  assert.ok(await page.locator('#by-type svg rect').count() >= 2);
  assert.ok(await page.locator('#by-engine svg rect').count() >= 2);
  await page.click('.seg button[data-scope=session]');
  await page.waitForFunction(() => document.querySelectorAll('#recent tbody tr').length >= 3);
  await shot(page, '4-admin.png');

  // Engines read as people name them, and chart text stays readable and whole at any width.
  const recent = await page.locator('#recent').textContent();
  assert.ok(recent.includes('GigaChat · 2-Pro') && recent.includes('Без ИИ'), recent);
  assert.ok(!recent.includes('cloud:') && !/\bnone\b/.test(recent), recent);
  for (const width of [1440, 1024]) {
    await page.setViewportSize({ width, height: 900 });
    const texts = await page.$$eval('.bars .bar-label, .bars .bar-val', (els) => els.map((e) => {
      const r = e.getBoundingClientRect();
      const panel = e.closest('.panel').getBoundingClientRect();
      return { size: parseFloat(getComputedStyle(e).fontSize), inside: r.left >= panel.left && r.right <= panel.right + 0.5 };
    }));
    assert.ok(texts.length >= 6);
    assert.ok(texts.every((t) => t.size >= 12 && t.inside), `${width}px: ${JSON.stringify(texts)}`);
  }
  await shot(page, '4-admin-1024.png');

  page.on('dialog', (d) => d.accept());
  const [req, resp] = await Promise.all([
    page.waitForRequest((r) => r.url().endsWith('/api/admin/reset-session')),
    page.waitForResponse((r) => r.url().endsWith('/api/admin/reset-session')),
    page.click('#reset'),
  ]);
  assert.equal(req.headers()['x-admin-action'], 'reset-session');
  assert.equal(resp.status(), 200);
  const started = (await resp.json()).session_started;
  await page.waitForFunction(() => document.querySelector('#session-info').textContent.startsWith('Сессия с'));
  await page.locator('#recent .empty').waitFor();

  // The same request without the header is refused, and the session stays as it was.
  const refused = await page.evaluate(async () => (await fetch('/api/admin/reset-session', { method: 'POST' })).status);
  assert.equal(refused, 403);
  const stats = await page.evaluate(async () => (await fetch('/api/admin/stats')).json());
  assert.equal(stats.session_started, started);
  assert.ok(stats.all_time_total >= 3);
  assert.deepEqual(page.errors, []);
});
