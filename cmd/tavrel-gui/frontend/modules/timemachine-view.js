// The time machine's pure helpers: sizes, paths, the chart's geometry, the
// interval of a bar and the export dialog's model. No page, service or
// catalogue access; the server browser shares the size and path helpers.

const units = ['byte', 'kilobyte', 'megabyte', 'gigabyte', 'terabyte'];

// A size in the locale's short unit names: bytes without decimals, the
// larger units with at most one.
export function formatBytes(value, locale) {
  let amount = Number.isFinite(value) && value > 0 ? value : 0;
  let unit = 0;
  while (amount >= 1024 && unit < units.length - 1) {
    amount /= 1024;
    unit += 1;
  }
  return new Intl.NumberFormat(locale, {
    style: 'unit',
    unit: units[unit],
    unitDisplay: 'short',
    maximumFractionDigits: unit === 0 ? 0 : 1,
  }).format(amount);
}

// One crumb per segment: its name and the path up to it.
export function breadcrumb(path) {
  if (!path) return [];
  const parts = path.split('/');
  return parts.map((name, i) => ({ name, path: parts.slice(0, i + 1).join('/') }));
}

export const joinPath = (folder, name) => (folder ? `${folder}/${name}` : name);

export function parentPath(path) {
  const at = path.lastIndexOf('/');
  return at < 0 ? '' : path.slice(0, at);
}

// RFC 3339 in UTC with milliseconds.
export const utcText = (ms) => new Date(ms).toISOString();

// The drawable bars of buckets: a start and an end that parse, the end after
// the start, by start.
export function barsOf(buckets) {
  const bars = [];
  for (const b of Array.isArray(buckets) ? buckets : []) {
    const start = Date.parse(b?.start);
    const end = Date.parse(b?.end);
    if (Number.isNaN(start) || Number.isNaN(end) || end <= start) continue;
    bars.push({ ...b, startMs: start, endMs: end });
  }
  return bars.sort((a, b) => a.startMs - b.startMs);
}

// The chart over bars with the chosen moment (ms, or NaN): the axis, each
// bar's left, width and height in per cent, and the marker's place (null
// when the moment is off the axis).
export function chartGeometry(bars, momentMs) {
  if (bars.length === 0) return null;
  const start = bars[0].startMs;
  const last = Math.max(...bars.map((b) => b.endMs));
  const end = Math.max(last, Number.isFinite(momentMs) ? momentMs : -Infinity, start + 1);
  const span = end - start;
  const peak = Math.max(1, ...bars.map((b) => Number(b.changed_paths) || 0));
  return {
    start,
    end,
    span,
    bars: bars.map((b) => ({
      bar: b,
      left: ((b.startMs - start) / span) * 100,
      width: Math.max(0.35, ((b.endMs - b.startMs) / span) * 100),
      height: Math.max(4, ((Number(b.changed_paths) || 0) / peak) * 100),
    })),
    marker: Number.isFinite(momentMs) && momentMs >= start && momentMs <= end ? ((momentMs - start) / span) * 100 : null,
  };
}

// Five ticks at 0, 25, 50, 75 and 100 % with the format their span asks for.
export function timelineTicks(start, end) {
  const span = end - start;
  const day = 24 * 3600 * 1000;
  const format =
    span < 2 * day
      ? { hour: '2-digit', minute: '2-digit' }
      : span >= 365 * day
        ? { day: 'numeric', month: 'short', year: 'numeric' }
        : { day: 'numeric', month: 'short' };
  return [0, 25, 50, 75, 100].map((at) => ({ at, ms: start + (span * at) / 100, format }));
}

// The daemon's inclusive range of a bar [start, end).
export const intervalBounds = (bar) => ({ from: utcText(bar.startMs), to: utcText(bar.endMs - 1) });

// Room for a copy: the margin the daemon asks before it confirms.
export const spaceMargin = 64 * 1024 * 1024;
export const hasRoom = (op) => Number(op?.bytes_total) + spaceMargin <= Number(op?.space_available);

export const activeStates = new Set(['planning', 'planned', 'fetching', 'finalizing']);
export const polledStates = new Set(['planning', 'fetching', 'finalizing']);
export const isActive = (op) => op !== null && activeStates.has(op.state);
// A state the page does not know reads as failed: ended, and closable.
export const isEnded = (op) => op !== null && !activeStates.has(op.state);

const knownReasons = new Set([
  'reserved_device', 'reserved_rune', 'control_rune', 'trailing_dot_or_space', 'working_copy_name', 'special',
]);
export const reasonKey = (reason) => `timeMachine.reason.${knownReasons.has(reason) ? reason : 'unknown'}`;

const actionKeys = { A: 'timeMachine.action.A', M: 'timeMachine.action.M', D: 'timeMachine.action.D', R: 'timeMachine.action.R' };
export const actionKey = (action) => actionKeys[action] ?? actionKeys.M;

// What the export dialog shows for an operation (the local planning state
// when op is a record without an identifier): its title key, which parts
// stand and which buttons are enabled.
export function dialogModel(op) {
  const state = String(op?.state ?? 'planning');
  const base = { state, facts: true, cancel: true, confirm: false, confirmEnabled: false, close: false, progress: false };
  const final = (title, extra = {}) => ({
    ...base,
    title,
    facts: false,
    cancel: false,
    close: true,
    cleanup: Boolean(op?.cleanup_error) && Boolean(op?.staging_path),
    ...extra,
  });
  switch (state) {
    case 'planning':
      return { ...base, title: 'timeMachine.dialogPlanning', text: 'timeMachine.planningText' };
    case 'planned':
      return { ...base, title: 'timeMachine.dialogConfirm', plan: true, confirm: true, confirmEnabled: hasRoom(op), noRoom: !hasRoom(op) };
    case 'fetching':
      return { ...base, title: 'timeMachine.dialogProgress', progress: true };
    case 'finalizing':
      return { ...base, title: 'timeMachine.dialogProgress', progress: true, finalizing: true, cancelEnabled: false };
    case 'complete':
      return final('timeMachine.complete', { text: 'timeMachine.completePath', skipped: true });
    case 'cancelled':
      return final('timeMachine.cancelled', { text: 'timeMachine.cancelledText' });
    case 'interrupted':
      return final('timeMachine.interrupted', { text: 'timeMachine.interruptedText' });
    default:
      return final('timeMachine.failed', { leftovers: true });
  }
}

// round(files_done / files_total × 100), 0 without a total.
export function progressPercent(op) {
  const total = Number(op?.files_total) || 0;
  return total > 0 ? Math.round(((Number(op?.files_done) || 0) / total) * 100) : 0;
}

// The offset from UTC as "+02:00", a negative one with U+2212.
export function offsetText(minutes) {
  const sign = minutes < 0 ? '\u2212' : '+';
  const abs = Math.abs(minutes);
  return `${sign}${String(Math.floor(abs / 60)).padStart(2, '0')}:${String(abs % 60).padStart(2, '0')}`;
}

// The UTC offset of the local clock at ms, in minutes.
export const utcOffsetAt = (ms) => -new Date(ms).getTimezoneOffset() || 0;

// A date-and-time field's value (local time with seconds) and back.
export function localFieldValue(ms) {
  const d = new Date(ms);
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}
