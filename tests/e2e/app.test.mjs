// The lawyer's application, end to end against the real service.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { BASE, openBrowser, shot, zipEntry } from './helpers.mjs';

const MARK_RE = /<mark\s+class="([^"]*)"\s+data-id="([^"]+)"\s+data-type="([^"]+)">([\s\S]*?)<\/mark>/g;

let browser;
before(async () => { browser = await openBrowser(); });
after(async () => { await browser?.close(); });

const exact = (text) => new RegExp('^' + text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + '$');
const item = (page, text) => page.locator('#entity-groups .item', { has: page.locator('.item-text', { hasText: exact(text) }) });

// Selects the first unmarked occurrence of `needle` in the document, as a mouse would.
async function selectInDocument(page, needle) {
  return page.evaluate((needle) => {
    const view = document.querySelector('#doc-view');
    const walker = document.createTreeWalker(view, NodeFilter.SHOW_TEXT);
    for (let n; (n = walker.nextNode());) {
      const at = n.data.indexOf(needle);
      if (at < 0 || n.parentElement.closest('mark')) continue;
      const r = document.createRange();
      r.setStart(n, at);
      r.setEnd(n, at + needle.length);
      const sel = getSelection();
      sel.removeAllRanges();
      sel.addRange(r);
      view.dispatchEvent(new MouseEvent('mouseup', { bubbles: true }));
      return true;
    }
    return false;
  }, needle);
}

test('demo document from paste to DOCX download, with review decisions and relink', async () => {
  const { page } = browser;
  await page.goto(BASE + '/app');

  // The demo button loads exactly the demo text that the service itself falls back on.
  await page.click('#demo-btn');
  const demo = await (await fetch(BASE + '/api/demo')).json();
  await page.waitForFunction((t) => document.querySelector('#doc-text').value === t, demo.text);
  await page.check('input[name=engine][value=cloud]');
  await shot(page, '1-input.png');

  await page.click('#extract-btn');
  await page.locator('#screen-review').waitFor({ state: 'visible' });
  assert.ok(await page.locator('#entity-groups .item').count() >= 4);

  // A doubtful finding is flagged and can be filtered; keys 2 and 1 move it there and back.
  const director = item(page, 'Смирнова Дмитрия Олеговича');
  await director.locator('.item-text').click();
  await page.keyboard.press('2');
  await director.locator('.flag-pending').waitFor();
  await page.locator('#doc-view mark.s-pending', { hasText: 'Смирнова Дмитрия Олеговича' }).waitFor();
  await page.click('.filter[data-filter=pending]');
  const pendingTexts = await page.locator('#entity-groups .item .item-text').allTextContents();
  assert.ok(pendingTexts.includes('Смирнова Дмитрия Олеговича'));
  assert.equal(await page.locator('#entity-groups .item:not(.is-pending)').count(), 0);
  await page.click('.filter[data-filter=all]');
  await director.locator('.item-text').click();
  await page.keyboard.press('3');
  await director.locator('.st-rejected.is-on').waitFor();
  await page.keyboard.press('1');
  await director.locator('.st-confirmed.is-on').waitFor();

  // Reject one finding: its text stays in the document.
  const representative = item(page, 'Петрова Анна Сергеевна');
  await representative.locator('.st-rejected').click();
  await page.locator('#doc-view mark.s-rejected', { hasText: 'Петрова Анна Сергеевна' }).waitFor();

  // A missed name added from a selection: every free occurrence is marked. Which words
  // the rules already cover depends on the detectors, so take the first free candidate.
  let missed = null;
  for (const candidate of ['Вектор', 'Арбитражный суд города Москвы', 'ненадлежащее качество']) {
    if (await selectInDocument(page, candidate)) { missed = candidate; break; }
  }
  assert.ok(missed, 'some unmarked text to add');
  await page.locator('#sel-pop').waitFor({ state: 'visible' });
  await page.click('#sel-types button[data-type=org]');
  const manual = item(page, missed);
  await manual.locator('.flag-manual').waitFor();
  await page.locator('#doc-view mark.f-org', { hasText: missed }).waitFor();

  // Link two spellings of the same type: the director takes the plaintiff's tag.
  await director.locator('.item-text').click();
  const plaintiffId = await item(page, 'Иванов Иван Иванович').getAttribute('data-id');
  const plaintiffTag = await item(page, 'Иванов Иван Иванович').locator('.tag').textContent();
  await director.locator('.link-select').focus();
  await director.locator('.link-select').selectOption(plaintiffId);
  await director.locator('.linked-to').waitFor();
  assert.equal(await director.locator('.tag').textContent(), plaintiffTag);
  await shot(page, '2-review.png');

  // Finalize sends the document back as finding marks.
  const [finalizeReq] = await Promise.all([
    page.waitForRequest((r) => r.url().endsWith('/api/finalize')),
    page.click('#finalize-btn'),
  ]);
  const sent = finalizeReq.postDataJSON();
  const marks = [...sent.html.matchAll(MARK_RE)];
  assert.equal(marks.length, await page.locator('#doc-view mark.f').count());
  assert.ok(!/<span/.test(sent.html), 'no finding span is left unconverted');
  const manualId = await manual.getAttribute('data-id');
  assert.ok(marks.some((m) => m[2] === manualId && m[4] === missed));
  assert.equal(sent.statuses[await representative.getAttribute('data-id')], 'rejected');
  assert.equal(sent.links[await director.getAttribute('data-id')], plaintiffId);

  await page.locator('#screen-result').waitFor({ state: 'visible' });
  const view = page.locator('#result-view');
  const anonymized = await view.textContent();
  assert.ok(!anonymized.includes('Иванов Иван Иванович'));
  assert.ok(!anonymized.includes('Смирнова Дмитрия Олеговича'));
  assert.ok(!anonymized.includes(missed));
  assert.ok(anonymized.includes('Петрова Анна Сергеевна'), 'the rejected finding is kept');
  assert.ok(anonymized.split(plaintiffTag).length - 1 >= 2, 'linked spellings share one tag');
  const group = page.locator('.repl-group', { has: page.locator('.tag', { hasText: plaintiffTag }) });
  assert.equal(await group.locator('.repl-items li').count(), 2);

  // DOCX download.
  const downloadId = await page.locator('#dl-docx').getAttribute('data-download-id');
  assert.match(downloadId, /^[0-9a-f]{32}$/);
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#dl-docx')]);
  // Pasted text has no file name of its own; the service's attachment name stays as it is.
  assert.equal(download.suggestedFilename(), 'Документ (обезличено).docx');
  const served = await fetch(`${BASE}/api/download/${downloadId}?format=docx`);
  assert.match(served.headers.get('content-disposition'), /filename="?nimbrel-obezlichenniy-tekst\.docx/);
  const body = zipEntry(readFileSync(await download.path()), 'word/document.xml');
  assert.ok(body && body.includes(plaintiffTag), 'the DOCX carries the tags');
  assert.ok(!body.includes('Иванов Иван Иванович') && !body.includes(missed), 'and not the names');

  // Unlinking on the result screen relinks and keeps the download id.
  const [relinkResp] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/api/relink')),
    group.locator('button', { hasText: 'отвязать' }).click(),
  ]);
  const relinked = await relinkResp.json();
  assert.equal(relinked.download_id, downloadId);
  await page.waitForFunction(() => document.querySelectorAll('.repl-group').length >= 3);
  assert.equal(await page.locator('#dl-docx').getAttribute('data-download-id'), downloadId);
  assert.equal(await group.locator('.repl-items li').count(), 1);
  await shot(page, '3-result.png');
  assert.deepEqual(page.errors, []);
});

test('a failed extraction shows its message instead of a result', async () => {
  const { page } = browser;
  await page.goto(BASE + '/app');
  await page.route('**/api/extract', (route) =>
    route.fulfill({
      status: 200,
      contentType: 'application/json',
      body: '   {"detail": "Внутренняя ошибка обработки: тестовый сбой"}',
    }));
  await page.fill('#doc-text', 'Договор с Ивановым Иваном Ивановичем.');
  await page.click('#extract-btn');
  const error = page.locator('#input-error');
  await error.waitFor({ state: 'visible' });
  assert.equal(await error.textContent(), 'Внутренняя ошибка обработки: тестовый сбой');
  assert.ok(await page.locator('#screen-review').isHidden());
  await page.unroute('**/api/extract');

  // The service's own refusal reads the same way.
  await page.fill('#doc-text', '   ');
  await page.click('#extract-btn');
  await page.waitForFunction(() => document.querySelector('#input-error').textContent === 'Пустой текст документа');
  assert.deepEqual(page.errors, []);
});

test('manual spellings, "confirm all" and a same-person suggestion taken in one click', async () => {
  const { page } = browser;
  await page.goto(BASE + '/app');
  const text = 'Истец Иванов Иван Иванович предъявил иск к ответчику.\n\nПодпись истца: Иванов И.И.\n\nКопию получил Иванов Иван Иванович.';
  await page.fill('#doc-text', text);
  await page.check('input[name=engine][value=none]');
  await page.click('#extract-btn');
  await page.locator('#screen-review').waitFor({ state: 'visible' });

  for (const spelling of ['Иванов Иван Иванович', 'Иванов И.И.']) {
    // Spellings the rules already found need no manual entity.
    if (!(await selectInDocument(page, spelling))) continue;
    await page.click('#sel-types button[data-type=person]');
    await item(page, spelling).waitFor();
  }
  // Every verbatim occurrence of the full name is marked.
  assert.equal(await page.locator('#doc-view mark', { hasText: 'Иванов Иван Иванович' }).count(), 2);

  // Doubtful people (if the rules left any) are confirmed in one go.
  const people = page.locator('.group[data-type=person]');
  const confirmAll = people.locator('.group-head .btn-link');
  if (await confirmAll.count()) await confirmAll.click();
  assert.equal(await people.locator('.item.is-pending').count(), 0);

  await page.click('#finalize-btn');
  await page.locator('#screen-result').waitFor({ state: 'visible' });
  const sugg = page.locator('#suggestions .sugg', { hasText: 'Иванов И.И' });
  await sugg.waitFor();
  const downloadId = await page.locator('#dl-docx').getAttribute('data-download-id');
  const [resp] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/api/relink')),
    sugg.locator('button').click(),
  ]);
  const body = await resp.json();
  assert.equal(body.download_id, downloadId);
  const fullTag = body.replacements.find((g) => g.items.some((i) => i.text === 'Иванов Иван Иванович')).tag;
  const group = page.locator('.repl-group', { has: page.locator('.tag', { hasText: fullTag }) });
  await group.locator('li', { hasText: 'Иванов И.И' }).waitFor();
  const anonymized = await page.locator('#result-view').textContent();
  assert.equal(anonymized.split(fullTag).length - 1, 3);
  assert.deepEqual(page.errors, []);
});

test('while the extraction stream is open the page shows "N из M" and the elapsed time', async () => {
  const { page } = browser;
  await page.goto(BASE + '/app');
  let jobId = null;
  await page.route('**/api/progress/*', (route) => {
    jobId = decodeURIComponent(route.request().url().split('/').pop());
    return route.fulfill({ status: 200, contentType: 'application/json', body: '{"done": 3, "total": 7}' });
  });
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route('**/api/extract', async (route) => {
    await held;
    await route.continue();
  });
  await page.fill('#doc-text', 'Договор подписан Петровой Анной Сергеевной.');
  await page.check('input[name=engine][value=none]');
  const [extractReq] = await Promise.all([page.waitForRequest('**/api/extract'), page.click('#extract-btn')]);
  await page.waitForFunction(() => document.querySelector('#busy-progress').textContent === 'Проверено 3 из 7');
  await page.waitForFunction(() => /^Прошло \d+:\d\d$/.test(document.querySelector('#busy-elapsed').textContent));
  assert.equal(extractReq.postDataJSON().job_id, jobId);
  release();
  await page.locator('#screen-review').waitFor({ state: 'visible' });
  assert.ok(await page.locator('#busy').isHidden());
  assert.deepEqual(page.errors, []);
});

// A DOCX with known text, made by the service itself: a finalize that masks nothing.
async function makeDocx(text) {
  const post = async (path, body) => {
    const r = await fetch(BASE + path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
    return JSON.parse(await r.text());
  };
  const ex = await post('/api/extract', { text, engine: 'none' });
  const fin = await post('/api/finalize', {
    html: text.split('\n\n').map((p) => `<p>${p}</p>`).join(''), statuses: {}, session_id: ex.session_id, links: {},
  });
  const r = await fetch(`${BASE}/api/download/${fin.download_id}?format=docx`);
  assert.equal(r.status, 200);
  const docx = Buffer.from(await r.arrayBuffer());
  assert.ok(zipEntry(docx, 'word/document.xml').includes('Сидоров'));
  return docx;
}

test('an uploaded DOCX is shown for checking, extracted with its upload id and comes back as DOCX', async () => {
  const text = 'Договор поставки № 5.\n\nПоставщик: Сидоров Пётр Николаевич, тел. +7 (903) 555-12-34.';
  const docx = await makeDocx(text);
  const { page } = browser;
  await page.goto(BASE + '/app');
  await page.setInputFiles('#file-input', { name: 'Договор поставки.docx', mimeType: 'application/vnd.openxmlformats-officedocument.wordprocessingml.document', buffer: docx });
  await page.locator('#file-chip').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#file-chip .chip-text').textContent(), 'Договор поставки.docx');
  await page.waitForFunction(() => document.querySelector('#doc-text').value.includes('Сидоров Пётр Николаевич'));

  await page.check('input[name=engine][value=none]');
  const [req] = await Promise.all([page.waitForRequest('**/api/extract'), page.click('#extract-btn')]);
  assert.match(req.postDataJSON().upload_id, /^[0-9a-f]{32}$/);
  await page.locator('#screen-review').waitFor({ state: 'visible' });
  if (!(await item(page, 'Сидоров Пётр Николаевич').count())) {
    assert.ok(await selectInDocument(page, 'Сидоров Пётр Николаевич'));
    await page.click('#sel-types button[data-type=person]');
  }
  await item(page, 'Сидоров Пётр Николаевич').waitFor();
  await page.click('#finalize-btn');
  await page.locator('#screen-result').waitFor({ state: 'visible' });
  assert.ok(!(await page.locator('#result-view').textContent()).includes('Сидоров'));
  // The file's properties (its author among them) were cleared, and the report says so.
  assert.match(await page.locator('#report .report-docx').textContent(), /^В DOCX также: .*удалены свойства документа/);
  for (const width of [1440, 1024]) {
    await page.setViewportSize({ width, height: 800 });
    await shot(page, `result-docx-${width}.png`);
  }
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#dl-docx')]);
  assert.equal(download.suggestedFilename(), 'Договор поставки (обезличено).docx');
  const body = zipEntry(readFileSync(await download.path()), 'word/document.xml');
  assert.ok(body && body.includes('[PERSON_') && !body.includes('Сидоров'));

  // A file the service cannot read is refused with its message.
  await page.click('#new-doc');
  await page.setInputFiles('#file-input', { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('text') });
  await page.waitForFunction(() => document.querySelector('#input-error').textContent === 'Поддерживаются только файлы .docx и читаемый PDF');
  assert.deepEqual(page.errors, []);
});

test('editing an uploaded DOCX\'s text drops the file, and a failed model is said above the review', async () => {
  const secret = 'Свидетель Кузнецова Ольга Викторовна';
  const docx = await makeDocx('Договор займа № 7.\n\n' + secret + '.\n\nЗаёмщик: Сидоров Пётр Николаевич.');
  const { page } = browser;
  for (const width of [1440, 1024]) {
    await page.setViewportSize({ width, height: 900 });
    await page.goto(BASE + '/app');
    await page.setInputFiles('#file-input', { name: 'Заём.docx', mimeType: 'application/vnd.openxmlformats-officedocument.wordprocessingml.document', buffer: docx });
    await page.locator('#file-chip').waitFor({ state: 'visible' });
    await page.waitForFunction((s) => document.querySelector('#doc-text').value.includes(s), secret);
    assert.ok(await page.locator('#upload-note').isHidden());

    // The witness is edited away: the file must not be rewritten with the new text's findings.
    const edited = (await page.inputValue('#doc-text')).replace(secret + '.', 'Свидетель не указан.');
    await page.fill('#doc-text', edited);
    await page.locator('#upload-note').waitFor({ state: 'visible' });
    assert.ok(await page.locator('#file-chip').isHidden());
    assert.match(await page.locator('#upload-note').textContent(), /DOCX будет собран из текста/);
    await shot(page, `upload-dropped-${width}.png`);

    await page.check('input[name=engine][value=cloud]');
    const [req] = await Promise.all([page.waitForRequest('**/api/extract'), page.click('#extract-btn')]);
    assert.equal(req.postDataJSON().upload_id, null);
    await page.locator('#screen-review').waitFor({ state: 'visible' });
    // The cloud is unreachable here: the review says so, with the reason.
    await page.locator('#fallback-note').waitFor({ state: 'visible' });
    assert.match(await page.locator('#fallback-note').textContent(), /Модель не ответила.*Причина: \S/);
    await shot(page, `fallback-note-${width}.png`);

    await page.click('#finalize-btn');
    await page.locator('#screen-result').waitFor({ state: 'visible' });
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#dl-docx')]);
    const body = zipEntry(readFileSync(await download.path()), 'word/document.xml');
    assert.ok(body && !body.includes('Кузнецова') && !body.includes('Сидоров'), body);
  }
  await page.setViewportSize({ width: 1440, height: 900 });
  assert.deepEqual(page.errors, []);
});

test('a file chosen before the page has its configuration is still read', async () => {
  const docx = await makeDocx('Договор аренды № 3.\n\nАрендатор: Сидоров Пётр Николаевич.');
  const { page } = browser;
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route('**/api/config', async (route) => { await held; await route.continue(); });
  const answered = page.waitForResponse((r) => r.url().endsWith('/api/config'));
  try {
    await page.goto(BASE + '/app');
    await page.setInputFiles('#file-input', { name: 'Аренда.docx', mimeType: 'application/vnd.openxmlformats-officedocument.wordprocessingml.document', buffer: docx });
    await page.locator('#file-chip').waitFor({ state: 'visible', timeout: 10000 });
    await page.waitForFunction(() => document.querySelector('#doc-text').value.includes('Сидоров Пётр Николаевич'));
  } finally {
    release();
    await answered;
    await page.unroute('**/api/config');
  }
  assert.deepEqual(page.errors, []);
});
