// What this computer's copies of a server's folders take on disk, measured by
// the host's allocation worker, never by the page.
import { escapeHTML } from './escape.js';
import { t } from './i18n.js';
import { formatBytes, isSafeWhole } from './format.js';

const states = new Set(['ready', 'partial', 'stale', 'waiting']);

export function localAllocationHTML(value) {
  if (!value) return '';
  const known = value.known === true && isSafeWhole(value.bytes) && value.bytes >= 0;
  const state = states.has(value.state) ? value.state : 'waiting';
  const amount = known ? `≈ ${formatBytes(value.bytes)}` : '—';
  let detail = `${t('localAllocation.details')} · ${t(`localAllocation.${state}`)}`;
  if (value.measured_at) detail += ` · ${value.measured_at}`;
  return (
    `<span class="gauge allocation-gauge${state === 'ready' ? '' : ' stale'}" title="${escapeHTML(detail)}" data-idle-key="allocation-gauge">` +
    `${escapeHTML(t('localAllocation.label', { amount }))}${state === 'ready' ? '' : ' ◷'}</span>`
  );
}
