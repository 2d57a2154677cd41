// The server settings window's page: one server's facts, its transfer
// time-out, the virtual-folder switch when the host offers it, and the
// server actions, each choice a call of the settings service.
import { on, windowOp } from './runtime.js';
import { SettingsService } from './modules/bindings.js';
import { applyTranslations, initializeLanguage, t } from './modules/i18n.js';
import { initializeTheme } from './modules/theme-preference.js';
import { callsInFlight, closeWindow, element, renderable, sendChoice, toast } from './modules/window-page.js';

const $ = (id) => document.getElementById(id);
const page = { shown: null };
const releaseMs = 400;
const toastMs = 4800;

const notify = (title, message) => toast($('toasts'), { title, message, lifeMs: toastMs });

function relabel(s) {
  const server = s.server;
  const name = server.name || server.id;
  $('context-line').textContent = name;
  $('name').textContent = name;
  document.title = `${name} — Tavrel`;
  // A key the catalogue lacks shows the plain text sent beside it.
  const keyed = s.text_key ? t(s.text_key) : '';
  $('explain').textContent = (keyed !== `[${s.text_key}]` && keyed) || s.text || t('settings.copy');
  $('realm-badge').textContent = server.realm || t('settings.noRealm');
  $('fact-address').textContent = server.address || t('settings.noData');
  $('fact-realm').textContent = server.realm || t('settings.noAlias');
  $('fact-client').textContent = server.client_id || t('settings.noData');
  $('timeout-hint').textContent = t(server.can_set_session_timeout ? 'settings.changeTimeout' : 'settings.unsupportedTimeout');
}

function renderActions(s) {
  const actions = Array.isArray(s.server.actions) ? s.server.actions : [];
  $('actions-card').hidden = actions.length === 0;
  $('actions').replaceChildren(
    ...actions.map((a) => {
      const row = element('li', `action-row tone-${a.tone === 'danger' || a.tone === 'warning' ? a.tone : 'primary'}`);
      const b = element('button', 'action-button');
      b.type = 'button';
      b.dataset.action = a.id;
      b.append(element('span', 'action-label', t(a.label_key)), element('span', 'action-help', t(a.description_key)), element('span', 'chevron', '›'));
      b.addEventListener('click', () => choose(a.id, b));
      row.append(b);
      return row;
    }),
  );
}

function renderVirtual(s) {
  const status = s.virtual_folders;
  $('virtual-card').hidden = !status;
  if (status) $('virtual-toggle').checked = status.enabled === true;
}

function render(s) {
  if (!renderable(s, (x) => x.server?.id)) return;
  const fresh = Number(page.shown?.revision) !== Number(s.revision);
  page.shown = s;
  relabel(s);
  renderVirtual(s);
  $('timeout-value').textContent = String(Number(s.server.session_timeout_min) || 30);
  $('timeout-change').disabled = !s.server.can_set_session_timeout;
  if (fresh && callsInFlight() === 0) renderActions(s);
}

async function choose(action, button) {
  const s = page.shown;
  if (!s) return;
  const accepted = await sendChoice($('toasts'), button, () => SettingsService.Choose(action, s.server.id), {
    releaseMs,
    settled: () => {
      if (action === 'session_timeout') $('timeout-change').disabled = !page.shown?.server?.can_set_session_timeout;
    },
  });
  if (accepted) notify(t('settings.changed'), '');
}

async function toggleVirtual() {
  const s = page.shown;
  const box = $('virtual-toggle');
  if (!s || !s.virtual_folders) return;
  const wanted = box.checked;
  box.disabled = true;
  try {
    const got = await SettingsService.VirtualFolders(wanted, Number(s.revision));
    if (!got.accepted) {
      box.checked = !wanted;
      notify(t('ui.unavailable'), t(got.code || 'virtualFolders.notConfirmed'));
    }
  } catch {
    box.checked = !wanted;
    notify(t('ui.unavailable'), t('virtualFolders.notConfirmed'));
  } finally {
    box.disabled = false;
  }
}

function start() {
  initializeTheme();
  initializeLanguage();
  applyTranslations(document);
  const cancel = () => closeWindow(() => SettingsService.Cancel());
  $('done').addEventListener('click', cancel);
  $('close-button').addEventListener('click', cancel);
  $('minimize-button').addEventListener('click', () => windowOp('minimise').catch(() => {}));
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') cancel();
  });
  $('timeout-change').addEventListener('click', () => choose('session_timeout', $('timeout-change')));
  $('virtual-toggle').addEventListener('change', toggleVirtual);
  on('tavrel:settings-snapshot', render);
  globalThis.addEventListener('tavrel:language-changed', () => {
    applyTranslations(document);
    if (page.shown) relabel(page.shown);
  });
  SettingsService.Snapshot()
    .then(render)
    .catch(() => {});
}

start();
