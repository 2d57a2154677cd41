// Gestures from the page to the real bridge: each click goes through the
// bridge's test host (real Trigger, no window), which stands in for the
// action controller and writes every intent it takes. The host runs without
// a daemon, so its view is disconnected: a folder gesture is refused with
// that reason, the add-server gesture (allowed always) becomes its intent.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { closeBrowser, deliver, frontendDir, openDashboard, waitFor } from './harness.mjs';
import { fixture, withRevision } from './snapshots.mjs';
import { refusalMessage } from '../modules/gestures.js';

const hostProgram = process.env.TAVREL_GUI_TESTHOST;
const triggerCall = 2848325702;
const snapshotCall = 1886500514;
const cleanups = [];

after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup();
  await closeBrowser();
});

// The test host with its intents: answers by id, intents as they come.
function startHost() {
  assert.ok(hostProgram, 'TAVREL_GUI_TESTHOST names the bridge\'s test host');
  const dir = mkdtempSync(path.join(os.tmpdir(), 'tavrel-gestures-'));
  const child = spawn(
    hostProgram,
    ['--socket', path.join(dir, 'none.sock'), '--activation-state', dir, '--locales', path.join(frontendDir, 'locales'),
      '--test-intents', '1'],
    { stdio: ['pipe', 'pipe', 'inherit'] },
  );
  child.stdin.on('error', () => {});
  cleanups.push(async () => {
    child.stdin.end();
    if (child.exitCode === null) await once(child, 'exit');
    rmSync(dir, { recursive: true, force: true });
  });
  const pending = new Map();
  const intents = [];
  let nextId = 1;
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    const message = JSON.parse(line);
    if (message.intent) intents.push(message.intent);
    const waiting = message.id !== undefined && pending.get(message.id);
    if (!waiting) return;
    pending.delete(message.id);
    if (Object.hasOwn(message, 'error')) waiting.reject(new Error(message.error));
    else waiting.resolve(message.result);
  });
  const send = (request) =>
    new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      child.stdin.write(`${JSON.stringify({ id, ...request })}\n`);
    });
  // The page's messages: calls and events to the host; the host's own
  // events are not passed on, the test delivers the Snapshot it needs.
  const forward = (message) => {
    if (message.call !== undefined) return send({ call: message.call, args: message.args ?? [] });
    if (message.event !== undefined) return send({ event: message.event, data: message.data ?? null });
    return null;
  };
  return { forward, intents };
}

const triggers = (record) => record.messages.filter((m) => m.call === triggerCall).map((m) => m.args[0]);

test('the add-server click becomes an intent; a folder click is refused with its reason in a toast', async () => {
  const host = startHost();
  const { page, record, context } = await openDashboard({ host: host.forward, locale: 'en-GB', clock: true });
  try {
    await waitFor(() => record.messages.some((m) => m.call === snapshotCall), 'the page\'s first Snapshot call');
    const connected = withRevision(fixture('snapshot-connected.json'), 1000);
    await deliver(page, 'tavrel:snapshot', connected);
    const repo = connected.repositories.find((r) => r.can_lock);
    const lock = page.locator(`.folder-row[data-repo-id="${repo.id}"] button[data-action="lock"]`);
    await waitFor(async () => (await lock.count()) === 1, 'the lock button');
    // The quiet folder sits in the folded group.
    if (!(await lock.isVisible())) await page.click('details.folder-fold > summary');
    await waitFor(async () => (await lock.isVisible()) && (await lock.isEnabled()), 'the lock button shown');

    await page.locator('#add-server').click();
    await waitFor(() => host.intents.length === 1, 'the activation intent');
    assert.deepEqual(host.intents, [{ kind: 'activate' }]);

    await lock.click();
    const toast = page.locator('#toast-stack .toast').last();
    await waitFor(async () => (await page.locator('#toast-stack .toast').count()) === 1, 'the refusal toast');
    assert.equal(await toast.locator('strong').textContent(), 'Action unavailable');
    assert.equal(await toast.locator('p').textContent(), 'Tavrel is not connected to its service.');
    assert.ok((await toast.getAttribute('class')).includes('toast-normal'));
    // The request named the row's repository and its server.
    assert.deepEqual(triggers(record), [
      { kind: 'activate' },
      { kind: 'lock', repo_id: repo.id, server_id: repo.server_id },
    ]);
    assert.equal(host.intents.length, 1, 'a refused gesture queues nothing');
    assert.deepEqual(record.errors, []);
    assert.deepEqual(record.violations, []);
  } finally {
    await context.close();
  }
});

test('one button sends again only 450 ms after its call ended, and a button outside every context sends nothing', async () => {
  const host = startHost();
  const { page, record, context } = await openDashboard({ host: host.forward, locale: 'en-GB', clock: true });
  try {
    await waitFor(() => record.messages.some((m) => m.call === snapshotCall), 'the page\'s first Snapshot call');
    // From here the page's time moves only with the test.
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    const button = page.locator('#add-server');
    await waitFor(async () => button.isEnabled(), 'the add-server button');
    await button.click();
    await waitFor(() => host.intents.length === 1, 'the first intent');
    // The call has ended once its answer is in: the pause starts there.
    await waitFor(() => record.messages.filter((m) => m.call === triggerCall).length === 1, 'the first call');
    assert.equal(await button.isDisabled(), true);
    await page.clock.runFor(449);
    await button.click({ force: true });
    assert.equal(triggers(record).length, 1, 'no second call within 450 ms');
    await page.clock.runFor(1);
    await waitFor(async () => button.isEnabled(), 'the button enabled again');
    await button.click();
    await waitFor(() => host.intents.length === 2, 'the second intent');

    await page.evaluate(() => {
      const stray = document.createElement('button');
      stray.id = 'stray';
      stray.dataset.action = 'activate';
      stray.textContent = 'stray';
      document.body.append(stray);
    });
    await page.locator('#stray').click();
    await page.clock.runFor(500);
    assert.equal(triggers(record).length, 2, 'a button without a row, server or group does nothing');
  } finally {
    await context.close();
  }
});

test('a failed Trigger call shows a critical toast with the failure\'s text', async () => {
  // No test host: the failure must come on demand.
  const host = (m) => {
    if (m.call === triggerCall) throw new Error('the bridge is gone');
    return m.call === snapshotCall ? fixture('snapshot-initial.json') : null;
  };
  const { page, record, context } = await openDashboard({ host, locale: 'en-GB' });
  try {
    const button = page.locator('#add-server');
    await waitFor(async () => button.isEnabled(), 'the add-server button');
    await button.click();
    const toast = page.locator('#toast-stack .toast');
    await waitFor(async () => (await toast.count()) === 1, 'the failure toast');
    assert.ok((await toast.getAttribute('class')).includes('toast-critical'));
    assert.equal(await toast.locator('strong').textContent(), 'The action could not be handed over');
    assert.match(await toast.locator('p').textContent(), /the bridge is gone/);
    assert.equal(triggers(record).length, 1, 'nothing is retried');
  } finally {
    await context.close();
  }
});

test('a refusal reads the reason\'s text, else the code\'s, else the code itself', () => {
  const t = (key) => `text of ${key}`;
  const cases = [
    [{ accepted: false, code: 'action_unavailable', reason: 'action_stale' }, 'text of error.action_stale'],
    [{ accepted: false, code: 'actions_unavailable' }, 'text of error.actionsUnavailable'],
    [{ accepted: false, code: 'action_queue_busy' }, 'text of error.queueBusy'],
    [{ accepted: false, code: 'action_unavailable', reason: 'something_new' }, 'text of error.actionUnavailable'],
    [{ accepted: false, code: 'brand_new' }, 'brand_new'],
  ];
  for (const [answer, message] of cases) assert.equal(refusalMessage(answer, t), message, JSON.stringify(answer));
});
