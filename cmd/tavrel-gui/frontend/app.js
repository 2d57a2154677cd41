// The dashboard's application module: start-up, the Snapshot receiver, the
// render of each Snapshot into the page's regions, and the controls that
// this window offers (refresh, reconnect, search, theme, language, window).
import { emit, on, windowOp } from './runtime.js';
import { GUIService, HeadBrowserService, SettingsService, snapshotRecord } from './modules/bindings.js';
import { createSnapshotReceiver } from './modules/snapshot-delivery.js';
import { escapeHTML } from './modules/escape.js';
import { applyTranslations, getLocale, initializeLanguage, t, tn } from './modules/i18n.js';
import { initializeLanguageMenu } from './modules/language-menu.js';
import { initializeTheme } from './modules/theme-preference.js';
import { parseTime, stateTime } from './modules/format.js';
import { readViewPreferences, viewStorageKey } from './modules/repo-view.js';
import { applyAccents, createFolderList } from './modules/folder-list.js';
import { reconcile } from './modules/repository-dom.js';
import { attentionCount, renderMetrics } from './modules/metrics.js';
import { createWindowFit } from './modules/window-fit.js';
import { bindGestures } from './modules/gestures.js';
import { applyDrawerHues, createDrawers, drawerName } from './modules/drawer-layout.js';
import { bindViewForm } from './modules/view-form.js';
import { renderBanners } from './modules/status-banners.js';
import { createSideCards } from './modules/side-cards.js';
import { createDialogs } from './modules/dashboard-dialogs.js';
import { createLongWait } from './modules/long-wait.js';
import { createDeletedCopyDialog } from './modules/deleted-copy-dialog.js';
import { createVirtualFolderSwitch } from './modules/virtual-folder-switch.js';

const $ = (id) => document.getElementById(id);
const plainCallDelayMs = 500;

const page = {
  snapshot: null,
  query: '',
  listMarkup: null,
  regionText: new Map(),
  prefs: readViewPreferences(),
};

const folderList = createFolderList();
let windowFit = null;
let viewForm = null;
// The list is drawn again after every drawer read and change.
const drawers = createDrawers({
  getBlob: (serverId) => GUIService.GetGUIBlob(serverId),
  setBlob: (serverId, expected, data) => GUIService.SetGUIBlob(serverId, expected, data),
  changed: () => {
    page.listMarkup = null;
    if (renderList()) windowFit?.schedule();
  },
  fail: (key) => toast({ level: 'critical', title: t('drawers.organize'), message: t(key) }),
});
// The server panels' virtual-folder switch; its call's hold redraws the list.
const virtualFolders = createVirtualFolderSwitch({
  snapshot: () => page.snapshot,
  call: (serverId, enabled, revision) => SettingsService.DashboardVirtualFolders(serverId, enabled, revision),
  refresh: () => GUIService.Refresh(),
  toast,
  changed: () => {
    if (renderList()) windowFit?.schedule();
  },
});
let cards = null;
let dialogs = null;
let longWait = null;
let deletedCopy = null;

function setText(id, text) {
  const el = $(id);
  if (el && el.textContent !== text) el.textContent = text;
}

function shortTime(value) {
  const ms = parseTime(value);
  if (ms === null) return String(value ?? '');
  return new Intl.DateTimeFormat(getLocale(), {
    day: '2-digit', month: '2-digit', year: 'numeric', hour: '2-digit', minute: '2-digit',
  }).format(ms);
}

function ageInWords(since) {
  const ms = parseTime(since);
  if (ms === null) return null;
  const minutes = Math.floor((Date.now() - ms) / 60000);
  const relative = new Intl.RelativeTimeFormat(getLocale(), { numeric: 'always' });
  if (minutes < 2) return t('time.justNow');
  if (minutes < 90) return relative.format(-minutes, 'minute');
  const hours = Math.floor(minutes / 60);
  if (hours < 36) return relative.format(-hours, 'hour');
  return relative.format(-Math.floor(hours / 24), 'day');
}

function renderConnection(s) {
  // A Snapshot from before the first answer has no projection state yet:
  // without a connection it reads as offline, never as current.
  const projection = { ...(s.projection ?? { state: 'daemon_offline' }) };
  if (!s.connected) projection.state = 'daemon_offline';
  const name = projection.server_name ?? '';
  const rest = projection.additional_servers > 0 ? ` (+${projection.additional_servers})` : '';
  const age = ageInWords(projection.since);
  let line;
  let label;
  switch (projection.state) {
    case 'daemon_offline':
      line = t('fresh.offline');
      label = t('fresh.offlineLabel');
      break;
    case 'server_unverified':
      line = age ? t('fresh.unverifiedAge', { name, age, rest }) : t('fresh.unverified', { name, rest });
      label = t('fresh.firstCheck');
      break;
    case 'server_unavailable':
      line = age ? t('fresh.unavailableAge', { name, age, rest }) : t('fresh.unavailable', { name, rest });
      label = projection.reason ? `${name}: ${projection.reason}` : t('server.health.unavailable');
      break;
    case 'refreshing':
      line = t('fresh.refreshing');
      label = t('fresh.refreshingLabel');
      break;
    default:
      line = t('fresh.current');
      label = t('fresh.currentLabel');
  }
  setText('freshness', line);
  setText('connection-label', label);
  const connection =
    !s.connected || projection.state === 'daemon_offline' ? 'offline' : projection.state === 'current' ? 'online' : 'stale';
  $('pulse').dataset.connection = connection;
  const repos = s.repositories.length;
  setText('pulse-value', String(repos));
  setText('pulse-label', tn('count.repos', repos));
  const attention = attentionCount(s);
  const pulseTitle = !s.connected
    ? t('pulse.unverified', { label })
    : s.stale
      ? t('pulse.stale', { label })
      : attention > 0
        ? t('pulse.attention', { count: attention, label })
        : t('pulse.current', { label });
  $('pulse').title = pulseTitle;
  setText('hero-copy', t(s.connected ? 'hero.live' : s.last_refresh ? 'hero.cached' : 'hero.noCache'));
  $('offline-card').hidden = s.connected === true;
  setText('offline-copy', s.last_refresh ? t('fresh.cached', { date: shortTime(s.last_refresh) }) : t('fresh.noCache'));
}

// A header gesture button enabled or not by the Snapshot; the gesture
// binding keeps it as the state says after its own pause.
function gestureEnabled(button, enabled) {
  button.dataset.gestureDisabled = String(!enabled);
  if (button.dataset.gestureBusy !== 'true') button.disabled = !enabled;
}

function renderHeader(s) {
  const version = String(s.client_version ?? '').trim();
  setText('version-pill', version || '—');
  $('version-pill').title = version ? `Wersja klienta Tavrel ${version}` : 'Wersja klienta Tavrel jest nieznana';
  const manual = Boolean(s.sync_pause?.manual);
  const pause = $('sync-pause');
  pause.dataset.action = manual ? 'resume_sync' : 'pause_sync';
  pause.setAttribute('aria-pressed', String(manual));
  const label = pause.querySelector('[data-i18n]');
  label.dataset.i18n = manual ? 'pause.resume' : 'pause.pause';
  label.textContent = t(label.dataset.i18n);
  const caps = new Set(s.capabilities);
  const live = s.connected === true && s.stale !== true;
  // Capability names in double quotes: they are no catalogue keys.
  gestureEnabled(pause, live && caps.has("sync.pause"));
  gestureEnabled($('pair-device'), live && s.servers.length > 0 && caps.has("mobile_pairing.begin"));
  gestureEnabled($('add-server'), true);
}

function renderList() {
  const s = page.snapshot;
  if (!s) return false;
  const container = $('folder-list');
  const { markup, count } = folderList.render(s, {
    query: page.query,
    prefs: page.prefs,
    now: Date.now(),
    formatTime: shortTime,
    drawers: (server) => drawers.layout(s, server),
    drafts: drawers.drafts,
    virtualBusy: virtualFolders.busy,
  });
  setText('repo-search-count', count);
  if (markup === page.listMarkup) return false;
  reconcile(container, markup);
  page.listMarkup = markup;
  applyAccents(container);
  applyDrawerHues(container);
  return true;
}

function render(snapshot) {
  const s = snapshotRecord(snapshot);
  if (!s) throw new Error('Snapshot is not a record');
  page.snapshot = s;
  renderHeader(s);
  renderConnection(s);
  renderMetrics($('metrics'), s);
  const changed = renderList();
  renderBanners($('banners'), s);
  cards?.render(s);
  dialogs?.render();
  deletedCopy?.render();
  setText('last-refresh', stateTime(s.last_refresh));
  setText('revision-line', t('projection.revision', { revision: Number(s.revision) || 0 }));
  document.documentElement.dataset.revision = String(Number(s.revision) || 0);
  if (changed) windowFit?.schedule();
}

// Plain host calls re-enable their button after a short pause, whatever the
// outcome; their failures show nothing.
function plainButton(button, method) {
  if (!button) return;
  button.addEventListener('click', async () => {
    button.disabled = true;
    try {
      await method();
    } catch (error) {
      console.debug('Tavrel host call failed', error);
    } finally {
      setTimeout(() => {
        button.disabled = false;
      }, plainCallDelayMs);
    }
  });
}

function toast({ level, title, message }) {
  const stack = $('toast-stack');
  const el = document.createElement('div');
  const kind = level === 'critical' || level === 'normal' ? level : 'low';
  el.className = `toast toast-${kind}`;
  el.innerHTML = `<strong>${escapeHTML(title || 'Tavrel')}</strong>${message ? `<p>${escapeHTML(message)}</p>` : ''}`;
  stack.append(el);
  el.scrollIntoView({ block: 'end' });
  setTimeout(() => {
    el.classList.add('leaving');
    setTimeout(() => el.remove(), 220);
  }, kind === 'critical' ? 8000 : 4800);
}

function unwrap(payload) {
  if (payload && typeof payload === 'object' && !Array.isArray(payload) && 'data' in payload) {
    const keys = Object.keys(payload);
    if (keys.every((k) => k === 'data' || k === 'name' || k === 'sender')) return payload.data;
  }
  return payload;
}

function reportLanguage() {
  emit('tavrel:native-language', getLocale()).catch((error) =>
    console.debug('Native language synchronization failed', error),
  );
}

// The drawer controls of the folder list: the create form, each row's
// picker and each drawer's delete button.
function bindDrawerControls(list) {
  const serverOf = (el) => {
    const id = el.closest('.server-panel')?.dataset.serverId;
    return page.snapshot?.servers.find((s) => s.id === id) ?? null;
  };
  list.addEventListener('input', (event) => {
    const input = event.target;
    if (!input.matches('form[data-drawer-form] input[name="name"]')) return;
    const server = serverOf(input);
    if (server) drawers.drafts.set(server.id, input.value);
  });
  list.addEventListener('submit', (event) => {
    const form = event.target.closest('form[data-drawer-form]');
    if (!form) return;
    event.preventDefault();
    const server = serverOf(form);
    const name = drawerName(form.elements.namedItem('name').value);
    if (!server) return;
    if (name === null) {
      toast({ level: 'critical', title: t('drawers.organize'), message: t('drawers.invalid') });
      return;
    }
    drawers.change(page.snapshot, server, { op: 'create', name });
  });
  list.addEventListener('change', (event) => {
    const picker = event.target;
    if (!picker.matches('select[data-drawer-picker]')) return;
    const server = serverOf(picker);
    const repo = picker.closest('.folder-row')?.dataset.repoId;
    if (server && repo) drawers.change(page.snapshot, server, { op: 'assign', repo, drawer: picker.value });
  });
  list.addEventListener('click', (event) => {
    const button = event.target.closest('[data-drawer-delete]');
    if (!button) return;
    // The button sits in the drawer's summary: the click must not fold it.
    event.preventDefault();
    event.stopPropagation();
    const server = serverOf(button);
    const id = button.closest('.drawer-group')?.dataset.drawerId;
    if (server && id) drawers.change(page.snapshot, server, { op: 'delete', id });
  });
}

function bindControls(receiver) {
  plainButton($('refresh'), () => GUIService.Refresh());
  plainButton($('reconnect'), () => GUIService.Reconnect());
  const search = $('repo-search');
  const clear = $('repo-search-clear');
  const setQuery = (value) => {
    page.query = value;
    clear.disabled = value === '';
    if (renderList()) windowFit?.schedule();
    if (value.trim() !== '') $('folder-list').scrollIntoView({ block: 'nearest' });
  };
  search.addEventListener('input', () => setQuery(search.value));
  search.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && search.value !== '') {
      event.preventDefault();
      search.value = '';
      setQuery('');
    }
  });
  clear.addEventListener('click', () => {
    search.value = '';
    setQuery('');
    search.focus();
  });
  const list = $('folder-list');
  const toggle = (header) => {
    if (page.query.trim() !== '') return;
    const panel = header.closest('.server-panel');
    folderList.toggleServer(panel.dataset.serverId);
    if (renderList()) windowFit?.schedule();
  };
  list.addEventListener('click', (event) => {
    const header = event.target.closest('.server-header');
    if (header && !event.target.closest('button')) toggle(header);
  });
  list.addEventListener('keydown', (event) => {
    const header = event.target.closest('.server-header');
    if (header && event.target === header && (event.key === 'Enter' || event.key === ' ')) {
      event.preventDefault();
      toggle(header);
    }
  });
  list.addEventListener(
    'toggle',
    (event) => {
      const fold = event.target;
      if (!(fold instanceof HTMLDetailsElement) || !fold.classList.contains('folder-fold')) return;
      const key = fold.dataset.idleKey;
      if (fold.open) folderList.openGroups.add(key);
      else folderList.openGroups.delete(key);
      // The markup now differs from the open state: write it again next time.
      page.listMarkup = null;
      if (fold.open) windowFit?.schedule();
    },
    true,
  );
  const windowButton = (id, op) =>
    $(id)?.addEventListener('click', () => windowOp(op).catch((error) => console.warn('Tavrel window operation failed', error)));
  windowButton('window-minimise', 'minimise');
  windowButton('window-maximise', 'toggleMaximise');
  windowButton('window-hide', 'hide');
  $('titlebar').addEventListener('dblclick', (event) => {
    if (!event.target.closest('button')) windowOp('toggleMaximise').catch(() => {});
  });
  bindDrawerControls(list);
  virtualFolders.bind(list);
  viewForm = bindViewForm({ block: $('view-prefs'), toast, t, saved: () => windowFit?.schedule() });
  globalThis.addEventListener('storage', (event) => {
    if (event.key === viewStorageKey || event.key === null) {
      viewForm.refill();
      page.prefs = readViewPreferences();
      if (renderList()) windowFit?.schedule();
    }
  });
  globalThis.addEventListener('tavrel:repo-view', () => {
    viewForm.refill();
    page.prefs = readViewPreferences();
    if (renderList()) windowFit?.schedule();
  });
  bindGestures(document.body, { trigger: (request) => GUIService.Trigger(request), toast, t });
  on('tavrel:snapshot', (payload) => receiver.receive(snapshotRecord(unwrap(payload))));
  on('tavrel:action-feedback', (payload) => toast(unwrap(payload) ?? {}));
  bindCards();
}

function bindCards() {
  cards = createSideCards($('side-column'), { trigger: (request) => GUIService.Trigger(request), toast });
  dialogs = createDialogs($('dialog-host'), {
    snapshot: () => page.snapshot,
    trigger: (request) => GUIService.Trigger(request),
    toast,
    inFlight: cards.inFlight,
    changed: () => {
      if (!page.snapshot) return;
      cards.refreshDecisions(page.snapshot);
      dialogs.render();
    },
    fallbackFocus: (banner) =>
      [document.querySelector(`[data-region="${banner}"]:not([hidden]) [data-open]`), $('version-pill')].find(Boolean),
  });
  longWait = createLongWait({ dock: $('notification-dock'), snapshot: () => page.snapshot });
  deletedCopy = createDeletedCopyDialog($('dialog-host'), {
    snapshot: () => page.snapshot,
    trigger: (request) => GUIService.Trigger(request),
    toast,
  });
  $('version-pill').addEventListener('click', (event) => dialogs.openVersion(event.currentTarget));
  $('folder-list').addEventListener('click', (event) => {
    const info = event.target.closest('button[data-action="deleted_copy_info"]');
    if (info && !info.disabled) deletedCopy.open(info);
    // The server browser opens straight from its row, past the actions.
    const browse = event.target.closest('button[data-action="browse_head"]');
    if (browse && !browse.disabled) {
      const row = browse.closest('.folder-row');
      const serverId = browse.closest('[data-server-id]')?.getAttribute('data-server-id') ?? '';
      HeadBrowserService.Open(serverId, row?.getAttribute('data-repo-id') ?? '').catch((error) =>
        toast({ title: t('headBrowser.errorTitle'), message: String(error?.message ?? error) }),
      );
    }
  });
  document.body.addEventListener('click', (event) => {
    const opener = event.target.closest('[data-open]');
    if (opener && !opener.closest('.dialog-host')) {
      const kind = opener.dataset.open;
      if (kind === 'lock-requests') dialogs.openLock(opener);
      else if (kind === 'announcement') dialogs.openNewest(opener);
      else if (kind === 'journal') dialogs.openJournal(opener);
      else if (kind === 'notice') dialogs.openNotice(opener.closest('[data-notice-id]')?.dataset.noticeId, opener);
      return;
    }
    const decision = event.target.closest('[data-lock-release-request-id] button[data-decision]');
    if (decision && !decision.closest('.dialog-host')) {
      dialogs.decide(decision.closest('[data-lock-release-request-id]').dataset.lockReleaseRequestId, decision.dataset.decision);
    }
  });
  on('tavrel:open-announcement', () => dialogs.openNewest(null));
  on('tavrel:open-journal', () => dialogs.openJournal(null));
  on('tavrel:progress', (payload) => longWait.receive(unwrap(payload)));
  globalThis.addEventListener('tavrel:language-changed', () => longWait.render());
}

function start() {
  initializeTheme();
  initializeLanguage();
  initializeLanguageMenu({ button: $('language-button'), popup: $('language-popup') });
  windowFit = createWindowFit({ container: $('folder-list') });
  reportLanguage();
  const receiver = createSnapshotReceiver({
    render,
    acknowledge: (revision) => GUIService.AcknowledgeSnapshot(revision),
    pull: () => GUIService.Snapshot(),
    onError: (error) => console.error('Tavrel snapshot presentation failed', error),
  });
  globalThis.addEventListener('tavrel:language-changed', () => {
    reportLanguage();
    applyTranslations(document);
    if (page.snapshot) {
      page.listMarkup = null;
      try {
        render(page.snapshot);
      } catch (error) {
        console.error('Tavrel snapshot presentation failed', error);
      }
    }
    windowFit?.schedule();
  });
  bindControls(receiver);
  GUIService.Snapshot().then(
    (snapshot) => receiver.receive(snapshot),
    (error) => console.error('Nie udało się pobrać projekcji Tavrel', error),
  );
}

start();
