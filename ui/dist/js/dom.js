// Building the page from data. Everything the API sends reaches the page as text nodes or
// attribute values, never as markup, so a job named "<img src=x onerror=alert(1)>" shows exactly
// those characters.

const PROPERTIES = new Set(['value', 'checked', 'disabled', 'hidden', 'selected', 'open']);

const SVG_NS = 'http://www.w3.org/2000/svg';

// h('button', {class: 'x', onclick: fn}, 'Run now') -> <button class="x">Run now</button>.
// Children may be nodes, strings, numbers, arrays of those, or null/false (skipped). A key that
// starts with "on" takes a function only: anything else (a string of code, say) is refused with
// a TypeError instead of becoming an event-handler attribute.
export function h(tag, attrs = {}, ...children) {
  return build(document.createElement(tag), attrs, children);
}

// The same for SVG elements: svg('rect', {x: 1, width: 4}).
export function svg(tag, attrs = {}, ...children) {
  return build(document.createElementNS(SVG_NS, tag), attrs, children);
}

function build(el, attrs, children) {
  for (const [key, value] of Object.entries(attrs || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (/^on/i.test(key)) {
      if (typeof value !== 'function') throw new TypeError(`${key} takes a function, not ${typeof value}`);
      el.addEventListener(key.slice(2).toLowerCase(), value);
    } else if (PROPERTIES.has(key) && !(el instanceof SVGElement)) {
      el[key] = value;
    } else {
      el.setAttribute(key, value === true ? '' : String(value));
    }
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    if (Array.isArray(child)) append(el, child);
    else if (child instanceof Node) el.appendChild(child);
    else el.appendChild(document.createTextNode(String(child)));
  }
}

// Replaces el's children.
export function fill(el, ...children) {
  el.replaceChildren();
  append(el, children);
  return el;
}

// Sets el's text only when it changed, so a refresh does not disturb selection or screen readers.
export function setText(el, text) {
  const t = String(text ?? '');
  if (el.textContent !== t) el.textContent = t;
}

let uid = 0;
// A fresh id for label/description links.
export function newID(prefix) {
  uid += 1;
  return `${prefix}-${uid}`;
}

// A labelled form field: label, control, hint and a message slot for validation errors. The
// control is described by the hint and the message, and marked invalid while a message shows.
export function field(label, control, hint) {
  const id = control.id || newID('f');
  control.id = id;
  const hintEl = hint ? h('p', {class: 'hint', id: `${id}-hint`}, hint) : null;
  const msg = h('p', {class: 'field-error', id: `${id}-error`, hidden: true});
  control.setAttribute('aria-describedby', [hintEl && hintEl.id, msg.id].filter(Boolean).join(' '));
  const wrap = h('div', {class: 'field'}, h('label', {for: id}, label), control, hintEl, msg);
  const f = {
    el: wrap,
    control,
    setError(text) {
      msg.textContent = text || '';
      msg.hidden = !text;
      if (text) control.setAttribute('aria-invalid', 'true');
      else control.removeAttribute('aria-invalid');
    },
  };
  // A message is about what was sent; once the value changes it no longer applies.
  control.addEventListener('input', () => f.setError(''));
  return f;
}

// Asks the user to confirm an action in a modal dialog; resolves true when confirmed.
export function confirmAction(title, text, okLabel) {
  const dialog = document.getElementById('confirm');
  document.getElementById('confirm-title').textContent = title;
  document.getElementById('confirm-text').textContent = text;
  document.getElementById('confirm-ok').textContent = okLabel;
  const opener = document.activeElement;
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => {
      if (opener && opener.isConnected) opener.focus();
      resolve(dialog.returnValue === 'ok');
    }, {once: true});
    dialog.returnValue = '';
    dialog.showModal();
  });
}

// Shows a short message in the shared live region.
export function flash(text, kind = 'info') {
  const el = document.getElementById('flash');
  el.className = `flash ${kind}`;
  el.textContent = text;
  clearTimeout(flash.timer);
  flash.timer = setTimeout(() => { el.textContent = ''; el.className = 'flash'; }, 6000);
}
