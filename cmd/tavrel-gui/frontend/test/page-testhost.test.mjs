// The dashboard against the real bridge: the page's calls and events go to
// the bridge's test host (real session and projection, no window), which
// talks to a real daemon enrolled with a real user's server. An edit in the
// folder reaches the row by event, refresh and a new Snapshot, and the row
// is patched in place; the activity card and the journal dialog tell it.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { endChildren, firstRecord, start } from './children.mjs';
import { closeBrowser, deliver, frontendDir, openDashboard, waitFor } from './harness.mjs';

const daemonProgram = process.env.TAVREL_GUI_PAGES_DAEMON;
const hostProgram = process.env.TAVREL_GUI_TESTHOST;
const startLimitMs = 240000;
const roadLimitMs = 120000;
const snapshotCall = 1886500514;

after(async () => {
  await endChildren();
  await closeBrowser();
});

test('the page shows the real daemon\'s folder and patches its row after an edit', async () => {
  assert.ok(daemonProgram, 'TAVREL_GUI_PAGES_DAEMON names the daemon rig program');
  assert.ok(hostProgram, 'TAVREL_GUI_TESTHOST names the bridge\'s test host');
  const daemon = start(daemonProgram, ['--gtest_brief=1']);
  const ready = await firstRecord(daemon, startLimitMs, 'daemon');
  const host = start(hostProgram, [
    '--socket', ready.socket,
    '--activation-state', ready.profiles,
    '--locales', path.join(frontendDir, 'locales'),
  ]);
  host.child.stdin.on('error', () => {});

  const pending = new Map();
  const snapshots = [];
  let nextId = 1;
  let page = null;
  host.lines.on('line', (line) => {
    const message = JSON.parse(line);
    if (message.event !== undefined && message.id === undefined) {
      if (message.event === 'tavrel:snapshot') snapshots.push(message.data);
      if (page) deliver(page, message.event, message.data).catch(() => {});
      return;
    }
    const waiting = pending.get(message.id);
    if (!waiting) return;
    pending.delete(message.id);
    if (Object.hasOwn(message, 'error')) waiting.reject(new Error(message.error));
    else waiting.resolve(message.result);
  });
  const send = (request) =>
    new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      host.child.stdin.write(`${JSON.stringify({ id, ...request })}\n`);
    });
  const forward = (message) => {
    if (message.call === snapshotCall) {
      return send({ call: message.call, args: [] }).then((snapshot) => {
        snapshots.push(snapshot);
        return snapshot;
      });
    }
    if (message.call !== undefined) return send({ call: message.call, args: message.args ?? [] });
    if (message.event !== undefined) return send({ event: message.event, data: message.data ?? null });
    // The window's operations belong to the shell; the test host has none.
    return null;
  };

  const opened = await openDashboard({ host: forward, locale: 'en-GB' });
  page = opened.page;
  try {
    const row = page.locator(`.folder-row[data-repo-id="${ready.repo_id}"]`);
    await waitFor(async () => (await row.count()) === 1, 'the folder row', roadLimitMs);
    // The name comes with the server's client view, after the folder itself.
    await waitFor(async () => (await row.locator('.folder-name').textContent()) === 'demo', 'the folder\'s name', roadLimitMs);
    await waitFor(async () => (await row.getAttribute('data-state')) === 'active', 'the folder running', roadLimitMs);
    // Its owner is known once the server's view of the repository names it:
    // until then the row stands among the other folders, and moving into
    // the owned group builds it anew.
    const owned = page.locator(`.group-owned .folder-row[data-repo-id="${ready.repo_id}"]`);
    await waitFor(async () => (await owned.count()) === 1, 'the folder listed as owned', roadLimitMs);
    const rowOf = (s) => (s?.repositories ?? []).find((r) => r.id === ready.repo_id);
    const newest = () => snapshots.reduce((a, b) => (b && (!a || b.revision > a.revision) ? b : a), null);
    // Settled: the first commit known and nothing waiting to be sent.
    await waitFor(
      () => rowOf(newest())?.head_revision > 0 && rowOf(newest())?.pending_files === 0,
      'the folder settled after its first commit',
      roadLimitMs,
    );
    const head = rowOf(newest()).head_revision;
    await page.evaluate((id) => {
      document.querySelector(`.folder-row[data-repo-id="${id}"]`).__kept = true;
    }, ready.repo_id);

    daemon.child.stdin.write('edit first.txt\n');
    await waitFor(
      () => snapshots.some((s) => rowOf(s)?.head_revision > head && rowOf(s)?.last_commit_at),
      'a Snapshot with the edit committed',
      roadLimitMs,
    );
    const latest = newest().revision;
    await waitFor(
      async () => Number(await page.evaluate(() => document.documentElement.dataset.revision)) >= latest,
      'the page to show the newest Snapshot',
      roadLimitMs,
    );
    const patched = await page.evaluate((id) => {
      const el = document.querySelector(`.folder-row[data-repo-id="${id}"]`);
      return { kept: el.__kept === true, queue: el.querySelector('.folder-queue').textContent };
    }, ready.repo_id);
    assert.equal(patched.kept, true, 'the row is patched in place, not rebuilt');
    // The activity card tells the edit as the daemon's journal has it, and
    // the journal dialog lists the same entry.
    const mentions = (e) => JSON.stringify([e.summary, e.summary_message ?? null]).includes('first.txt');
    await waitFor(() => (newest()?.journal ?? []).some(mentions), 'a journal entry of the edit', roadLimitMs);
    await waitFor(
      async () => (await page.textContent('[data-card="activity"] .activity-list')).includes('first.txt'),
      'the activity card with the edit',
      roadLimitMs,
    );
    await page.click('[data-card="activity"] [data-open="journal"]');
    assert.ok((await page.textContent('[data-dialog="journal"]')).includes('first.txt'));
    await page.keyboard.press('Escape');
    assert.equal(await page.isHidden('[data-dialog="journal"]'), true);
    assert.deepEqual(opened.record.violations, []);
    assert.deepEqual(opened.record.errors, []);
  } finally {
    await opened.context.close();
  }
});
