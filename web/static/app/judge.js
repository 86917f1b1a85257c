// What the local model did with the findings: a mark on each finding it ruled on, a note above
// the document and a summary beside the result.
import { el, plural } from './util.js';

// The model rules on names, organizations and addresses; contacts and identifiers are left to the rules.
const JUDGED = new Set(['person', 'org', 'address']);

function count(n, one, few, many) {
  return `${n} ${plural(n, one, few, many)}`;
}

function seconds(j) {
  return typeof j.seconds === 'number' ? `${j.seconds.toLocaleString('ru-RU')} с` : '';
}

// The mark on one finding of the list, or null.
export function judgeFlag(ent, judge) {
  if (!judge || !ent || ent.manual || !JUDGED.has(ent.type)) return null;
  if (ent.boundsChanged) {
    return el('span.flag-judge.judge-bounds', { title: 'Модель предложила другие границы фрагмента — проверьте их' },
      'ИИ уточнил границы');
  }
  if (ent.modelChecked) {
    return el('span.flag-judge.judge-ok', { title: 'Модель подтвердила, что это нужно скрыть' }, 'ИИ подтвердил');
  }
  if (Number(ent.confidence) < 90) {
    return el('span.flag-judge.judge-left', { title: 'Модель не решила за вас: посмотрите сами' }, 'ИИ оставил вам');
  }
  return null;
}

// One line of what the check did: "проверено 5: подтверждено 2, …".
export function judgeLine(j) {
  const parts = [
    `подтверждено ${j.approved ?? 0}`,
    `убрано ${j.rejected ?? 0}`,
    `уточнены границы ${j.changed ?? 0}`,
    `под вопросом ${j.unsure ?? 0}`,
  ];
  if (j.skipped) parts.push(`не проверено ${j.skipped}`);
  const time = seconds(j);
  return `проверено ${j.sent ?? 0}: ${parts.join(', ')}` + (time ? ` · ${time}` : '');
}

// The note above the document: { text, kind } or null when there is nothing to say.
export function judgeNote(judge, reason) {
  if (judge) {
    const sent = judge.sent ?? 0;
    let text = `Локальная модель проверила ${count(sent, 'находку', 'находки', 'находок')}: ` +
      `подтвердила ${judge.approved ?? 0}, убрала ${judge.rejected ?? 0}, уточнила границы ${judge.changed ?? 0}, ` +
      `оставила под вопросом ${judge.unsure ?? 0}` + (judge.skipped ? `, не успела проверить ${judge.skipped}` : '') +
      (seconds(judge) ? ` · ${seconds(judge)}` : '') + '.';
    if (judge.error) {
      text += ` Проверка прервалась: ${judge.error} Непроверенные находки показаны так, как их нашли правила.`;
    }
    return { text, kind: judge.error ? 'warn' : 'info' };
  }
  if (reason) {
    return { text: `Модель не использовалась: ${reason} Показаны находки правил — проверьте их внимательнее.`, kind: 'warn' };
  }
  return null;
}

// The part of the result's report about the model, or null when no model took part.
export function judgeReport(judge, reason) {
  if (!judge && !reason) return null;
  const why = (judge && judge.error) || reason;
  return el('div.report-judge.small',
    el('strong', 'Проверка моделью: '),
    judge ? judgeLine(judge) : 'не выполнялась, находки только от правил',
    why ? el('div.judge-reason', 'Причина отката к правилам: ' + why) : null);
}
