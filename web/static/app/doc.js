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

// Review HTML → {paragraphs: [{text, occ: [{start, end, id, type}]}]}, offsets in
// JavaScript string units within the paragraph.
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
      occ.push({ start: text.length, end: text.length + inner.length, id: sm[1], type: sm[2] });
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
// "<mark class=.. data-id=.. data-type=..>", paragraphs as bare "<p>".
export function serializeForFinalize(doc) {
  let out = '';
  for (const p of doc.paragraphs) {
    out += '<p>';
    let cursor = 0;
    for (const o of p.occ) {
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
    p.occ.push({ start: h.start, end: h.end, id, type });
    p.occ.sort((a, b) => a.start - b.start);
  }
}

export function countOccurrences(doc) {
  const counts = new Map();
  for (const p of doc.paragraphs) for (const o of p.occ) counts.set(o.id, (counts.get(o.id) || 0) + 1);
  return counts;
}

export function documentText(doc) {
  return doc.paragraphs.map((p) => p.text).join('\n\n');
}
