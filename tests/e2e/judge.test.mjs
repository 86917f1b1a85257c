// The local model checking the findings ("Локальная модель"), against the desktop-mode service
// with tiny models on disk: the progress while it works, its marks on the findings, its
// statistics in the report, and what the page says once the model is gone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { cpSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { openBrowser, shot } from './helpers.mjs';

const URL = process.env.NIMBREL_E2E_JUDGE_URL;
const HOME = process.env.NIMBREL_E2E_JUDGE_HOME;
if (!URL || !HOME) throw new Error('NIMBREL_E2E_JUDGE_URL is not set: run the tests through tests/e2e/run.sh');
const TOOLS = join(import.meta.dirname, '..', 'tools');

// Where the catalogue finds the models: the fine-tuned one among the models built here, the base
// one in the model-hub cache (a snapshot named by refs/main).
const FINETUNED_DIR = join(HOME, '.nimbrel', 'models', 'qwen3-1.7b-nimbrel');
const BASE_REPO_DIR = join(HOME, '.nimbrel', 'hf-cache', 'hub', 'models--mlx-community--Qwen3-1.7B-4bit');
const REVISION = '3f1c2a9b7d5e4f60718293a4b5c6d7e8f9012345';

function python(tool, out, ...args) {
  execFileSync('/usr/bin/python3', [join(TOOLS, tool), out, ...args], { stdio: ['ignore', 'ignore', 'inherit'] });
}
function removeModels() {
  rmSync(FINETUNED_DIR, { recursive: true, force: true });
  rmSync(BASE_REPO_DIR, { recursive: true, force: true });
}
// A random model: its answers are nonsense, so the judge leaves every finding to the lawyer.
// Four layers make each question slow enough (about a tenth of a second here) that the pass
// outlasts several of the page's progress polls even on a faster machine.
function placeRandomFinetuned() {
  removeModels();
  python('tiny_qwen3.py', FINETUNED_DIR, '--seed', '11', '--layers', '4');
}
// A model that answers "Да" to every question, as the base model in the hub cache.
function placeYesSayingBase() {
  removeModels();
  const staging = mkdtempSync(join(tmpdir(), 'nimbrel-yes-'));
  python('fixed_answer_qwen3.py', join(staging, 'm'), '--answer', 'Да', '--seed', '5');
  mkdirSync(join(BASE_REPO_DIR, 'refs'), { recursive: true });
  cpSync(join(staging, 'm'), join(BASE_REPO_DIR, 'snapshots', REVISION), { recursive: true });
  writeFileSync(join(BASE_REPO_DIR, 'refs', 'main'), REVISION);
  rmSync(staging, { recursive: true, force: true });
}

// Names, companies and addresses for the judge, contacts it never sees, a bank branch that only
// the wide net guesses and a signatory line. Long enough that the random model's pass outlasts
// several of the page's progress polls.
const PEOPLE = [
  'Иванов Иван Иванович', 'Петров Пётр Петрович', 'Сидорова Анна Сергеевна', 'Кузнецов Олег Викторович',
  'Смирнова Мария Александровна', 'Волков Денис Андреевич', 'Морозова Елена Павловна', 'Новиков Артём Игоревич',
  'Фёдоров Сергей Николаевич', 'Лебедева Ольга Дмитриевна', 'Козлов Илья Романович', 'Соколова Дарья Михайловна',
];
const ORGS = ['ООО «Ромашка»', 'АО «Северный ветер»', 'ООО «Техностиль»', 'ПАО «Восток-Инвест»'];
const BANK_BRANCH = 'Отделение «Каменный ручей» банка «Доверие-Кредит»';
const DOCUMENT = [
  'Акт приёма-передачи документов к договору поставки № 15 от 1 марта 2024 года.',
  ...PEOPLE.map((name, i) => `${i + 1}. Представитель ${ORGS[i % ORGS.length]} ${name}, действующий на основании ` +
    `доверенности № ${100 + i}, подтверждает получение документов. Адрес: г. Москва, ул. Тверская, д. ${i + 3}, ` +
    `кв. ${10 + i}. Телефон +7 (912) 345-${String(10 + i).padStart(2, '0')}-${20 + i}.`),
  `Оплата производится через ${BANK_BRANCH}, реквизиты указаны в приложении.`,
].join('\n\n');

const JUDGED = ['person', 'org', 'address'];
const NOTE_RE = /^Локальная модель проверила (\d+) наход\S+: подтвердила (\d+), убрала (\d+), уточнила границы (\d+), оставила под вопросом (\d+)(?:, не успела проверить (\d+))? · [\d,]+ с\.$/;

// Extracts with the local model; returns the progress texts the page showed and the judge's
// counts from the note above the document.
async function extractLocally(page, text) {
  await page.goto(URL + '/');
  await page.check('input[name=engine][value=local]');
  await page.fill('#doc-text', text);
  await page.evaluate(() => {
    const box = document.querySelector('#busy-progress');
    window.seenProgress = [];
    new MutationObserver(() => { if (box.textContent) window.seenProgress.push(box.textContent); })
      .observe(box, { childList: true, characterData: true, subtree: true });
  });
  await page.click('#extract-btn');
  await page.locator('#screen-review').waitFor({ state: 'visible', timeout: 120_000 });
  const progress = await page.evaluate(() => window.seenProgress);
  const note = await page.locator('#fallback-note').textContent();
  return { progress, note };
}

function counts(note) {
  const m = NOTE_RE.exec(note);
  assert.ok(m, `judge note: ${note}`);
  const [sent, approved, rejected, changed, unsure, skipped] = m.slice(1).map((v) => Number(v ?? 0));
  assert.equal(approved + rejected + changed + unsure, sent);
  return { sent, approved, rejected, changed, unsure, skipped };
}

// Every finding of the list with its type and the judge's mark (null when none).
async function listed(page) {
  await page.waitForFunction(() => document.querySelectorAll('#entity-groups .item').length > 0);
  return page.evaluate(() => [...document.querySelectorAll('#entity-groups .item')].map((i) => ({
    text: i.querySelector('.item-text').textContent,
    type: /\btag-(\w+)/.exec(i.querySelector('.tag')?.className ?? '')?.[1] ?? null,
    mark: i.querySelector('.flag-judge')?.textContent ?? null,
  })));
}

test('a random model: progress "N из M", findings left to the lawyer, statistics in the report', async () => {
  placeRandomFinetuned();
  const { page, close } = await openBrowser();
  try {
    const { progress, note } = await extractLocally(page, DOCUMENT);
    const c = counts(note);
    // Nonsense never starts with "ДА": nothing is confirmed, and the wide net's guess is dropped.
    assert.equal(c.approved, 0);
    assert.ok(c.unsure >= 1, note);
    assert.ok(c.sent >= PEOPLE.length, note);

    // The page polled while the judge worked and showed how far it got.
    const steps = progress.map((t) => /^Проверено (\d+) из (\d+)$/.exec(t));
    assert.ok(steps.length >= 1 && steps.every(Boolean), `progress seen: ${JSON.stringify(progress)}`);
    for (const [, done, total] of steps) {
      assert.equal(Number(total), c.sent);
      assert.ok(Number(done) <= Number(total));
    }

    const items = await listed(page);
    const judged = items.filter((i) => JUDGED.includes(i.type));
    assert.ok(judged.length >= PEOPLE.length);
    assert.ok(judged.some((i) => i.mark === 'ИИ оставил вам'));
    for (const i of judged) assert.ok(i.mark === 'ИИ оставил вам' || i.mark === 'ИИ уточнил границы', JSON.stringify(i));
    for (const i of items.filter((x) => !JUDGED.includes(x.type))) assert.equal(i.mark, null, JSON.stringify(i));
    assert.ok(!items.some((i) => i.text === BANK_BRANCH), 'an unconfirmed guess is not a finding');
    for (const name of PEOPLE.slice(0, 3)) assert.ok(judged.some((i) => i.text === name), name);

    await shot(page, 'judge-review-1440.png');
    await page.setViewportSize({ width: 1024, height: 800 });
    await shot(page, 'judge-review-1024.png');
    await page.setViewportSize({ width: 1440, height: 900 });

    await page.click('#finalize-btn');
    await page.locator('#screen-result').waitFor({ state: 'visible' });
    const report = await page.locator('#report .report-judge').textContent();
    assert.ok(report.startsWith(`Проверка моделью: проверено ${c.sent}: подтверждено 0, убрано ${c.rejected}, ` +
      `уточнены границы ${c.changed}, под вопросом ${c.unsure}`), report);
    assert.ok(!report.includes('Причина отката'), report);
    await shot(page, 'judge-result-1440.png');
    assert.deepEqual(page.errors, []);
  } finally {
    await close();
  }
});

test('a model that says "Да": every judged finding confirmed, the wide net\'s guess kept', async () => {
  placeYesSayingBase();
  const { page, close } = await openBrowser();
  try {
    const { note } = await extractLocally(page, DOCUMENT);
    const c = counts(note);
    assert.equal(c.approved, c.sent);
    const items = await listed(page);
    const judged = items.filter((i) => JUDGED.includes(i.type));
    assert.ok(judged.length >= PEOPLE.length + 1);
    for (const i of judged) assert.equal(i.mark, 'ИИ подтвердил', JSON.stringify(i));
    const branch = items.find((i) => i.text === BANK_BRANCH);
    assert.ok(branch, 'the confirmed guess is among the findings');
    assert.equal(branch.type, 'org');
    await shot(page, 'judge-confirmed-1440.png');
    assert.deepEqual(page.errors, []);
  } finally {
    await close();
  }
});

test('the model deleted from disk: findings of the rules, and the page says why', async () => {
  removeModels();
  const { page, close } = await openBrowser();
  try {
    const { progress, note } = await extractLocally(page, DOCUMENT);
    assert.deepEqual(progress, []);
    assert.ok(note.startsWith('Модель не ответила'), note);
    assert.ok(/Причина: \S/.test(note), note);
    const items = await listed(page);
    assert.ok(items.some((i) => i.text === PEOPLE[0]));
    assert.ok(items.every((i) => i.mark === null));
    assert.ok(!items.some((i) => i.text === BANK_BRANCH));
    assert.deepEqual(page.errors, []);
  } finally {
    await close();
  }
});
