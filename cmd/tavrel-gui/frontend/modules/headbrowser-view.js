// The server browser's rows: the order of a listing, a file's type badge
// and size, an entry's availability label and the actions a row offers for
// the repository the window shows. Pure functions of their arguments.
import { formatNumber, getLocale } from './i18n.js';

const collator = () => new Intl.Collator(getLocale(), { numeric: true, sensitivity: 'base' });

// Folders first, then by name: numeric, case- and accent-insensitive.
export function sortEntries(entries) {
  const c = collator();
  const list = Array.isArray(entries) ? entries.filter((e) => e && typeof e === 'object') : [];
  return list.sort((a, b) => {
    const fa = a.kind === 'dir' ? 0 : 1;
    const fb = b.kind === 'dir' ? 0 : 1;
    return fa - fb || c.compare(String(a.name ?? ''), String(b.name ?? ''));
  });
}

// The text after the last dot, at most six characters, upper case; "—"
// without one, for a leading dot or a trailing one.
export function typeBadge(name) {
  const n = String(name ?? '');
  const dot = n.lastIndexOf('.');
  if (dot <= 0 || dot === n.length - 1) return '—';
  return n.slice(dot + 1, dot + 7).toUpperCase();
}

const units = ['B', 'KB', 'MB', 'GB', 'TB'];

// Steps of 1024 up to terabytes: bytes without decimals, one decimal above.
export function sizeText(bytes) {
  let value = Number(bytes);
  if (!Number.isFinite(value) || value < 0) value = 0;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const digits = unit === 0 ? 0 : 1;
  return `${formatNumber(value, { minimumFractionDigits: digits, maximumFractionDigits: digits })} ${units[unit]}`;
}

const availabilities = new Set(['remote', 'hybrid', 'local']);

// The availability word of an entry; empty when it shows none.
export function availabilityOf(entry) {
  if (availabilities.has(entry.availability)) return entry.availability;
  if (entry.kind === 'file' && !entry.availability) return entry.local ? 'local' : 'remote';
  return '';
}

// The actions of a row, in order, each {kind, key, disabled}.
export function rowActions(entry, repo) {
  const folder = entry.kind === 'dir';
  const partial = repo.attached && repo.sparse;
  const out = [];
  if (repo.can_move && partial && repo.access === 'rw' && folder) out.push({ kind: 'move', key: 'headBrowser.move' });
  if (!folder) out.push({ kind: 'preview', key: 'headBrowser.preview' });
  if (entry.local) out.push({ kind: 'open', key: 'headBrowser.openLocal' });
  if (!entry.local || (folder && repo.can_batch)) out.push({ kind: 'materialize', key: 'headBrowser.materialize' });
  if (partial && repo.can_release && ((!folder && entry.local) || (folder && repo.can_batch))) {
    const held = folder && !['hybrid', 'local'].includes(entry.availability);
    out.push({ kind: 'release', key: 'headBrowser.release', disabled: held });
  }
  return out;
}

// The copy's status key.
export function statusKey(repo) {
  if (!repo?.attached) return 'headBrowser.statusNone';
  return repo.sparse ? 'headBrowser.statusSparse' : 'headBrowser.statusFull';
}

// The breadcrumb's segments of a repository path: each with its prefix.
export function crumbs(path) {
  const parts = String(path ?? '').split('/').filter((p) => p !== '');
  return parts.map((name, i) => ({ name, path: parts.slice(0, i + 1).join('/') }));
}

export const parentOf = (path) => String(path ?? '').split('/').filter((p) => p !== '').slice(0, -1).join('/');
export const joinPath = (folder, name) => (folder ? `${folder}/${name}` : String(name));
