// The dashboard's dialogs: lock-release requests, announcements and the
// journal. Opening or closing one changes nothing; only their gesture
// buttons do, through Trigger, and the next Snapshots show the outcome.
import { t } from './i18n.js';
import { refusalMessage } from './gestures.js';
import {
  entryDetails, entrySummary, esc, exactTime, pendingHolderRequests, shortTime, unreadNotices, writeRegion,
} from './card-text.js';
import { decisionAllowed, downloadLine, noticeScope } from './side-cards.js';

export const ackReleaseMs = 8000;

function dialogShell(name, labelKey) {
  const el = document.createElement('div');
  el.className = `dialog-backdrop dialog-${name}`;
  el.dataset.dialog = name;
  el.hidden = true;
  el.innerHTML = `<section class="dialog" role="dialog" aria-modal="true" aria-label="${esc(t(labelKey))}"><button type="button" class="dialog-close" data-close aria-label="${esc(t('action.close'))}">×</button><div class="dialog-body"></div></section>`;
  return el;
}

// ctx: { snapshot(), trigger(request), toast(t), fallbackFocus(name) }.
export function createDialogs(host, ctx) {
  const lock = { el: dialogShell('lock-release', 'locks.requestsTitle'), id: null, opener: null };
  const notice = { el: dialogShell('announcement', 'shout.title'), id: null, opener: null, pending: null, timer: null };
  const journal = { el: dialogShell('journal', 'journal.title'), open: false, opener: null };
  const version = { el: dialogShell('version', 'version.title'), opener: null };
  const inFlight = ctx.inFlight;
  host.append(lock.el, notice.el, version.el, journal.el);
  const body = (d) => d.el.querySelector('.dialog-body');
  const isOpen = (d) => !d.el.hidden;

  function close(d, fallback) {
    if (d.el.hidden) return;
    d.el.hidden = true;
    d.id = null;
    const opener = d.opener;
    d.opener = null;
    const target = opener && document.contains(opener) && !opener.closest('[hidden]') ? opener : ctx.fallbackFocus(fallback);
    target?.focus();
  }

  // Lock-release requests.
  function renderLock() {
    const s = ctx.snapshot();
    if (!isOpen(lock) || !s) return;
    const pending = pendingHolderRequests(s);
    let q = pending.find((r) => r.id === lock.id);
    if (!q) {
      if (pending.length === 0) return close(lock, 'lock-requests');
      q = pending[0];
      lock.id = q.id;
    }
    const status = inFlight.has(q.id)
      ? 'locks.requestSending'
      : !s.connected || s.stale
        ? 'locks.requestOffline'
        : 'locks.requestsHelp';
    const button = (kind, key, can) =>
      can ? `<button type="button" data-decide="${kind}"${decisionAllowed(s, q, kind, inFlight) ? '' : ' disabled'}>${esc(t(key))}</button>` : '';
    writeRegion(
      body(lock),
      `<p class="eyebrow">${esc(t('locks.requestsTitle'))}</p><h2>${esc(q.path || t('locks.file'))}</h2><p>${esc(q.repository || q.repo_id)} · ${esc(q.counterparty_realm_alias || t('locks.otherPerson'))} · ${esc(shortTime(q.created_at))}</p><p class="dialog-status">${esc(t(status))}</p><div class="dialog-actions">${pending.length >= 2 ? `<button type="button" data-next>${esc(t('locks.requestsNext'))}</button>` : ''}${button('dismiss', 'locks.requestsKeep', q.can_dismiss)}${button('accept', 'locks.release', q.can_accept)}</div>`,
    );
  }

  function openLock(opener) {
    const s = ctx.snapshot();
    if (!s || pendingHolderRequests(s).length === 0) return;
    close(notice, 'announcement');
    lock.id = pendingHolderRequests(s)[0].id;
    lock.opener = opener ?? null;
    lock.el.hidden = false;
    renderLock();
    lock.el.querySelector('[data-close]').focus();
  }

  async function decide(id, kind) {
    const s = ctx.snapshot();
    const q = s && pendingHolderRequests(s).find((r) => r.id === id);
    if (!q || !decisionAllowed(s, q, kind, inFlight)) return;
    inFlight.add(id);
    ctx.changed();
    try {
      const answer = await ctx.trigger({ kind: `${kind}_lock_release`, lock_release_request_id: id });
      if (answer?.accepted !== true) ctx.toast({ level: 'normal', title: t('ui.actionUnavailable'), message: refusalMessage(answer, t) });
    } catch (error) {
      ctx.toast({ level: 'critical', title: t('ui.intentFailed'), message: String(error?.message ?? error) });
    } finally {
      inFlight.delete(id);
      ctx.changed();
    }
  }

  lock.el.addEventListener('click', (event) => {
    if (event.target === lock.el || event.target.closest('[data-close]')) return close(lock, 'lock-requests');
    const s = ctx.snapshot();
    if (event.target.closest('[data-next]')) {
      const pending = pendingHolderRequests(s);
      const at = pending.findIndex((r) => r.id === lock.id);
      lock.id = pending[(at + 1) % pending.length].id;
      renderLock();
      return;
    }
    const button = event.target.closest('[data-decide]');
    if (button) decide(lock.id, button.dataset.decide);
  });

  // Announcements.
  function openNotice(id, opener) {
    const s = ctx.snapshot();
    if (!s || !(s.notices ?? []).some((n) => n.id === id)) return;
    notice.id = id;
    notice.opener = opener ?? null;
    notice.el.hidden = false;
    renderNotice();
    const ack = notice.el.querySelector('[data-ack]:not([disabled])');
    (ack ?? notice.el.querySelector('[data-close]')).focus();
  }

  function openNewest(opener) {
    const s = ctx.snapshot();
    const notices = s?.notices ?? [];
    const first = notices.find((n) => !n.acked) ?? notices[0];
    if (first) openNotice(first.id, opener);
  }

  function clearPending() {
    clearTimeout(notice.timer);
    notice.timer = null;
    notice.pending = null;
  }

  function renderNotice() {
    const s = ctx.snapshot();
    if (!isOpen(notice) || !s) return;
    const notices = s.notices ?? [];
    let n = notices.find((x) => x.id === notice.id);
    if (n && notice.pending === n.id && n.acked) {
      clearPending();
      const next = unreadNotices(s)[0];
      if (!next) return close(notice, 'announcement');
      notice.id = next.id;
      n = next;
    }
    if (!n) return close(notice, 'announcement');
    const unread = unreadNotices(s);
    const status =
      n.source === 'server'
        ? `${t(n.status === 'resolved' ? 'alert.resolved' : 'alert.active')}${n.acked ? ` · ${t('shout.read')}` : ''}`
        : n.acked
          ? t('shout.acked')
          : t('shout.unreadHelp', { count: unread.length });
    const pending = notice.pending === n.id;
    const ack = n.can_ack
      ? `<button type="button" data-ack${pending ? ' disabled' : ''}>${esc(t(pending ? 'shout.acking' : 'shout.ack'))}</button>`
      : '';
    writeRegion(
      body(notice),
      `<p class="eyebrow">${esc(t(n.acked ? 'shout.read' : 'shout.attention'))}</p><h2>${esc(n.title || t('shout.default'))}</h2><p>${esc(noticeScope(s, n))}</p>${Number(n.revision) > 0 ? `<p>${esc(t('shout.revision', { revision: Number(n.revision) }))}</p>` : ''}<p>${esc(t('shout.received', { date: shortTime(n.created_at) }))}</p><p class="dialog-status">${esc(status)}</p><div class="dialog-actions">${unread.length >= 2 ? `<button type="button" data-next>${esc(t('announcement.next'))}</button>` : ''}${ack}</div>`,
    );
  }

  async function acknowledge() {
    const s = ctx.snapshot();
    const n = (s?.notices ?? []).find((x) => x.id === notice.id);
    if (!n || !n.can_ack || notice.pending !== null) return;
    notice.pending = n.id;
    renderNotice();
    try {
      const answer = await ctx.trigger({ kind: 'ack_notice', notice_id: n.id });
      if (answer?.accepted === true) {
        // The Snapshot that shows it acknowledged releases the mark; this
        // only keeps a lost confirmation from locking the button.
        if (notice.pending === n.id) {
          notice.timer = setTimeout(() => {
            notice.pending = null;
            notice.timer = null;
            renderNotice();
          }, ackReleaseMs);
        }
        return;
      }
      clearPending();
      renderNotice();
      ctx.toast({ level: 'normal', title: t('shout.cannotAck'), message: refusalMessage(answer, t) });
    } catch (error) {
      clearPending();
      renderNotice();
      ctx.toast({ level: 'critical', title: t('shout.ackFailed'), message: String(error?.message ?? error) });
    }
  }

  notice.el.addEventListener('click', (event) => {
    if (event.target === notice.el || event.target.closest('[data-close]')) return close(notice, 'announcement');
    if (event.target.closest('[data-next]')) {
      const unread = unreadNotices(ctx.snapshot());
      const at = unread.findIndex((n) => n.id === notice.id);
      notice.id = unread[(at + 1) % unread.length].id;
      renderNotice();
      return;
    }
    if (event.target.closest('[data-ack]')) acknowledge();
  });

  // The journal.
  function renderJournal() {
    const s = ctx.snapshot();
    if (!isOpen(journal) || !s) return;
    const entries = s.journal ?? [];
    const rows = entries.map((e) => {
      const details = entryDetails(e);
      return `<li${e.emphasized ? ' class="is-error"' : ''}><time>${esc(e.exact_time || exactTime(e.timestamp))}</time> <span>${esc(e.repository || 'Tavrel')}</span><p>${esc(entrySummary(e))}</p>${details ? `<p class="journal-details">${esc(details)}</p>` : ''}${e.diagnostics ? `<pre>${esc(e.diagnostics)}</pre>` : ''}</li>`;
    });
    writeRegion(
      body(journal),
      `<h2>${esc(t('journal.title'))}</h2>${rows.length ? `<ul class="journal-list">${rows.join('')}</ul>` : `<p>${esc(t('journal.noEntries'))}</p>`}`,
    );
  }

  function openJournal(opener) {
    journal.opener = opener ?? null;
    journal.el.hidden = false;
    renderJournal();
    journal.el.querySelector('[data-close]').focus();
  }
  journal.el.addEventListener('click', (event) => {
    if (event.target === journal.el || event.target.closest('[data-close]')) close(journal, 'journal');
  });

  // The version dialog: what runs here and what the update service knows.
  function versionStatus(s) {
    const u = s.update;
    if (u?.state === 'store') return t('version.storeSummary');
    if (!u) return t('version.noUpdateInfo');
    if (u.state === 'restart_required') return u.summary || t('version.restartSummary');
    if (u.available_version && u.state !== 'current') {
      const line = downloadLine(u);
      const summary = u.summary || t('version.availableSummary', {
        available: u.available_version, current: u.current_version || t('version.unknownRelease'),
      });
      return line ? `${summary} ${line}` : summary;
    }
    return u.summary || t('version.currentSummary');
  }

  function renderVersion() {
    const s = ctx.snapshot();
    if (!isOpen(version) || !s) return;
    const u = s.update;
    const store = u?.state === 'store';
    const channel = store ? t('version.storeChannel') : u?.channel || t('version.unknownChannel');
    const available = Boolean(u?.available_version) && u?.state !== 'current';
    const restart = u?.state === 'restart_required';
    const applying = (Array.isArray(s.pending_actions) ? s.pending_actions : []).some((a) => a.kind === 'update_apply');
    const busy = applying ? ' disabled' : '';
    const buttons = [
      !store && available && !restart
        ? `<button type="button" data-action="update_plan"${busy}>${esc(t('action.updatePlan'))}</button><button type="button" data-action="update_apply"${busy}>${esc(t('action.update'))}</button>`
        : '',
      restart ? `<button type="button" data-action="restart_tavrel"${busy}>${esc(t('action.restart'))}</button>` : '',
      `<button type="button" data-close>${esc(t('action.close'))}</button>`,
    ].join('');
    writeRegion(
      body(version),
      `<h2>${esc(t('version.title'))}</h2><dl class="version-details"><dt>Tavrel</dt><dd>${esc(String(s.client_version ?? '').trim() || t('version.unknownClient'))}</dd><dt>${esc(t('version.channel'))}</dt><dd>${esc(channel)}</dd><dt>${esc(t('version.release'))}</dt><dd>${esc(u?.current_version || t('version.unknownRelease'))}</dd></dl><p class="dialog-status"${applying ? ' aria-busy="true"' : ''}>${esc(versionStatus(s))}</p><div class="dialog-actions" data-global-actions>${buttons}</div><section class="provider"><h3>${esc(t('provider.title'))}</h3></section><section class="license"><h3>${esc(t('license.title'))}</h3><p>${esc(t('license.summary'))}</p><details><summary>${esc(t('license.title'))}</summary><p>${esc(t('license.full'))}</p></details></section>`,
    );
  }

  function openVersion(opener) {
    version.opener = opener ?? null;
    version.el.hidden = false;
    renderVersion();
    version.el.querySelector('[data-close]').focus();
  }
  version.el.addEventListener('click', (event) => {
    if (event.target === version.el || event.target.closest('[data-close]')) close(version, 'version');
  });

  // Escape closes the topmost in the page's order; Tab stays inside the
  // open lock-release or announcement dialog.
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      const order = [
        [lock, 'lock-requests'],
        [notice, 'announcement'],
        [version, 'version'],
        [journal, 'journal'],
      ];
      const open = order.find(([d]) => isOpen(d));
      if (!open || document.querySelector('dialog[open]')) return;
      event.preventDefault();
      close(...open);
      return;
    }
    if (event.key !== 'Tab') return;
    const d = isOpen(lock) ? lock : isOpen(notice) ? notice : null;
    if (!d) return;
    const buttons = [...d.el.querySelectorAll('button')].filter((b) => !b.disabled && b.offsetParent !== null);
    if (buttons.length === 0) return;
    event.preventDefault();
    const at = buttons.indexOf(document.activeElement);
    const next = event.shiftKey ? (at <= 0 ? buttons.length - 1 : at - 1) : (at + 1) % buttons.length;
    buttons[next].focus();
  });

  return {
    openLock,
    openNotice,
    openNewest: (opener) => {
      close(lock, 'lock-requests');
      openNewest(opener);
    },
    openJournal,
    openVersion,
    decide,
    render() {
      renderLock();
      renderNotice();
      renderVersion();
      renderJournal();
    },
  };
}
