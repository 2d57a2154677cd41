// The server browser's page: one repository as it stands on the server,
// listed folder by folder. Every listing, preview and change is a call of
// the window's service; the only pushed state is the focus. One busy action
// runs at a time; a listing for an older token is dropped.
import { on, windowOp } from './runtime.js';
import { HeadBrowserService } from './modules/bindings.js';
import { applyTranslations, initializeLanguage, t } from './modules/i18n.js';
import { initializeTheme } from './modules/theme-preference.js';
import { element, toast } from './modules/window-page.js';
import {
  availabilityOf, crumbs, joinPath, parentOf, rowActions, sizeText, sortEntries, statusKey, typeBadge,
} from './modules/headbrowser-view.js';

const $ = (id) => document.getElementById(id);
const toastMs = 15000;
const operationPollMs = 1500;
const maxTarget = 4096;

const page = { repo: null, path: '', entries: [], loading: false, busy: '', token: 0, move: null };

const showError = (error) =>
  toast($('toasts'), { title: t('headBrowser.errorTitle'), message: String(error?.message ?? error ?? ''), lifeMs: toastMs });

function renderHead() {
  const r = page.repo;
  $('server-name').textContent = r?.server_name ?? '';
  $('repo-name').textContent = r?.name || '—';
  $('copy-status').textContent = r ? t(statusKey(r)) : '';
  $('fill').hidden = !(r?.attached && r?.sparse);
  $('open-copy').hidden = !r?.attached;
  $('recover-move').hidden = !r?.can_move;
  for (const id of ['fill', 'open-copy', 'recover-move']) $(id).disabled = page.busy !== '';
  $('unavailable').hidden = r !== null;
  $('list-card').hidden = r === null;
  document.title = t('window.headBrowser');
}

function renderCrumbs() {
  const nav = $('crumbs');
  const root = element('button', 'crumb', t('headBrowser.root'));
  root.type = 'button';
  root.addEventListener('click', () => list(''));
  const parts = [root];
  for (const c of crumbs(page.path)) {
    const b = element('button', 'crumb', c.name);
    b.type = 'button';
    b.addEventListener('click', () => list(c.path));
    parts.push(element('span', 'sep', '/'), b);
  }
  nav.replaceChildren(...parts);
}

function actionButton(entry, action) {
  const b = element('button', 'button', t(action.key));
  b.type = 'button';
  b.dataset.action = action.kind;
  b.disabled = page.busy !== '' || action.disabled === true;
  b.addEventListener('click', () => rowAction(entry, action.kind));
  return b;
}

function entryRow(entry) {
  const folder = entry.kind === 'dir';
  const availability = availabilityOf(entry);
  const row = element('li', 'entry');
  row.dataset.kind = folder ? 'dir' : 'file';
  row.dataset.name = String(entry.name ?? '');
  row.dataset.availability = availability;
  const icon = element('span', `icon ${availability}`);
  if (folder) icon.textContent = '▰';
  else icon.append(element('span', 'badge', typeBadge(entry.name)));
  const name = element('button', 'name', String(entry.name ?? ''));
  name.type = 'button';
  name.addEventListener('click', () => (folder ? list(joinPath(page.path, entry.name)) : rowAction(entry, 'preview')));
  const size = element('span', 'size', folder ? '' : sizeText(entry.size ?? 0));
  const avail = element('span', 'availability', availability ? t(`headBrowser.availability.${availability}`) : '');
  const actions = element('span', 'row-actions');
  actions.append(...rowActions(entry, page.repo).map((a) => actionButton(entry, a)));
  row.append(icon, name, size, avail, actions);
  return row;
}

function renderList() {
  renderCrumbs();
  $('busy-key').textContent = page.busy ? t(page.busy) : '';
  const rows = [];
  if (page.path !== '') {
    const up = element('li', 'entry up');
    const b = element('button', 'name', `↑ ${t('headBrowser.up')}`);
    b.type = 'button';
    b.addEventListener('click', () => list(parentOf(page.path)));
    up.append(element('span', 'icon'), b);
    rows.push(up);
  }
  rows.push(...page.entries.map(entryRow));
  $('entries').replaceChildren(...rows);
  const empty = $('list-empty');
  empty.replaceChildren();
  if (page.entries.length === 0) {
    if (page.loading) empty.append(element('span', 'spinner'), element('span', '', t('headBrowser.loading')));
    else empty.append(element('span', '', t('headBrowser.emptyFolder')));
  }
  empty.hidden = page.entries.length !== 0;
}

function render() {
  renderHead();
  renderList();
  globalThis.dispatchEvent(new CustomEvent('tavrel:test.head-browser-rendered'));
}

async function list(path, quiet = false) {
  const token = ++page.token;
  page.loading = true;
  if (!quiet) page.entries = [];
  render();
  try {
    const answer = await HeadBrowserService.List(path);
    if (token !== page.token) return;
    page.path = typeof answer?.path === 'string' ? answer.path : path;
    page.entries = sortEntries(answer?.entries);
  } catch (error) {
    if (token !== page.token) return;
    page.path = path;
    if (quiet) page.entries = page.entries.map((e) => ({ ...e, availability: 'unknown' }));
    else page.entries = [];
    showError(error);
  } finally {
    if (token === page.token) {
      page.loading = false;
      render();
    }
  }
}

async function open(context) {
  closeMove();
  const token = ++page.token;
  page.path = '';
  page.entries = [];
  page.repo = null;
  try {
    page.repo = await HeadBrowserService.Repository();
  } catch (error) {
    page.repo = null;
    showError(error);
  }
  render();
  if (token === page.token && page.repo && context) await list('');
}

// One busy action at a time; a second is ignored while one runs.
async function busy(key, work) {
  if (page.busy !== '') return;
  page.busy = key;
  render();
  try {
    await work();
  } catch (error) {
    showError(error);
  } finally {
    page.busy = '';
    render();
  }
}

async function refreshAfter() {
  page.repo = await HeadBrowserService.Repository();
  await list(page.path, true);
}

// Follows an attachment the answer started, first at once, then on a
// steady interval, until it is attached or has failed.
async function followOperation(id) {
  for (let first = true; ; first = false) {
    if (!first) await new Promise((resolve) => setTimeout(resolve, operationPollMs));
    const op = await HeadBrowserService.Operation(id);
    if (op?.state === 'attached') return;
    if (op?.state === 'error' || op?.state === 'abandoned') throw new Error(op.last_error || t('headBrowser.materializeFailed'));
  }
}

function rowAction(entry, kind) {
  const path = joinPath(page.path, entry.name);
  if (kind === 'open') {
    HeadBrowserService.OpenLocal(path).catch(showError);
    return;
  }
  if (kind === 'move') return openMove(path);
  if (kind === 'preview') return busy('headBrowser.opening', () => HeadBrowserService.Preview(path));
  if (kind === 'release') {
    return busy('headBrowser.releasing', async () => {
      await HeadBrowserService.Release(path);
      await refreshAfter();
    });
  }
  if (kind === 'materialize') {
    return busy('headBrowser.bringing', async () => {
      const answer = await HeadBrowserService.Materialize(path);
      if (answer?.state === 'cancelled') return;
      if (answer?.state === 'attaching' && answer.operation_id) await followOperation(answer.operation_id);
      await refreshAfter();
    });
  }
}

function openMove(source) {
  const r = page.repo;
  if (!r || page.busy !== '') return;
  page.move = { source, token: page.token, server: r.server_id, repo: r.repo_id };
  $('move-source').textContent = source;
  $('move-target').value = source;
  $('move-dialog').showModal();
}

function closeMove() {
  page.move = null;
  if ($('move-dialog').open) $('move-dialog').close();
}

function continueMove(event) {
  event.preventDefault();
  const scope = page.move;
  const target = $('move-target').value;
  closeMove();
  const r = page.repo;
  if (!scope || !r || target === '' || target.length > maxTarget) return;
  // The dialog speaks for the moment it opened: a listing or a new focus
  // since then drops the move.
  if (scope.token !== page.token || scope.server !== r.server_id || scope.repo !== r.repo_id) return;
  busy('headBrowser.moving', async () => {
    await HeadBrowserService.MoveFolder(scope.source, target);
    await list(page.path, true);
  });
}

function start() {
  initializeTheme();
  initializeLanguage();
  applyTranslations(document);
  $('close-button').addEventListener('click', () => HeadBrowserService.Close().catch(() => windowOp('hide').catch(() => {})));
  $('minimize-button').addEventListener('click', () => windowOp('minimise').catch(() => {}));
  $('fill').addEventListener('click', () =>
    busy('headBrowser.filling', async () => {
      await HeadBrowserService.Fill();
      await refreshAfter();
    }),
  );
  $('open-copy').addEventListener('click', () => HeadBrowserService.OpenLocal('').catch(showError));
  $('recover-move').addEventListener('click', () =>
    busy('headBrowser.moving', async () => {
      await HeadBrowserService.RecoverMove();
      await list(page.path, true);
    }),
  );
  $('move-form').addEventListener('submit', continueMove);
  $('move-cancel').addEventListener('click', closeMove);
  $('move-dialog').addEventListener('close', () => {
    page.move = null;
  });
  // Explorer may have downloaded or freed files while the window was away.
  globalThis.addEventListener('focus', () => {
    if (page.repo && page.busy === '' && !page.loading && !$('move-dialog').open) list(page.path, true);
  });
  on('tavrel:head-browser-context', (context) => open(context));
  globalThis.addEventListener('tavrel:language-changed', () => {
    applyTranslations(document);
    render();
  });
  render();
  HeadBrowserService.Context()
    .then((context) => (context?.repo_id ? open(context) : render()))
    .catch(() => render());
}

start();
