// The problem block of a virtual folder whose provider is not ready yet.
// Provider readiness is neither Subversion connectivity nor a transfer.
import { escapeHTML } from './escape.js';
import { t } from './i18n.js';
import { parseTime } from './format.js';

const titled = new Set(['preparing', 'connecting', 'failed']);

export function anchorRuntimeHTML(repo, formatTime) {
  const runtime = repo.anchor_runtime;
  if (!runtime || !repo.attached || repo.server_deleted || runtime.phase === 'ready') return '';
  const phase = titled.has(runtime.phase) ? runtime.phase : 'unknown';
  let html = `<div class="row-block anchor-runtime" data-idle-key="anchor-runtime"><strong>${escapeHTML(
    t(`anchorRuntime.${phase}`),
  )}</strong>`;
  if (parseTime(runtime.since) !== null) {
    html += ` <span class="muted">${escapeHTML(t('anchorRuntime.since', { time: formatTime(runtime.since) }))}</span>`;
  }
  const help =
    phase === 'failed' ? 'anchorRuntime.failureHelp' : phase === 'connecting' ? 'anchorRuntime.connectingHelp' : 'anchorRuntime.waitHelp';
  html += `<p>${escapeHTML(t(help))}</p>`;
  if (phase === 'failed' && runtime.detail) {
    html += `<details data-idle-key="anchor-diagnostic"><summary>${escapeHTML(t('anchorRuntime.diagnostic'))}</summary><pre>${escapeHTML(
      runtime.detail,
    )}</pre></details>`;
  }
  return `${html}</div>`;
}
