// The page's document model without a browser: where a correction lands, and what
// finalize receives for occurrences decided apart.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { applyCorrection, parseReviewHtml, planCorrection, serializeForFinalize } from '../../web/static/app/doc.js';

const span = (id, type, text) => `<span class="ent" data-id="${id}" data-type="${type}">${text}</span>`;

// Marks as "id:text" per paragraph, for comparing layouts at a glance.
const layout = (doc) => doc.paragraphs.map((p) => p.occ.map((o) => `${o.id}:${p.text.slice(o.start, o.end)}`).join(' '));

test('a correction replaces the findings it covers, and follows the same text only where that is safe', () => {
  const html = [
    `<p>Кредитор ${span('e1', 'org', 'ПАО Банк')} «ФК Открытие» и ${span('e2', 'person', 'Банк')}.</p>`,
    `<p>Платёж через ${span('e1', 'org', 'ПАО Банк')} «ФК Открытие».</p>`,
    `<p>ПАО Банк «ФК Открытие» без отметки.</p>`,
    `<p>${span('e3', 'org', 'ООО ПАО Банк «ФК Открытие» и партнёры')}</p>`,
  ].join('');
  const cases = [
    {
      name: 'widening: every place where the longer text holds the same short finding, plus free text',
      at: [0, 'ПАО Банк «ФК Открытие»'],
      want: ['m:ПАО Банк «ФК Открытие» e2:Банк', 'm:ПАО Банк «ФК Открытие»', 'm:ПАО Банк «ФК Открытие»', 'e3:ООО ПАО Банк «ФК Открытие» и партнёры'],
    },
    {
      name: 'narrowing: the same cut of the same spelling of the same finding; free text is marked, other findings are not',
      at: [0, 'Банк', 0],
      want: ['m:Банк e2:Банк', 'm:Банк', 'm:Банк', 'e3:ООО ПАО Банк «ФК Открытие» и партнёры'],
    },
    {
      name: 'a new finding on free text leaves other findings alone',
      at: [0, 'Кредитор'],
      want: ['m:Кредитор e1:ПАО Банк e2:Банк', 'e1:ПАО Банк', '', 'e3:ООО ПАО Банк «ФК Открытие» и партнёры'],
    },
  ];
  for (const c of cases) {
    const doc = parseReviewHtml(html);
    const [p, text, nth = 0] = c.at;
    let start = -1;
    for (let k = 0; k <= nth; k++) start = doc.paragraphs[p].text.indexOf(text, start + 1);
    const plan = planCorrection(doc, p, start, start + text.length);
    applyCorrection(doc, plan, 'm', 'org');
    assert.deepEqual(layout(doc), c.want, c.name);
  }
});

test('finalize HTML: occurrences turned down stay plain text, the rest stay finding marks', () => {
  const doc = parseReviewHtml(`<p>${span('e1', 'address', 'Москвы')} и суд города ${span('e1', 'address', 'Москвы')} &amp; «кавычки»</p>`);
  const court = doc.paragraphs[0].occ[1];
  const html = serializeForFinalize(doc, (o) => o !== court);
  assert.equal(html, '<p><mark class="ent ent-address" data-id="e1" data-type="address">Москвы</mark> и суд города Москвы &amp; «кавычки»</p>');
});
