// The dashboard's start-up and its Snapshot delivery against a scripted host.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { closeBrowser, deferred, deliver, launch, openDashboard, waitFor } from './harness.mjs';
import { fixture, withRevision } from './snapshots.mjs';

const ids = { Snapshot: 1886500514, AcknowledgeSnapshot: 1985692882, Refresh: 2696308997, Reconnect: 4122126279 };
const acks = (record) => record.messages.filter((m) => m.call === ids.AcknowledgeSnapshot).map((m) => m.args[0]);
const shownRevision = (page) => page.evaluate(() => document.documentElement.dataset.revision ?? null);

after(closeBrowser);

test('the browser starts and names its versions', async () => {
  const { browser, version } = await launch();
  assert.match(browser.version(), /^\d+\./);
  assert.match(version, /^\d+\.\d+\.\d+/);
});

test('start-up asks for the Snapshot once, renders it, acknowledges it and reports the language', async () => {
  const connected = withRevision(fixture('snapshot-connected.json'), 3);
  const { page, record, context } = await openDashboard({
    host: (m) => (m.call === ids.Snapshot ? connected : null),
  });
  try {
    await waitFor(() => acks(record).length === 1, 'the acknowledgement');
    assert.deepEqual(acks(record), [3]);
    assert.equal(record.messages.filter((m) => m.call === ids.Snapshot).length, 1);
    assert.deepEqual(
      record.messages.filter((m) => m.event === 'tavrel:native-language').map((m) => m.data),
      ['pl'],
    );
    assert.equal(await shownRevision(page), '3');
    const row = page.locator(`.folder-row[data-repo-id="${connected.repositories[0].id}"]`);
    assert.equal(await row.count(), 1);
    assert.equal(await row.locator('.folder-name').textContent(), connected.repositories[0].display_name);
    assert.deepEqual(record.errors, []);
    assert.deepEqual(record.violations, []);
  } finally {
    await context.close();
  }
});

test('Snapshots 5, 7 and 6 arriving while 5 renders: 7 renders next, 6 and then 4 are dropped', async () => {
  const base = fixture('snapshot-connected.json');
  const held = deferred();
  const { page, record, context } = await openDashboard({
    host: (m) => {
      if (m.call === ids.Snapshot) return null;
      if (m.call === ids.AcknowledgeSnapshot && m.args[0] === 5) return held.promise;
      return null;
    },
  });
  try {
    await deliver(page, 'tavrel:snapshot', withRevision(base, 5));
    await waitFor(() => acks(record).includes(5), 'the acknowledgement of 5');
    await deliver(page, 'tavrel:snapshot', withRevision(base, 7));
    await deliver(page, 'tavrel:snapshot', withRevision(base, 6));
    assert.equal(await shownRevision(page), '5');
    held.resolve(null);
    await waitFor(() => acks(record).includes(7), 'the acknowledgement of 7');
    await deliver(page, 'tavrel:snapshot', withRevision(base, 4));
    const unrevised = structuredClone(base);
    delete unrevised.revision;
    await deliver(page, 'tavrel:snapshot', unrevised);
    // A later Snapshot proves the two before it were passed over, not delayed.
    await deliver(page, 'tavrel:snapshot', withRevision(base, 8));
    await waitFor(() => acks(record).includes(8), 'the acknowledgement of 8');
    assert.deepEqual(acks(record), [5, 7, 8]);
    assert.equal(await shownRevision(page), '8');
  } finally {
    await context.close();
  }
});

test('a wrapped event payload is unwrapped before delivery', async () => {
  const base = fixture('snapshot-connected.json');
  const { page, record, context } = await openDashboard({ host: () => null });
  try {
    assert.equal(await deliver(page, 'tavrel:snapshot', { name: 'tavrel:snapshot', data: withRevision(base, 2) }), true);
    await waitFor(() => acks(record).includes(2), 'the acknowledgement of 2');
    assert.equal(await deliver(page, 'tavrel:no-such-event', null), false);
  } finally {
    await context.close();
  }
});

test('after a render that throws the page pulls the current Snapshot and acknowledges it', async () => {
  const base = fixture('snapshot-connected.json');
  let pulls = 0;
  const current = withRevision(base, 9);
  const { page, record, context } = await openDashboard({
    host: (m) => {
      if (m.call !== ids.Snapshot) return null;
      pulls += 1;
      return pulls === 1 ? null : current;
    },
  });
  try {
    const broken = withRevision(base, 8);
    broken.repositories = [null];
    await deliver(page, 'tavrel:snapshot', broken);
    await waitFor(() => acks(record).includes(9), 'the acknowledgement of the pulled Snapshot');
    assert.equal(pulls, 2);
    assert.deepEqual(acks(record), [9]);
    assert.equal(await shownRevision(page), '9');
    assert.ok(record.console.some((line) => line.includes('Tavrel snapshot presentation failed')));
    await deliver(page, 'tavrel:snapshot', withRevision(base, 10));
    await waitFor(() => acks(record).includes(10), 'the next Snapshot');
  } finally {
    await context.close();
  }
});

test('a render that throws again on the pulled Snapshot still acknowledges it, so delivery goes on', async () => {
  const base = fixture('snapshot-connected.json');
  const broken = (revision) => {
    const s = withRevision(base, revision);
    s.repositories = [null];
    return s;
  };
  const { page, record, context } = await openDashboard({
    host: (m) => (m.call === ids.Snapshot ? broken(4) : null),
  });
  try {
    await waitFor(() => acks(record).includes(4), 'the acknowledgement after the second failure');
    await deliver(page, 'tavrel:snapshot', withRevision(base, 5));
    await waitFor(() => acks(record).includes(5), 'the next Snapshot');
    assert.equal(await shownRevision(page), '5');
  } finally {
    await context.close();
  }
});

test('refresh and reconnect are plain calls whose failures show nothing', async () => {
  const offline = withRevision(fixture('snapshot-offline.json'), 2);
  const { page, record, context } = await openDashboard({
    host: (m) => {
      if (m.call === ids.Snapshot) return offline;
      if (m.call === ids.Reconnect) throw new Error('daemon unreachable');
      return null;
    },
  });
  try {
    await waitFor(() => acks(record).includes(2), 'the first render');
    assert.equal(await page.locator('#offline-card').isVisible(), true);
    await page.click('#refresh');
    await page.click('#reconnect');
    await waitFor(() => record.messages.some((m) => m.call === ids.Reconnect), 'the reconnect call');
    assert.ok(record.messages.some((m) => m.call === ids.Refresh));
    assert.equal(await page.locator('.toast').count(), 0);
    assert.equal(
      record.messages.filter((m) => m.call !== undefined && !Object.values(ids).includes(m.call)).length,
      0,
      'the page sends no gesture',
    );
  } finally {
    await context.close();
  }
});
