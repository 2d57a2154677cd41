// What the dashboard shows: hostile server texts as plain text under the
// page's policy, the catalogues, the search, and the folder list's keyed
// reconciliation.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { closeBrowser, deliver, openDashboard, waitFor } from './harness.mjs';
import { fixture, folderTemplate, withFolders, withRevision } from './snapshots.mjs';

const ackId = 1985692882;
const snapshotId = 1886500514;
const acked = (record, revision) => record.messages.some((m) => m.call === ackId && m.args[0] === revision);

after(closeBrowser);

async function showing(snapshot, options = {}) {
  const opened = await openDashboard({ host: (m) => (m.call === snapshotId ? snapshot : null), ...options });
  await waitFor(() => acked(opened.record, snapshot.revision), `revision ${snapshot.revision}`);
  return opened;
}

test('markup and script in every server text run nothing and break no policy', async () => {
  const hostile = withRevision(fixture('snapshot-hostile.json'), 2);
  const { page, record, context } = await showing(hostile);
  try {
    const injected = await page.evaluate(() => ({
      ran: globalThis.__pwned ?? null,
      scripts: document.querySelectorAll('#folder-list script, #folder-list img, #folder-list iframe').length,
      styled: document.querySelectorAll('#folder-list [style]:not(.server-panel)').length,
      text: document.getElementById('folder-list').textContent,
    }));
    assert.equal(injected.ran, null);
    assert.equal(injected.scripts, 0);
    assert.equal(injected.styled, 0);
    for (const repo of hostile.repositories) assert.ok(injected.text.includes(repo.display_name), repo.display_name);
    for (const server of hostile.servers) assert.ok(injected.text.includes(server.display_name), server.display_name);
    assert.deepEqual(record.violations, []);
    assert.deepEqual(record.errors, []);
    assert.deepEqual(record.dialogs, []);
  } finally {
    await context.close();
  }
});

test('accent colours are set through the object model, and only valid ones', async () => {
  const { base, server } = folderTemplate();
  const s = withRevision(base, 3);
  s.servers = [
    { ...server, id: 'a', accent_color: '#12ab9F' },
    { ...server, id: 'b', accent_color: 'red;background:url(x)' },
  ];
  s.repositories = [];
  const { page, record, context } = await showing(s);
  try {
    const accents = await page.evaluate(() =>
      [...document.querySelectorAll('.server-panel')].map((p) => p.style.getPropertyValue('--accent')),
    );
    assert.deepEqual(accents, ['#12ab9F', '#FF6A00']);
    assert.deepEqual(record.violations, []);
  } finally {
    await context.close();
  }
});

test('the language follows the system, then the menu, and is reported to the host', async () => {
  const { base, repo } = folderTemplate();
  const s = withFolders(withRevision(base, 2), Array.from({ length: 22 }, (_, i) => ({ ...repo, id: `r${i}` })));
  const { page, record, context } = await showing(s, { locale: 'pl-PL' });
  try {
    const count = page.locator('.server-count').first();
    assert.equal(await count.textContent(), '22 foldery');
    assert.equal(await page.getAttribute('html', 'lang'), 'pl');
    await page.click('#language-button');
    await page.click('input[name="tavrel-language"][value="en"]');
    await waitFor(async () => (await count.textContent()) === '22 folders', 'the English count');
    assert.equal(await page.locator('#language-popup').isHidden(), true);
    assert.equal(await page.textContent('#refresh'), 'Refresh');
    const reports = record.messages.filter((m) => m.event === 'tavrel:native-language').map((m) => m.data);
    assert.deepEqual(reports, ['pl', 'en']);
    assert.equal(await page.evaluate(() => localStorage.getItem('tavrel.language-preference')), 'en');
  } finally {
    await context.close();
  }
});

test('a first system language the catalogues lack resolves to English', async () => {
  const { page, context } = await openDashboard({ host: () => null, locale: 'pt-BR' });
  try {
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
  } finally {
    await context.close();
  }
});

test('the search matches without accents, needs every word, and restores the panels when cleared', async () => {
  const { base, repo, server } = folderTemplate();
  const s = withRevision(base, 4);
  s.servers = [
    { ...server, id: 'one', display_name: 'Pierwszy' },
    { ...server, id: 'two', display_name: 'Drugi' },
  ];
  // Recent commits: no folder folds away by age.
  const now = new Date().toISOString();
  s.repositories = [
    { ...repo, id: 'a', server_id: 'one', display_name: 'Łódź plany', last_commit_at: now },
    { ...repo, id: 'b', server_id: 'one', display_name: 'Łódź budżet', last_commit_at: now },
    { ...repo, id: 'c', server_id: 'two', display_name: 'Kraków', last_commit_at: now },
  ];
  const { page, context } = await showing(s, { locale: 'en-GB' });
  try {
    await page.click('.server-panel[data-server-id="two"] .server-header');
    assert.equal(await page.locator('.server-panel[data-server-id="two"] .server-body').isHidden(), true);
    const shownRows = () => page.$$eval('.folder-row', (rows) => rows.filter((r) => r.checkVisibility()).map((r) => r.dataset.repoId));
    await page.fill('#repo-search', 'lodz');
    // Same commit time: Polish collation puts "budżet" before "plany".
    assert.deepEqual(await shownRows(), ['b', 'a']);
    assert.equal(await page.textContent('#repo-search-count'), 'Found 2 of 3');
    await page.fill('#repo-search', 'lodz budzet');
    assert.deepEqual(await shownRows(), ['b']);
    await page.fill('#repo-search', 'krakow');
    assert.equal(await page.locator('.server-panel[data-server-id="two"] .server-body').isVisible(), true);
    await page.fill('#repo-search', 'nothing-like-it');
    assert.equal(await page.textContent('#folder-list'), 'No folder matches the search.');
    await page.press('#repo-search', 'Escape');
    assert.equal(await page.inputValue('#repo-search'), '');
    assert.equal(await page.locator('#repo-search-clear').isDisabled(), true);
    assert.equal(await page.locator('.server-panel[data-server-id="two"] .server-body').isHidden(), true);
    assert.deepEqual(await shownRows(), ['b', 'a']);
  } finally {
    await context.close();
  }
});

test('a folder whose server is not listed gets a panel named by the server id', async () => {
  const { base, repo } = folderTemplate();
  const s = withFolders(withRevision(base, 2), [{ ...repo, server_id: 'lost-server' }]);
  const { page, context } = await showing(s);
  try {
    assert.equal(await page.textContent('.server-panel[data-server-id="lost-server"] .server-name'), 'lost-server');
  } finally {
    await context.close();
  }
});

test('folders are grouped, ordered newest first and folded by age', async () => {
  const { base, repo } = folderTemplate();
  const day = 24 * 60 * 60 * 1000;
  const ago = (days) => new Date(Date.now() - days * day).toISOString();
  const s = withFolders(withRevision(base, 2), [
    { ...repo, id: 'old', display_name: 'old', last_commit_at: ago(40) },
    { ...repo, id: 'mid', display_name: 'mid', last_commit_at: ago(20) },
    { ...repo, id: 'new-b', display_name: 'b', last_commit_at: ago(1) },
    { ...repo, id: 'new-a', display_name: 'a', last_commit_at: ago(1) },
    { ...repo, id: 'guest', display_name: 'guest', ownership: 'guest', last_commit_at: ago(2) },
    { ...repo, id: 'remote', display_name: 'remote', attached: false, local_copy_presence: undefined },
    { ...repo, id: 'shelf', display_name: 'shelf', purpose: 'upload_shelf', parent_repo_id: 'new-a' },
    { ...repo, id: 'gone', display_name: 'gone', server_deleted: true },
  ]);
  s.repositories[3].last_commit_at = s.repositories[2].last_commit_at;
  const { page, context } = await showing(s, { locale: 'en-GB' });
  try {
    const layout = await page.$$eval('.folder-group', (groups) =>
      groups.map((g) => ({
        group: [...g.classList].find((c) => c.startsWith('group-')),
        direct: [...g.children].filter((c) => c.matches('.folder-row')).map((r) => r.dataset.repoId),
        folds: [...g.querySelectorAll(':scope > details')].map((d) =>
          [...d.querySelectorAll(':scope > .folder-row')].map((r) => r.dataset.repoId),
        ),
      })),
    );
    assert.deepEqual(layout, [
      { group: 'group-owned', direct: ['new-a', 'new-b'], folds: [['shelf'], ['mid'], ['old']] },
      { group: 'group-guest', direct: ['guest'], folds: [] },
      { group: 'group-deleted', direct: ['gone'], folds: [] },
      { group: 'group-remote', direct: ['remote'], folds: [] },
    ]);
  } finally {
    await context.close();
  }
});

test('re-rendering keeps the list elements, an open group and the focus; a changed row is patched in place', async () => {
  const { base, repo } = folderTemplate();
  const day = 24 * 60 * 60 * 1000;
  const folders = [
    { ...repo, id: 'x', display_name: 'x', last_commit_at: new Date(Date.now() - 3 * day).toISOString() },
    { ...repo, id: 'y', display_name: 'y', last_commit_at: new Date(Date.now() - 2 * day).toISOString() },
    { ...repo, id: 'z', display_name: 'z', last_commit_at: new Date(Date.now() - 40 * day).toISOString() },
  ];
  const first = withFolders(withRevision(base, 2), folders);
  const { page, record, context } = await showing(first, { locale: 'en-GB' });
  try {
    await page.click('details.folder-fold > summary');
    await page.evaluate(() => {
      for (const el of document.querySelectorAll('.folder-row, details.folder-fold, .server-panel')) el.__kept = true;
      document.querySelector('.server-header').focus();
    });
    await deliver(page, 'tavrel:snapshot', withRevision(first, 3));
    await waitFor(() => acked(record, 3), 'revision 3');
    const same = await page.evaluate(() => ({
      kept: [...document.querySelectorAll('.folder-row, details.folder-fold, .server-panel')].every((el) => el.__kept),
      open: document.querySelector('details.folder-fold').open,
      focused: document.activeElement.classList.contains('server-header'),
    }));
    assert.deepEqual(same, { kept: true, open: true, focused: true });

    const changed = withRevision(first, 4);
    changed.repositories[0] = { ...changed.repositories[0], pending_files: 2, pending_bytes: 1536, last_commit_at: new Date().toISOString() };
    await deliver(page, 'tavrel:snapshot', changed);
    await waitFor(() => acked(record, 4), 'revision 4');
    const after4 = await page.evaluate(() => {
      const rows = [...document.querySelectorAll('.folder-group > .folder-row')];
      return {
        order: rows.map((r) => r.dataset.repoId),
        kept: rows.map((r) => r.__kept === true),
        queue: document.querySelector('.folder-row[data-repo-id="x"] .folder-queue').textContent,
      };
    });
    assert.deepEqual(after4.order, ['x', 'y']);
    assert.deepEqual(after4.kept, [true, true]);
    assert.equal(after4.queue, '2 · 1.5 KB');

    // Into another group: a new element there, the old one gone.
    const moved = withRevision(changed, 5);
    moved.repositories[0] = { ...moved.repositories[0], ownership: 'guest' };
    await deliver(page, 'tavrel:snapshot', moved);
    await waitFor(() => acked(record, 5), 'revision 5');
    const guestRow = await page.evaluate(() => {
      const row = document.querySelector('.group-guest > .folder-row[data-repo-id="x"]');
      return row ? row.__kept === true : null;
    });
    assert.equal(guestRow, false);
  } finally {
    await context.close();
  }
});

test('the theme follows the system until chosen, is stored, and the palette follows the root', async () => {
  const { page, context } = await openDashboard({ host: () => null });
  try {
    const state = () =>
      page.evaluate(() => ({
        preference: document.documentElement.dataset.themePreference,
        theme: document.documentElement.dataset.systemTheme,
        background: getComputedStyle(document.body).backgroundColor,
        stored: localStorage.getItem('tavrel.theme-preference'),
      }));
    assert.deepEqual(await state(), { preference: 'system', theme: 'light', background: 'rgb(237, 242, 246)', stored: null });
    await page.evaluate(() => globalThis.tavrelApplySystemTheme('dark'));
    assert.deepEqual(await state(), { preference: 'system', theme: 'dark', background: 'rgb(7, 16, 29)', stored: null });
    await page.click('[data-theme-choice="light"]');
    assert.deepEqual(await state(), { preference: 'light', theme: 'light', background: 'rgb(237, 242, 246)', stored: 'light' });
    assert.equal(await page.getAttribute('[data-theme-choice="light"]', 'aria-pressed'), 'true');
    await page.click('[data-theme-choice="system"]');
    assert.deepEqual(await state(), { preference: 'system', theme: 'dark', background: 'rgb(7, 16, 29)', stored: null });
  } finally {
    await context.close();
  }
});

test('the language popup opens on Arrow-down, moves with the arrows and closes on Escape', async () => {
  const { page, context } = await openDashboard({ host: () => null, locale: 'en-GB' });
  try {
    await page.focus('#language-button');
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.locator('#language-popup').isVisible(), true);
    assert.equal(await page.evaluate(() => document.activeElement.value), 'system');
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.locator('#language-popup').isVisible(), true, 'arrow keys keep the popup open');
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'pl');
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#language-popup').isHidden(), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'language-button');
  } finally {
    await context.close();
  }
});

test('the metrics strip counts servers, folders, what waits to be sent and what needs attention', async () => {
  const { base, repo } = folderTemplate();
  const now = new Date().toISOString();
  const s = withFolders(withRevision(base, 2), [
    { ...repo, id: 'p', pending_files: 3, pending_bytes: 1536, last_commit_at: now },
    { ...repo, id: 'q', conflicts: 2, last_commit_at: now },
  ]);
  s.errors = [
    { id: 'e1', timestamp: now, code: 'X-1', severity: 'ERROR', message: 'm' },
    { id: 'e2', timestamp: now, code: 'X-2', severity: 'INFO', message: 'm' },
  ];
  const { page, context } = await showing(s, { locale: 'en-GB' });
  const tiles = () =>
    page.$$eval('.metric', (all) =>
      Object.fromEntries(
        all.map((m) => [m.dataset.metric, [m.querySelector('.metric-value').textContent, m.querySelector('.metric-note').textContent]]),
      ),
    );
  try {
    const shown = await tiles();
    assert.deepEqual(shown.servers, [String(s.servers.length), 'client activations']);
    assert.deepEqual(shown.repositories, ['2', 'in view']);
    assert.deepEqual(shown.pending, ['3', '1.5 KB to send']);
    assert.deepEqual(shown.attention, ['3', 'conflicts, errors and announcements']);

    const scanning = withRevision(s, 3);
    scanning.queue_scan = { observed: 1, total: 2, files: 3, bytes: 4 };
    await deliver(page, 'tavrel:snapshot', scanning);
    await waitFor(() => page.evaluate(() => document.documentElement.dataset.revision === '3'), 'revision 3');
    assert.deepEqual((await tiles()).pending, ['…', 'Loading…']);
    assert.equal(await page.getAttribute('[data-metric="pending"]', 'aria-busy'), '');
  } finally {
    await context.close();
  }
});

test('before the daemon answers the page says so: no folders, the offline card, the last known counts', async () => {
  const table = [
    ['snapshot-initial.json', (s) => s.servers.length === 0 && s.repositories.length === 0],
    ['snapshot-offline.json', (s) => s.connected === false],
  ];
  for (const [name, holds] of table) {
    const s = withRevision(fixture(name), 2);
    assert.ok(holds(s), `${name} is the state this case is about`);
    const { page, context } = await showing(s, { locale: 'en-GB' });
    try {
      assert.equal(await page.locator('#offline-card').isVisible(), !s.connected, name);
      assert.equal(await page.textContent('#connection-label'), 'Disconnected', name);
      if (s.repositories.length === 0) {
        assert.equal(await page.textContent('#folder-list'), 'No servers or folders yet. Add a server to begin.');
      } else {
        assert.equal(await page.locator('.folder-row').count(), s.repositories.length, name);
        assert.equal(await page.textContent('[data-metric="locks"] .metric-note'), 'last known state', name);
      }
    } finally {
      await context.close();
    }
  }
});
