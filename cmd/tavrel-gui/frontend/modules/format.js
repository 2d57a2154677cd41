// The page's number forms: sizes in its own units and the time of a row line.
import { formatNumber, t } from './i18n.js';

const units = ['KB', 'MB', 'GB', 'TB'];

export function formatBytes(bytes) {
  const n = Number(bytes) || 0;
  if (n < 1024) return `${n} B`;
  let value = n / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const digits = value < 10 ? 1 : 0;
  return `${formatNumber(value, { maximumFractionDigits: digits, minimumFractionDigits: 0 })} ${units[unit]}`;
}

export const isSafeWhole = (value) => Number.isSafeInteger(value);

export function parseTime(text) {
  if (typeof text !== 'string' || text === '') return null;
  const ms = Date.parse(text);
  return Number.isNaN(ms) ? null : ms;
}

export function stateTime(text) {
  if (!text) return t('time.notRefreshed');
  const ms = parseTime(text);
  if (ms === null) return String(text);
  const d = new Date(ms);
  const two = (n) => String(n).padStart(2, '0');
  return t('time.stateAt', { time: `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}` });
}
