// Folder drawers: the realm's drawer document (kept on the server as the
// realm's GUI document, so that every computer of the realm shows the same
// drawers), its rules, the page's cache of it per server and realm, its
// reads, and changes that settle by compare-and-swap with other programs
// editing the same document. Nothing here reaches the DOM except the markup
// builders at the end; the host calls are handed in.
import { escapeHTML } from './escape.js';

export const drawerSchema = 'tavrel.gui.drawers/v1';
export const drawerStoragePrefix = 'tavrel.drawers.v1:';
export const drawerCapability = 'realm.gui_blob.v1';
export const maxDocumentBytes = 32768;
export const maxDrawers = 128;
export const maxAssignments = 2048;
export const maxNameLength = 80;
const readIntervalMs = 30000;
const maxAttempts = 3;
const idPattern = /^[A-Za-z0-9-]{1,80}$/;
const documentKeys = new Set(['schema', 'drawers', 'repos']);
const drawerKeys = new Set(['id', 'name']);

// A failure worded by one catalogue key: "drawers.invalid", "drawers.changed".
export class DrawerError extends Error {
  constructor(key) {
    super(key);
    this.key = key;
  }
}
const invalid = () => new DrawerError('drawers.invalid');
const changed = () => new DrawerError('drawers.changed');

// A random (version 4) UUID. crypto.randomUUID is offered in secure
// contexts only, which a page's own scheme need not be.
export function randomUUID() {
  const b = globalThis.crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

const isRecord = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
export const utf8Bytes = (text) => new TextEncoder().encode(text).length;
export const validDrawerId = (id) => typeof id === 'string' && idPattern.test(id);

// A name as it is stored (trimmed), or null when it may not be one.
export function drawerName(name) {
  if (typeof name !== 'string') return null;
  const trimmed = name.trim();
  if (trimmed === '' || [...name].length > maxNameLength) return null;
  return trimmed;
}

export const emptyDocument = () => ({ drawers: [], repos: {} });

// The document of a text; an empty text has no drawers. Throws
// DrawerError("drawers.invalid") for anything the rules do not allow.
export function parseDrawers(text) {
  if (text === '' || text === undefined || text === null) return emptyDocument();
  if (typeof text !== 'string' || utf8Bytes(text) > maxDocumentBytes) throw invalid();
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    throw invalid();
  }
  if (!isRecord(value) || value.schema !== drawerSchema) throw invalid();
  if (Object.keys(value).some((k) => !documentKeys.has(k))) throw invalid();
  if (!Array.isArray(value.drawers) || value.drawers.length > maxDrawers || !isRecord(value.repos)) throw invalid();
  const drawers = [];
  const ids = new Set();
  for (const d of value.drawers) {
    if (!isRecord(d) || Object.keys(d).some((k) => !drawerKeys.has(k))) throw invalid();
    const name = drawerName(d.name);
    if (!validDrawerId(d.id) || ids.has(d.id) || name === null) throw invalid();
    ids.add(d.id);
    drawers.push({ id: d.id, name });
  }
  const entries = Object.entries(value.repos);
  if (entries.length > maxAssignments) throw invalid();
  const repos = {};
  for (const [repo, drawer] of entries) {
    if (!validDrawerId(repo) || typeof drawer !== 'string' || !ids.has(drawer)) throw invalid();
    repos[repo] = drawer;
  }
  return { drawers, repos };
}

export function validDrawers(text) {
  try {
    parseDrawers(text);
    return true;
  } catch {
    return false;
  }
}

export const serializeDrawers = (doc) => JSON.stringify({ schema: drawerSchema, drawers: doc.drawers, repos: doc.repos });

// One change applied to a document, as a new document. Changes:
// {op: "create", id, name}, {op: "delete", id}, {op: "assign", repo, drawer}
// (an empty drawer unassigns).
export function applyChange(doc, change) {
  const drawers = [...doc.drawers];
  const repos = { ...doc.repos };
  switch (change.op) {
    case 'create': {
      const name = drawerName(change.name);
      if (!validDrawerId(change.id) || name === null) throw invalid();
      if (drawers.some((d) => d.id === change.id) || drawers.length >= maxDrawers) break;
      drawers.push({ id: change.id, name });
      break;
    }
    case 'delete': {
      const at = drawers.findIndex((d) => d.id === change.id);
      if (at >= 0) drawers.splice(at, 1);
      for (const [repo, drawer] of Object.entries(repos)) if (drawer === change.id) delete repos[repo];
      break;
    }
    case 'assign': {
      if (!validDrawerId(change.repo)) throw invalid();
      if (!change.drawer) {
        delete repos[change.repo];
        break;
      }
      // Another program may have deleted it since this page drew its picker.
      if (!drawers.some((d) => d.id === change.drawer)) throw changed();
      repos[change.repo] = change.drawer;
      if (Object.keys(repos).length > maxAssignments) throw invalid();
      break;
    }
    default:
      throw invalid();
  }
  return { drawers, repos };
}

// Commits one change over state {version, data} of scope: the change is
// applied to the newest document the server answers until a swap is taken,
// at most three attempts in all. set(data, expected) is SetGUIBlob. Answers
// the server's new state.
export async function commitChange({ state, change, scope, set }) {
  let current = state;
  for (let attempt = 0; attempt < maxAttempts; attempt += 1) {
    const text = serializeDrawers(applyChange(parseDrawers(current.data), change));
    if (utf8Bytes(text) > maxDocumentBytes) throw invalid();
    const answer = await set(text, current.version ?? '');
    if (!isRecord(answer) || answer.scope !== scope) throw changed();
    parseDrawers(answer.data);
    const next = { scope: answer.scope, version: String(answer.version ?? ''), data: String(answer.data ?? '') };
    if (answer.conflict !== true) return next;
    current = next;
  }
  throw changed();
}

// The hue of a drawer's accent: from its id alone, so that it follows
// neither order, alias nor health.
export function drawerHue(id) {
  let hue = 0;
  for (const ch of String(id)) hue = (hue * 31 + ch.codePointAt(0)) % 360;
  return hue;
}

export const drawersUsable = (snapshot, server) =>
  Boolean(server?.gui_scope) && snapshot?.connected === true && (snapshot.capabilities ?? []).includes(drawerCapability);

const storageKey = (serverId, scope) => drawerStoragePrefix + JSON.stringify([serverId, scope]);

// The page's drawer state of every server and realm. getBlob(serverId) and
// setBlob(serverId, expected, data) are the host calls; changed() is called
// after every read or change ends (re-render and refit); toast(message) shows
// a failed change; newId() makes a drawer id; now() is the clock.
export function createDrawers({ getBlob, setBlob, storage = globalThis.localStorage, changed: onChanged = () => {},
  fail = () => {}, newId = randomUUID, now = () => Date.now() }) {
  const entries = new Map();
  const scopes = new Map(); // server id -> the scope last rendered
  const drafts = new Map();

  function stored(serverId, scope) {
    try {
      const text = storage?.getItem(storageKey(serverId, scope));
      if (!text) return null;
      const copy = JSON.parse(text);
      if (!isRecord(copy) || copy.scope !== scope || typeof copy.data !== 'string' || !validDrawers(copy.data)) return null;
      return { scope, version: String(copy.version ?? ''), data: copy.data };
    } catch {
      return null;
    }
  }

  function entryOf(serverId, scope) {
    const key = JSON.stringify([serverId, scope]);
    let entry = entries.get(key);
    if (!entry) {
      entry = { serverId, scope, state: stored(serverId, scope), ready: false, busy: false, fetching: false, generation: 0, next: 0 };
      entries.set(key, entry);
    }
    return entry;
  }

  // The server's answer as the entry's state, and its copy for the next start.
  function take(entry, state) {
    entry.state = state;
    entry.ready = true;
    try {
      storage?.setItem(storageKey(entry.serverId, entry.scope), JSON.stringify(state));
    } catch {
      // The server keeps the document; the copy only speeds up a start.
    }
  }

  function read(entry) {
    entry.fetching = true;
    entry.next = now() + readIntervalMs;
    const generation = entry.generation;
    const finished = (async () => {
      try {
        const answer = await getBlob(entry.serverId);
        if (scopes.get(entry.serverId) !== entry.scope || entry.generation !== generation) return;
        if (!isRecord(answer) || answer.scope !== entry.scope || !validDrawers(answer.data ?? '')) {
          entry.ready = false;
          return;
        }
        take(entry, { scope: answer.scope, version: String(answer.version ?? ''), data: String(answer.data ?? '') });
      } catch (error) {
        entry.ready = false;
        console.debug('Tavrel drawer read failed', error);
      } finally {
        entry.fetching = false;
        onChanged();
      }
    })();
    return finished;
  }

  return {
    drafts,
    // The drawer layout of a server for one render; starts a read when one
    // is due. Answers {usable, ready, busy, fetching, doc}: doc is the
    // document to lay out (null: lay out without drawers).
    layout(snapshot, server) {
      if (!server?.gui_scope || !(snapshot?.capabilities ?? []).includes(drawerCapability)) {
        return { usable: false, shown: false, ready: false, busy: false, fetching: false, doc: null };
      }
      scopes.set(server.id, server.gui_scope);
      const entry = entryOf(server.id, server.gui_scope);
      const usable = drawersUsable(snapshot, server);
      if (usable && !entry.fetching && !entry.busy && now() >= entry.next) read(entry);
      let doc = null;
      try {
        doc = entry.state ? parseDrawers(entry.state.data) : null;
      } catch {
        doc = null;
      }
      return { usable, shown: true, ready: entry.ready, busy: entry.busy, fetching: entry.fetching, doc };
    },
    // One change of a server's drawers; answers whether it was made. A
    // create takes a new id here.
    async change(snapshot, server, change) {
      if (!drawersUsable(snapshot, server)) return false;
      const entry = entryOf(server.id, server.gui_scope);
      if (!entry.ready || entry.busy) return false;
      entry.generation += 1;
      entry.busy = true;
      onChanged();
      try {
        const wanted = change.op === 'create' ? { ...change, id: newId() } : change;
        const state = await commitChange({
          state: entry.state ?? { version: '', data: '' },
          change: wanted,
          scope: entry.scope,
          set: (data, expected) => setBlob(server.id, expected, data),
        });
        if (scopes.get(server.id) !== entry.scope) throw changed();
        take(entry, state);
        if (change.op === 'create') drafts.delete(server.id);
        return true;
      } catch (error) {
        entry.next = 0;
        fail(error instanceof DrawerError ? error.key : 'drawers.failed', error);
        return false;
      } finally {
        entry.busy = false;
        onChanged();
      }
    },
    // For tests: the read in flight of a server, settled.
    entry: (serverId, scope) => entries.get(JSON.stringify([serverId, scope])),
  };
}

// --- markup --------------------------------------------------------------------

const e = escapeHTML;

export const toolbarKey = (server) => JSON.stringify([server.id, 'drawer-toolbar', server.gui_scope ?? '']);

// The toolbar above a server's folders: the form that creates a drawer.
// open: the block was left open; it keeps its state by key like the
// list's other collapsible groups.
export function toolbarHTML(server, layout, t, draft = '', open = false) {
  const disabled = layout.usable && layout.ready && !layout.busy ? '' : ' disabled';
  const status = layout.ready
    ? ''
    : `<p class="drawers-status">${e(t(layout.fetching ? 'drawers.loading' : 'drawers.unavailable'))}</p>`;
  const id = `drawer-name-${encodeURIComponent(server.id).replace(/[^A-Za-z0-9_-]/g, '_')}`;
  return (
    `<details class="folder-fold drawer-toolbar" data-idle-key="${e(toolbarKey(server))}"${open ? ' open' : ''}><summary>${e(t('drawers.organize'))}</summary>` +
    `<form class="drawer-form" data-drawer-form data-idle-key="drawer-form">` +
    `<label for="${e(id)}">${e(t('drawers.name'))}</label>` +
    `<input type="text" id="${e(id)}" name="name" required maxlength="${maxNameLength}" value="${e(draft)}"${disabled}>` +
    `<button type="submit"${disabled}>${e(t('drawers.create'))}</button></form>${status}</details>`
  );
}

// The picker of one folder row.
export function pickerHTML(repo, layout, t) {
  const current = layout.doc?.repos[repo.id] ?? '';
  const disabled = layout.usable && layout.ready && !layout.busy ? '' : ' disabled';
  const options = [['', t('drawers.none')], ...layout.doc.drawers.map((d) => [d.id, d.name])]
    .map(([id, name]) => `<option value="${e(id)}"${id === current ? ' selected' : ''}>${e(name)}</option>`)
    .join('');
  return `<label class="drawer-picker" data-idle-key="drawer-picker"><span>${e(t('drawers.move'))}</span><select data-drawer-picker${disabled}>${options}</select></label>`;
}

// The header of one drawer's group.
export function drawerSummaryHTML(drawer, count, layout, t) {
  const disabled = layout.usable && layout.ready && !layout.busy ? '' : ' disabled';
  return (
    `<summary><span class="drawer-mark" aria-hidden="true"></span>${e(drawer.name)} <span class="count">${count}</span>` +
    `<button type="button" class="icon-button drawer-delete" data-drawer-delete title="${e(t('drawers.deleteHint'))}" aria-label="${e(
      t('drawers.delete'),
    )}"${disabled}>🗑</button></summary>`
  );
}

// Drawer hues are set through the CSS object model: the page's policy
// refuses style attributes in markup.
export function applyDrawerHues(container) {
  for (const group of container.querySelectorAll('.drawer-group[data-drawer-id]')) {
    const colour = `hsl(${drawerHue(group.getAttribute('data-drawer-id'))} 48% 58%)`;
    if (group.style.getPropertyValue('--drawer') !== colour) group.style.setProperty('--drawer', colour);
  }
}
