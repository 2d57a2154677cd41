// The dashboard's drawers and list view preferences in the browser: the
// realm's document lays the folders out in drawers, the form and pickers
// write it back with the version read, and the view preferences form saves
// its thresholds. The host's answers are the test's.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { closeBrowser, openDashboard, waitFor } from './harness.mjs';
import { folderTemplate } from './snapshots.mjs';

const ids = { snapshot: 1886500514, ack: 1985692882, get: 3325375938, set: 1734090150 };
const v1 = '00000000-0000-4000-8000-000000000001';
const schema = 'tavrel.gui.drawers/v1';
const dayMs = 24 * 60 * 60 * 1000;

after(closeBrowser);

// The connected fixture with the drawers' capability and a second folder.
function drawerSnapshot() {
  const { base, repo, server } = folderTemplate();
  const s = structuredClone(base);
  s.revision = 3;
  s.capabilities = [...s.capabilities, 'realm.gui_blob.v1'];
  const two = { ...structuredClone(repo), id: 'repo-two', display_name: 'Two', local_path: '/home/u/Two' };
  s.repositories = [...s.repositories, two];
  // Recent commits: the rows stand unfolded, outside the age groups.
  for (const r of s.repositories) r.last_commit_at = new Date(Date.now() - 60000).toISOString().replace(/\.\d+Z$/, 'Z');
  return { s, server };
}

// A host that keeps the document as a server would, with compare-and-swap.
function documentHost(snapshot, scope, data) {
  const doc = { version: v1, data, n: 1 };
  const sets = [];
  return {
    sets,
    doc,
    answer(m) {
      if (m.call === ids.snapshot) return snapshot;
      if (m.call === ids.get) return { scope, version: doc.version, data: doc.data };
      if (m.call === ids.set) {
        const [, expected, data] = m.args;
        sets.push({ expected, data: JSON.parse(data) });
        if (expected !== doc.version) return { scope, version: doc.version, data: doc.data, conflict: true };
        doc.n += 1;
        doc.version = `00000000-0000-4000-8000-00000000000${doc.n}`;
        doc.data = data;
        return { scope, version: doc.version, data: doc.data };
      }
      return null;
    },
  };
}

test('the realm\'s drawers lay out the folders and the form and pickers write them back', async () => {
  const { s, server } = drawerSnapshot();
  const scope = server.gui_scope;
  const host = documentHost(s, scope, JSON.stringify({ schema, drawers: [{ id: 'd-work', name: 'Praca <b>x</b>' }], repos: { 'repo-desk': 'd-work' } }));
  const { page, record, context } = await openDashboard({ host: (m) => host.answer(m), locale: 'en-GB' });
  try {
    const work = page.locator('.drawer-group[data-drawer-id="d-work"]');
    await waitFor(async () => (await work.count()) === 1, 'the drawer');
    assert.equal(await work.locator(':scope > summary').evaluate((el) => el.firstElementChild.nextSibling.textContent.trim()), 'Praca <b>x</b>');
    assert.equal(await work.locator('.folder-row[data-repo-id="repo-desk"]').count(), 1);
    assert.equal(await page.locator('.group-loose .folder-row[data-repo-id="repo-two"]').count(), 1);
    assert.equal(await page.locator('.folder-row[data-repo-id="repo-desk"] select[data-drawer-picker]').inputValue(), 'd-work');
    // The shelf under its parent gets no picker.
    assert.equal(await page.locator('.folder-row[data-repo-id="repo-desk-shelf"] select[data-drawer-picker]').count(), 0);
    assert.match(await work.evaluate((el) => el.style.getPropertyValue('--drawer')), /^hsl\(/);

    // A new drawer goes out with the version read; its draft is cleared.
    await page.locator('.drawer-toolbar summary').click();
    await page.locator('form[data-drawer-form] input[name="name"]').fill('Archive 2026');
    await page.locator('form[data-drawer-form] button[type="submit"]').click();
    await waitFor(() => host.sets.length === 1, 'the create');
    assert.equal(host.sets[0].expected, v1);
    assert.deepEqual(host.sets[0].data.drawers.map((d) => d.name), ['Praca <b>x</b>', 'Archive 2026']);
    const created = host.sets[0].data.drawers[1].id;
    assert.match(created, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    await waitFor(async () => (await page.locator(`.drawer-group[data-drawer-id="${created}"]`).count()) === 1, 'the new drawer');
    await waitFor(async () => (await page.locator('form[data-drawer-form] input[name="name"]').inputValue()) === '', 'the draft cleared');
    assert.equal(await page.locator('.drawer-toolbar').evaluate((el) => el.open), true, 'the toolbar stays open across renders');

    // Another program changes the document meanwhile: the picker's change
    // meets the conflict and is applied to the newer document.
    host.doc.data = JSON.stringify({ ...host.sets[0].data, drawers: [...host.sets[0].data.drawers, { id: 'd-x', name: 'X' }] });
    host.doc.version = '00000000-0000-4000-8000-000000000009';
    const picker = page.locator('.folder-row[data-repo-id="repo-two"] select[data-drawer-picker]');
    await waitFor(async () => !(await picker.isDisabled()), 'the picker enabled');
    await picker.selectOption(created);
    await waitFor(() => host.sets.length === 3, 'the conflict and the second write');
    assert.equal(host.sets[2].expected, '00000000-0000-4000-8000-000000000009');
    assert.deepEqual(host.sets[2].data.repos, { 'repo-desk': 'd-work', 'repo-two': created });
    assert.equal(host.sets[2].data.drawers.length, 3, 'the other program\'s drawer kept');
    await waitFor(
      async () => (await page.locator(`.drawer-group[data-drawer-id="${created}"] .folder-row[data-repo-id="repo-two"]`).count()) === 1,
      'the folder in its drawer',
    );
    const stored = await page.evaluate((key) => localStorage.getItem(key), `tavrel.drawers.v1:${JSON.stringify(['srv-1', scope])}`);
    assert.equal(JSON.parse(stored).version, host.doc.version);

    // Deleting a drawer returns its folders to the loose group.
    await work.locator('[data-drawer-delete]').click();
    await waitFor(() => host.sets.length === 4, 'the delete');
    assert.deepEqual(host.sets[3].data.repos, { 'repo-two': created });
    await waitFor(async () => (await page.locator('.group-loose .folder-row[data-repo-id="repo-desk"]').count()) === 1, 'loose again');
    assert.deepEqual(record.violations, []);
    assert.deepEqual(record.errors, []);
  } finally {
    await context.close();
  }
});

test('a failed drawer change shows its reason and the page keeps its last state', async () => {
  const { s, server } = drawerSnapshot();
  const data = JSON.stringify({ schema, drawers: [{ id: 'd-work', name: 'Work' }], repos: {} });
  let sets = 0;
  const host = (m) => {
    if (m.call === ids.snapshot) return s;
    if (m.call === ids.get) return { scope: server.gui_scope, version: v1, data };
    if (m.call === ids.set) {
      sets += 1;
      return { scope: server.gui_scope, version: `00000000-0000-4000-8000-00000000010${sets}`, data, conflict: true };
    }
    return null;
  };
  const { page, record, context } = await openDashboard({ host, locale: 'en-GB' });
  try {
    const picker = page.locator('.folder-row[data-repo-id="repo-two"] select[data-drawer-picker]');
    await waitFor(async () => (await picker.count()) === 1 && !(await picker.isDisabled()), 'the picker');
    await picker.selectOption('d-work');
    await waitFor(async () => (await page.locator('.toast').count()) > 0, 'the toast');
    assert.equal(sets, 3);
    const toast = await page.locator('.toast').first().textContent();
    assert.ok(toast.includes('Folder drawers') && toast.includes('The drawers were changed elsewhere. Try again.'), toast);
    await waitFor(async () => (await picker.inputValue()) === '', 'the picker back to no drawer');
    assert.deepEqual(record.errors, []);
  } finally {
    await context.close();
  }
});

test('the view preferences form refuses days out of range and saves the thresholds with the marks kept', async () => {
  const { s } = drawerSnapshot();
  s.capabilities = s.capabilities.filter((c) => c !== 'realm.gui_blob.v1');
  for (const r of s.repositories) {
    r.can_fold_inactive = true;
    r.last_commit_at = new Date(Date.now() - 10 * dayMs).toISOString().replace(/\.\d+Z$/, 'Z');
  }
  const marks = { archived: { x: '2020-01-01T00:00:00Z' }, unarchived: {} };
  const { page, record, context } = await openDashboard({
    host: (m) => (m.call === ids.snapshot ? s : null),
    locale: 'en-GB',
    storage: { 'tavrel.repo-view.v1': JSON.stringify({ inactive: 14, archive: 30, ...marks }) },
  });
  try {
    await waitFor(async () => (await page.locator('.folder-row[data-repo-id="repo-two"]').count()) === 1, 'the rows');
    assert.equal(await page.locator('.folder-fold .folder-row[data-repo-id="repo-two"]').count(), 0, '10 days: active');
    await page.locator('#view-prefs summary').click();
    assert.equal(await page.locator('#view-inactive').inputValue(), '14');
    for (const bad of ['36501', '1.5', '-1', '']) {
      await page.locator('#view-inactive').fill(bad);
      await page.locator('#view-form button[type="submit"]').click();
    }
    await waitFor(async () => (await page.locator('.toast-critical').count()) === 4, 'four refusals');
    assert.ok((await page.locator('.toast-critical').first().textContent()).includes('Invalid number of days'));
    assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('tavrel.repo-view.v1'))).inactive, 14);

    await page.locator('#view-inactive').fill('7');
    await page.locator('#view-archive').fill('0');
    await page.locator('#view-form button[type="submit"]').click();
    await waitFor(async () => (await page.locator('.toast-normal').count()) === 1, 'the saved toast');
    const saved = JSON.parse(await page.evaluate(() => localStorage.getItem('tavrel.repo-view.v1')));
    assert.deepEqual(saved, { inactive: 7, archive: 0, ...marks });
    assert.equal(await page.locator('#view-prefs').evaluate((el) => el.open), false);
    assert.equal(await page.evaluate(() => document.activeElement?.matches('#view-prefs summary')), true);
    await waitFor(
      async () => (await page.locator('.folder-fold .folder-row[data-repo-id="repo-two"]').count()) === 1,
      'the folder folded as inactive',
    );
    assert.deepEqual(record.violations, []);
    assert.deepEqual(record.errors, []);
  } finally {
    await context.close();
  }
});
