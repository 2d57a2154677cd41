// The metrics strip: six tiles, each a value and a note, all judgements
// taken finished from the Snapshot.
import { t, tn } from './i18n.js';
import { formatBytes } from './format.js';
import { queueBeingPrepared } from './queue-state.js';

const recoveryUrgency = ['decision_required', 'blocked', 'running'];

function waitingForServer(snapshot) {
  const state = snapshot.projection?.state ?? 'daemon_offline';
  return (
    snapshot.connected === true &&
    (state === 'server_unverified' || state === 'refreshing') &&
    !(snapshot.servers ?? []).some((s) => s.health === 'server_unavailable' || s.health === 'daemon_offline')
  );
}

function queueTile(snapshot) {
  const repos = snapshot.repositories ?? [];
  if (snapshot.connected && snapshot.queue_scan) return { busy: true, value: '…', note: t('summary.loading') };
  const pending = repos.reduce((n, r) => n + (Number(r.pending_files) || 0), 0);
  const size = repos.reduce((n, r) => n + (Number(r.pending_bytes) || 0), 0);
  const cached = !snapshot.connected || snapshot.stale;
  if (
    !cached &&
    (repos.some(queueBeingPrepared) || (repos.length === 0 && (snapshot.servers ?? []).some((s) => !s.repositories_ready)))
  ) {
    return { busy: true, value: '…', note: t('summary.loading') };
  }
  const amount = pending > 0 ? t('summary.pendingBytes', { size: formatBytes(size) }) : '';
  let extra = '';
  if (cached) extra = t('summary.lastKnown');
  else if (repos.some((r) => r.pending_files > 0 && r.display_state === 'attention')) extra = t('queue.attention');
  else {
    const phases = repos.map((r) => r.working_copy_recovery?.phase).filter(Boolean);
    if (phases.length > 0) {
      const urgent = recoveryUrgency.find((p) => phases.includes(p)) ?? 'waiting';
      extra = t(`progress.localRecovery.${urgent}`);
    }
  }
  const note = [amount, extra].filter(Boolean).join(' · ') || t('summary.emptyQueue');
  return { value: String(pending), note };
}

function locksTile(snapshot) {
  const status = snapshot.reservation_status ?? { state: 'daemon_offline' };
  const count = (snapshot.reservations ?? []).length;
  if (status.state === 'daemon_offline') return { value: String(count), note: t('summary.lastKnown') };
  if (status.state === 'partial') {
    return waitingForServer(snapshot)
      ? { busy: true, value: '…', note: t('summary.loading') }
      : { value: '…', note: t('summary.dataUnavailable') };
  }
  return { value: String(count), note: tn('count.locks', count) };
}

function sharesTile(snapshot) {
  const shares = Array.isArray(snapshot.public_shares) ? snapshot.public_shares : [];
  const loadingField = snapshot.public_shares_loading;
  const loading =
    snapshot.connected === true &&
    snapshot.public_shares_known !== true &&
    (loadingField === undefined ? waitingForServer(snapshot) : loadingField === true);
  if (loading) return { busy: true, value: '…', note: t('summary.loading') };
  if (snapshot.public_shares_known !== true) return { value: '…', note: t('summary.listUnavailable') };
  const active = shares.filter((s) => s.state === 'active').length;
  const offline = (snapshot.reservation_status?.state ?? 'daemon_offline') === 'daemon_offline';
  if (offline || snapshot.public_shares_stale || shares.some((s) => s.stale)) {
    return { value: String(active), note: t(snapshot.connected ? 'summary.lastKnownUnverified' : 'summary.lastKnown') };
  }
  return { value: String(active), note: tn('count.links', active) };
}

export function attentionCount(snapshot) {
  const conflicts = (snapshot.repositories ?? []).reduce((n, r) => n + (Number(r.conflicts) || 0), 0);
  const unread = (snapshot.notices ?? []).filter((n) => !n.acked).length;
  const errors = (snapshot.errors ?? []).filter((e) => e.severity !== 'INFO').length;
  const requests = (snapshot.lock_release_requests ?? []).filter((q) => q.role === 'holder' && q.state === 'pending').length;
  return conflicts + unread + errors + requests;
}

export function metrics(snapshot) {
  return {
    servers: { value: String((snapshot.servers ?? []).length), note: t('summary.activations') },
    repositories: { value: String((snapshot.repositories ?? []).length), note: t('summary.inView') },
    pending: queueTile(snapshot),
    locks: locksTile(snapshot),
    shares: sharesTile(snapshot),
    attention: { value: String(attentionCount(snapshot)), note: t('summary.notes') },
  };
}

export function renderMetrics(root, snapshot) {
  const values = metrics(snapshot);
  for (const [name, tile] of Object.entries(values)) {
    const el = root.querySelector(`[data-metric="${name}"]`);
    if (!el) continue;
    const value = el.querySelector('.metric-value');
    const note = el.querySelector('.metric-note');
    if (value.textContent !== tile.value) value.textContent = tile.value;
    if (note.textContent !== tile.note) note.textContent = tile.note;
    el.toggleAttribute('aria-busy', Boolean(tile.busy));
    const label = tile.busy ? t('summary.loading') : tile.value;
    value.setAttribute('aria-label', label);
    value.setAttribute('title', label);
  }
}
