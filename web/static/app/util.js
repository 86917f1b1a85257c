// Small DOM and formatting helpers shared by the application's modules.

export const TYPES = ['person', 'org', 'contact', 'address', 'id'];

export const TYPE_LABELS = {
  person: 'Люди',
  org: 'Организации',
  contact: 'Контакты',
  address: 'Адреса',
  id: 'Идентификаторы',
};

export const TYPE_SINGULAR = {
  person: 'Человек',
  org: 'Организация',
  contact: 'Контакт',
  address: 'Адрес',
  id: 'Идентификатор',
};

export const STATUS_LABELS = {
  confirmed: 'Подтверждено',
  pending: 'Под вопросом',
  rejected: 'Отклонено',
};

export const LINKABLE = new Set(['person', 'org']);

// el('div.cls1.cls2', {attr: value, onclick: fn}, child, 'text', [children])
export function el(selector, attrs, ...children) {
  const [tag, ...classes] = selector.split('.');
  const node = document.createElement(tag || 'div');
  if (classes.length) node.className = classes.join(' ');
  if (attrs && (typeof attrs !== 'object' || attrs instanceof Node || Array.isArray(attrs))) {
    children.unshift(attrs);
    attrs = null;
  }
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith('on') && typeof v === 'function') node.addEventListener(k.slice(2), v);
    else if (k === 'dataset') Object.assign(node.dataset, v);
    else if (k === 'text') node.textContent = v;
    else if (k === 'html') node.innerHTML = v;
    else node.setAttribute(k, v === true ? '' : String(v));
  }
  appendAll(node, children);
  return node;
}

function appendAll(node, children) {
  for (const c of children) {
    if (c === null || c === undefined || c === false) continue;
    if (Array.isArray(c)) appendAll(node, c);
    else node.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
}

export function $(sel, root = document) { return root.querySelector(sel); }
export function $$(sel, root = document) { return Array.from(root.querySelectorAll(sel)); }

export function plural(n, one, few, many) {
  const m10 = n % 10, m100 = n % 100;
  if (m10 === 1 && m100 !== 11) return one;
  if (m10 >= 2 && m10 <= 4 && (m100 < 12 || m100 > 14)) return few;
  return many;
}

export function formatElapsed(ms) {
  const s = Math.floor(ms / 1000);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

export function randomId() {
  const a = new Uint8Array(8);
  crypto.getRandomValues(a);
  return Array.from(a, (b) => b.toString(16).padStart(2, '0')).join('');
}
