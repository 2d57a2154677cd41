// The side cards: recent activity, locks and lock-release requests,
// announcements, recently detached servers and the update card. Every
// judgement comes finished in the Snapshot; these only word and hide.
import { t, tn } from './i18n.js';
import { formatBytes } from './format.js';
import { createShareCard } from './share-card.js';
import {
  entrySummary, esc, journalTime, pendingHolderRequests, repoName, serverName, shortTime, show, unreadNotices, writeRegion,
} from './card-text.js';

const card = (title, badge, body, extra = '') =>
  `<header><h3>${esc(title)}</h3>${badge === '' ? '' : `<span class="card-badge">${esc(badge)}</span>`}${extra}</header>${body}`;

// The subject each card's chevron names ("collapse." or "expand." + it).
const subjects = {
  shares: 'shares', update: 'update', locks: 'locks', announcements: 'shouts', activity: 'activity', detached: 'detached',
};

// A card's chevron button, saying what a press does.
export function cardToggle(name, open) {
  const subject = subjects[name];
  return `<button type="button" class="card-toggle" data-toggle="${esc(name)}" aria-expanded="${open}">${esc(t(`${open ? 'collapse' : 'expand'}.${subject}`))}</button>`;
}

// A card's markup with its chevron; a collapsed card keeps only its
// header: its title, its badge and what the header offers besides.
const foldable = (name, open, title, badge, body, extra = '') =>
  card(title, badge, open ? body : '', `${extra}${cardToggle(name, open)}`);

function activityCard(s, open) {
  const entries = (s.journal ?? []).slice(0, 6);
  const rows = entries.length
    ? `<ul class="activity-list">${entries
        .map(
          (e) =>
            `<li${e.emphasized ? ' class="is-error"' : ''}><span class="activity-summary">${esc(entrySummary(e))}</span><span class="activity-meta">${esc(e.repository || 'Tavrel')} · ${esc(journalTime(e))}</span></li>`,
        )
        .join('')}</ul>`
    : `<p class="card-empty">${esc(t('journal.empty'))}</p>`;
  return foldable('activity', open, t('activity.title'), '', rows, `<button type="button" data-open="journal">${esc(t('journal.title'))}</button>`);
}

function waitingForServer(s) {
  const state = s.projection?.state ?? 'daemon_offline';
  return (
    s.connected === true &&
    (state === 'server_unverified' || state === 'refreshing') &&
    !(s.servers ?? []).some((x) => x.health === 'server_unavailable' || x.health === 'daemon_offline')
  );
}

const refName = (ref) => ref?.display_name || ref?.id || t('locks.server');

// Enabled state of a lock-release decision, shared with its dialog.
export function decisionAllowed(s, request, kind, inFlight) {
  if (!s.connected || s.stale || inFlight.has(request.id)) return false;
  return kind === 'accept' ? request.can_accept === true : request.can_dismiss === true;
}

function locksCard(s, open) {
  const status = s.reservation_status ?? { state: 'daemon_offline' };
  const reservations = s.reservations ?? [];
  const requests = pendingHolderRequests(s);
  const offline = status.offline ?? [];
  const stale = status.stale ?? [];
  if (
    reservations.length === 0 && requests.length === 0 && status.state !== 'partial' &&
    status.state !== 'daemon_offline' && offline.length === 0 && stale.length === 0
  ) return null;
  const badge = status.state === 'partial' ? '…' : String(reservations.length);
  let availability = '';
  if (status.state === 'partial') availability = t('locks.partial', { servers: (status.unavailable ?? []).map(refName).join(', ') });
  else if (status.state === 'daemon_offline') availability = t(reservations.length > 0 ? 'locks.cached' : 'locks.unverified');
  else if (offline.length > 0) availability = t('locks.offline', { servers: offline.map(refName).join(', ') });
  else if (stale.length > 0) availability = t('locks.stale', { servers: stale.map(refName).join(', ') });
  const requestRows = requests.map((q) => {
    const buttons = [
      q.can_dismiss ? `<button type="button" data-action="dismiss_lock_release" data-decision="dismiss">OK</button>` : '',
      q.can_accept ? `<button type="button" data-action="accept_lock_release" data-decision="accept">${esc(t('locks.release'))}</button>` : '',
    ].join('');
    return `<li class="lock-request" data-lock-release-request-id="${esc(q.id)}" data-server-id="${esc(q.server_id)}"><strong>${esc(t('locks.requestPath', { path: q.path || t('locks.file') }))}</strong><span>${esc(q.counterparty_realm_alias || t('locks.otherPerson'))} · ${esc(q.repository || q.repo_id)}</span><span class="flag">${esc(t('locks.releaseRequest'))}</span><span>${esc(shortTime(q.created_at))}</span>${buttons}</li>`;
  });
  const reservationRows = reservations.map((r) => {
    let tail;
    if (r.can_release) tail = `<button type="button" data-action="release_reservation">${esc(t('locks.release'))}</button>`;
    else if (r.can_request_release) tail = `<button type="button" data-action="request_lock_release" data-path="${esc(r.path)}">${esc(t('locks.requestRelease'))}</button>`;
    else {
      const state = { pending: 'locks.requestSent', dismissed: 'locks.kept', accepted: 'locks.releasing' }[r.lock_release_state];
      tail = `<span class="lock-state">${esc(t(state ?? 'locks.otherOwner'))}</span>`;
    }
    const flags = [r.active_passport ? 'locks.passport' : '', r.local_changes ? 'locks.localChanges' : '']
      .filter(Boolean)
      .map((k) => `<span class="flag">${esc(t(k))}</span>`)
      .join('');
    return `<li class="lock-row" data-reservation-id="${esc(r.id)}" data-server-id="${esc(r.server_id)}"><strong>${esc(r.path || t('locks.file'))}</strong><span>${esc(r.repository || r.repo_id)} · ${esc(r.owner_label || t('locks.unknownOwner'))}</span>${flags}<span>${esc(shortTime(r.created_at))}</span>${tail}</li>`;
  });
  const body = `${availability ? `<p class="card-note">${esc(availability)}</p>` : ''}<ul class="lock-list">${requestRows.join('')}${reservationRows.join('')}</ul>`;
  const busy = status.state !== 'daemon_offline' && waitingForServer(s) && status.state === 'partial';
  return foldable('locks', open, t('locks.title'), busy ? '…' : badge, body);
}

function noticeScope(s, n) {
  if (n.source === 'server') {
    return [t('alert.server'), serverName(s, n.server_id, ''), n.stale ? t('alert.stale') : ''].filter(Boolean).join(' · ');
  }
  return repoName(s, n.repo_id);
}

export function noticeState(n) {
  if (n.source === 'server') return t(n.status === 'resolved' ? 'alert.resolved' : 'alert.active');
  return t(n.acked ? 'shout.read' : 'shout.review');
}

export { noticeScope };

function announcementsCard(s, open) {
  const notices = s.notices ?? [];
  if (notices.length === 0) return null;
  const unread = unreadNotices(s);
  const read = notices.filter((n) => n.acked);
  const activeAlerts = read.filter((n) => n.source === 'server' && n.status === 'active');
  const others = read.filter((n) => !(n.source === 'server' && n.status === 'active')).slice(0, 5);
  const rows = [...unread, ...activeAlerts, ...others].map((n) => {
    const title = n.title || t('shout.default');
    const revision = Number(n.revision) > 0 ? ` · r${Number(n.revision)}` : '';
    return `<li data-notice-id="${esc(n.id)}"><button type="button" class="notice-open${n.acked ? '' : ' is-unread'}" data-open="notice" aria-label="${esc(t('shout.open', { title }))}"><strong>${esc(title)}</strong><span>${esc(noticeScope(s, n))}${esc(revision)} · ${esc(t('shout.received', { date: shortTime(n.created_at) }))}</span><span class="notice-state">${esc(noticeState(n))}</span></button></li>`;
  });
  const badge = unread.length > 0 ? tn('count.unread', unread.length) : t('shout.read');
  return foldable('announcements', open, t('shout.title'), badge, `<ul class="notice-list">${rows.join('')}</ul>`);
}

function detachedCard(s, expanded) {
  const records = s.detachments ?? [];
  if (records.length === 0) return null;
  // Its body is written only once the user opened it.
  if (!expanded) return foldable('detached', false, t('detached.title'), String(records.length), '');
  const rows = records.map((d) => {
    const name = d.name || d.server_id;
    const [key, note] = d.needs_reactivation
      ? ['detached.remote', 'detached.reactivate']
      : d.cause === 'forced'
        ? ['detached.forced', 'detached.forcedNote']
        : ['detached.self', ''];
    const paths = (d.working_copies ?? []).map((p) => `<li>${esc(p)}</li>`).join('');
    return `<li class="detached-row"><strong>${esc(t(key, { name }))}</strong><span>${esc(d.relative_time || d.exact_time || '')}</span>${note ? `<p>${esc(t(note))}</p>` : ''}${paths ? `<ul class="detached-paths">${paths}</ul>` : ''}</li>`;
  });
  return foldable('detached', true, t('detached.title'), String(records.length), `<ul>${rows.join('')}</ul>`);
}

export function downloadLine(update) {
  if (update?.state !== 'available') return '';
  if (update.download === 'downloading') {
    return Number(update.download_total) > 0
      ? t('version.downloading', { downloaded: formatBytes(update.downloaded_bytes), total: formatBytes(update.download_total) })
      : t('version.downloadingUnknown');
  }
  if (update.download === 'ready') return t('version.downloaded');
  if (update.download === 'failed') return t('version.downloadFailed');
  return '';
}

function updateCard(s, open) {
  const u = s.update;
  if (!u || u.state === 'store') return null;
  const restart = u.state === 'restart_required' && u.restart_required === true;
  const available = Boolean(u.available_version) && u.state !== 'current';
  if (!restart && !available) return null;
  const summary = u.summary || t('version.installedSummary', { current: u.current_version || t('version.unknownClient') });
  const line = restart ? '' : downloadLine(u);
  const buttons = restart
    ? `<button type="button" data-action="restart_tavrel">${esc(t('action.restart'))}</button>`
    : `<button type="button" data-action="update_plan">${esc(t('action.updatePlan'))}</button><button type="button" data-action="update_apply">${esc(t('action.update'))}</button>`;
  const body = `<p>${esc(summary)}</p>${line ? `<p class="download-line">${esc(line)}</p>` : ''}<div class="card-actions" data-global-actions>${buttons}</div>`;
  return foldable('update', open, t(restart ? 'version.restartTitle' : 'version.availableTitle'), u.available_version ?? '', body);
}

// The cards inside root, one section each, in the dashboard's order;
// ctx is the share card's (trigger, toast).
export function createSideCards(root, ctx) {
  const names = ['update', 'locks', 'shares', 'announcements', 'activity', 'detached'];
  // Which cards are open; only the detached card starts collapsed.
  const state = {
    open: { update: true, locks: true, shares: true, announcements: true, activity: true, detached: false },
    inFlight: new Set(),
  };
  const sections = {};
  for (const name of names) {
    let el = root.querySelector(`[data-card="${name}"]`);
    if (!el) {
      el = document.createElement('section');
      el.className = `side-card card-${name}`;
      el.dataset.card = name;
      el.hidden = true;
      root.append(el);
    }
    sections[name] = el;
  }
  const shares = createShareCard(sections.shares, ctx, (open) => cardToggle('shares', open));
  root.addEventListener('click', (event) => {
    const toggle = event.target.closest('[data-toggle]');
    const name = toggle?.dataset.toggle;
    if (!name || !(name in state.open)) return;
    state.open[name] = !state.open[name];
    if (state.last) render(state.last);
    // The chevron was written anew: the focus stays on the card's own.
    root.querySelector(`[data-toggle="${name}"]`)?.focus();
  });
  function render(s) {
    state.last = s;
    const markups = {
      update: updateCard(s, state.open.update),
      locks: locksCard(s, state.open.locks),
      announcements: announcementsCard(s, state.open.announcements),
      activity: activityCard(s, state.open.activity),
      detached: detachedCard(s, state.open.detached),
    };
    shares.render(s, state.open.shares);
    for (const name of names) {
      if (name === 'shares') continue;
      show(sections[name], markups[name] !== null);
      writeRegion(sections[name], markups[name] ?? '');
      if (name === 'announcements') sections[name].toggleAttribute('data-marked', unreadNotices(s).length > 0);
    }
    refreshDecisions(s);
  }
  // The request rows' decision buttons follow the in-flight set in place.
  function refreshDecisions(s) {
    for (const row of root.querySelectorAll('[data-lock-release-request-id]')) {
      const request = pendingHolderRequests(s).find((q) => q.id === row.dataset.lockReleaseRequestId);
      for (const button of row.querySelectorAll('button[data-decision]')) {
        button.disabled = !request || !decisionAllowed(s, request, button.dataset.decision, state.inFlight);
      }
    }
  }
  return { render, refreshDecisions, inFlight: state.inFlight, shares };
}
