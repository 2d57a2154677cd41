// Texts shared by the dashboard's cards, banners and dialogs: names with
// their fallbacks, the short date and time, the journal's time, and the
// region writer that leaves unchanged markup alone.
import { escapeHTML } from './escape.js';
import { getLocale, t } from './i18n.js';
import { parseTime } from './format.js';

export const esc = escapeHTML;

export function shortTime(value) {
  if (value === undefined || value === null || value === '') return 'czas nieznany';
  const ms = parseTime(value);
  if (ms === null) return String(value);
  return new Intl.DateTimeFormat(getLocale(), {
    day: '2-digit', month: '2-digit', year: 'numeric', hour: '2-digit', minute: '2-digit',
  }).format(ms);
}

export function exactTime(value) {
  const ms = parseTime(value);
  if (ms === null) return String(value ?? '');
  return new Intl.DateTimeFormat(getLocale(), { dateStyle: 'medium', timeStyle: 'medium' }).format(ms);
}

// Journal time: recent entries relative, today's by the clock, older ones
// by calendar days; an unparseable time falls back to the host's wording.
export function journalTime(entry, now = Date.now()) {
  const ms = parseTime(entry?.timestamp);
  if (ms === null) return String(entry?.relative_time ?? '');
  const seconds = (now - ms) / 1000;
  const relative = new Intl.RelativeTimeFormat(getLocale(), { numeric: 'auto' });
  if (seconds < 60) return t('time.justNow');
  if (seconds < 600) return relative.format(-Math.floor(seconds / 60), 'minute');
  const then = new Date(ms);
  const today = new Date(now);
  if (then.toDateString() === today.toDateString()) {
    return new Intl.DateTimeFormat(getLocale(), { hour: '2-digit', minute: '2-digit' }).format(ms);
  }
  const day = (d) => Date.UTC(d.getFullYear(), d.getMonth(), d.getDate()) / 86400000;
  return relative.format(day(then) - day(today), 'day');
}

export function messageText(message) {
  if (!message || typeof message.key !== 'string') return '';
  return t(message.key, message.args ?? {});
}

export function entrySummary(entry) {
  return entry?.summary_message ? messageText(entry.summary_message) : String(entry?.summary ?? '');
}

export function entryDetails(entry) {
  const messages = Array.isArray(entry?.details_messages) ? entry.details_messages : [];
  if (messages.length > 0) return messages.map(messageText).join(' ');
  return String(entry?.details ?? '');
}

export function repoName(snapshot, id, fallback = 'Tavrel') {
  if (!id) return fallback;
  const repo = (snapshot.repositories ?? []).find((r) => r.id === id);
  return repo?.display_name || id;
}

export function serverName(snapshot, id, fallback) {
  const server = (snapshot.servers ?? []).find((s) => s.id === id);
  return server?.display_name || id || fallback;
}

export const pendingHolderRequests = (snapshot) =>
  (snapshot.lock_release_requests ?? []).filter((q) => q.role === 'holder' && q.state === 'pending');

export const unreadNotices = (snapshot) => (snapshot.notices ?? []).filter((n) => !n.acked);

// Writes markup into a region only when it differs from the last written,
// so that live regions do not announce the same content again.
export function writeRegion(el, markup) {
  if (!el) return false;
  if (el.__markup === markup) return false;
  el.innerHTML = markup;
  el.__markup = markup;
  return true;
}

export function show(el, visible) {
  if (el && el.hidden === visible) el.hidden = !visible;
}
