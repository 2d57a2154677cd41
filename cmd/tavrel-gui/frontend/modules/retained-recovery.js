// The files a working-copy recovery kept aside: informative only, never an
// apply request.
import { escapeHTML } from './escape.js';
import { t, tn } from './i18n.js';

const shownLimit = 256;
const reasons = new Set(['remote_deleted', 'remote_changed', 'unverified']);

export function retainedHTML(repo) {
  const recovery = repo.working_copy_recovery;
  const listed = recovery && Array.isArray(recovery.retained) ? recovery.retained : [];
  if (listed.length === 0) return '';
  const shown = listed.slice(0, shownLimit);
  const count = Math.max(shown.length, Number(recovery.retained_total) || 0);
  let html = `<div class="row-block retained" data-idle-key="retained"><strong>${escapeHTML(
    t('progress.localRecovery.decision_required'),
  )}</strong><p>${escapeHTML(t('retained.help'))}</p>`;
  if (recovery.phase !== 'decision_required') html += `<p class="muted">${escapeHTML(t('retained.lastKnown'))}</p>`;
  html += `<details data-idle-key="retained-list"><summary>${escapeHTML(tn('retained.list', count))}</summary><ul>`;
  for (const file of shown) {
    const reason = reasons.has(file && file.reason) ? file.reason : 'unverified';
    html += `<li><code>${escapeHTML(file && file.path)}</code> · ${escapeHTML(t(`retained.${reason}`))}</li>`;
  }
  html += '</ul>';
  if (count > shown.length) html += `<p>${escapeHTML(tn('retained.more', count - shown.length))}</p>`;
  return `${html}</details></div>`;
}
