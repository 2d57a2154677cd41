// Column measurement and the window fit: folder names are never cut, the
// window widens itself when the list overflows, and a shrink by the user's
// hand wins until the user widens the window again.
import { windowOp } from '../runtime.js';

const initialWidth = 1180;
const closedButtonWidth = 34;
const manualMarginPx = 8;
const suppressMs = 700;
const settleMs = 180;
const refitMs = 80;

function textWidth(element) {
  const range = document.createRange();
  range.selectNodeContents(element);
  return range.getBoundingClientRect().width;
}

function minimumNameColumn(viewport) {
  if (viewport <= 800) return 220;
  if (viewport <= 900) return 230;
  return 240;
}

export function measureColumns(container, viewport = globalThis.innerWidth) {
  for (const panel of container.querySelectorAll('.server-panel')) {
    let name = minimumNameColumn(viewport);
    let actions = 44;
    for (const row of panel.querySelectorAll('.folder-row')) {
      const icon = row.querySelector('.state-icon');
      const label = row.querySelector('.folder-name');
      if (label) {
        name = Math.max(name, Math.ceil((icon ? icon.getBoundingClientRect().width : 0) + textWidth(label) + 9));
      }
      const buttons = [...row.querySelectorAll('.folder-actions > button')];
      if (buttons.length > 0) {
        const sum = buttons.reduce((acc, b) => acc + (b.getBoundingClientRect().width || closedButtonWidth), 0);
        actions = Math.max(actions, Math.ceil(sum + 5 * (buttons.length - 1)));
      }
    }
    const nameValue = `${name}px`;
    const actionsValue = `${actions}px`;
    if (panel.style.getPropertyValue('--name-col') !== nameValue) panel.style.setProperty('--name-col', nameValue);
    if (panel.style.getPropertyValue('--actions-col') !== actionsValue) panel.style.setProperty('--actions-col', actionsValue);
  }
}

export function overflowOf(container) {
  let overflow = 0;
  for (const el of container.querySelectorAll('.server-panel, .folder-row')) {
    overflow = Math.max(overflow, el.scrollWidth - el.clientWidth);
  }
  return overflow;
}

export function fitTarget({ overflow, width, workAreaWidth }) {
  if (overflow <= 2) return null;
  const limit = Math.max(width, workAreaWidth - 24);
  if (Math.abs(limit - width) <= 2) return null;
  const target = Math.min(limit, width + Math.max(24, Math.ceil(overflow * 1.6) + 12));
  if (Math.abs(target - width) <= 2) return null;
  return target;
}

const asNumber = (v) => Number(v) || 0;
const pick = (value, ...names) => {
  if (Array.isArray(value)) return value.map(asNumber);
  return names.map((n) => asNumber(value && value[n]));
};

export function createWindowFit({ container, now = () => performance.now(), log = console.warn } = {}) {
  const state = { enabled: true, largest: initialWidth, running: false, queued: false, suppressUntil: 0 };
  let frame = 0;
  let resizeTimer = 0;
  // The list carries whether it fits the window by itself, for whoever
  // looks at the page from outside.
  const setEnabled = (enabled) => {
    state.enabled = enabled;
    container.dataset.autoFit = String(enabled);
  };
  setEnabled(true);

  async function fit() {
    if (!state.enabled || state.running) return false;
    const overflow = overflowOf(container);
    if (overflow <= 2) return false;
    state.running = true;
    try {
      if ((await windowOp('isMaximised')) || (await windowOp('isFullscreen'))) return false;
      const [width, height] = pick(await windowOp('size'), 'width', 'height');
      const [workWidth] = pick(await windowOp('workArea'), 'width', 'height');
      const target = fitTarget({ overflow, width, workAreaWidth: workWidth });
      if (target === null) return false;
      state.suppressUntil = now() + suppressMs;
      await windowOp('setSize', target, height);
      state.largest = Math.max(state.largest, target);
      const [x, y] = pick(await windowOp('position'), 'x', 'y');
      if (x > workWidth - target) await windowOp('setPosition', Math.max(0, workWidth - target), Math.max(0, y));
      return true;
    } catch (error) {
      log('Nie udało się dopasować szerokości panelu Tavrel', error);
      return false;
    } finally {
      state.running = false;
    }
  }

  async function pass() {
    frame = 0;
    measureColumns(container);
    if (await fit()) {
      setTimeout(() => {
        measureColumns(container);
        fit();
      }, refitMs);
    }
  }

  function schedule() {
    if (frame) return;
    frame = requestAnimationFrame(() => {
      pass();
    });
  }

  async function settled() {
    resizeTimer = 0;
    if (now() < state.suppressUntil) return;
    try {
      if ((await windowOp('isMaximised')) || (await windowOp('isFullscreen'))) return;
      const [width] = pick(await windowOp('size'), 'width', 'height');
      if (width < state.largest - manualMarginPx) {
        setEnabled(false);
        return;
      }
      const wasDisabled = !state.enabled;
      setEnabled(true);
      state.largest = Math.max(state.largest, width);
      if (wasDisabled) schedule();
    } catch (error) {
      log('Nie udało się dopasować szerokości panelu Tavrel', error);
    }
  }

  globalThis.addEventListener('resize', () => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(settled, settleMs);
  });

  return { schedule, state };
}
