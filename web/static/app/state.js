// Everything the page knows about the current document. Statuses and links live
// here until finalize: the service keeps neither.

export const state = {
  config: { desktop: false, gigachat_key_configured: false },
  screen: 'input',
  uploadId: null,
  uploadName: '',
  sourceName: '',    // file name of the reviewed document, for download names
  sessionId: null,
  entities: {},      // id → {type, role, text, confidence, idTag, occurrences, manual?, ...}
  order: [],         // entity ids in list order (detected first, manual after)
  statuses: {},      // id → "confirmed" | "pending" | "rejected"
  links: {},         // id → id of the spelling whose tag it takes
  doc: null,         // parsed review document (doc.js)
  counts: new Map(), // id → marks in the document
  judge: null,
  fallbackReason: '', // why no model (or only part of it) took part
  filter: 'all',
  selectedId: null,
  cursorKey: null,   // key of the current occurrence of the selected finding
  result: null,      // last finalize / relink answer
  downloadId: null,
  dirtyAfterResult: false,
};

export function resetReview() {
  Object.assign(state, {
    sessionId: null, entities: {}, order: [], statuses: {}, links: {}, doc: null,
    counts: new Map(), judge: null, fallbackReason: '', filter: 'all', selectedId: null, cursorKey: null, result: null,
    downloadId: null, dirtyAfterResult: false,
  });
}

export function statusOf(id) {
  return state.statuses[id] || 'confirmed';
}

// The spelling whose tag this one shows: follows links, gives up on a cycle.
export function linkRoot(id) {
  const seen = new Set([id]);
  let cur = id;
  while (state.links[cur] !== undefined) {
    const next = state.links[cur];
    if (seen.has(next) || !state.entities[next]) return id;
    seen.add(next);
    cur = next;
  }
  return cur;
}

export function effectiveTag(id) {
  const root = linkRoot(id);
  return (state.entities[root] || state.entities[id] || {}).idTag || '';
}
