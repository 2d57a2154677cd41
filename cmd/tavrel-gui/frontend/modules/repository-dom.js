// Keyed reconciliation of the folder list: the list is built as markup and
// applied to the existing elements by keys, so that focus, open groups,
// selected values and the caret survive a new Snapshot. Keys are matched
// among the children of one parent only.

const keyAttributes = ['data-drawer-id', 'data-repo-id', 'data-idle-key', 'id'];

export function nodeKey(node) {
  if (node.nodeType !== Node.ELEMENT_NODE) return null;
  if (node.classList.contains('server-panel') && node.hasAttribute('data-server-key')) {
    return `server:${node.getAttribute('data-server-key')}`;
  }
  if (node.classList.contains('folder-group')) return `group:${node.className}`;
  if (node.tagName === 'BUTTON' && node.hasAttribute('data-action')) return `action:${node.getAttribute('data-action')}`;
  for (const name of keyAttributes) {
    if (node.hasAttribute(name)) return `${name}=${node.getAttribute(name)}`;
  }
  return null;
}

// The style attribute carries what the page sets through the CSS object
// model (accent colours, measured column widths): markup never holds one,
// so patching leaves it to its owner.
const ownedByScript = new Set(['style']);

function patchAttributes(current, wanted) {
  for (const { name } of [...current.attributes]) {
    if (!ownedByScript.has(name) && !wanted.hasAttribute(name)) current.removeAttribute(name);
  }
  for (const { name, value } of wanted.attributes) {
    if (!ownedByScript.has(name) && current.getAttribute(name) !== value) current.setAttribute(name, value);
  }
}

function patchValue(current, wanted) {
  if (current instanceof HTMLInputElement) {
    if (current.type === 'checkbox' || current.type === 'radio') {
      if (current.checked !== wanted.hasAttribute('checked')) current.checked = wanted.hasAttribute('checked');
    } else if (current.value !== (wanted.getAttribute('value') ?? '')) {
      current.value = wanted.getAttribute('value') ?? '';
    }
  } else if (current instanceof HTMLTextAreaElement) {
    if (current.value !== wanted.textContent) current.value = wanted.textContent;
  } else if (current instanceof HTMLSelectElement) {
    const chosen = wanted.querySelector('option[selected]');
    const value = chosen ? (chosen.getAttribute('value') ?? chosen.textContent) : current.value;
    if (current.value !== value) current.value = value;
  }
}

function sameKind(a, b) {
  return a.nodeType === b.nodeType && a.nodeName === b.nodeName;
}

function place(parent, node, cursor) {
  if (node === cursor) return;
  // The state-preserving move keeps focus and running animations.
  if (typeof parent.moveBefore === 'function' && node.parentNode === parent) {
    try {
      parent.moveBefore(node, cursor);
      return;
    } catch {
      // Fall back to a plain insertion.
    }
  }
  parent.insertBefore(node, cursor);
}

function patch(current, wanted) {
  // An unchanged subtree (most rows of a new Snapshot) is compared natively
  // and left alone.
  if (current.isEqualNode(wanted)) return;
  if (current.nodeType === Node.TEXT_NODE || current.nodeType === Node.COMMENT_NODE) {
    if (current.nodeValue !== wanted.nodeValue) current.nodeValue = wanted.nodeValue;
    return;
  }
  patchAttributes(current, wanted);
  reconcileChildren(current, wanted);
  patchValue(current, wanted);
}

export function reconcileChildren(parent, wantedParent) {
  const keyed = new Map();
  for (const child of parent.childNodes) {
    const key = nodeKey(child);
    if (key !== null && !keyed.has(key)) keyed.set(key, child);
  }
  let cursor = parent.firstChild;
  for (const wanted of [...wantedParent.childNodes]) {
    const key = nodeKey(wanted);
    let reuse = null;
    if (key !== null) {
      const candidate = keyed.get(key);
      if (candidate && sameKind(candidate, wanted)) {
        reuse = candidate;
        keyed.delete(key);
      }
    } else if (cursor && nodeKey(cursor) === null && sameKind(cursor, wanted)) {
      reuse = cursor;
    }
    if (!reuse) {
      parent.insertBefore(wanted.cloneNode(true), cursor);
      continue;
    }
    if (reuse === cursor) cursor = cursor.nextSibling;
    else place(parent, reuse, cursor);
    patch(reuse, wanted);
  }
  while (cursor) {
    const next = cursor.nextSibling;
    parent.removeChild(cursor);
    cursor = next;
  }
}

const parser = typeof document !== 'undefined' ? document.createElement('template') : null;

// Applies the markup to the container; the caller skips unchanged markup.
export function reconcile(container, markup) {
  parser.innerHTML = markup;
  reconcileChildren(container, parser.content);
  parser.innerHTML = '';
}
