// The review screen as a lawyer works it: corrections, decisions per occurrence, undo,
// navigation, keyboard only, the narrow layout and the timing on a long document.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { ARTIFACTS, BASE, openBrowser, shot } from './helpers.mjs';

const MARK_RE = /<mark\s+class="([^"]*)"\s+data-id="([^"]+)"\s+data-type="([^"]+)">([\s\S]*?)<\/mark>/g;

let browser;
before(async () => { browser = await openBrowser(); });
after(async () => { await browser?.close(); });

const exact = (text) => new RegExp('^' + text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + '$');
const item = (page, text) => page.locator('#entity-groups .item', { has: page.locator('.item-text', { hasText: exact(text) }) });

// Selects the n-th occurrence (0-based) of `needle` in the document text, as a mouse would,
// whether or not it is marked; paragraphs are searched in order.
async function selectText(page, needle, nth = 0) {
  const ok = await page.evaluate(({ needle, nth }) => {
    let seen = 0;
    for (const p of document.querySelectorAll('#doc-view > p')) {
      const text = p.textContent;
      for (let at = text.indexOf(needle); at >= 0; at = text.indexOf(needle, at + 1)) {
        if (seen++ !== nth) continue;
        const point = (offset) => {
          const w = document.createTreeWalker(p, NodeFilter.SHOW_TEXT);
          for (let n; (n = w.nextNode());) {
            if (offset <= n.data.length) return [n, offset];
            offset -= n.data.length;
          }
          return null;
        };
        const r = document.createRange();
        r.setStart(...point(at));
        r.setEnd(...point(at + needle.length));
        const sel = getSelection();
        sel.removeAllRanges();
        sel.addRange(r);
        document.querySelector('#doc-view').dispatchEvent(new MouseEvent('mouseup', { bubbles: true }));
        return true;
      }
    }
    return false;
  }, { needle, nth });
  assert.ok(ok, `"${needle}" #${nth} is in the document`);
  await page.locator('#sel-pop').waitFor({ state: 'visible' });
}

async function addAs(page, needle, type, nth = 0) {
  await selectText(page, needle, nth);
  await page.click(`#sel-types button[data-type=${type}]`);
  await page.locator('#sel-pop').waitFor({ state: 'hidden' });
}

// What the lawyer sees, in a comparable form: marks in order and list items.
function screenState(page) {
  return page.evaluate(() => ({
    marks: [...document.querySelectorAll('#doc-view mark')].map((m) => `${m.dataset.id}|${m.textContent}|${m.className.replace(/ ?is-(active|current)/g, '')}`),
    items: [...document.querySelectorAll('#entity-groups .item')].map((i) =>
      `${i.dataset.id}|${i.querySelector('.item-text').textContent}|${i.className.replace(/ ?is-selected/g, '')}|${i.querySelector('.tag').textContent}`),
  }));
}

// The screen once an action's updates have landed: it left `from` (when given; bounded wait)
// and two reads a frame apart agree.
async function settledState(page, from) {
  let last = await screenState(page);
  for (let i = 0; from && i < 100 && JSON.stringify(last) === JSON.stringify(from); i++) {
    await page.waitForTimeout(50);
    last = await screenState(page);
  }
  for (let i = 0; i < 50; i++) {
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 20))));
    const now = await screenState(page);
    if (JSON.stringify(now) === JSON.stringify(last)) return now;
    last = now;
  }
  return last;
}

// Waits (bounded) until the screen shows `want`; the assertion after it says what was wrong.
async function untilScreen(page, want) {
  for (let i = 0; i < 100; i++) {
    if (JSON.stringify(await screenState(page)) === JSON.stringify(want)) return;
    await page.waitForTimeout(50);
  }
}

async function review(page, text) {
  await page.goto(BASE + '/app');
  await page.fill('#doc-text', text);
  await page.check('input[name=engine][value=none]');
  await page.click('#extract-btn');
  await page.locator('#screen-review').waitFor({ state: 'visible' });
}

async function finalize(page) {
  const [req] = await Promise.all([
    page.waitForRequest((r) => r.url().endsWith('/api/finalize')),
    page.click('#finalize-btn'),
  ]);
  await page.locator('#screen-result').waitFor({ state: 'visible' });
  const text = await page.evaluate(() => [...document.querySelectorAll('#result-view p')].map((p) => p.textContent).join('\n\n'));
  return { sent: req.postDataJSON(), text };
}

// Words no detector takes for personal data, so each case sets up its own findings.
const PLAIN = [
  'Стороны договорились о поставке товара «Альфа» в Заречье и о проверке качества Альфа силами Заречья.',
  'Покупатель в Заречье принимает товар. Продавец Альфа передаёт документы.',
  'Спор о поставке рассматривает суд Заречья.',
].join('\n\n');

test('corrections: widen by selection, change the type, split one occurrence off', async () => {
  const { page } = browser;
  await review(page, PLAIN);

  // A too-short finding, then the lawyer widens one of its occurrences by selecting more.
  await addAs(page, 'Альфа', 'org');
  assert.equal(await item(page, 'Альфа').locator('.item-meta').textContent().then((t) => /×3/.test(t)), true);
  await selectText(page, '«Альфа»');
  assert.match(await page.locator('#sel-title').textContent(), /^Исправить «Альфа» → ««Альфа»»/);
  await page.click('#sel-types button[data-type=org]');
  const wide = item(page, '«Альфа»');
  await wide.waitFor();
  assert.equal(await page.locator('#doc-view mark', { hasText: '«Альфа»' }).count(), 1);
  assert.match(await item(page, 'Альфа').locator('.item-meta').textContent(), /×2/);

  // Narrowing: the selection inside a mark replaces it by the smaller span.
  await selectText(page, 'Альфа', 0);
  await page.click('#sel-types button[data-type=org]');
  await page.waitForFunction(() => !document.querySelector('#doc-view mark')?.textContent.includes('«'));
  assert.equal(await wide.count(), 0, 'the widened finding lost its only occurrence');

  // Change of type: every occurrence moves to a person with a person tag.
  await item(page, 'Альфа').locator('.item-text').click();
  await item(page, 'Альфа').locator('.type-select').selectOption('person');
  const person = page.locator('.group[data-type=person] .item', { has: page.locator('.item-text', { hasText: exact('Альфа') }) });
  await person.waitFor();
  assert.match(await person.locator('.tag').textContent(), /^\[PERSON_\d{3}\]$/);
  assert.equal(await page.locator('.group[data-type=org]').count(), 0);
  assert.equal(await page.locator('#doc-view mark.f-person', { hasText: 'Альфа' }).count(), 3);

  // Split: the second occurrence becomes a finding of its own with another tag.
  await addAs(page, 'Заречье', 'address');
  const town = item(page, 'Заречье');
  await town.locator('.item-text').click();
  await page.click('#occ-next');
  assert.equal(await page.locator('#occ-pos').textContent(), '2 из 2');
  await page.click('#occ-split');
  await page.waitForFunction(() => document.querySelectorAll('#entity-groups .item[data-id]').length >= 3 &&
    [...document.querySelectorAll('#entity-groups .item-text')].filter((t) => t.textContent === 'Заречье').length === 2);
  const ids = await page.locator('#doc-view mark', { hasText: exact('Заречье') }).evaluateAll((ms) => ms.map((m) => m.dataset.id));
  assert.equal(ids.length, 2);
  assert.notEqual(ids[0], ids[1]);

  // Another type for one occurrence only: "Продавец Альфа" is a company here, a person elsewhere.
  await item(page, 'Альфа').locator('.item-text').click();
  await page.click('#occ-next');
  await page.click('#occ-next');
  assert.equal(await page.locator('#occ-pos').textContent(), '3 из 3');
  await page.selectOption('#occ-type', 'org');
  await page.locator('#doc-view mark.f-org', { hasText: exact('Альфа') }).waitFor();
  assert.equal(await page.locator('#doc-view mark.f-person', { hasText: exact('Альфа') }).count(), 2);

  const { sent, text } = await finalize(page);
  assert.ok(!text.includes('Альфа'), text);
  assert.match(text, /товара «\[PERSON_\d{3}\]»/);
  assert.match(text, /Продавец \[COMPANY_\d{3}\]/);
  assert.equal((text.match(/\[АДРЕС\]/g) || []).length, 2);
  assert.ok(text.includes('суд Заречья'), 'Заречья was never marked');
  assert.equal([...sent.html.matchAll(MARK_RE)].length, 5);
  assert.deepEqual(page.errors, []);
});

test('one occurrence rejected while another of the same finding stays masked', async () => {
  const { page } = browser;
  await review(page, PLAIN);
  await addAs(page, 'Заречья', 'address');
  const town = item(page, 'Заречья');
  await town.locator('.item-text').click();
  assert.equal(await page.locator('#occ-pos').textContent(), '1 из 2');
  // The court keeps its town: reject only the second occurrence, by key.
  await page.keyboard.press('BracketRight');
  assert.equal(await page.locator('#occ-pos').textContent(), '2 из 2');
  await page.keyboard.press('Shift+Digit3');
  await page.locator('#doc-view mark.is-current.s-rejected.is-own').waitFor();
  assert.equal(await page.locator('#doc-view mark.s-rejected', { hasText: 'Заречья' }).count(), 1);
  await town.locator('.flag-own').waitFor();
  await town.locator('.st-confirmed.is-on').waitFor();

  const { sent, text } = await finalize(page);
  assert.ok(text.includes('суд Заречья.'), text);
  assert.ok(text.includes('силами [АДРЕС].'), text);
  const marks = [...sent.html.matchAll(MARK_RE)].filter((m) => m[4] === 'Заречья');
  assert.equal(marks.length, 1);
  assert.equal(sent.statuses[marks[0][2]], 'confirmed');

  // The whole finding rejected but one occurrence kept: only that one is masked.
  await page.click('#back-to-review');
  await town.locator('.item-text').click();
  await page.keyboard.press('Digit3');
  await page.keyboard.press('BracketLeft');
  assert.equal(await page.locator('#occ-pos').textContent(), '1 из 2');
  await page.keyboard.press('Shift+Digit1');
  const second = await finalize(page);
  assert.ok(second.text.includes('силами [АДРЕС].'), second.text);
  assert.ok(second.text.includes('суд Заречья.'), second.text);
  assert.deepEqual(page.errors, []);
});

test('every kind of review action is undone by Ctrl+Z and redone by Ctrl+Shift+Z', async () => {
  const { page } = browser;
  await review(page, PLAIN + '\n\nПодписал Иванов Иван Иванович. Копию получил Петров Пётр Петрович.');
  await addAs(page, 'Альфа', 'org');
  await addAs(page, 'Заречье', 'address');
  const kinds = [
    ['status of a finding', async () => { await item(page, 'Альфа').locator('.st-rejected').click(); }],
    ['status of one occurrence', async () => {
      await item(page, 'Заречье').locator('.item-text').click();
      await page.click('#occ-bar .st-pending');
    }],
    ['confirm all of a type', async () => {
      await page.locator('.group[data-type=address] .group-head .btn-link').click();
    }, async () => { await item(page, 'Заречье').locator('.st-pending').click(); }],
    ['adding a finding', async () => { await addAs(page, 'Покупатель', 'person'); }],
    ['widening', async () => {
      await selectText(page, 'товара «Альфа»');
      await page.click('#sel-types button[data-type=org]');
      await item(page, 'товара «Альфа»').waitFor();
    }],
    ['change of type', async () => {
      await item(page, 'Покупатель').locator('.item-text').click();
      await item(page, 'Покупатель').locator('.type-select').selectOption('org');
      await page.locator('.group[data-type=org] .item-text', { hasText: exact('Покупатель') }).waitFor();
    }],
    ['split', async () => {
      await item(page, 'Заречье').locator('.item-text').click();
      await page.click('#occ-split');
      await page.waitForFunction(() => [...document.querySelectorAll('.item-text')].filter((t) => t.textContent === 'Заречье').length === 2);
    }],
    ['link', async () => {
      const select = item(page, 'Продавец').locator('.link-select');
      await select.focus();
      const value = await select.locator('option').nth(1).getAttribute('value');
      await select.selectOption(value);
      await item(page, 'Продавец').locator('.linked-to').waitFor();
    }, async () => {
      await addAs(page, 'Продавец', 'person');
      await item(page, 'Продавец').locator('.item-text').click();
    }],
    ['unlink', async () => {
      await item(page, 'Продавец').locator('.link-row .btn-link').click();
      await page.waitForFunction(() => !document.querySelector('.linked-to'));
    }],
  ];
  for (const [name, run, setup] of kinds) {
    if (setup) await setup();
    const before = await settledState(page);
    await run();
    const changed = await settledState(page, before);
    assert.notDeepEqual(changed, before, `${name} changes the screen`);
    await page.locator('#doc-view').focus();
    await page.keyboard.press('Control+z');
    await untilScreen(page, before);
    assert.deepEqual(await screenState(page), before, `${name} is undone`);
    await page.keyboard.press('Control+Shift+z');
    await untilScreen(page, changed);
    assert.deepEqual(await screenState(page), changed, `${name} is redone`);
  }
  // The toolbar buttons do the same.
  const last = await settledState(page);
  await page.click('#undo-btn');
  assert.notDeepEqual(await settledState(page, last), last);
  await page.click('#redo-btn');
  await untilScreen(page, last);
  assert.deepEqual(await screenState(page), last);
  assert.deepEqual(page.errors, []);
});

test('navigation: list order, occurrences "N из M", search, next finding under question', async () => {
  const { page } = browser;
  await review(page, PLAIN);
  await addAs(page, 'Заречье', 'address');
  await addAs(page, 'Альфа', 'org');
  await addAs(page, 'Покупатель', 'person');
  const town = item(page, 'Заречье');
  await town.locator('.item-text').click();

  // Arrows follow the list (grouped by type), not the document.
  const listed = await page.locator('#entity-groups .item').evaluateAll((xs) => xs.map((x) => x.dataset.id));
  let at = listed.indexOf(await town.getAttribute('data-id'));
  for (const key of ['ArrowDown', 'ArrowDown', 'ArrowUp']) {
    await page.keyboard.press(key);
    at = Math.max(0, Math.min(listed.length - 1, at + (key === 'ArrowDown' ? 1 : -1)));
    assert.equal(await page.locator('#entity-groups .item.is-selected').getAttribute('data-id'), listed[at]);
  }

  // Occurrences of one finding, stepped through and wrapping around.
  await item(page, 'Альфа').locator('.item-text').click();
  const marks = page.locator('#doc-view mark', { hasText: exact('Альфа') });
  const keys = await marks.evaluateAll((ms) => ms.map((m) => m.dataset.key));
  assert.equal(keys.length, 3);
  for (const [press, pos] of [[null, 1], ['BracketRight', 2], ['BracketRight', 3], ['BracketRight', 1], ['BracketLeft', 3]]) {
    if (press) await page.keyboard.press(press);
    assert.equal(await page.locator('#occ-pos').textContent(), `${pos} из 3`);
    assert.equal(await page.locator('#doc-view mark.is-current').getAttribute('data-key'), keys[pos - 1]);
  }
  // Clicking an occurrence in the text makes it the current one.
  await marks.nth(1).click();
  assert.equal(await page.locator('#occ-pos').textContent(), '2 из 3');

  // Search in the text selects each hit in turn.
  await page.keyboard.press('Slash');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'doc-search');
  await page.keyboard.type('поставк');
  await page.waitForFunction(() => document.querySelector('#search-pos').textContent === '2 совпадения');
  await page.keyboard.press('Enter');
  assert.equal(await page.locator('#search-pos').textContent(), '1 из 2');
  assert.equal(await page.evaluate(() => getSelection().toString()), 'поставк');
  await page.keyboard.press('Enter');
  assert.equal(await page.locator('#search-pos').textContent(), '2 из 2');
  await page.keyboard.press('Escape');

  // "Next under question" finds the doubtful finding wherever the list stands.
  await item(page, 'Покупатель').locator('.st-pending').click();
  await item(page, 'Альфа').locator('.item-text').click();
  await page.click('#next-pending-btn');
  assert.equal(await page.locator('#entity-groups .item.is-selected .item-text').textContent(), 'Покупатель');
  await page.keyboard.press('Digit1');
  assert.ok(await page.locator('#next-pending-btn').isDisabled());

  // The browser's Back leaves the review for the document step, Forward brings it back whole.
  const decided = await screenState(page);
  await page.goBack();
  await page.locator('#screen-input').waitFor({ state: 'visible' });
  await page.goForward();
  await page.locator('#screen-review').waitFor({ state: 'visible' });
  assert.deepEqual(await screenState(page), decided);

  // Leaving the page with a review in progress asks first.
  let asked = null;
  page.once('dialog', (d) => { asked = d.type(); d.accept(); });
  await page.goto(BASE + '/presentation');
  assert.equal(asked, 'beforeunload');
  assert.deepEqual(page.errors, []);
});

// Presses Tab until the element matching `selector` has the focus.
async function tabTo(page, selector, limit = 40) {
  for (let i = 0; i < limit; i++) {
    if (await page.evaluate((s) => !!document.activeElement?.matches(s), selector)) return;
    await page.keyboard.press('Tab');
  }
  assert.fail(`Tab never reached ${selector}`);
}

test('keyboard only: paste, review, add a missed finding, finalize and download', async () => {
  const { page } = browser;
  await page.goto(BASE + '/app');
  await tabTo(page, '#upload-btn');
  await tabTo(page, '#doc-text');
  await page.keyboard.insertText(PLAIN);
  await tabTo(page, 'input[name=engine]');
  await page.keyboard.press('Tab');
  // Engine radios are one stop; the next stops lead to the main button.
  await tabTo(page, '#extract-btn');
  await page.keyboard.press('Enter');
  await page.locator('#screen-review').waitFor({ state: 'visible' });

  // Search the missed word, extend the selection by keyboard, pick the type with its digit.
  await page.keyboard.press('Slash');
  await page.keyboard.type('Заречь');
  await page.keyboard.press('Enter');
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'doc-view');
  await page.keyboard.press('Shift+ArrowRight');
  assert.equal(await page.evaluate(() => getSelection().toString()), 'Заречье');
  await page.keyboard.press('Enter');
  await page.locator('#sel-pop').waitFor({ state: 'visible' });
  await page.keyboard.press('Digit4');
  await item(page, 'Заречье').waitFor();

  // In the list: focus stays where the decision was made.
  await tabTo(page, '#entity-groups .item');
  await page.keyboard.press('Tab');
  assert.ok(await page.evaluate(() => document.activeElement.matches('.item .st-confirmed')));
  await page.keyboard.press('Tab');
  await page.keyboard.press('Tab');
  await page.keyboard.press('Space');
  assert.ok(await page.evaluate(() => document.activeElement.matches('.item.is-rejected .st-rejected')), 'focus kept after ✕');
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Space');
  assert.ok(await page.evaluate(() => document.activeElement.matches('.item.is-confirmed .st-confirmed')), 'focus kept after ✓');
  // The focus ring is drawn inside the button, so the segment's rounded edge cannot clip it.
  const ring = await page.evaluate(() => {
    const cs = getComputedStyle(document.activeElement);
    return { style: cs.outlineStyle, offset: parseFloat(cs.outlineOffset), clip: getComputedStyle(document.activeElement.parentElement).overflow };
  });
  assert.deepEqual(ring, { style: 'solid', offset: -2, clip: 'visible' });
  await shot(page, 'review-keyboard-focus.png');

  await tabTo(page, '#finalize-btn', 80);
  await page.keyboard.press('Enter');
  await page.locator('#screen-result').waitFor({ state: 'visible' });
  assert.ok((await page.locator('#result-view').textContent()).includes('[АДРЕС]'));
  await tabTo(page, '#dl-docx');
  const [download] = await Promise.all([page.waitForEvent('download'), page.keyboard.press('Enter')]);
  assert.equal(download.suggestedFilename(), 'Документ (обезличено).docx');
  assert.deepEqual(page.errors, []);
});

test('at 1024 px the main controls are whole; screenshots at 1440 and 1024 px', async () => {
  const { page } = browser;
  const whole = (selectors) => page.evaluate((selectors) => selectors.map((s) => {
    const e = document.querySelector(s);
    const r = e.getBoundingClientRect();
    const parent = e.parentElement.getBoundingClientRect();
    return {
      s, visible: r.width > 0,
      inViewport: r.left >= 0 && r.right <= document.documentElement.clientWidth,
      inParent: r.left >= parent.left - 0.5 && r.right <= parent.right + 0.5,
      textFits: e.scrollWidth <= e.clientWidth + 1,
    };
  }), selectors);
  for (const width of [1440, 1024]) {
    await page.setViewportSize({ width, height: 800 });
    await page.goto(BASE + '/app');
    await page.fill('#doc-text', PLAIN);
    for (const r of await whole(['#extract-btn', '#upload-btn', '#demo-btn'])) {
      assert.deepEqual(r, { s: r.s, visible: true, inViewport: true, inParent: true, textFits: true }, `${width}px`);
    }
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= document.documentElement.clientWidth));
    await shot(page, `review-input-${width}.png`);
    await page.check('input[name=engine][value=none]');
    await page.click('#extract-btn');
    await page.locator('#screen-review').waitFor({ state: 'visible' });
    await addAs(page, 'Заречье', 'address');
    await item(page, 'Заречье').locator('.item-text').click();
    for (const r of await whole(['#finalize-btn', '#back-to-input', '#undo-btn', '#next-pending-btn', '#occ-split'])) {
      assert.deepEqual({ ...r, inParent: true }, { s: r.s, visible: true, inViewport: true, inParent: true, textFits: true }, `${width}px`);
    }
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= document.documentElement.clientWidth));
    // The list's filters stay inside the list card.
    assert.ok(await page.evaluate(() => {
      const card = document.querySelector('.list-card').getBoundingClientRect();
      return [...document.querySelectorAll('.list-head .filter, .list-head .filters, #next-pending-btn')]
        .every((e) => { const r = e.getBoundingClientRect(); return r.left >= card.left && r.right <= card.right; });
    }), `${width}px: filters inside the list card`);
    await shot(page, `review-review-${width}.png`);
    await page.click('#finalize-btn');
    await page.locator('#screen-result').waitFor({ state: 'visible' });
    for (const r of await whole(['#dl-docx', '#dl-txt', '#copy-btn'])) {
      assert.deepEqual({ ...r, inParent: true }, { s: r.s, visible: true, inViewport: true, inParent: true, textFits: true }, `${width}px`);
    }
    await shot(page, `review-result-${width}.png`);
  }
  await page.setViewportSize({ width: 1440, height: 900 });
  assert.deepEqual(page.errors, []);
});

// A long contract: 100 pages of about 3 000 characters with 250 distinct findings.
function longDocument() {
  const surnames = ['Иванов', 'Петров', 'Сидоров', 'Кузнецов', 'Смирнов', 'Попов', 'Васильев', 'Соколов', 'Михайлов', 'Новиков'];
  const names = ['Иван', 'Пётр', 'Сергей', 'Андрей', 'Алексей'];
  const patronymics = ['Иванович', 'Петрович', 'Сергеевич', 'Андреевич', 'Олегович'];
  const filler = 'Стороны подтверждают, что условия настоящего договора согласованы ими в полном объёме, ' +
    'а все приложения являются его неотъемлемой частью и вступают в силу с момента подписания. ';
  const paras = [];
  let n = 0;
  for (let page = 0; page < 100; page++) {
    for (let k = 0; k < 5; k++) {
      const i = n++;
      let finding;
      if (i % 2 === 0 && i < 500) {
        const who = Math.floor(i / 2) % 250;
        finding = `${surnames[who % 10]} ${names[Math.floor(who / 10) % 5]} ${patronymics[Math.floor(who / 50) % 5]}`;
        finding = `Представитель ${finding}, тел. +7 (9${String(10 + (who % 89)).padStart(2, '0')}) ${String(100 + who).slice(-3)}-${String(10 + (who % 90))}-${String(10 + ((who * 7) % 90))}`;
      } else {
        finding = `Пункт ${i + 1}`;
      }
      paras.push(`${finding}. ${filler.repeat(3)}`);
    }
  }
  return paras.join('\n\n');
}

test('timing marks on a generated 100-page document', async () => {
  const { page } = browser;
  const text = longDocument();
  await page.goto(BASE + '/app');
  await page.evaluate((t) => { document.querySelector('#doc-text').value = t; }, text);
  await page.check('input[name=engine][value=none]');
  await page.evaluate(() => {
    window.__frames = [];
    new PerformanceObserver((l) => window.__frames.push(...l.getEntries().map((e) => ({
      start: e.startTime, duration: e.duration, blocking: e.blockingDuration,
      styleLayout: e.styleAndLayoutStart ? e.startTime + e.duration - e.styleAndLayoutStart : 0,
      scripts: e.scripts.map((x) => `${x.invoker}:${Math.round(x.duration)}`).slice(0, 4),
    })))).observe({ type: 'long-animation-frame', buffered: true });
  });
  await page.click('#extract-btn');
  await page.locator('#screen-review').waitFor({ state: 'visible', timeout: 300000 });
  await page.waitForFunction(() => performance.getEntriesByName('nimbrel:review:paint').length === 1);
  await page.locator('#entity-groups[data-complete=true]').waitFor({ state: 'attached' });
  const findings = await page.locator('#entity-groups .item').count();
  const marks = await page.locator('#doc-view mark').count();
  assert.ok(findings >= 100, `findings: ${findings}`);

  // Decisions: each click is measured from the click to the next painted frame as well.
  const clicks = await page.evaluate(async () => {
    const items = [...document.querySelectorAll('#entity-groups .item')].slice(0, 20);
    const out = [];
    for (const [i, it] of items.entries()) {
      const button = it.querySelector(i % 2 ? '.st-rejected' : '.st-pending');
      const t0 = performance.now();
      button.click();
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      out.push({ frame: performance.now() - t0, sameElement: it.isConnected });
    }
    return out;
  });
  // The list is updated in place: no item was rebuilt by a decision.
  assert.ok(clicks.every((c) => c.sameElement));
  const result = await page.evaluate(() => {
    const d = performance.getEntriesByName('nimbrel:decision').map((e) => e.duration);
    return {
      paint: performance.getEntriesByName('nimbrel:review:paint')[0].duration,
      render: performance.getEntriesByType('measure').find((e) => e.name === 'nimbrel:render').duration,
      listComplete: performance.getEntriesByName('nimbrel:list:complete').at(-1).startTime -
        performance.getEntriesByName('nimbrel:review:start')[0].startTime,
      decisions: d,
    };
  });
  assert.equal(result.decisions.length, 20);
  const sorted = (xs) => xs.slice().sort((a, b) => a - b);
  const median = (xs) => sorted(xs)[Math.floor(xs.length / 2)];
  const report = {
    characters: text.length, findings, marks,
    paintMs: Math.round(result.paint), renderMs: Math.round(result.render), listCompleteMs: Math.round(result.listComplete),
    decisionHandlerMs: { median: +median(result.decisions).toFixed(1), max: +Math.max(...result.decisions).toFixed(1) },
    decisionWithFrameMs: { median: +median(clicks.map((c) => c.frame)).toFixed(1), max: +Math.max(...clicks.map((c) => c.frame)).toFixed(1) },
  };
  report.longFrames = await page.evaluate(() => window.__frames.sort((a, b) => b.duration - a.duration).slice(0, 3)
    .map((f) => ({ ...f, start: Math.round(f.start), duration: Math.round(f.duration), styleLayout: Math.round(f.styleLayout) })));
  writeFileSync(join(ARTIFACTS, 'review-timing.json'), JSON.stringify(report, null, 2));
  console.log('review timing:', JSON.stringify(report));
  await shot(page, 'review-100-pages.png');
  assert.deepEqual(page.errors, []);
});
