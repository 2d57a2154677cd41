// A server's passive file-system gauge; no quota or write right is inferred.
import { escapeHTML } from './escape.js';
import { t } from './i18n.js';
import { formatBytes, isSafeWhole, parseTime } from './format.js';

const freshWindowMs = 180 * 1000;

export function storageGauge(capacity, now) {
  if (!capacity) return null;
  const total = capacity.total_bytes;
  const available = capacity.available_bytes;
  const known =
    (capacity.state === 'fresh' || capacity.state === 'stale') &&
    isSafeWhole(total) && total > 0 && isSafeWhole(available) && available >= 0 && available <= total;
  if (!known) return { known: false, fresh: false, percent: null, severity: '', label: t('storageCapacity.unknown') };
  const expires = parseTime(capacity.expires_at);
  const fresh = capacity.state === 'fresh' && expires !== null && expires > now && expires - now <= freshWindowMs;
  const percent = Math.min(100, Math.max(0, Math.round((1 - available / total) * 100)));
  const severity = !fresh ? '' : percent >= 95 ? 'critical' : percent >= 85 ? 'warning' : 'normal';
  let label = t('storageCapacity.details', { percent, free: formatBytes(available), total: formatBytes(total) });
  if (!fresh) label += ` · ${t('storageCapacity.stale')}`;
  return { known: true, fresh, percent, severity, label };
}

export function storageGaugeHTML(capacity, now) {
  const gauge = storageGauge(capacity, now);
  if (!gauge) return '';
  const value = gauge.known ? `${gauge.percent}%` : '—';
  const classes = ['gauge', 'storage-gauge', gauge.severity && `severity-${gauge.severity}`, !gauge.fresh && 'stale']
    .filter(Boolean)
    .join(' ');
  return (
    `<span class="${classes}" title="${escapeHTML(gauge.label)}" data-idle-key="storage-gauge">` +
    `<span class="gauge-value">${escapeHTML(value)}${gauge.known && !gauge.fresh ? ' ◷' : ''}</span>` +
    `<meter min="0" max="100" value="${gauge.known ? gauge.percent : 0}"></meter></span>`
  );
}
