// The reviewed document as paragraphs of plain text with marked occurrences.
// The service's review HTML is parsed into this model once; the screen is drawn
// from it and the HTML sent back at finalize is written from it, so nothing the
// screen adds for display (tags, badges) can leak into the returned document.

const P_RE = /<p>([\s\S]*?)<\/p>/g;
const SPAN_RE = /<span class="ent" data-id="([^"]+)" data-type="([^"]+)">([\s\S]*?)<\/span>/g;

export function escapeHtml(s) {
  return s
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#x27;');
}

const NAMED = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: '\u00a0' };

export function unescapeHtml(s) {
  return s.replace(/&(#x[0-9a-fA-F]+|#[0-9]+|[a-zA-Z]+);/g, (m, ref) => {
    if (ref[0] === '#') {
      const cp = ref[1] === 'x' || ref[1] === 'X' ? parseInt(ref.slice(2), 16) : parseInt(ref.slice(1), 10);
      try { return String.fromCodePoint(cp); } catch { return m; }
    }
    return ref in NAMED ? NAMED[ref] : m;
  });
}

// Every marked occurrence has a key of its own, so the screen can find its element and a
// decision can name one occurrence; keys are never reused within a page's life.
let lastKey = 0;
export function newKey() { return ++lastKey; }

// Review HTML → {paragraphs: [{text, occ: [{key, start, end, id, type, st?}]}]}, offsets in
// JavaScript string units within the paragraph. `st` is a decision for this occurrence only.
export function parseReviewHtml(html) {
  const paragraphs = [];
  for (const pm of html.matchAll(P_RE)) {
    const content = pm[1];
    let text = '';
    const occ = [];
    let last = 0;
    for (const sm of content.matchAll(SPAN_RE)) {
      text += unescapeHtml(content.slice(last, sm.index).replace(/<[^>]+>/g, ''));
      const inner = unescapeHtml(sm[3].replace(/<[^>]+>/g, ''));
      occ.push({ key: newKey(), start: text.length, end: text.length + inner.length, id: sm[1], type: sm[2] });
      text += inner;
      last = sm.index + sm[0].length;
    }
    text += unescapeHtml(content.slice(last).replace(/<[^>]+>/g, ''));
    paragraphs.push({ text, occ });
  }
  if (!paragraphs.length) paragraphs.push({ text: '', occ: [] });
  return { paragraphs };
}

// The document in the returned form: every marked occurrence as a finding mark
// "<mark class=.. data-id=.. data-type=..>", paragraphs as bare "<p>". An occurrence that
// `keep` turns down is written as plain text, so it stays as it is in every output.
export function serializeForFinalize(doc, keep = () => true) {
  let out = '';
  for (const p of doc.paragraphs) {
    out += '<p>';
    let cursor = 0;
    for (const o of p.occ) {
      if (!keep(o)) continue;
      out += escapeHtml(p.text.slice(cursor, o.start));
      out += `<mark class="ent ent-${o.type}" data-id="${o.id}" data-type="${o.type}">`;
      out += escapeHtml(p.text.slice(o.start, o.end)) + '</mark>';
      cursor = o.end;
    }
    out += escapeHtml(p.text.slice(cursor)) + '</p>';
  }
  return out;
}

// Where the text occurs verbatim in a paragraph without overlapping a marked
// occurrence (or an earlier hit). Returns [{p, start, end}].
export function findFreeOccurrences(doc, needle) {
  const hits = [];
  if (!needle) return hits;
  doc.paragraphs.forEach((p, pi) => {
    let from = 0;
    for (;;) {
      const at = p.text.indexOf(needle, from);
      if (at < 0) break;
      const end = at + needle.length;
      const clash = p.occ.some((o) => at < o.end && o.start < end);
      if (clash) {
        from = at + 1;
      } else {
        hits.push({ p: pi, start: at, end });
        from = end;
      }
    }
  });
  return hits;
}

export function addOccurrences(doc, hits, id, type) {
  for (const h of hits) {
    const p = doc.paragraphs[h.p];
    p.occ.push({ key: newKey(), start: h.start, end: h.end, id, type });
    p.occ.sort((a, b) => a.start - b.start);
  }
}

// id → [{p, o}] in document order, and key → {p, o}.
export function indexOccurrences(doc) {
  const byId = new Map();
  const byKey = new Map();
  doc.paragraphs.forEach((para, p) => {
    for (const o of para.occ) {
      const ref = { p, o };
      byKey.set(o.key, ref);
      const list = byId.get(o.id);
      if (list) list.push(ref); else byId.set(o.id, [ref]);
    }
  });
  return { byId, byKey };
}

// Where the marked occurrences would go if [start, end) of paragraph `p` became one
// occurrence of a new finding: the occurrences it replaces there, and the other places
// where the same text should follow (free text, or the same correction of the same
// findings). Returns {text, replaced: [occ], places: [{p, start, end, drop: [occ]}]}.
export function planCorrection(doc, p, start, end) {
  const para = doc.paragraphs[p];
  const text = para.text.slice(start, end);
  const replaced = para.occ.filter((o) => o.start < end && start < o.end);
  const ids = new Set(replaced.map((o) => o.id));
  // Narrowing: the selection lies inside one occurrence; elsewhere the same spelling of the
  // same finding is narrowed the same way.
  const inside = replaced.length === 1 && replaced[0].start <= start && end <= replaced[0].end ? replaced[0] : null;
  const insideText = inside ? para.text.slice(inside.start, inside.end) : '';
  const places = [{ p, start, end, drop: replaced }];
  doc.paragraphs.forEach((q, qi) => {
    let from = 0;
    for (;;) {
      const at = q.text.indexOf(text, from);
      if (at < 0) break;
      const stop = at + text.length;
      from = at + 1;
      if (qi === p && at === start) continue;
      const clash = q.occ.filter((o) => o.start < stop && at < o.end);
      let ok = false;
      if (!clash.length) ok = true;
      else if (inside) {
        const o = clash[0];
        ok = clash.length === 1 && o.id === inside.id && at - o.start === start - inside.start &&
          q.text.slice(o.start, o.end) === insideText;
      } else {
        ok = clash.every((o) => ids.has(o.id) && at <= o.start && o.end <= stop);
      }
      if (!ok) continue;
      if (places.some((pl) => pl.p === qi && pl.start < stop && at < pl.end)) continue;
      places.push({ p: qi, start: at, end: stop, drop: clash });
      from = stop;
    }
  });
  return { text, replaced, places };
}

// Applies a plan: drops the replaced occurrences and marks every place with `id`.
export function applyCorrection(doc, plan, id, type) {
  const byPara = new Map();
  for (const pl of plan.places) {
    const para = doc.paragraphs[pl.p];
    const drop = new Set(pl.drop);
    para.occ = para.occ.filter((o) => !drop.has(o));
    para.occ.push({ key: newKey(), start: pl.start, end: pl.end, id, type });
    byPara.set(pl.p, true);
  }
  for (const p of byPara.keys()) doc.paragraphs[p].occ.sort((a, b) => a.start - b.start);
  return [...byPara.keys()];
}

export function countOccurrences(doc) {
  const counts = new Map();
  for (const p of doc.paragraphs) for (const o of p.occ) counts.set(o.id, (counts.get(o.id) || 0) + 1);
  return counts;
}

export function documentText(doc) {
  return doc.paragraphs.map((p) => p.text).join('\n\n');
}
