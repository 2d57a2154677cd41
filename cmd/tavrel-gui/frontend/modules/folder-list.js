// The dashboard's folder list: one collapsible panel per server, its folders
// grouped, ordered and folded by age, each row with its state, name, source,
// queue line, actions and size. Built as markup, applied by keys.
//
// Gesture buttons are drawn from the Snapshot's flags; a click sends the
// gesture (gestures.js). The buttons of calls that have no host yet (the
// server browser, the deleted-copy dialog) stay disabled.
import { escapeHTML } from './escape.js';
import { t, tn } from './i18n.js';
import { formatBytes } from './format.js';
import { hasPurpose, queueBeingPrepared, queueLine, stateOf } from './queue-state.js';
import { anchorRuntimeHTML } from './anchor-runtime.js';
import { retainedHTML } from './retained-recovery.js';
import { storageGaugeHTML } from './storage-capacity.js';
import { localAllocationHTML } from './local-allocation.js';
import { compareFolders, folderSection } from './repo-view.js';
import { agedGroups, groupOrder, splitGroups } from './shelf-layout.js';
import { matches, searchWords } from './repository-search.js';
import { drawerSummaryHTML, pickerHTML, toolbarHTML, toolbarKey } from './drawer-layout.js';
import { virtualFolderSwitchHTML } from './virtual-folder-switch.js';

const labelledStates = new Set([
  'active', 'busy', 'initializing', 'baselining', 'paused', 'stopping', 'offline', 'attention', 'unattached',
  'disabled', 'revoked', 'unknown', 'deleted',
]);
const healthKeys = {
  current: 'server.health.current',
  refreshing: 'server.health.refreshing',
  server_unavailable: 'server.health.unavailable',
  daemon_offline: 'server.health.offline',
};
const accentPattern = /^#[0-9A-Fa-f]{6}$/;
const defaultAccent = '#FF6A00';
const brokenLinkStates = new Set(['offline', 'unattached', 'disabled', 'revoked', 'unknown']);
const busyStates = new Set(['busy', 'initializing', 'baselining']);

export const stateLabel = (state) => (labelledStates.has(state) ? t(`state.${state}`) : state);
export const accentOf = (server) => (accentPattern.test(server?.accent_color ?? '') ? server.accent_color : defaultAccent);
const e = escapeHTML;

// The row's action buttons, in their order, each shown only with its flag.
const rowActions = [
  ['settings', 'repo.settings', (r) => !r.server_deleted, '⚙'],
  ['pause_repository', 'pause.pause', (r) => r.can_pause && !r.sync_pause?.paused, '❚❚'],
  ['resume_repository', 'pause.resume', (r) => r.can_pause && r.sync_pause?.paused, '▶'],
  ['browse_shelf', 'action.browseShelf', (r) => r.can_browse_shelf, '⧉'],
  ['browse_head', 'repo.browseHead', (r) => r.can_browse_head, '⌕'],
  ['deleted_copy_info', 'copy.info', (r) => r.server_deleted && r.local_copy_preserved, 'ⓘ'],
  ['attach_repository', 'repo.attach', (r) => r.can_attach, '⤓'],
  ['create_anchor', 'repo.createAnchor', (r) => r.can_create_anchor, '☁'],
  ['download_recovery', 'repo.recovery', (r) => r.recovery_available, '⇩'],
  ['dismiss_recovery', 'repo.dismissRecovery', (r) => r.can_dismiss_recovery, '✕'],
  ['retry_lifecycle', 'repoAction.retry_lifecycle.label', (r) => r.server_deleted && r.can_retry_lifecycle, '↻'],
  ['review_quarantine', 'repo.quarantine', (r) => r.can_review_quarantine, '⚑'],
  ['lock', 'repo.lock', (r) => r.can_lock, '🔒'],
  ['unlock', 'repo.unlock', (r) => r.can_unlock, '🔓'],
  ['publish', 'repo.publish', (r) => r.can_publish, '⇧'],
];

function actionButton(kind, hintKey, glyph, extra = '') {
  const hint = t(hintKey);
  return `<button type="button" class="icon-button" data-action="${e(kind)}" title="${e(hint)}" aria-label="${e(
    hint,
  )}"${extra}>${e(glyph)}</button>`;
}

function stateIconHTML(repo) {
  const state = stateOf(repo);
  const virtual = repo.local_copy_kind === 'virtual';
  const label = [virtual ? t('copy.kind.virtual') : '', repo.can_open ? t('repo.open') : '', stateLabel(state)]
    .filter(Boolean)
    .join(' · ');
  const present = repo.local_copy_presence === 'present';
  let overlay = '';
  if (!present && (repo.connectivity !== 'online' || brokenLinkStates.has(state))) overlay = '<span class="mark broken">⛓</span>';
  else if (state === 'attention') overlay = '<span class="mark attention">!</span>';
  else if (
    !repo.local_copy_waiting_connection &&
    (busyStates.has(state) || repo.local_provisioning || repo.local_copy_presence === 'checking' ||
      (present && (!repo.attached || state === 'initializing' || state === 'baselining')))
  ) {
    overlay = '<span class="mark busy">◌</span>';
  }
  if (virtual) overlay += '<span class="mark cloud">☁</span>';
  const inner = `<span class="glyph">▣</span>${overlay}`;
  const classes = `state-icon state-${e(state)}`;
  if (repo.can_open) {
    return `<button type="button" class="${classes}" data-action="open_folder" title="${e(label)}" aria-label="${e(
      label,
    )}">${inner}</button>`;
  }
  return `<span class="${classes}" role="img" title="${e(label)}" aria-label="${e(label)}">${inner}</span>`;
}

function sourceLine(repo) {
  const path = repo.local_path || '';
  if (repo.local_copy_kind === 'virtual') return path;
  if (repo.sparse) return `${path || t('repo.folder')} · ${t('repo.sparse')}`;
  if (repo.local_copy_kind === 'working_copy' || repo.local_copy_kind === 'sparse') {
    return `${path} · ${t(`copy.kind.${repo.local_copy_kind}`)}`;
  }
  if (path) return path;
  return repo.attached ? t('repo.folder') : t('repo.remote');
}

function unportableHTML(repo) {
  const names = Array.isArray(repo.unportable_names) ? repo.unportable_names : [];
  if (names.length === 0) return '';
  const reason = (n) => {
    switch (n.kind) {
      case 'case_collision': return t('name.caseCollision', { detail: n.detail ?? '' });
      case 'reserved_device': return t('name.device');
      case 'reserved_rune': return t('name.rune', { detail: n.detail ?? '' });
      case 'control_rune': return t('name.control');
      case 'separator': return t('name.separator', { detail: n.detail ?? '' });
      case 'trailing_dot_or_space': return t('name.trailing', { detail: n.detail ?? '' });
      case 'empty': return t('name.empty');
      default: return t('name.unknown');
    }
  };
  const items = names
    .map(
      (n) =>
        `<li><code>${e(n.path)}</code> · ${e(reason(n))} ${actionButton('rename_unportable', 'name.rename', '✎', ` data-path="${e(n.path)}"`)}</li>`,
    )
    .join('');
  return `<div class="row-block unportable" data-idle-key="unportable"><strong>${e(tn('name.excluded', names.length))}</strong><ul>${items}</ul></div>`;
}

function decisionBlocks(repo) {
  let html = '';
  if (repo.intent_resolution_required) {
    html += `<div class="row-block decision" data-idle-key="intent"><span>${e(t('intent.required'))}</span> ${actionButton('resolve_intents', 'intent.resolve', '⚖')}</div>`;
  }
  if (repo.commit_recovery_required) {
    html += `<div class="row-block decision" data-idle-key="commit-recovery"><strong>${e(t('commitRecovery.required'))}</strong><p>${e(
      t('commitRecovery.help'),
    )}</p>${actionButton('resolve_commit_recovery', 'commitRecovery.resolve', '⚖')}</div>`;
  }
  if (Number(repo.anchor_damage_entries) > 0) {
    html += `<div class="row-block decision" data-idle-key="anchor-damage"><strong>${e(
      t('anchorDamage.title', { count: repo.anchor_damage_entries }),
    )}</strong><p>${e(t('anchorDamage.help'))}</p>${actionButton('repair_anchor', 'anchorDamage.repair', '⚒')}</div>`;
  }
  return html;
}

function rowHTML(repo, ctx) {
  const state = stateOf(repo);
  const name = repo.display_name || repo.id;
  const title = repo.own_name ? `${name} (${t('rename.ownName', { name: repo.own_name })})` : name;
  const decisions = decisionBlocks(repo);
  const classes = ['folder-row', state === 'attention' || repo.conflicts > 0 ? 'attention' : '', decisions ? 'needs-decision' : '']
    .filter(Boolean)
    .join(' ');
  let problem = anchorRuntimeHTML(repo, ctx.formatTime);
  if (!problem && repo.problem === 'borrow_pending') {
    problem = `<div class="row-block problem" data-idle-key="problem"><span>${e(t('repo.problem.borrowPending'))}</span> <button type="button" class="link-button" data-action="settings">${e(
      t('repo.problem.whatToDo'),
    )}</button></div>`;
  }
  const pause = repo.sync_pause?.paused
    ? `<span class="folder-pause">${e(t(repo.sync_pause.draining ? 'pause.draining' : 'pause.manual'))}</span>`
    : '';
  const queue = queueLine(repo);
  const queueTitle = repo.server_deleted ? repo.cleanup_error || '' : repo.conversion?.running ? queue : '';
  const actions = rowActions
    .filter(([, , show]) => show(repo))
    .map(([kind, hint, , glyph]) => actionButton(kind, hint, glyph))
    .join('');
  const size = repo.attached && repo.working_copy_size_known ? formatBytes(repo.working_copy_bytes) : '—';
  const archivedLine =
    ctx.section === 'archived' && repo.last_commit_at
      ? `<span class="folder-archived">${e(t('drawers.lastCommit', { date: ctx.formatTime(repo.last_commit_at) }))}</span>`
      : '';
  const picker = ctx.drawerLayout?.doc?.drawers.length > 0 && !repo.server_deleted && !hasPurpose(repo)
    ? pickerHTML(repo, ctx.drawerLayout, t)
    : '';
  return (
    `<div class="${classes}" data-repo-id="${e(repo.id)}" data-server-id="${e(repo.server_id)}" data-state="${e(state)}">` +
    `<div class="folder-cell folder-name-cell" data-idle-key="name-cell">${stateIconHTML(repo)}` +
    `<div class="folder-text" data-idle-key="folder-text"><span class="folder-name" title="${e(title)}">${e(name)}</span>` +
    `<span class="folder-source">${e(sourceLine(repo))}</span>${pause}${problem}${archivedLine}${picker}</div></div>` +
    `<div class="folder-cell folder-queue" data-idle-key="queue" aria-label="${e(t(repo.server_deleted ? 'repo.localState' : 'repo.queue'))}"${
      queueTitle ? ` title="${e(queueTitle)}"` : ''
    }>${e(queue)}</div>` +
    `<div class="folder-cell folder-actions" data-idle-key="actions">${actions}</div>` +
    `<div class="folder-cell folder-size" data-idle-key="size">${e(size)}</div>` +
    `${unportableHTML(repo)}${retainedHTML(repo)}${decisions}</div>`
  );
}

function foldHTML(key, titleText, rows, ctx) {
  const open = ctx.openGroups.has(key) ? ' open' : '';
  return `<details class="folder-fold" data-idle-key="${e(key)}"${open}><summary>${e(titleText)} <span class="count">${rows.length}</span></summary>${rows.join('')}</details>`;
}

function rowsWithShelves(repo, ctx, shelvesOf, serverId, group) {
  let html = rowHTML(repo, ctx);
  const shelves = !repo.server_deleted && !hasPurpose(repo) ? shelvesOf.get(repo.id) : null;
  if (shelves && shelves.length > 0) {
    const key = JSON.stringify([serverId, `shelves:${repo.id}`, '', group]);
    html += foldHTML(key, t('repo.groupShelves'), [...shelves].sort(compareFolders).map((s) => rowHTML(s, ctx)), ctx);
  }
  return html;
}

// The rows of one group, folded by age where the group folds.
function groupBodyHTML(server, group, repos, ctx, shelvesOf, aged) {
  const sorted = [...repos].sort(compareFolders);
  let body = '';
  if (aged) {
    const sections = { active: [], inactive: [], archived: [] };
    for (const repo of sorted) sections[folderSection(repo, ctx.prefs, ctx.now, ctx.unread.has(repo.id))].push(repo);
    body += sections.active.map((r) => rowsWithShelves(r, ctx, shelvesOf, server.id, group)).join('');
    for (const [section, title] of [
      ['inactive', t('folders.inactiveAfter', { days: ctx.prefs.inactive })],
      ['archived', t('folders.archived')],
    ]) {
      if (sections[section].length === 0) continue;
      const key = JSON.stringify([server.id, group, server.gui_scope ?? '', section]);
      const rowCtx = { ...ctx, section };
      body += foldHTML(key, title, sections[section].map((r) => rowsWithShelves(r, rowCtx, shelvesOf, server.id, group)), ctx);
    }
  } else {
    body = sorted.map((r) => rowsWithShelves(r, ctx, shelvesOf, server.id, group)).join('');
  }
  return body;
}

function groupHTML(server, group, labelKey, repos, ctx, shelvesOf) {
  if (repos.length === 0) return '';
  const body = groupBodyHTML(server, group, repos, ctx, shelvesOf, agedGroups.has(group));
  return `<div class="folder-group group-${group}"><h4 class="group-title">${e(t(labelKey))} <span class="count">${repos.length}</span></h4>${body}</div>`;
}

// With drawers, the folders that are not shelves, quarantine or deleted go
// into their drawers, in the document's order, and the loose group after
// them.
function drawerGroupsHTML(server, groups, ctx, shelvesOf) {
  const layout = ctx.drawerLayout;
  const rest = [...groups.owned, ...groups.guest, ...groups.other, ...groups.remote];
  const listed = new Set(layout.doc.drawers.map((d) => d.id));
  let html = '';
  for (const drawer of layout.doc.drawers) {
    const inside = rest.filter((r) => layout.doc.repos[r.id] === drawer.id);
    const key = JSON.stringify([server.id, 'drawer', server.gui_scope ?? '', drawer.id]);
    const open = ctx.openGroups.has(key) ? ' open' : '';
    const body = inside.length
      ? groupBodyHTML(server, `drawer:${drawer.id}`, inside, ctx, shelvesOf, true)
      : `<p class="drawer-empty">${e(t('drawers.empty'))}</p>`;
    html += `<details class="folder-fold drawer-group" data-drawer-id="${e(drawer.id)}" data-idle-key="${e(key)}"${open}>${drawerSummaryHTML(
      drawer,
      inside.length,
      layout,
      t,
    )}${body}</details>`;
  }
  const loose = rest.filter((r) => !listed.has(layout.doc.repos[r.id]));
  if (loose.length > 0) html += `<div class="folder-group group-loose">${groupBodyHTML(server, 'loose', loose, ctx, shelvesOf, true)}</div>`;
  for (const [group, label] of groupOrder) {
    if (group === 'shelves' || group === 'quarantine' || group === 'deleted') html += groupHTML(server, group, label, groups[group], ctx, shelvesOf);
  }
  return html;
}

function panelHTML(server, repos, ctxIn) {
  const layout = ctxIn.drawers ? ctxIn.drawers(server) : null;
  const ctx = { ...ctxIn, drawerLayout: layout };
  const key = JSON.stringify([server.id, server.gui_scope ?? '']);
  const expanded = ctx.searching || ctx.expanded.has(server.id);
  const name = server.display_name || server.id;
  const attention =
    repos.some((r) => stateOf(r) === 'attention' || r.conflicts > 0) ||
    ctx.errorRepos.has(`${server.id}\u0000`) ||
    repos.some((r) => ctx.errorRepos.has(`${server.id}\u0000${r.id}`)) ||
    ctx.noticeServers.has(server.id) ||
    repos.some((r) => ctx.unread.has(r.id));
  const health = healthKeys[server.health] ?? 'server.health.unverified';
  const healthClass = healthKeys[server.health] ? server.health : 'server_unverified';
  const virtual = virtualFolderSwitchHTML(server, ctx.virtualBusy);
  const settingsLabel = t('server.settingsName', { name });
  let body;
  if (repos.length === 0) {
    body = `<p class="server-empty">${e(t('server.empty'))}</p>`;
  } else if (ctx.searching) {
    body = [...repos].sort(compareFolders).map((r) => rowHTML(r, ctx)).join('');
  } else {
    const { groups, shelvesOf } = splitGroups(repos);
    const withDrawers = layout?.doc?.drawers.length > 0;
    body =
      (layout?.shown
        ? toolbarHTML(server, layout, t, ctx.drafts?.get(server.id) ?? '', ctx.openGroups.has(toolbarKey(server)))
        : '') +
      `<div class="folder-headings" data-idle-key="headings"><span>${e(t('repo.columnFolder'))}</span><span class="folder-queue">${e(
        t('repo.queue'),
      )}</span><span class="folder-actions">${e(t('repo.actions'))}</span><span class="folder-size">${e(t('repo.size'))}</span></div>` +
      (withDrawers
        ? drawerGroupsHTML(server, groups, ctx, shelvesOf)
        : groupOrder.map(([group, label]) => groupHTML(server, group, label, groups[group], ctx, shelvesOf)).join(''));
  }
  return (
    `<section class="server-panel${attention ? ' attention' : ''}" data-server-key="${e(key)}" data-server-id="${e(
      server.id,
    )}" data-accent="${e(accentOf(server))}">` +
    `<header class="server-header" data-idle-key="header" role="button" tabindex="0" aria-expanded="${expanded}">` +
    `<span class="health health-${e(healthClass)}" title="${e(t(health))}" aria-label="${e(t(health))}"></span>` +
    `<span class="server-name">${e(name)}</span>${storageGaugeHTML(server.storage_capacity, ctx.now)}${localAllocationHTML(
      server.local_allocation,
    )}${virtual}` +
    `<button type="button" class="icon-button" data-action="settings" title="${e(t('server.settings'))}" aria-label="${e(
      settingsLabel,
    )}">⚙</button>` +
    `<span class="server-context">${e(server.realm_alias || server.address || server.id)}</span>` +
    `<span class="server-count">${e(tn('count.folders', repos.length))}</span><span class="chevron" aria-hidden="true">▾</span></header>` +
    `<div class="server-body" data-idle-key="body"${expanded ? '' : ' hidden'}>${body}</div></section>`
  );
}

// Page state of the list and the markup of one render.
export function createFolderList() {
  const expanded = new Set();
  const seen = new Set();
  const openGroups = new Set();
  return {
    expanded,
    openGroups,
    toggleServer(id) {
      if (expanded.has(id)) expanded.delete(id);
      else expanded.add(id);
    },
    render(snapshot, { query, prefs, now, formatTime, drawers = null, drafts = null, virtualBusy = false }) {
      const servers = [...(snapshot.servers ?? [])];
      const repos = snapshot.repositories ?? [];
      const listed = new Set(servers.map((s) => s.id));
      for (const repo of repos) {
        if (!listed.has(repo.server_id)) {
          listed.add(repo.server_id);
          servers.push({ id: repo.server_id, display_name: repo.server_id, health: '' });
        }
      }
      for (const s of servers) {
        if (!seen.has(s.id)) {
          seen.add(s.id);
          expanded.add(s.id);
        }
      }
      const total = repos.length;
      if (servers.length === 0 && total === 0) return { markup: `<p class="list-empty">${e(t('repo.empty'))}</p>`, count: '' };
      const words = searchWords(query);
      const searching = words.length > 0;
      const unread = new Set();
      const noticeServers = new Set();
      for (const n of snapshot.notices ?? []) {
        if (n.acked) continue;
        if (n.repo_id) unread.add(n.repo_id);
        if (n.server_id) noticeServers.add(n.server_id);
      }
      const errorRepos = new Set();
      const serverOf = new Map(repos.map((r) => [r.id, r.server_id]));
      for (const err of snapshot.errors ?? []) {
        if (err.repo_id && serverOf.has(err.repo_id)) errorRepos.add(`${serverOf.get(err.repo_id)}\u0000${err.repo_id}`);
      }
      const ctx = {
        prefs, now, formatTime, openGroups, expanded, searching, unread, noticeServers, errorRepos, section: 'active',
        drawers, drafts, virtualBusy,
      };
      const byServer = new Map(servers.map((s) => [s.id, []]));
      let found = 0;
      for (const repo of repos) {
        const server = servers.find((s) => s.id === repo.server_id);
        if (searching && !matches(words, repo, server)) continue;
        found += 1;
        byServer.get(repo.server_id).push(repo);
      }
      const shown = servers.filter((s) => !searching || byServer.get(s.id).length > 0);
      if (searching && found === 0) {
        return { markup: `<p class="list-empty">${e(t('repoSearch.empty'))}</p>`, count: t('repoSearch.count', { count: 0, total }) };
      }
      return {
        markup: shown.map((s) => panelHTML(s, byServer.get(s.id), ctx)).join(''),
        count: searching ? t('repoSearch.count', { count: found, total }) : '',
        preparing: repos.some(queueBeingPrepared),
      };
    },
  };
}

// Colours arrive as data attributes and are set through the CSS object
// model: the page's policy refuses style attributes in markup.
export function applyAccents(container) {
  for (const panel of container.querySelectorAll('.server-panel[data-accent]')) {
    const accent = panel.getAttribute('data-accent');
    if (accentPattern.test(accent) && panel.style.getPropertyValue('--accent') !== accent) {
      panel.style.setProperty('--accent', accent);
    }
  }
}
