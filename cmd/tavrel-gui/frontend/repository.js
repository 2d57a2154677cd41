// The folder window's page: one repository's facts, what blocks it and the
// actions the host offers, or one of its five lists (shares, grants, upload
// channels, quarantine, an upload shelf). Every choice goes to the window's
// service, which answers whether it reached the waiting caller.
import { on, openExternal } from './runtime.js';
import { RepositoryService } from './modules/bindings.js';
import { applyTranslations, formatDate, getLocale, initializeLanguage, t } from './modules/i18n.js';
import { initializeTheme } from './modules/theme-preference.js';
import { folderSection, readViewPreferences, saveViewPreferences, folderKey, viewStorageKey } from './modules/repo-view.js';
import { problemCard, problemKey } from './modules/problem-card.js';
import { createRenameEntry } from './modules/rename-entry.js';
import { publicShareURL } from './modules/public-share-link.js';
import { callsInFlight, closeWindow, element, renderable, sendChoice, toast } from './modules/window-page.js';

const $ = (id) => document.getElementById(id);
const listModes = ['shares', 'grants', 'uploads', 'quarantine', 'shelf'];
const page = { snapshot: null, revision: 0, problem: null, relabel: false };

const scopeKeys = {
  actions: 'repository.defaultScope',
  shares: 'repository.sharesScope',
  grants: 'repository.grantsScope',
  uploads: 'repository.uploadScope',
  quarantine: 'repository.quarantineScope',
  shelf: 'repository.uploadScope',
};
const backKeys = {
  shares: 'repository.back',
  grants: 'repository.closeGrants',
  uploads: 'repository.closeUploads',
  quarantine: 'repository.closeQuarantine',
  shelf: 'shelf.close',
};

const notify = (title, message, level = 'warning') => toast($('toasts'), { title, message, level });
const list = (value) => (Array.isArray(value) ? value : []);
// A key the catalogue lacks shows the plain text sent beside it.
const localized = (key) => {
  const text = key ? t(key) : '';
  return text === `[${key}]` ? '' : text;
};
const shownText = (key, plain) => localized(key) || plain || '—';

function isActive(state) {
  const s = String(state ?? '').trim().toLowerCase();
  return s === 'active' || s === 'aktywne';
}

function base(s) {
  return { server_id: String(s.context?.server_id ?? ''), repo_id: String(s.context?.repo_id ?? '') };
}

// One choice of the shown view; the shelf's buttons come back at once.
function choose(method, fields, button, fallback) {
  const s = page.snapshot;
  const choice = { ...base(s), ...fields };
  const releaseMs = method === 'ChooseShelf' ? 0 : 450;
  return sendChoice($('toasts'), button, () => RepositoryService[method](choice), { fallback, releaseMs, settled: relabelWhenIdle });
}

function button(labelKey, onClick, tone = '') {
  const b = element('button', `button ${tone}`.trim(), t(labelKey));
  b.type = 'button';
  b.dataset.i18n = labelKey;
  b.addEventListener('click', () => onClick(b));
  return b;
}

function emptyBox(key) {
  return element('div', 'empty-state', t(key));
}

function fact(labelKey, value) {
  const row = element('div', 'list-fact');
  row.append(element('span', 'fact-label', t(labelKey)), element('span', 'fact-value', value));
  return row;
}

function renderHero(s) {
  const mode = String(s.mode ?? 'actions');
  const name = mode === 'shelf' ? s.shelf_name || t('shelf.title') : s.context.name || s.context.repo_id;
  $('name').textContent = name;
  $('context-line').textContent = s.context.name || s.context.repo_id;
  $('scope').textContent = t(scopeKeys[mode] ?? 'repository.defaultScope');
  let text = s.text || t('repository.copy');
  if (localized(s.text_key)) text = `${s.text_prefix ? `${s.text_prefix} ` : ''}${localized(s.text_key)}`;
  $('explain').textContent = text;
  const back = $('back');
  back.hidden = !listModes.includes(mode);
  if (!back.hidden) back.textContent = t(backKeys[mode]);
  $('rename-open').hidden = mode !== 'actions' || rename.isOpen();
  document.title = `${name} — Tavrel`;
}

function renderFacts(s) {
  const c = s.context;
  $('fact-server').textContent = c.server_name || c.server_id || '—';
  $('fact-state').textContent = shownText(c.state_key, c.state);
  $('fact-access').textContent = shownText(c.access_key, c.access);
  $('fact-editing').textContent = shownText(c.editing_key, c.editing);
}

function renderProblem(s) {
  const card = $('problem');
  const key = problemKey(s.problem);
  if (key === page.problem) return;
  page.problem = key;
  const content = problemCard(s.problem, (action, b) =>
    choose('ChooseAction', { action }, b, 'repository.changed'),
  );
  card.replaceChildren(...(content ? [content] : []));
  card.hidden = content === null;
}

function archiveRow(s) {
  const prefs = readViewPreferences();
  const repo = { server_id: s.context.server_id, id: s.context.repo_id, last_commit_at: s.context.last_commit_at, can_fold_inactive: s.context.can_fold_inactive };
  const archived = folderSection(repo, prefs, Date.now(), false) === 'archived';
  const row = element('li', 'action-row local-row');
  const b = element('button', 'action-button');
  b.type = 'button';
  b.append(
    element('span', 'action-label', t(archived ? 'repository.restoreView' : 'repository.archiveView')),
    element('span', 'action-help', t(!archived && !s.context.can_fold_inactive ? 'repository.archiveBlocked' : 'repository.archiveHelp')),
  );
  b.disabled = !archived && !s.context.can_fold_inactive;
  b.addEventListener('click', () => {
    const key = folderKey(repo);
    const next = readViewPreferences();
    if (archived) delete next.archived[key];
    else next.archived[key] = repo.last_commit_at;
    try {
      saveViewPreferences(next);
      notify(t('view.changed'), '', 'info');
    } catch {
      notify(t('view.failed'), '');
    }
    render(page.snapshot);
  });
  row.append(b);
  return row;
}

function renderActions(s) {
  const rows = list(s.actions).map((a) => {
    const row = element('li', `action-row tone-${a.tone === 'danger' || a.tone === 'warning' ? a.tone : 'primary'}`);
    const b = element('button', 'action-button');
    b.type = 'button';
    b.dataset.action = a.id;
    b.append(element('span', 'action-label', t(a.label_key)), element('span', 'action-help', t(a.description_key)), element('span', 'chevron', '›'));
    b.addEventListener('click', () => choose('ChooseAction', { action: a.id }, b, 'repository.changed'));
    row.append(b);
    return row;
  });
  if (rows.length === 0) rows.push(element('li', 'empty-state', t('repository.noActions')));
  const renameRow = element('li', 'action-row local-row');
  const rb = element('button', 'action-button');
  rb.type = 'button';
  rb.id = 'rename-row';
  rb.append(element('span', 'action-label', t('rename.row')), element('span', 'action-help', t('rename.rowHelp')));
  rb.disabled = rename.isOpen();
  rb.addEventListener('click', () => openRename());
  renameRow.append(rb);
  $('actions').replaceChildren(...rows, renameRow, archiveRow(s));
}

function rowActions(items) {
  const box = element('div', 'row-actions');
  box.append(...items.filter(Boolean));
  return box;
}

function listRow(active, heading, second, facts, actions) {
  const row = element('li', 'list-row');
  const dot = element('span', `status-dot${active ? ' active' : ''}`);
  const head = element('div', 'row-head');
  head.append(heading, element('span', 'row-second', second));
  row.append(dot, head, ...facts, rowActions(actions));
  return row;
}

function renderShares(s) {
  const focus = String(s.focus_channel_id ?? '');
  const rows = list(s.shares).map((x) => {
    const title = x.address || x.channel_id;
    const url = publicShareURL(x.public_url);
    let heading = element('span', 'row-title', title);
    if (url) {
      heading = element('button', 'row-title link', title);
      heading.type = 'button';
      heading.addEventListener('click', () => {
        const shown = page.snapshot;
        if (shown?.mode !== 'shares' || !list(shown.shares).some((r) => r.channel_id === x.channel_id)) return;
        openExternal(url).catch(() => notify(t('share.openFailed'), ''));
      });
    }
    const act = (action, key, tone) => button(key, (b) => choose('ChooseShare', { action, channel_id: x.channel_id }, b, 'repository.sharesChanged'), tone);
    const row = listRow(x.can_revoke === true, heading, x.source_root || t('repository.whole'), [
      fact('field.state', shownText(x.state_key, x.state) === '—' ? t('field.unknown') : shownText(x.state_key, x.state)),
      fact('field.recipients', x.recipients || t('share.open')),
      fact('field.revision', x.revision || 'HEAD'),
    ], [
      x.can_edit && act('edit', 'action.edit'),
      x.can_resend && act('resend', 'action.resendShelf'),
      x.can_revoke && act('revoke', 'action.revoke'),
      x.can_delete && act('delete', 'action.delete', 'danger'),
    ]);
    row.dataset.channel = x.channel_id;
    if (x.channel_id === focus && focus !== '') row.classList.add('focused');
    return row;
  });
  const create = button('repository.newShare', (b) => choose('ChooseShare', { action: 'create' }, b, 'repository.sharesChanged'), 'primary');
  create.disabled = s.busy === true;
  $('shares-tools').replaceChildren(create);
  $('shares-list').replaceChildren(...(rows.length ? rows : [emptyBox('repository.noShares')]));
}

function grantPermission(x) {
  const state = String(x.state ?? '').toLowerCase();
  if (!state.startsWith('active') && !state.startsWith('aktyw')) return t('access.none');
  if (x.access === 'rw') return t('access.rw');
  if (x.access === 'r') return t('access.r');
  return x.access || t('access.none');
}

function renderGrants(s) {
  const rows = list(s.grants).map((x) => {
    const act = (action, key, tone) => button(key, (b) => choose('ChooseGrant', { action, realm_id: x.realm_id }, b, 'repository.recipientsChanged'), tone);
    return listRow(isActive(x.state), element('span', 'row-title', x.alias || t('realm.default')), t('realm.visibleRecipient'), [fact('field.access', grantPermission(x))], [
      x.can_read && act('grant_read', 'access.readButton'),
      x.can_write && act('grant_write', 'access.writeButton'),
      x.can_revoke && act('revoke', 'action.revoke', 'danger'),
    ]);
  });
  $('grants-list').replaceChildren(...(rows.length ? rows : [emptyBox('repository.noRealms')]));
}

function renderUploads(s) {
  const rows = list(s.uploads).map((x) => {
    const act = (action, key, tone) => button(key, (b) => choose('ChooseUpload', { action, channel_id: x.channel_id }, b, 'repository.uploadsChanged'), tone);
    const state = shownText(x.state_key, x.state);
    return listRow(x.can_revoke === true, element('span', 'row-title', x.address || x.channel_id), t(x.require_otp ? 'upload.otp' : 'upload.closed'), [
      fact('field.state', state === '—' ? t('field.unknown') : state),
      fact('upload.contributors', x.recipients || t('field.none')),
    ], [
      act('browse', 'action.browseShelf'),
      x.can_edit && act('edit', 'action.edit'),
      x.can_resend && act('resend', 'action.resendShelf'),
      x.can_revoke && act('revoke', 'action.revoke'),
      x.can_delete && act('delete', 'action.delete', 'danger'),
    ]);
  });
  const create = button('repository.newUpload', (b) => choose('ChooseUpload', { action: 'create' }, b, 'repository.uploadsChanged'), 'primary');
  create.disabled = s.busy === true;
  $('uploads-tools').replaceChildren(create);
  $('uploads-list').replaceChildren(...(rows.length ? rows : [emptyBox('repository.noUploads')]));
}

const sizeText = (x) => x.size_label || `${Number(x.size ?? 0)} B`;

function renderQuarantine(s) {
  const rows = list(s.quarantine).map((x) => {
    const act = (action, key, tone) => button(key, (b) => choose('ChooseQuarantine', { action, upload_id: x.upload_id }, b, 'repository.quarantineChanged'), tone);
    const hours = element('span', 'fact-value');
    hours.dataset.hours = String(x.remaining_hours ?? 0);
    hours.textContent = t('quarantine.hoursLeft', { hours: String(x.remaining_hours ?? 0) });
    const left = element('div', 'list-fact');
    left.append(hours);
    return listRow(false, element('span', 'row-title', x.original_name || x.upload_id), x.av_verdict || t('quarantine.verdict'), [fact('field.size', sizeText(x)), left], [
      act('fetch', 'action.fetch'),
      act('hide', 'action.reject', 'danger'),
    ]);
  });
  $('quarantine-list').replaceChildren(...(rows.length ? rows : [emptyBox('repository.noQuarantine')]));
}

function deliveredAt(text) {
  const at = Date.parse(String(text ?? ''));
  if (!text || Number.isNaN(at)) return String(text ?? '') || t('field.unknown');
  return formatDate(new Date(at), { dateStyle: 'short', timeStyle: 'short' });
}

function renderShelf(s) {
  const channel = String(s.focus_channel_id ?? '');
  const items = list(s.shelf);
  const canImport = s.shelf_can_import === true;
  $('shelf-heading').textContent = s.shelf_name ? `${t('shelf.title')} — ${s.shelf_name}` : t('shelf.title');
  const refresh = button('shelf.refresh', (b) => choose('ChooseShelf', { action: 'refresh', channel_id: channel }, b));
  refresh.disabled = s.busy === true;
  const all = button('shelf.import.all', (b) => choose('ChooseShelf', { action: 'import_all', channel_id: channel }, b), 'primary');
  all.disabled = !canImport || items.length === 0 || s.busy === true;
  $('shelf-tools').replaceChildren(refresh, all);
  $('shelf-unavailable').hidden = canImport;
  const rows = items.map((x) => {
    const act = (action, key) => button(key, (b) => choose('ChooseShelf', { action, channel_id: channel, upload_id: x.upload_id }, b));
    return listRow(false, element('span', 'row-title', x.original_name || x.repo_path || x.upload_id), t('shelf.path', { path: x.repo_path ?? '' }), [
      fact('field.size', sizeText(x)),
      fact('shelf.delivered', deliveredAt(x.accepted_at)),
      fact('field.revision', Number(x.revision) > 0 ? `r${x.revision}` : t('field.unknown')),
    ], [act('fetch', 'action.fetch'), canImport && act('import', 'shelf.import.action')]);
  });
  $('shelf-list').replaceChildren(...(rows.length ? rows : [emptyBox('shelf.empty')]));
}

const renderers = { shares: renderShares, grants: renderGrants, uploads: renderUploads, quarantine: renderQuarantine, shelf: renderShelf };

function render(s) {
  if (!renderable(s, (x) => x.context?.repo_id)) return;
  const fresh = Number(s.revision) !== page.revision;
  page.snapshot = s;
  page.revision = Number(s.revision);
  const mode = listModes.includes(s.mode) ? s.mode : 'actions';
  document.body.dataset.mode = mode;
  rename.follow(base(s));
  if (mode !== 'actions' && rename.isOpen()) rename.close();
  renderHero(s);
  $('facts').hidden = mode !== 'actions';
  $('actions-card').hidden = mode !== 'actions';
  if (mode === 'actions') {
    renderFacts(s);
    renderProblem(s);
    renderActions(s);
  } else {
    $('problem').hidden = true;
    page.problem = null;
  }
  for (const m of listModes) $(`${m}-card`).hidden = m !== mode;
  if (mode !== 'actions') renderers[mode](s);
  if (fresh) {
    globalThis.scrollTo?.(0, 0);
    const focused = mode === 'shares' ? document.querySelector('#shares-list .focused') : null;
    if (focused) {
      focused.scrollIntoView({ block: 'center' });
      focused.querySelector('button')?.focus();
    }
  }
}

function relabelWhenIdle() {
  if (!page.relabel || callsInFlight() > 0 || !page.snapshot) return;
  page.relabel = false;
  page.problem = null;
  render(page.snapshot);
}

async function openRename() {
  const s = page.snapshot;
  if (!s || s.mode !== 'actions' || rename.isOpen()) return;
  try {
    await rename.open(base(s));
  } catch (error) {
    notify(t('rename.failed'), String(error?.message ?? error));
  }
  render(page.snapshot);
}

const rename = createRenameEntry(
  { root: $('rename-form'), input: $('rename-input'), own: $('rename-own'), restore: $('rename-restore'), save: $('rename-save'), cancel: $('rename-cancel') },
  (title, message) => {
    notify(title, message, 'info');
    if (page.snapshot) render(page.snapshot);
  },
);

function start() {
  initializeTheme();
  initializeLanguage();
  applyTranslations(document);
  const cancel = () => closeWindow(() => RepositoryService.Cancel());
  $('close-button').addEventListener('click', cancel);
  $('done').addEventListener('click', cancel);
  $('back').addEventListener('click', cancel);
  $('rename-open').addEventListener('click', () => openRename());
  document.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape') return;
    if (rename.isOpen()) {
      rename.close();
      render(page.snapshot);
      return;
    }
    cancel();
  });
  on('tavrel:repository-snapshot', (s) => render(s));
  // A change of language relabels in place; the view is drawn again only
  // once no button has a call in flight.
  globalThis.addEventListener('tavrel:language-changed', () => {
    applyTranslations(document);
    page.relabel = true;
    relabelWhenIdle();
  });
  globalThis.addEventListener('storage', (event) => {
    if (event.key === viewStorageKey && page.snapshot) render(page.snapshot);
  });
  RepositoryService.Snapshot()
    .then((s) => render(s))
    .catch(() => {});
  document.documentElement.dataset.locale = getLocale();
}

start();
