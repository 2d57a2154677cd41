// The time machine's page: a repository's saved history on the server as a
// chart of changed paths per time bucket, a moment moved across it and the
// state the daemon resolves for it, the commits of a bar, the folder tree as
// it was, and an export of files, a folder or the whole state into a new
// local folder. Every decision is the daemon's; the page asks and shows.
import { on, windowOp } from './runtime.js';
import { TimeMachineService } from './modules/bindings.js';
import { applyTranslations, formatDate, getLocale, initializeLanguage, t } from './modules/i18n.js';
import { initializeTheme } from './modules/theme-preference.js';
import { element, toast } from './modules/window-page.js';
import {
  actionKey, barsOf, breadcrumb, chartGeometry, dialogModel, formatBytes, intervalBounds, isActive, isEnded,
  joinPath, localFieldValue, offsetText, parentPath, polledStates, progressPercent, reasonKey, timelineTicks, utcOffsetAt,
  utcText,
} from './modules/timemachine-view.js';

const $ = (id) => document.getElementById(id);
const toastMs = 15000;
const pollMs = 800;
const densityPollMs = 3000;
const densityPages = 20;
const granularities = [1, 2, 4, 6, 12, 24];

const s = {
  repos: [], current: null, token: 0,
  snapshot: null, boundary: 'at', moment: '',
  hours: 4, density: null, bars: [], selectedBar: null, densityTimer: null,
  commits: [], commitsCursor: '', expanded: new Map(),
  path: '', entries: [], entriesCursor: '', entriesLoaded: false, selection: new Map(),
  tab: 'changes',
  op: null, opScope: '', opFacts: null, opTimer: null, opBusy: false,
};

const fail = (error) =>
  toast($('toasts'), { title: t('timeMachine.errorTitle'), message: String(error?.message ?? error), level: 'critical', lifeMs: toastMs });

const key = (r) => `${r.server_id}\u0000${r.repo_id}`;
const fmtMoment = (ms) => formatDate(new Date(ms), { dateStyle: 'medium', timeStyle: 'medium' });
const fmtBar = (ms) => formatDate(new Date(ms), { day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' });
const fmtCommit = (ms) => formatDate(new Date(ms), { hour: '2-digit', minute: '2-digit', second: '2-digit' });
const bytes = (v) => formatBytes(Number(v), getLocale());
const revision = () => Number(s.snapshot?.revision ?? 0);

// --- repositories -------------------------------------------------------------

async function loadRepositories(focus) {
  let rows = [];
  try {
    const got = await TimeMachineService.Repositories();
    rows = Array.isArray(got) ? got : [];
  } catch (error) {
    fail(error);
  }
  s.repos = rows;
  $('repository').replaceChildren(
    ...rows.map((r) => {
      const o = element('option', '', `${r.server_name} / ${r.name}`);
      o.value = key(r);
      return o;
    }),
  );
  const empty = rows.length === 0;
  $('no-repositories').hidden = !empty;
  $('repository').hidden = empty;
  $('chart-card').hidden = empty;
  $('body').hidden = empty;
  if (empty) {
    s.current = null;
    s.token += 1;
    return;
  }
  const named = focus?.repo_id ? rows.find((r) => r.server_id === focus.server_id && r.repo_id === focus.repo_id) : null;
  const kept = s.current ? rows.find((r) => key(r) === key(s.current)) : null;
  const choice = named ?? kept ?? rows[0];
  $('repository').value = key(choice);
  if (!s.current || named || key(choice) !== key(s.current)) openRepository(choice);
}

function openRepository(row) {
  s.current = row;
  s.token += 1;
  clearTimeout(s.densityTimer);
  Object.assign(s, {
    snapshot: null, moment: '', density: null, bars: [], selectedBar: null, commits: [], commitsCursor: '',
    path: '', entries: [], entriesCursor: '', entriesLoaded: false,
  });
  s.expanded = new Map();
  s.selection = new Map();
  renderAll();
  const token = s.token;
  resolveMoment(utcText(Date.now()), 'at').then(() => {
    if (token === s.token) loadDensity();
  });
}

// --- the moment ---------------------------------------------------------------

async function resolveMoment(moment, boundary = 'at') {
  const token = s.token;
  const row = s.current;
  if (!row) return;
  let snap;
  try {
    snap = await TimeMachineService.Resolve(row.server_id, row.repo_id, moment, boundary);
  } catch (error) {
    if (token === s.token) fail(error);
    return;
  }
  if (token !== s.token) return;
  applySnapshot(snap, boundary);
}

function applySnapshot(snap, boundary) {
  const changed = Number(snap.revision) !== revision();
  if (changed) s.selection = new Map();
  s.snapshot = snap;
  s.boundary = boundary;
  s.moment = snap.requested_moment;
  renderMoment();
  renderChart();
  renderCommits();
  renderSide();
  renderDialog();
  if (changed || !s.entriesLoaded) loadEntries(false);
}

// Calls fn with the snapshot's identifier; once, after the daemon forgot
// it, with a fresh snapshot of the same moment when it names the same
// revision.
async function withSnapshot(fn) {
  const token = s.token;
  const first = s.snapshot;
  try {
    return await fn(first.snapshot_id);
  } catch (error) {
    const row = s.current;
    let fresh;
    try {
      fresh = await TimeMachineService.Resolve(row.server_id, row.repo_id, first.requested_moment, s.boundary);
    } catch {
      throw error;
    }
    if (token !== s.token || s.snapshot !== first || Number(fresh.revision) !== Number(first.revision)) throw error;
    s.snapshot = fresh;
    return fn(fresh.snapshot_id);
  }
}

// --- density ------------------------------------------------------------------

async function loadDensity() {
  if (!s.snapshot) return;
  clearTimeout(s.densityTimer);
  const token = s.token;
  let buckets = [];
  let last = null;
  try {
    let cursor = '';
    for (let page = 0; page < densityPages; page += 1) {
      const offset = utcOffsetAt(Date.now());
      last = await withSnapshot((id) => TimeMachineService.Density(id, s.hours, offset, cursor));
      if (token !== s.token) return;
      buckets = buckets.concat(Array.isArray(last.buckets) ? last.buckets : []);
      cursor = last.next_cursor ?? '';
      if (!cursor) break;
    }
  } catch (error) {
    if (token === s.token) fail(error);
    return;
  }
  s.density = last;
  s.bars = barsOf(buckets);
  if (s.selectedBar && !s.bars.some((b) => b.startMs === s.selectedBar.startMs)) s.selectedBar = null;
  else if (s.selectedBar) s.selectedBar = s.bars.find((b) => b.startMs === s.selectedBar.startMs);
  renderChart();
  renderSlider();
  if (last.indexing && document.visibilityState === 'visible') {
    s.densityTimer = setTimeout(loadDensity, densityPollMs);
  }
}

// --- commits ------------------------------------------------------------------

async function loadCommits(append) {
  const bar = s.selectedBar;
  if (!bar || !s.snapshot) return;
  const token = s.token;
  const { from, to } = intervalBounds(bar);
  const cursor = append ? s.commitsCursor : '';
  try {
    const got = await withSnapshot((id) => TimeMachineService.Commits(id, from, to, cursor));
    if (token !== s.token || s.selectedBar !== bar) return;
    s.commits = (append ? s.commits : []).concat(Array.isArray(got.commits) ? got.commits : []);
    s.commitsCursor = got.next_cursor ?? '';
  } catch (error) {
    if (token === s.token) fail(error);
    return;
  }
  renderCommits();
}

async function loadChanges(rev, append) {
  const token = s.token;
  const open = s.expanded.get(rev) ?? { changed: [], cursor: '', loading: false };
  open.loading = true;
  s.expanded.set(rev, open);
  try {
    const got = await withSnapshot((id) => TimeMachineService.Changes(id, rev, append ? open.cursor : ''));
    if (token !== s.token || s.expanded.get(rev) !== open) return;
    open.changed = (append ? open.changed : []).concat(Array.isArray(got.changed) ? got.changed : []);
    open.cursor = got.next_cursor ?? '';
  } catch (error) {
    if (token === s.token) fail(error);
  } finally {
    open.loading = false;
  }
  renderCommits();
}

// --- the folder tree ----------------------------------------------------------

async function loadEntries(append) {
  if (!s.snapshot) return;
  const token = s.token;
  const path = s.path;
  try {
    const got = await withSnapshot((id) => TimeMachineService.List(id, path, append ? s.entriesCursor : ''));
    if (token !== s.token || s.path !== path) return;
    s.entries = (append ? s.entries : []).concat(Array.isArray(got.entries) ? got.entries : []);
    s.entriesCursor = got.next_cursor ?? '';
    s.entriesLoaded = true;
  } catch (error) {
    if (token !== s.token) return;
    if (path !== '') {
      s.path = '';
      loadEntries(false);
      return;
    }
    fail(error);
    return;
  }
  renderEntries();
}

function openFolder(path) {
  s.path = path;
  s.entries = [];
  s.entriesCursor = '';
  renderEntries();
  renderSide();
  loadEntries(false);
}

// --- export -------------------------------------------------------------------

async function startExport(scope) {
  if (revision() < 1 || isActive(s.op)) return;
  let parent;
  try {
    parent = await TimeMachineService.ChooseDestination();
  } catch (error) {
    fail(error);
    return;
  }
  if (!parent) return;
  const snap = s.snapshot;
  s.opScope = scope;
  s.opFacts = { repository: `${s.current.server_name} / ${s.current.name}`, revision: snap.revision, moment: s.moment, parent };
  s.op = { state: 'planning', destination_parent: parent };
  renderDialog();
  renderSide();
  const offset = utcOffsetAt(Date.parse(s.moment) || Date.now());
  try {
    const op = await withSnapshot((id) =>
      TimeMachineService.Fetch({
        snapshot_id: id,
        selection: scope,
        path: scope === 'subtree' ? s.path : '',
        paths: scope === 'paths' ? [...s.selection.keys()] : [],
        destination_parent: parent,
        utc_offset_minutes: offset,
      }),
    );
    trackOperation(op);
  } catch (error) {
    s.op = null;
    renderDialog();
    renderSide();
    fail(error);
  }
}

function trackOperation(op, delay = pollMs) {
  clearTimeout(s.opTimer);
  s.op = op;
  renderDialog();
  renderSide();
  if (!polledStates.has(op.state) || !op.operation_id) return;
  s.opTimer = setTimeout(async () => {
    try {
      trackOperation(await TimeMachineService.Operation(op.operation_id));
    } catch (error) {
      fail(error);
      trackOperation(s.op, pollMs * 4);
    }
  }, delay);
}

async function confirmExport() {
  const op = s.op;
  if (op?.state !== 'planned' || s.opBusy) return;
  s.opBusy = true;
  $('dialog-confirm').disabled = true;
  try {
    trackOperation(await TimeMachineService.Confirm(op.operation_id));
  } catch (error) {
    fail(error);
    trackOperation(s.op);
  } finally {
    s.opBusy = false;
    renderDialog();
  }
}

async function cancelExport() {
  const op = s.op;
  if (!op || isEnded(op)) {
    closeDialog();
    return;
  }
  if (!op.operation_id || op.state === 'finalizing') return;
  clearTimeout(s.opTimer);
  try {
    trackOperation(await TimeMachineService.Cancel(op.operation_id));
  } catch (error) {
    fail(error);
    trackOperation(s.op);
  }
}

function closeDialog() {
  clearTimeout(s.opTimer);
  s.op = null;
  renderDialog();
  renderSide();
}

// --- rendering ----------------------------------------------------------------

function renderAll() {
  renderGranularity();
  renderMoment();
  renderChart();
  renderSlider();
  renderCommits();
  renderEntries();
  renderSide();
  renderDialog();
}

function renderGranularity() {
  $('granularity').replaceChildren(
    ...granularities.map((h) => {
      const b = element('button', `tm-chip${h === s.hours ? ' active' : ''}`, t('timeMachine.hours', { hours: h }));
      b.type = 'button';
      b.dataset.hours = String(h);
      b.setAttribute('aria-pressed', String(h === s.hours));
      b.addEventListener('click', () => {
        s.hours = h;
        s.selectedBar = null;
        s.commits = [];
        s.commitsCursor = '';
        renderGranularity();
        renderCommits();
        loadDensity();
      });
      return b;
    }),
  );
}

function indexStatus() {
  const d = s.density;
  if (!d) return '';
  if (d.index_diagnostic) return t('timeMachine.indexProblem', { diagnostic: d.index_diagnostic });
  if (d.indexing) return t('timeMachine.indexing', { indexed: d.indexed_revision, head: d.head_revision });
  return '';
}

// What the window shows, for whoever watches it: the export's state, or the
// revision in view and whether its chart is drawn.
function renderMode() {
  const view = s.snapshot ? `r${revision()}${s.bars.length > 0 ? ' chart' : ''}` : '';
  document.body.dataset.mode = s.op ? `export-${s.op.state}` : view;
}

function renderChart() {
  renderMode();
  $('index-status').textContent = indexStatus();
  const chart = $('chart');
  const geometry = chartGeometry(s.bars, Date.parse(s.moment));
  if (!geometry) {
    const line = !s.snapshot ? 'timeMachine.loading' : !s.density || s.density.indexing ? 'timeMachine.indexingStart' : 'timeMachine.emptyHistory';
    chart.replaceChildren(element('p', 'tm-chart-line', t(line)));
    $('ticks').replaceChildren();
    return;
  }
  const bars = geometry.bars.map(({ bar, left, width, height }) => {
    const b = element('button', `tm-bar${s.selectedBar === bar ? ' selected' : ''}`);
    b.type = 'button';
    b.style.left = `${left}%`;
    b.style.width = `${width}%`;
    b.style.height = `${height}%`;
    b.dataset.start = bar.start;
    b.title = t('timeMachine.barLabel', { from: fmtBar(bar.startMs), to: fmtBar(bar.endMs), changes: bar.changed_paths, commits: bar.commits });
    b.addEventListener('click', () => {
      s.selectedBar = bar;
      s.commits = [];
      s.commitsCursor = '';
      s.expanded = new Map();
      showTab('changes');
      renderChart();
      renderCommits();
      loadCommits(false);
    });
    return b;
  });
  if (geometry.marker !== null) {
    const m = element('span', 'tm-marker');
    m.style.left = `${geometry.marker}%`;
    bars.push(m);
  }
  chart.replaceChildren(...bars);
  $('ticks').replaceChildren(
    ...timelineTicks(geometry.start, geometry.end).map((tick) => {
      const el = element('span', 'tm-tick', formatDate(new Date(tick.ms), tick.format));
      el.style.left = `${tick.at}%`;
      return el;
    }),
  );
}

function sliderStart() {
  if (s.bars.length > 0) return s.bars[0].startMs;
  return Date.parse(s.density?.first_date ?? '');
}

function renderSlider() {
  const slider = $('slider');
  const start = sliderStart();
  const now = Date.now();
  const usable = Boolean(s.snapshot) && Number.isFinite(start) && start < now;
  slider.disabled = !usable;
  if (usable) {
    slider.min = String(start);
    slider.max = String(now);
    const at = Date.parse(s.moment);
    if (Number.isFinite(at)) slider.value = String(at);
  }
  $('slider-start').textContent = Number.isFinite(start) ? fmtMoment(start) : '';
  $('slider-end').textContent = fmtMoment(now);
  const head = Math.max(Number(s.density?.head_revision ?? 0), revision());
  $('slider-head').textContent = t('timeMachine.head', { revision: head });
}

function renderMoment() {
  const at = Date.parse(s.moment);
  $('moment-label').textContent = Number.isFinite(at) ? t('timeMachine.selectedMoment', { moment: fmtMoment(at) }) : '';
  $('state-badge').textContent = s.snapshot ? t('timeMachine.stateBadge', { revision: revision() }) : '';
  if (Number.isFinite(at) && document.activeElement !== $('moment-field')) $('moment-field').value = localFieldValue(at);
  const zone = Intl.DateTimeFormat().resolvedOptions().timeZone;
  $('zone').textContent = t('timeMachine.zone', { zone, offset: offsetText(utcOffsetAt(Number.isFinite(at) ? at : Date.now())) });
}

function commitRow(c) {
  const row = element('li', `tm-commit${Number(c.revision) === revision() ? ' current' : ''}`);
  row.dataset.revision = String(c.revision);
  const time = element('button', 'tm-commit-time', fmtCommit(Date.parse(c.date)));
  time.type = 'button';
  time.addEventListener('click', () => resolveMoment(c.date, 'at'));
  const rev = element('span', 'tm-rev', `r${c.revision}`);
  const count = element('button', 'tm-commit-count', t('timeMachine.changedCount', { count: c.changed_count }));
  count.type = 'button';
  const rev64 = Number(c.revision);
  count.addEventListener('click', () => {
    if (s.expanded.has(rev64)) {
      s.expanded.delete(rev64);
      renderCommits();
    } else {
      loadChanges(rev64, false);
    }
  });
  row.append(time, rev);
  if (c.shout) row.append(element('span', 'tm-shout', t('timeMachine.shout', { shout: c.shout })));
  row.append(count);
  const open = s.expanded.get(rev64);
  if (open) {
    const list = element('ul', 'tm-changes');
    for (const ch of open.changed) {
      const li = element('li', 'tm-change');
      li.append(element('span', `tm-action tm-action-${actionKey(ch.action).slice(-1)}`, t(actionKey(ch.action))));
      li.append(element('span', 'tm-path', ch.path ? ch.path : t('timeMachine.root')));
      if (ch.copyfrom_path) li.append(element('span', 'hint', t('timeMachine.copiedFrom', { path: ch.copyfrom_path, revision: ch.copyfrom_rev })));
      list.append(li);
    }
    if (open.cursor) {
      const more = element('button', 'button', t('timeMachine.more'));
      more.type = 'button';
      more.addEventListener('click', () => loadChanges(rev64, true));
      list.append(more);
    }
    row.append(list);
  }
  return row;
}

function renderCommits() {
  const bar = s.selectedBar;
  const head = $('interval');
  if (!bar) {
    head.replaceChildren(element('p', 'hint', t('timeMachine.pickBar')));
    $('commits').replaceChildren();
    $('commits-more').hidden = true;
    return;
  }
  const unique = bar.unique_exact ? String(bar.unique_paths) : t('timeMachine.uniqueAtLeast', { count: bar.unique_paths });
  const atEnd = element('button', 'button', t('timeMachine.stateAtEnd'));
  atEnd.type = 'button';
  atEnd.id = 'state-at-end';
  atEnd.addEventListener('click', () => resolveMoment(utcText(bar.endMs), 'before'));
  head.replaceChildren(
    element('h3', '', t('timeMachine.interval', { from: fmtBar(bar.startMs), to: fmtBar(bar.endMs) })),
    element('p', 'hint', t('timeMachine.intervalSummary', { changes: bar.changed_paths, unique, commits: bar.commits })),
    atEnd,
  );
  $('commits').replaceChildren(...(s.commits.length ? s.commits.map(commitRow) : [element('li', 'hint', t('timeMachine.noChanges'))]));
  $('commits-more').hidden = !s.commitsCursor;
}

function entryRow(e) {
  const row = element('li', `tm-entry tm-${e.kind === 'dir' ? 'dir' : 'file'}`);
  const path = joinPath(s.path, e.name);
  row.dataset.path = path;
  if (e.kind === 'dir') {
    const b = element('button', 'tm-entry-name', e.name);
    b.type = 'button';
    b.addEventListener('click', () => openFolder(path));
    row.append(b);
  } else {
    const box = element('input');
    box.type = 'checkbox';
    box.checked = s.selection.has(path);
    box.addEventListener('change', () => {
      if (box.checked) s.selection.set(path, Number(e.size ?? 0));
      else s.selection.delete(path);
      renderSide();
    });
    const label = element('label', 'tm-entry-name');
    label.append(box, element('span', '', e.name));
    row.append(label, element('span', 'tm-size', bytes(e.size ?? 0)));
  }
  const date = Date.parse(e.last_changed_date ?? '');
  row.append(
    element('span', 'hint', t('timeMachine.lastChange', { revision: e.last_changed_revision, date: Number.isFinite(date) ? fmtBar(date) : '' })),
  );
  return row;
}

function renderEntries() {
  const crumbs = [element('button', 'tm-crumb', t('timeMachine.root'))];
  crumbs[0].type = 'button';
  crumbs[0].addEventListener('click', () => openFolder(''));
  for (const c of breadcrumb(s.path)) {
    const b = element('button', 'tm-crumb', c.name);
    b.type = 'button';
    b.addEventListener('click', () => openFolder(c.path));
    crumbs.push(element('span', 'tm-sep', '/'), b);
  }
  if (s.path) {
    const up = element('button', 'tm-crumb tm-up', t('timeMachine.up'));
    up.type = 'button';
    up.addEventListener('click', () => openFolder(parentPath(s.path)));
    crumbs.push(up);
  }
  $('crumbs').replaceChildren(...crumbs);
  $('entries').replaceChildren(
    ...(s.entries.length ? s.entries.map(entryRow) : s.entriesLoaded ? [element('li', 'hint', t('timeMachine.emptyFolder'))] : []),
  );
  $('entries-more').hidden = !s.entriesCursor;
  $('files-count').textContent = s.entriesLoaded ? `${s.entries.length}${s.entriesCursor ? '+' : ''}` : '';
}

function renderSide() {
  const at = Date.parse(s.moment);
  $('side-moment').textContent = Number.isFinite(at) ? fmtMoment(at) : '';
  $('side-revision').textContent = s.snapshot ? t('timeMachine.stateRevision', { revision: revision() }) : '';
  const saved = Date.parse(s.snapshot?.saved_at ?? '');
  $('side-saved').textContent = !s.snapshot
    ? ''
    : revision() > 0 && Number.isFinite(saved)
      ? t('timeMachine.savedAt', { date: fmtMoment(saved) })
      : t('timeMachine.beforeFirst');
  $('side-selection').textContent = t('timeMachine.selection', { count: s.selection.size });
  const open = revision() > 0 && !isActive(s.op);
  const selected = $('download-selected');
  selected.textContent = t(s.selection.size === 1 ? 'timeMachine.downloadFile' : 'timeMachine.downloadSelected');
  selected.disabled = !open || s.selection.size === 0;
  $('download-folder').disabled = !open || s.path === '';
  $('download-state').disabled = !open;
}

function fact(label, value) {
  const row = element('div', 'tm-fact');
  row.append(element('span', 'fact-label', t(label)), element('span', 'fact-value', value));
  return row;
}

const scopeKeys = { all: 'timeMachine.scopeAll', subtree: 'timeMachine.scopeFolder', paths: 'timeMachine.scopeFiles' };

function renderDialog() {
  const op = s.op;
  $('dialog').hidden = !op;
  renderMode();
  if (!op) return;
  const m = dialogModel(op);
  $('dialog').dataset.state = m.state;
  $('dialog-title').textContent = t(m.title);
  const body = [];
  if (m.text) body.push(element('p', 'tm-dialog-text', t(m.text, { path: op.final_path ?? '' })));
  if (m.facts) {
    const f = s.opFacts ?? {};
    body.push(
      fact('timeMachine.fieldRepository', f.repository ?? ''),
      fact('timeMachine.fieldRevision', `r${f.revision ?? op.revision}`),
      fact('timeMachine.fieldMoment', Number.isFinite(Date.parse(f.moment)) ? fmtMoment(Date.parse(f.moment)) : ''),
      fact('timeMachine.fieldScope', t(scopeKeys[s.opScope] ?? 'timeMachine.scopeAll')),
      fact('timeMachine.fieldDestination', op.destination_parent ?? f.parent ?? ''),
    );
  }
  if (m.plan) {
    body.push(
      fact('timeMachine.fieldFiles', String(op.files_total ?? 0)),
      fact('timeMachine.fieldSize', bytes(op.bytes_total)),
      fact('timeMachine.fieldFree', bytes(op.space_available)),
      element('p', 'hint', `${t('timeMachine.newSubfolder')} ${t('timeMachine.noWorkingCopyChange')}`),
    );
    const renamed = Array.isArray(op.renamed) ? op.renamed.length : 0;
    if (renamed > 0) body.push(element('p', 'hint', t('timeMachine.renamed', { count: renamed })));
    if (op.vozuv_excluded) body.push(element('p', 'hint', t('timeMachine.whale', { files: op.vozuv_files ?? 0, size: bytes(op.vozuv_bytes) })));
    if (m.noRoom) body.push(element('p', 'tm-warning', t('timeMachine.notEnoughSpace')));
  }
  if (m.plan || m.skipped) body.push(...skippedList(op));
  if (m.progress) {
    const bar = element('div', 'tm-progress');
    const fill = element('span', 'tm-progress-fill');
    fill.style.width = `${progressPercent(op)}%`;
    bar.append(fill);
    body.push(bar, element('p', 'hint', t('timeMachine.progress', { done: op.files_done ?? 0, total: op.files_total ?? 0, size: bytes(op.bytes_done) })));
    if (m.finalizing) body.push(element('p', 'hint', t('timeMachine.finalizing')));
  }
  if (m.leftovers) {
    if (op.final_path) body.push(element('p', 'hint', t('timeMachine.leftovers', { path: op.final_path })));
    if (op.staging_path) body.push(element('p', 'hint', t('timeMachine.leftovers', { path: op.staging_path })));
  }
  if (m.cleanup) body.push(element('p', 'tm-warning', t('timeMachine.cleanupFailed', { path: op.staging_path })));
  $('dialog-body').replaceChildren(...body);
  $('dialog-cancel').hidden = !m.cancel;
  $('dialog-cancel').disabled = m.cancelEnabled === false;
  $('dialog-confirm').hidden = !m.confirm;
  $('dialog-confirm').disabled = !m.confirmEnabled || s.opBusy;
  $('dialog-close').hidden = !m.close;
}

function skippedList(op) {
  const skipped = Array.isArray(op.skipped) ? op.skipped : [];
  if (skipped.length === 0) return [];
  const fold = element('details', 'tm-skipped');
  fold.append(element('summary', '', t('timeMachine.skipped', { count: skipped.length })));
  const list = element('ul');
  for (const k of skipped) list.append(element('li', '', `${k.repo_path} — ${t(reasonKey(k.reason))}`));
  fold.append(list);
  return [fold];
}

function showTab(tab) {
  s.tab = tab;
  $('panel-changes').hidden = tab !== 'changes';
  $('panel-files').hidden = tab !== 'files';
  $('tab-changes').classList.toggle('active', tab === 'changes');
  $('tab-files').classList.toggle('active', tab === 'files');
}

// --- start --------------------------------------------------------------------

function start() {
  initializeTheme();
  initializeLanguage();
  applyTranslations(document);
  document.title = t('window.timeMachine');
  $('close-button').addEventListener('click', () => TimeMachineService.Close().catch(() => windowOp('hide').catch(() => {})));
  $('minimize-button').addEventListener('click', () => windowOp('minimise').catch(() => {}));
  $('titlebar').addEventListener('dblclick', () => windowOp('maximise').catch(() => {}));
  $('repository').addEventListener('change', () => {
    const row = s.repos.find((r) => key(r) === $('repository').value);
    if (row) openRepository(row);
  });
  $('slider').addEventListener('input', () => {
    $('moment-label').textContent = t('timeMachine.selectedMoment', { moment: fmtMoment(Number($('slider').value)) });
  });
  $('slider').addEventListener('change', () => resolveMoment(utcText(Number($('slider').value)), 'at'));
  $('go-to').addEventListener('click', () => {
    const at = new Date($('moment-field').value).getTime();
    if (Number.isFinite(at)) resolveMoment(utcText(at), 'at');
  });
  $('tab-changes').addEventListener('click', () => showTab('changes'));
  $('tab-files').addEventListener('click', () => showTab('files'));
  $('commits-more').addEventListener('click', () => loadCommits(true));
  $('entries-more').addEventListener('click', () => loadEntries(true));
  $('download-selected').addEventListener('click', () => startExport('paths'));
  $('download-folder').addEventListener('click', () => startExport('subtree'));
  $('download-state').addEventListener('click', () => startExport('all'));
  $('dialog-confirm').addEventListener('click', confirmExport);
  $('dialog-cancel').addEventListener('click', cancelExport);
  $('dialog-close').addEventListener('click', closeDialog);
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && s.op && isEnded(s.op)) closeDialog();
  });
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible' && s.density?.indexing) loadDensity();
  });
  on('tavrel:timemachine-context', (focus) => loadRepositories(focus));
  globalThis.addEventListener('tavrel:language-changed', () => {
    applyTranslations(document);
    document.title = t('window.timeMachine');
    renderAll();
  });
  showTab('changes');
  renderAll();
  TimeMachineService.Context()
    .then((focus) => loadRepositories(focus))
    .catch(() => loadRepositories(null));
}

start();
