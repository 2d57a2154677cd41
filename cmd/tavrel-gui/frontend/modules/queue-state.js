// The queue column of a folder row: what waits to be sent, or why nothing can
// be said yet. An empty queue is never concluded from a runtime that has not
// restored its cache.
import { t } from './i18n.js';
import { formatBytes } from './format.js';
import { conversionLine } from './conversion-progress.js';
import { importLine } from './import-progress.js';

const unpreparedStates = new Set(['offline', 'attention', 'paused', 'stopping', 'disabled', 'revoked']);
const recoveryPhases = new Set(['running', 'waiting', 'blocked', 'decision_required']);

export const stateOf = (repo) => repo.display_state || 'unknown';
export const hasPurpose = (repo) => Boolean(repo.purpose);
const waitingConnection = (repo) =>
  Boolean(repo.local_copy_waiting_connection) ||
  (repo.local_copy_presence === 'present' && (repo.connectivity === 'offline' || stateOf(repo) === 'offline'));
const initialising = (repo) => ['initializing', 'baselining'].includes(stateOf(repo));

export function queueBeingPrepared(repo) {
  if (repo.server_deleted || hasPurpose(repo)) return false;
  if (unpreparedStates.has(stateOf(repo)) || repo.local_copy_waiting_connection) return false;
  if (repo.local_copy_presence === 'unavailable') return false;
  const local = repo.attached || repo.local_copy_presence === 'present' || repo.local_copy_presence === 'checking';
  if (!local) return false;
  return !repo.attached || initialising(repo) || Boolean(repo.cycle && repo.cycle.cycle_id && !repo.cycle.phase);
}

export function reconcileLine(repo) {
  const recovery = repo.working_copy_recovery;
  if (recovery && recovery.phase) {
    const phase = recoveryPhases.has(recovery.phase) ? recovery.phase : 'waiting';
    const line = t(`progress.localRecovery.${phase}`);
    return recovery.detail ? `${line} · ${recovery.detail}` : line;
  }
  const conversion = conversionLine(repo.conversion);
  if (conversion) return conversion;
  const progress = repo.reconcile_progress;
  if (!progress) return '';
  if (progress.phase === 'planning') return t('progress.reconcile.planning');
  const { done, total } = progress;
  if (progress.phase === 'adopting' && Number.isInteger(done) && Number.isInteger(total) && done >= 0 && done <= total) {
    return t('progress.reconcile.adopting', { done, total });
  }
  return '';
}

function queuedChangesLine(repo) {
  const files = Number(repo.pending_files) || 0;
  if (files > 0 && queueBeingPrepared(repo)) return t('summary.loading');
  if (files <= 0) return '';
  let line = `${files} · ${formatBytes(repo.pending_bytes)}`;
  const state = stateOf(repo);
  if (state === 'attention') line += ` · ${t('queue.attention')}`;
  else if (state === 'offline' || waitingConnection(repo)) line += ` · ${t('queue.offline')}`;
  else if (state === 'paused' || state === 'stopping') line += ` · ${t('queue.paused')}`;
  return line;
}

function deletedLine(repo) {
  if (repo.local_copy_preserved) {
    if (repo.local_cleanup_pending) return t('queue.deletedCleanup');
    if (repo.local_copy_status === 'clean') return t('queue.deletedClean');
    if (repo.local_copy_status === 'changed') return t('queue.deletedChanged');
    return t('queue.deletedCheck');
  }
  if (repo.recovery_pending && repo.local_cleanup_pending) return t('queue.archiveCleanup');
  if (repo.recovery_pending) return t('queue.archive');
  if (repo.local_cleanup_pending) return t('queue.cleanup');
  return t('queue.detached');
}

export function queueLine(repo) {
  if (repo.server_deleted) return deletedLine(repo);
  if (repo.conversion && repo.conversion.operation_id) {
    const line = reconcileLine(repo);
    if (line) return line;
  }
  if (repo.local_provisioning) {
    if (stateOf(repo) === 'attention') return t('queue.importAttention');
    if (stateOf(repo) === 'offline') return t('queue.importOffline');
    return importLine(repo) || t('queue.importRunning');
  }
  if (repo.change_storm) return t('queue.changeStorm');
  const reconcile = reconcileLine(repo);
  if (reconcile) return reconcile;
  const queued = queuedChangesLine(repo);
  if (queued) return queued;
  if (repo.local_copy_presence === 'unavailable') return t('copy.localUnavailable');
  if (repo.local_copy_presence === 'checking') return t('copy.checking');
  if (repo.local_copy_presence === 'present' && waitingConnection(repo)) return t('copy.waitingConnection');
  if (repo.local_copy_presence === 'present' && (!repo.attached || initialising(repo))) return t('copy.refreshing');
  if (queueBeingPrepared(repo)) return t('queue.loading');
  return t('queue.empty');
}
