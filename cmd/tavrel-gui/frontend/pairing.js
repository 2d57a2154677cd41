// The pairing window's page: the code of one presentation with its server
// and the seconds left until it goes, closed through the pairing bridge.
// The host hides the window when the presentation ends.
import { on, windowOp } from './runtime.js';
import { PairingBridge } from './modules/bindings.js';
import { applyTranslations, initializeLanguage } from './modules/i18n.js';
import { initializeTheme } from './modules/theme-preference.js';

const $ = (id) => document.getElementById(id);
const page = { shown: null, timer: null, sending: false };

function countdown(until) {
  const left = Math.max(0, Math.ceil((Date.parse(until) - Date.now()) / 1000));
  $('remaining').textContent = `${left} s`;
}

function clear() {
  clearInterval(page.timer);
  page.timer = null;
  $('qr').removeAttribute('src');
  $('address').textContent = '';
  $('remaining').textContent = '';
  document.body.dataset.active = 'false';
}

function render(s) {
  if (!s || typeof s !== 'object') return;
  page.shown = s;
  const url = typeof s.qr_data_url === 'string' ? s.qr_data_url : '';
  // Only the host's own PNG is shown; any other text is no image.
  if (s.active !== true || !url.startsWith('data:image/png;base64,')) {
    clear();
    return;
  }
  document.body.dataset.active = 'true';
  $('qr').src = url;
  $('address').textContent = s.address || '—';
  clearInterval(page.timer);
  if (s.display_until) {
    countdown(s.display_until);
    page.timer = setInterval(() => countdown(s.display_until), 250);
  }
  $('done').disabled = false;
  setTimeout(() => $('done').focus(), 80);
}

async function close() {
  const s = page.shown;
  if (!s || page.sending) return;
  page.sending = true;
  $('done').disabled = true;
  try {
    const got = await PairingBridge.Close(Number(s.revision));
    if (!got.accepted) $('done').disabled = false;
  } catch {
    $('done').disabled = false;
  } finally {
    page.sending = false;
  }
}

function start() {
  initializeTheme();
  initializeLanguage();
  applyTranslations(document);
  $('done').addEventListener('click', close);
  $('close-button').addEventListener('click', close);
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') close();
  });
  $('titlebar').addEventListener('dblclick', (event) => {
    if (event.target.closest('button')) return;
    windowOp('workArea')
      .then((area) => windowOp('size').then((size) => windowOp('setPosition', area.x + (area.width - size.width) / 2, area.y + (area.height - size.height) / 2)))
      .catch(() => {});
  });
  on('tavrel:pairing-snapshot', render);
  globalThis.addEventListener('tavrel:language-changed', () => applyTranslations(document));
  PairingBridge.Snapshot()
    .then(render)
    .catch(() => {});
}

start();
