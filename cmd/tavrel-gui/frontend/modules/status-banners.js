// The dashboard's banners: synchronisation pause, memory safety, the
// decisions that hold a folder, unread announcements and lock-release
// requests, the hero heading they colour, and the pending actions.
import { t, tn } from './i18n.js';
import { esc, pendingHolderRequests, repoName, shortTime, show, unreadNotices, writeRegion } from './card-text.js';

const memoryPhases = new Set(['warning', 'draining', 'deferred', 'cooldown', 'restarting', 'recovery_required']);

function pauseKey(pause) {
  if (pause.draining) return 'pause.draining';
  if (pause.manual && pause.draft) return 'pause.both';
  return pause.manual ? 'pause.manual' : 'pause.draft';
}

function decisions(s) {
  const repos = s.repositories ?? [];
  const alert = (r, prefix, kind) => `<div class="decision-alert" data-gesture-row data-repo-id="${esc(r.id)}" data-server-id="${esc(r.server_id)}">
<strong>${esc(t(`${prefix}.paused`, { name: r.display_name || r.id }))}</strong><p>${esc(t(`${prefix}.help`))}</p>
<button type="button" data-action="${kind}">${esc(t(`${prefix}.resolve`))}</button></div>`;
  return [
    ...repos.filter((r) => r.intent_resolution_required).map((r) => alert(r, 'intent', 'resolve_intents')),
    ...repos.filter((r) => r.commit_recovery_required).map((r) => alert(r, 'commitRecovery', 'resolve_commit_recovery')),
  ];
}

function pendingLine(s, action) {
  const state = !s.connected
    ? t('progress.connection')
    : action.phase === 'awaiting_projection'
      ? t('progress.projection')
      : t('progress.running');
  const where = action.repo_id ? repoName(s, action.repo_id) : 'Tavrel';
  return `<div class="pending-action"><span class="spinner" aria-hidden="true"></span><strong>${esc(action.label || t('progress.action'))}</strong> <span>${esc(where)} · ${esc(state)}</span></div>`;
}

// The hero heading: decisions, then unread announcements, then the state of
// the folders. Without the service only the last known state is there to
// tell, so the heading says so and since when instead of claiming, in the
// accent colour, that the folders are in step.
function heroHeading(s, deciding, unread) {
  if (deciding) return { title: { key: 'hero.waitTitle' }, accent: { key: 'hero.waitAccent' } };
  if (unread) return { title: { key: 'hero.shoutTitle' }, accent: { key: 'hero.shoutAccent' } };
  if (!s.connected) {
    const title = s.last_refresh
      ? { key: 'fresh.cached', args: { date: shortTime(s.last_refresh) } }
      : { key: 'fresh.noCache' };
    return { title, accent: null };
  }
  return { title: { key: 'hero.title' }, accent: { key: 'hero.accent' } };
}

// A part of the heading, or none. A text with arguments keeps no catalogue
// key on its element: a change of language would word it without them, and
// the render that follows that change words it whole.
function headingPart(el, part) {
  const text = part ? t(part.key, part.args) : '';
  if (part && !part.args) el.dataset.i18n = part.key;
  else delete el.dataset.i18n;
  el.hidden = !part;
  if (el.textContent !== text) el.textContent = text;
}

// root holds the regions by their data-region; their open buttons
// (data-open) are taken by the dialogs.
export function renderBanners(root, s) {
  const region = (name) => root.querySelector(`[data-region="${name}"]`);
  const pause = s.sync_pause ?? {};
  const paused = Boolean(pause.manual || pause.draft);
  const pauseBanner = region('pause');
  show(pauseBanner, paused);
  writeRegion(pauseBanner, paused ? `<p>${esc(t(pauseKey(pause)))}</p>` : '');
  document.getElementById('pulse')?.toggleAttribute('data-paused', paused);

  const phase = s.memory_safety?.phase;
  const memory = region('memory');
  show(memory, memoryPhases.has(phase));
  writeRegion(memory, memoryPhases.has(phase) ? `<p>${esc(t(`memory.${phase}`))}</p>` : '');

  const alerts = decisions(s);
  writeRegion(region('decisions'), alerts.join(''));

  const unread = unreadNotices(s);
  const notices = region('announcement');
  show(notices, unread.length > 0);
  writeRegion(
    notices,
    unread.length > 0
      ? `<strong>${esc(tn('count.unread', unread.length))}</strong><p>${esc(t('announcement.note'))}</p><button type="button" data-open="announcement">${esc(t('announcement.read'))}</button>`
      : '',
  );

  const requests = pendingHolderRequests(s);
  const locks = region('lock-requests');
  show(locks, requests.length > 0);
  writeRegion(
    locks,
    requests.length > 0
      ? `<strong>${esc(tn('locks.requestsCount', requests.length))}</strong><p>${esc(t('locks.requestsNote'))}</p><button type="button" data-open="lock-requests">${esc(t('locks.requestsOpen'))}</button>`
      : '',
  );

  const actions = Array.isArray(s.pending_actions) ? s.pending_actions : [];
  const pending = region('pending-actions');
  show(pending, actions.length > 0);
  writeRegion(pending, actions.map((a) => pendingLine(s, a)).join(''));

  const hero = document.getElementById('hero');
  if (hero) {
    const h1 = hero.querySelector('h1');
    const { title, accent } = heroHeading(s, alerts.length > 0, unread.length > 0);
    headingPart(h1.querySelector('span'), title);
    headingPart(h1.querySelector('em'), accent);
    hero.toggleAttribute('data-marked', alerts.length > 0 || unread.length > 0 || requests.length > 0);
  }
}
