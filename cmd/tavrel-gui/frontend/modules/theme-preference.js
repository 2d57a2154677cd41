// The theme preference ("dark", "light" or "system", the last stored as no
// key) and the system theme that the host's start-up script reports.
const storageKey = 'tavrel.theme-preference';
const channelName = 'tavrel-theme';
const preferences = ['dark', 'light', 'system'];

let systemTheme = 'light';
let preference = 'system';
let channel = null;

const normalize = (value) => (preferences.includes(value) ? value : 'system');

function readStored() {
  try {
    return normalize(globalThis.localStorage.getItem(storageKey));
  } catch {
    return 'system';
  }
}

function markButtons() {
  for (const button of document.querySelectorAll('[data-theme-choice]')) {
    button.setAttribute('aria-pressed', String(button.dataset.themeChoice === preference));
  }
}

export function applyTheme(value) {
  preference = normalize(value);
  const theme = preference === 'system' ? systemTheme : preference;
  const root = document.documentElement;
  root.dataset.themePreference = preference;
  root.dataset.systemTheme = theme;
  markButtons();
  globalThis.dispatchEvent(new CustomEvent('tavrel:theme-changed', { detail: { preference, theme } }));
}

export function setThemePreference(value) {
  const next = normalize(value);
  try {
    if (next === 'system') globalThis.localStorage.removeItem(storageKey);
    else globalThis.localStorage.setItem(storageKey, next);
  } catch {
    // Storage denied: the change still holds for this page.
  }
  applyTheme(next);
  try {
    channel?.postMessage(next);
  } catch {
    // Only the other windows miss the change.
  }
}

export const getThemePreference = () => preference;

export function initializeTheme() {
  systemTheme = document.documentElement.dataset.systemTheme === 'dark' ? 'dark' : 'light';
  globalThis.tavrelApplySystemTheme = (theme) => {
    systemTheme = theme === 'dark' ? 'dark' : 'light';
    applyTheme(preference);
  };
  for (const button of document.querySelectorAll('[data-theme-choice]')) {
    button.addEventListener('click', () => setThemePreference(button.dataset.themeChoice));
  }
  globalThis.addEventListener('storage', (event) => {
    if (event.key === storageKey || event.key === null) applyTheme(readStored());
  });
  if (typeof BroadcastChannel === 'function') {
    channel = new BroadcastChannel(channelName);
    channel.addEventListener('message', () => applyTheme(readStored()));
  }
  applyTheme(readStored());
}
