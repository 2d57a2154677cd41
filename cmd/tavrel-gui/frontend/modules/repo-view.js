// The folder list's view preferences (age thresholds and manual marks, kept
// in browser storage and shared with the folder window), the age sections and
// the order of folders.
import { parseTime } from './format.js';

export const viewStorageKey = 'tavrel.repo-view.v1';
const defaults = Object.freeze({ inactive: 14, archive: 30, archived: {}, unarchived: {} });
const dayMs = 24 * 60 * 60 * 1000;

const days = (value, fallback) => (Number.isInteger(value) && value >= 0 && value <= 36500 ? value : fallback);
const marks = (value) => (value && typeof value === 'object' && !Array.isArray(value) ? value : {});

export function normalizeViewPreferences(value) {
  const v = value && typeof value === 'object' ? value : {};
  return {
    inactive: days(v.inactive, defaults.inactive),
    archive: days(v.archive, defaults.archive),
    archived: marks(v.archived),
    unarchived: marks(v.unarchived),
  };
}

export function readViewPreferences() {
  try {
    const text = globalThis.localStorage.getItem(viewStorageKey);
    return normalizeViewPreferences(text ? JSON.parse(text) : null);
  } catch {
    return normalizeViewPreferences(null);
  }
}

// Stores the record and tells every window of this page; a storage failure
// is thrown to the caller.
export function saveViewPreferences(prefs) {
  const record = normalizeViewPreferences(prefs);
  globalThis.localStorage.setItem(viewStorageKey, JSON.stringify(record));
  globalThis.dispatchEvent(new Event('tavrel:repo-view'));
  return record;
}

export const folderKey = (repo) => JSON.stringify([repo.server_id ?? '', repo.id ?? '']);

// A mark holds only while the folder's last commit is the one it was set at.
const markHolds = (set, repo) =>
  Object.hasOwn(set, folderKey(repo)) && repo.last_commit_at && set[folderKey(repo)] === repo.last_commit_at;

export function ageInDays(repo, now) {
  const at = parseTime(repo.last_commit_at);
  if (at === null || at <= 0 || at > now) return null;
  return (now - at) / dayMs;
}

export function folderSection(repo, prefs, now, hasUnreadNotice) {
  if (hasUnreadNotice) return 'active';
  if (!repo.can_fold_inactive) return 'active';
  if (markHolds(prefs.archived, repo)) return 'archived';
  const age = ageInDays(repo, now);
  if (age === null) return 'active';
  if (prefs.archive > 0 && age > prefs.archive && !markHolds(prefs.unarchived, repo)) return 'archived';
  if (prefs.inactive > 0 && age > prefs.inactive) return 'inactive';
  return 'active';
}

const collator = new Intl.Collator('pl');
const commitTime = (repo) => parseTime(repo.last_commit_at) ?? 0;
const shownName = (repo) => repo.display_name || repo.id || '';

export function compareFolders(a, b) {
  return (
    commitTime(b) - commitTime(a) ||
    collator.compare(shownName(a), shownName(b)) ||
    (a.id < b.id ? -1 : a.id > b.id ? 1 : 0)
  );
}
