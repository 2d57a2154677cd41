// The server panel's virtual-folder switch under the policy the desktop
// window sends: offered only where the Snapshot carries the server's status,
// a click is the host's DashboardVirtualFolders with the other state and the
// Snapshot's revision, one call at a time for the whole page; a refusal shows
// the text of its code, and the next Snapshot, never the page, sets the
// switch.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { closeBrowser, deferred, deliver, openDashboard, waitFor } from './harness.mjs';
import { fixture, withRevision } from './snapshots.mjs';
import { methodIds } from '../modules/bindings.js';

after(closeBrowser);

const switchId = methodIds['SettingsService.DashboardVirtualFolders'];
const refreshId = methodIds['GUIService.Refresh'];
const switchOf = (server) => `.server-panel[data-server-id="${server}"] button[data-virtual-folders]`;
const acked = (record, revision) =>
  record.messages.some((m) => m.call === methodIds['GUIService.AcknowledgeSnapshot'] && m.args[0] === revision);
const calls = (record, id) => record.messages.filter((m) => m.call === id);

// Opens the dashboard on snapshot; answer(args) answers the switch's call.
async function showing(snapshot, answer, locale = 'en-GB') {
  const opened = await openDashboard({
    locale,
    host: (m) => {
      if (m.call === methodIds['GUIService.Snapshot']) return snapshot;
      if (m.call === switchId) return answer(m.args);
      return null;
    },
  });
  await waitFor(() => acked(opened.record, snapshot.revision), `revision ${snapshot.revision}`);
  return opened;
}

async function push(opened, snapshot) {
  await deliver(opened.page, 'tavrel:snapshot', snapshot);
  await waitFor(() => acked(opened.record, snapshot.revision), `revision ${snapshot.revision}`);
}

const switchState = (page, server) =>
  page.evaluate((selector) => {
    const b = document.querySelector(selector);
    return b ? { pressed: b.getAttribute('aria-pressed'), disabled: b.disabled, label: b.textContent } : null;
  }, switchOf(server));
const toasts = (page) =>
  page.$$eval('#toast-stack .toast', (list) => list.map((el) => ({ critical: el.classList.contains('toast-critical'), text: el.textContent })));

// The hostile fixture's server with virtual folders on, and the same
// Snapshot with its status taken away.
function hostile(revision) {
  return withRevision(fixture('snapshot-hostile.json'), revision);
}
function withoutStatus(snapshot, revision) {
  const s = withRevision(snapshot, revision);
  for (const server of s.servers) delete server.virtual_folders;
  return s;
}

test('markup in every server text runs nothing, and the switch is offered only with the server\'s status', async () => {
  const snapshot = hostile(2);
  const server = snapshot.servers[0];
  assert.deepEqual(server.virtual_folders, { server_id: server.id, enabled: true }, 'the fixture offers the switch');
  const opened = await showing(snapshot, () => ({ accepted: true }), 'pl-PL');
  const { page, record, context } = opened;
  try {
    assert.deepEqual(await switchState(page, server.id), { pressed: 'true', disabled: false, label: 'Foldery wirtualne' });
    await page.click(switchOf(server.id));
    await waitFor(() => calls(record, switchId).length === 1, 'the switch\'s call');
    assert.deepEqual(calls(record, switchId)[0].args, [server.id, false, 2]);
    await waitFor(() => calls(record, refreshId).length === 1, 'the refresh after the call');
    // Accepted, and still as the Snapshot says until the next one.
    assert.deepEqual(await switchState(page, server.id), { pressed: 'true', disabled: false, label: 'Foldery wirtualne' });
    assert.deepEqual(await toasts(page), []);
    const off = withRevision(snapshot, 3);
    off.servers[0].virtual_folders = { server_id: server.id, enabled: false };
    await push(opened, off);
    assert.equal((await switchState(page, server.id)).pressed, 'false');
    await push(opened, withoutStatus(snapshot, 4));
    assert.equal(await switchState(page, server.id), null);
    const shown = await page.evaluate(() => ({
      ran: globalThis.__pwned ?? null,
      injected: document.querySelectorAll('#folder-list script, #folder-list img').length,
      header: document.querySelector('.server-header').textContent,
    }));
    assert.equal(shown.ran, null);
    assert.equal(shown.injected, 0);
    assert.ok(shown.header.includes(server.display_name), 'the server\'s name shows as text');
    assert.deepEqual(record.violations, []);
    assert.deepEqual(record.errors, []);
    assert.deepEqual(record.dialogs, []);
  } finally {
    await context.close();
  }
});

test('each answer of the host: an acceptance shows nothing, a refusal the text of its code', async () => {
  const notConfirmed = 'The setting change was not confirmed';
  const rows = [
    { name: 'accepted', answer: () => ({ accepted: true }), toast: null },
    {
      name: 'refused as unavailable',
      answer: () => ({ accepted: false, code: 'virtualFolders.unavailable' }),
      toast: 'This setting is currently unavailable',
    },
    { name: 'refused without a code', answer: () => ({ accepted: false }), toast: notConfirmed },
    {
      name: 'a failed call',
      answer: () => {
        throw new Error('the host is gone');
      },
      toast: notConfirmed,
    },
  ];
  for (const row of rows) {
    const snapshot = hostile(7);
    const server = snapshot.servers[0].id;
    const { page, record, context } = await showing(snapshot, row.answer);
    try {
      await page.click(switchOf(server));
      await waitFor(() => calls(record, refreshId).length === 1, `${row.name}: the refresh after the call`);
      assert.deepEqual(calls(record, switchId).map((m) => m.args), [[server, false, 7]], row.name);
      const shown = await toasts(page);
      if (row.toast === null) {
        assert.deepEqual(shown, [], row.name);
      } else {
        assert.equal(shown.length, 1, row.name);
        assert.ok(shown[0].critical, `${row.name}: a critical toast`);
        assert.ok(shown[0].text.startsWith('Virtual folders'), `${row.name}: ${shown[0].text}`);
        assert.ok(shown[0].text.includes(row.toast), `${row.name}: ${shown[0].text}`);
      }
      // The switch is free again and still shows the Snapshot's state.
      assert.deepEqual(await switchState(page, server), { pressed: 'true', disabled: false, label: 'Virtual folders' }, row.name);
      assert.deepEqual(record.errors, [], row.name);
    } finally {
      await context.close();
    }
  }
});

test('while a call is out every switch of the page holds, a new Snapshot included, and nothing more is sent', async () => {
  const snapshot = hostile(9);
  const first = snapshot.servers[0];
  const second = { ...structuredClone(first), id: 'srv-2', virtual_folders: { server_id: 'srv-2', enabled: false } };
  snapshot.servers.push(second);
  const held = deferred();
  const opened = await showing(snapshot, () => held.promise);
  const { page, record, context } = opened;
  try {
    await page.click(switchOf(first.id));
    await waitFor(() => calls(record, switchId).length === 1, 'the switch\'s call');
    await waitFor(async () => (await switchState(page, first.id)).disabled, 'the held switch');
    assert.equal((await switchState(page, second.id)).disabled, true, 'the other server\'s switch holds too');
    // Clicks while it holds send nothing.
    await page.evaluate((selectors) => selectors.forEach((s) => document.querySelector(s).click()), [
      switchOf(first.id),
      switchOf(second.id),
    ]);
    // A Snapshot on its way meanwhile shows its state; the hold stays.
    const next = withRevision(snapshot, 10);
    next.servers[0].virtual_folders = { server_id: first.id, enabled: false };
    await push(opened, next);
    assert.deepEqual(await switchState(page, first.id), { pressed: 'false', disabled: true, label: 'Virtual folders' });
    assert.equal(calls(record, switchId).length, 1);
    assert.equal(calls(record, refreshId).length, 0);
    held.resolve({ accepted: true });
    await waitFor(() => calls(record, refreshId).length === 1, 'the refresh after the call');
    assert.deepEqual(await switchState(page, first.id), { pressed: 'false', disabled: false, label: 'Virtual folders' });
    assert.equal((await switchState(page, second.id)).disabled, false);
    // The next click asks for the other state under the newer revision.
    await page.click(switchOf(first.id));
    await waitFor(() => calls(record, switchId).length === 2, 'the second call');
    assert.deepEqual(calls(record, switchId)[1].args, [first.id, true, 10]);
    assert.deepEqual(record.errors, []);
    assert.deepEqual(record.violations, []);
  } finally {
    await context.close();
  }
});
