// The time machine's page. First against the real daemon through the
// window's service (a rig program: a user's server on loopback, a
// repository with a past on fixed dates whose names, author and log message
// are markup): the page shows the commits of those dates, steps back,
// exports that state into the picked folder as `svn export` gives it, and
// refuses a relative or missing destination. The answers it received are
// recorded, and the tables after it replay them, changed only where a case
// says so: density pages, moment controls, paging and the export dialog's
// states.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { endChildren, firstRecord, start } from './children.mjs';
import { closeBrowser, openDashboard, waitFor } from './harness.mjs';
import { methodIds } from '../modules/bindings.js';
import pl from '../locales/pl.js';

const rigProgram = process.env.TAVREL_GUI_TIMEMACHINE_DAEMON;
const startLimitMs = 300000;
const roadLimitMs = 120000;
const byId = new Map(
  Object.entries(methodIds)
    .filter(([name]) => name.startsWith('TimeMachineService.'))
    .map(([name, id]) => [id, name.slice('TimeMachineService.'.length)]),
);
const recorded = [];
const hostileName = '<img src=x onerror="document.title=\'pwned\'">.txt';
let rigFacts = null;

after(async () => {
  await endChildren();
  await closeBrowser();
});

// The regular files below root with their text.
function filesBelow(root, rel = '') {
  const out = {};
  for (const name of readdirSync(path.join(root, rel))) {
    const p = path.join(rel, name);
    const st = statSync(path.join(root, p));
    if (st.isDirectory()) Object.assign(out, filesBelow(root, p));
    else out[p] = readFileSync(path.join(root, p), 'utf8');
  }
  return out;
}

const text = (page, selector) => page.evaluate((s) => document.querySelector(s)?.textContent ?? '', selector);
const pwned = (page) => page.evaluate(() => ({ title: document.title, injected: document.querySelectorAll('body script:not([src]), #body img, #chart img, [onerror]').length }));

test('the page shows the real history, steps back and exports that state into the picked folder', async () => {
  assert.ok(rigProgram, 'TAVREL_GUI_TIMEMACHINE_DAEMON names the rig program');
  const rig = start(rigProgram, ['--gtest_brief=1']);
  const ready = await firstRecord(rig, startLimitMs, 'time machine rig');
  rigFacts = ready;
  const pending = new Map();
  let nextId = 1;
  rig.lines.on('line', (line) => {
    if (!line.startsWith('{')) return;
    const message = JSON.parse(line);
    const waiting = pending.get(message.id ?? 'pick');
    if (!waiting) return;
    pending.delete(message.id ?? 'pick');
    waiting(message);
  });
  const send = (request, key) =>
    new Promise((resolve) => {
      pending.set(key, resolve);
      rig.child.stdin.write(`${JSON.stringify(request)}\n`);
    });
  const pick = (folder) => send({ pick: folder }, 'pick');
  const host = async (m) => {
    const method = byId.get(m.call);
    if (!method) return null;
    const id = nextId++;
    const answer = await send({ id, method, args: m.args ?? [] }, id);
    recorded.push({ method, args: m.args ?? [], ...(Object.hasOwn(answer, 'error') ? { error: answer.error } : { result: answer.result }) });
    if (Object.hasOwn(answer, 'error')) throw new Error(answer.error);
    return answer.result;
  };
  const { page, record, context } = await openDashboard({ pagePath: 'timemachine.html', host, timezoneId: 'UTC', viewport: { width: 1320, height: 880 } });
  try {
    await waitFor(() => page.evaluate(() => document.querySelectorAll('#chart .tm-bar').length > 0), 'the chart', roadLimitMs);
    assert.equal(await text(page, '#state-badge'), `stan r${ready.head}`);
    // Days: the first with two saves, the fourth with one, the busy sixth.
    await page.click('#granularity button[data-hours="24"]');
    await waitFor(async () => (await page.evaluate(() => [...document.querySelectorAll('#chart .tm-bar')].map((b) => b.dataset.start.slice(0, 10)))).join() === '2024-03-01,2024-03-04,2024-03-06', 'the daily bars', roadLimitMs);
    await page.click('#chart .tm-bar[data-start^="2024-03-06"]');
    await waitFor(() => page.evaluate(() => document.querySelectorAll('#commits .tm-commit').length === 50), 'the first page of the busy day', roadLimitMs);
    assert.equal(await page.isVisible('#commits-more'), true);
    await page.click('#commits-more');
    await waitFor(() => page.evaluate(() => document.querySelectorAll('#commits .tm-commit').length === 60), 'the second page', roadLimitMs);
    assert.equal(await page.isVisible('#commits-more'), false);

    // The first day: r2 with its announcement of markup, then r1.
    await page.click('#chart .tm-bar[data-start^="2024-03-01"]');
    await waitFor(() => page.evaluate(() => [...document.querySelectorAll('#commits .tm-commit')].map((c) => c.dataset.revision).join() === '2,1'), 'the first day', roadLimitMs);
    assert.equal(await text(page, '#commits .tm-commit[data-revision="2"] .tm-commit-time'), '15:30:00');
    assert.equal(await text(page, '#commits .tm-commit[data-revision="1"] .tm-commit-time'), '09:00:00');
    assert.match(await text(page, '#commits .tm-commit[data-revision="2"] .tm-shout'), /<img src=x onerror=/);
    // Back to r1 by its own time, then the state at the day's end: r2.
    await page.click('#commits .tm-commit[data-revision="1"] .tm-commit-time');
    await waitFor(async () => (await text(page, '#state-badge')) === 'stan r1', 'the state of r1', roadLimitMs);
    assert.equal(await page.evaluate(() => document.querySelector('#commits .tm-commit.current')?.dataset.revision), '1');
    await page.click('#state-at-end');
    await waitFor(async () => (await text(page, '#state-badge')) === 'stan r2', 'the state at the day\'s end', roadLimitMs);
    await page.click('#commits .tm-commit[data-revision="2"] .tm-commit-count');
    await waitFor(async () => (await text(page, '#commits .tm-commit[data-revision="2"] .tm-changes')).includes('notes.txt'), 'the changes of r2', roadLimitMs);

    // The tree of r2, the file named with markup shown as its name.
    await page.click('#tab-files');
    await waitFor(() => page.evaluate(() => document.querySelectorAll('#entries .tm-entry').length === 3), 'the root of r2', roadLimitMs);
    assert.ok((await text(page, '#entries')).includes('<img src=x onerror='));
    await page.click('#entries .tm-dir button');
    await waitFor(async () => (await text(page, '#entries')).includes('plan.txt'), 'docs of r2', roadLimitMs);
    await page.click('.tm-crumb');
    await waitFor(() => page.evaluate(() => document.querySelectorAll('#entries .tm-entry').length === 3), 'the root again', roadLimitMs);

    // Before the first save: nothing to download.
    await page.$eval('#moment-field', (f) => { f.value = '2024-02-15T12:00:00'; });
    await page.click('#go-to');
    await waitFor(async () => (await text(page, '#state-badge')) === 'stan r0', 'the state before the first', roadLimitMs);
    assert.equal(await text(page, '#side-saved'), pl['timeMachine.beforeFirst']);
    assert.equal(await page.isDisabled('#download-state'), true);

    // The whole state of r2 into the picked folder.
    await page.click('#chart .tm-bar[data-start^="2024-03-01"]');
    await waitFor(() => page.isVisible('#state-at-end'), 'the first day again', roadLimitMs);
    await page.click('#state-at-end');
    await waitFor(async () => (await text(page, '#state-badge')) === 'stan r2', 'r2 again', roadLimitMs);
    await page.click('#download-state');
    await waitFor(() => page.evaluate(() => document.getElementById('dialog').dataset.state === 'planned'), 'the plan', roadLimitMs);
    assert.equal(await page.isDisabled('#dialog-confirm'), false);
    await page.click('#dialog-confirm');
    await waitFor(() => page.evaluate(() => document.getElementById('dialog').dataset.state === 'complete'), 'the copy', roadLimitMs);
    const final = recorded.filter((r) => r.method === 'Operation' && r.result?.state === 'complete').at(-1).result.final_path;
    assert.ok((await text(page, '#dialog-body')).includes(final));
    const plain = mkdtempSync(path.join(os.tmpdir(), 'tm-export-'));
    try {
      execFileSync('svn', ['export', '-q', '--force', '-r', '2', ready.url, plain]);
      // The names this drive cannot hold are left out, each as the plan
      // said; the rest is the export's.
      const want = filesBelow(plain);
      const skipped = recorded.filter((r) => r.method === 'Operation' && r.result?.state === 'complete').at(-1).result.skipped ?? [];
      assert.deepEqual(skipped.map((k) => [k.repo_path, k.reason]), [[hostileName, 'reserved_rune']]);
      delete want[hostileName];
      const have = filesBelow(final);
      delete have['tavrel-export.json'];
      assert.deepEqual(have, want);
    } finally {
      rmSync(plain, { recursive: true, force: true });
    }
    await page.click('#dialog-close');
    assert.equal(await page.isVisible('#dialog'), false);

    // A relative destination never reaches the daemon; a missing folder is
    // the daemon's refusal. Either is a toast, and the dialog goes.
    for (const [folder, shows] of [['Pobrane', 'HISTORY-2005 history.destination_refused'], [path.join(ready.downloads, 'nie-ma'), 'HISTORY-']]) {
      await pick(folder);
      const fetches = recorded.filter((r) => r.method === 'Fetch').length;
      await page.click('#download-state');
      await waitFor(() => recorded.filter((r) => r.method === 'Fetch').length === fetches + 1, 'the fetch', roadLimitMs);
      const answer = recorded.filter((r) => r.method === 'Fetch').at(-1);
      if (answer.error !== undefined) {
        assert.ok(answer.error.startsWith(shows), answer.error);
        await waitFor(async () => (await text(page, '#toasts')).includes(answer.error), 'the refusal', roadLimitMs);
        await waitFor(async () => !(await page.isVisible('#dialog')), 'the dialog gone', roadLimitMs);
      } else {
        assert.notEqual(folder, 'Pobrane', 'a relative destination reached the daemon');
        await waitFor(() => page.evaluate(() => document.getElementById('dialog').dataset.state === 'failed'), 'the failed plan', roadLimitMs);
        await page.click('#dialog-close');
      }
    }
    assert.deepEqual(await pwned(page), { title: pl['window.timeMachine'], injected: 0 });
    assert.deepEqual(record.violations, []);
    assert.deepEqual(record.errors, []);
  } finally {
    await context.close();
  }
});

// --- the tables over the recorded answers ------------------------------------------

function answerOf(method, match = () => true) {
  const found = recorded.find((r) => r.method === method && r.result !== undefined && match(r));
  assert.ok(found, `a recorded answer of ${method}`);
  return structuredClone(found.result);
}

// The page over recorded answers; answers[method](args, calls) overrides.
async function openRecorded(answers = {}, options = {}) {
  const calls = [];
  const now = answerOf('Resolve', (r) => r.result.revision === rigFacts.head);
  const base = {
    Repositories: () => answerOf('Repositories'),
    Context: () => answerOf('Context'),
    Resolve: () => now,
    Density: (args) => answerOf('Density', (r) => r.args[1] === args[1]),
    List: () => answerOf('List', (r) => r.args[1] === ''),
    Commits: () => answerOf('Commits'),
  };
  const opened = await openDashboard({
    pagePath: 'timemachine.html',
    timezoneId: options.timezoneId ?? 'UTC',
    viewport: { width: 1320, height: 880 },
    host: (m) => {
      const method = byId.get(m.call);
      if (!method) return null;
      calls.push({ method, args: m.args ?? [] });
      const answer = answers[method] ?? base[method];
      return answer ? answer(m.args ?? [], calls) : null;
    },
  });
  return { ...opened, calls };
}

const barStarts = (page) => page.evaluate(() => [...document.querySelectorAll('#chart .tm-bar')].map((b) => b.dataset.start));

test('density pages: every page is read up to twenty, and only drawable buckets become bars', async () => {
  const daily = answerOf('Density', (r) => r.args[1] === 4);
  const buckets = daily.buckets;
  assert.ok(buckets.length >= 3, 'the recorded density has the three days');
  const shifted = (b, days) => ({ ...b, start: new Date(Date.parse(b.start) + days * 86400000).toISOString(), end: new Date(Date.parse(b.end) + days * 86400000).toISOString() });
  const cases = [
    { name: 'one page as recorded', pages: [buckets], bars: buckets.length, calls: 1 },
    { name: 'three pages', pages: [buckets.slice(0, 1), buckets.slice(1, 2), buckets.slice(2)], bars: buckets.length, calls: 3 },
    { name: 'twenty-five pages', pages: Array.from({ length: 25 }, (_, i) => [shifted(buckets[0], i * 30)]), bars: 20, calls: 20 },
    {
      name: 'an unparsable date and an end not after the start',
      pages: [[...buckets, { ...buckets[0], start: 'gestern' }, { ...buckets[0], end: buckets[0].start }]],
      bars: buckets.length,
      calls: 1,
    },
  ];
  for (const c of cases) {
    const { page, context, calls, record } = await openRecorded({
      Density: (args) => {
        const at = args[3] === '' ? 0 : Number(args[3].slice(1));
        return { ...daily, buckets: c.pages[at], next_cursor: at + 1 < c.pages.length ? `p${at + 1}` : '' };
      },
    });
    try {
      await waitFor(async () => (await barStarts(page)).length === c.bars, `${c.name}: bars`, roadLimitMs);
      const densities = calls.filter((x) => x.method === 'Density');
      assert.equal(densities.length, c.calls, c.name);
      assert.deepEqual(densities.map((x) => x.args[3]), Array.from({ length: c.calls }, (_, i) => (i === 0 ? '' : `p${i}`)), c.name);
      assert.equal(densities[0].args[1], 4, `${c.name}: four hours at start`);
      // The smallest bar still shows: at least 0.35 % wide and 4 % high.
      const least = await page.evaluate(() => [...document.querySelectorAll('#chart .tm-bar')].map((b) => [parseFloat(b.style.width), parseFloat(b.style.height)]));
      for (const [w, h] of least) assert.ok(w >= 0.35 && h >= 4, `${c.name}: ${w} × ${h}`);
      assert.deepEqual(record.errors, []);
    } finally {
      await context.close();
    }
  }
});

test('moment controls: the zone and its offset, the badge, and a moment before the first save', async () => {
  const before = answerOf('Resolve', (r) => r.result.revision === 0);
  const cases = [
    { zone: 'UTC', offset: '+00:00', resolve: null, badge: `stan r${rigFacts.head}`, download: false },
    { zone: 'Asia/Kolkata', offset: '+05:30', resolve: null, badge: `stan r${rigFacts.head}`, download: false },
    { zone: 'America/Sao_Paulo', offset: '\u221203:00', resolve: before, badge: 'stan r0', download: true },
  ];
  for (const c of cases) {
    const { page, context, calls } = await openRecorded(c.resolve ? { Resolve: () => c.resolve } : {}, { timezoneId: c.zone });
    try {
      await waitFor(async () => (await text(page, '#state-badge')) === c.badge, `${c.zone}: the badge`, roadLimitMs);
      assert.ok((await text(page, '#zone')).includes(`(UTC${c.offset})`), await text(page, '#zone'));
      assert.equal(await page.isDisabled('#download-state'), c.download, c.zone);
      assert.equal(await page.isDisabled('#slider'), false, c.zone);
      if (c.resolve) assert.equal(await text(page, '#side-saved'), pl['timeMachine.beforeFirst']);
      // The offset goes to the daemon as the negated zone offset.
      const density = calls.find((x) => x.method === 'Density');
      if (density) assert.equal(density.args[2], { UTC: 0, 'Asia/Kolkata': 330, 'America/Sao_Paulo': -180 }[c.zone], c.zone);
    } finally {
      await context.close();
    }
  }
});

test('paging: commits and folder entries are appended while the daemon gives a cursor', async () => {
  const first = answerOf('Commits', (r) => r.result.next_cursor);
  const second = answerOf('Commits', (r) => r.args[3] !== '' && r.args[3] === first.next_cursor);
  const root = answerOf('List', (r) => r.args[1] === '');
  const { page, context, calls } = await openRecorded({
    Commits: (args) => (args[3] === '' ? first : second),
    List: (args) => (args[2] === '' ? { ...root, next_cursor: 'e1' } : { ...root, entries: root.entries.slice(0, 1), next_cursor: '' }),
  });
  try {
    await waitFor(async () => (await text(page, '#files-count')) === `${root.entries.length}+`, 'the counter with more to come', roadLimitMs);
    await page.click('#tab-files');
    await page.click('#entries-more');
    await waitFor(async () => (await text(page, '#files-count')) === `${root.entries.length + 1}`, 'the counter of all', roadLimitMs);
    assert.equal(await page.isVisible('#entries-more'), false);
    await page.click('#tab-changes');
    await page.click('#chart .tm-bar:last-of-type');
    await waitFor(() => page.evaluate(() => document.querySelectorAll('#commits .tm-commit').length === 50), 'the first page', roadLimitMs);
    await page.click('#commits-more');
    await waitFor(() => page.evaluate((n) => document.querySelectorAll('#commits .tm-commit').length === n, 50 + second.commits.length), 'both pages', roadLimitMs);
    const asked = calls.filter((x) => x.method === 'Commits').map((x) => x.args[3]);
    assert.deepEqual(asked, ['', first.next_cursor]);
  } finally {
    await context.close();
  }
});

test('the export dialog shows each state of the operation as the daemon answers it', async () => {
  const planned = answerOf('Operation', (r) => r.result.state === 'planned');
  const complete = answerOf('Operation', (r) => r.result.state === 'complete');
  const margin = 64 * 1024 * 1024;
  const cases = [
    { name: 'planned with room to spare', op: planned, title: 'timeMachine.dialogConfirm', confirm: 'enabled' },
    { name: 'planned with exactly the margin', op: { ...planned, space_available: planned.bytes_total + margin }, title: 'timeMachine.dialogConfirm', confirm: 'enabled' },
    { name: 'planned a byte short', op: { ...planned, space_available: planned.bytes_total + margin - 1 }, title: 'timeMachine.dialogConfirm', confirm: 'disabled', shows: 'timeMachine.notEnoughSpace' },
    { name: 'planned with an unknown skip reason', op: { ...planned, skipped: [{ repo_path: 'con', reason: 'new_reason', files: 1, bytes: 1 }] }, title: 'timeMachine.dialogConfirm', confirm: 'enabled', shows: 'timeMachine.reason.unknown' },
    { name: 'fetching halfway', op: { ...planned, state: 'fetching', files_total: 4, files_done: 2 }, title: 'timeMachine.dialogProgress', cancel: 'enabled', progress: '50%' },
    { name: 'finalizing', op: { ...planned, state: 'finalizing' }, title: 'timeMachine.dialogProgress', cancel: 'disabled', shows: 'timeMachine.finalizing' },
    { name: 'complete as recorded', op: complete, title: 'timeMachine.complete', close: true },
    { name: 'cancelled', op: { ...planned, state: 'cancelled' }, title: 'timeMachine.cancelled', close: true, shows: 'timeMachine.cancelledText' },
    { name: 'interrupted', op: { ...planned, state: 'interrupted' }, title: 'timeMachine.interrupted', close: true, shows: 'timeMachine.interruptedText' },
    { name: 'failed with a staging folder left', op: { ...planned, state: 'failed', staging_path: '/tmp/.tavrel-export-1', cleanup_error: 'busy' }, title: 'timeMachine.failed', close: true, text: '/tmp/.tavrel-export-1' },
    { name: 'an unknown state reads as failed', op: { ...planned, state: 'exploded' }, title: 'timeMachine.failed', close: true },
  ];
  for (const c of cases) {
    const { page, context, calls, record } = await openRecorded({
      ChooseDestination: () => rigFacts.downloads,
      Fetch: () => c.op,
      Operation: () => c.op,
      Cancel: () => c.op,
    });
    try {
      await waitFor(() => page.evaluate(() => !document.getElementById('download-state').disabled), `${c.name}: ready`, roadLimitMs);
      await page.click('#download-state');
      await waitFor(async () => (await text(page, '#dialog-title')) === pl[c.title], `${c.name}: the title`, roadLimitMs);
      if (c.confirm) assert.equal(await page.isDisabled('#dialog-confirm'), c.confirm === 'disabled', c.name);
      else assert.equal(await page.isVisible('#dialog-confirm'), false, c.name);
      if (c.cancel) assert.equal(await page.isDisabled('#dialog-cancel'), c.cancel === 'disabled', c.name);
      assert.equal(await page.isVisible('#dialog-close'), Boolean(c.close), c.name);
      const body = await text(page, '#dialog-body');
      if (c.shows) assert.ok(body.includes(pl[c.shows].split('{')[0].trim()), `${c.name}: ${body}`);
      if (c.text) assert.ok(body.includes(c.text), c.name);
      if (c.progress) assert.equal(await page.evaluate(() => document.querySelector('.tm-progress-fill').style.width), c.progress);
      // Escape closes only a final state; a cancel while finalizing asks nothing.
      await page.keyboard.press('Escape');
      assert.equal(await page.isVisible('#dialog'), !c.close, `${c.name}: after Escape`);
      if (c.cancel === 'disabled') {
        await page.$eval('#dialog-cancel', (b) => b.click());
        assert.equal(calls.filter((x) => x.method === 'Cancel').length, 0, c.name);
      }
      assert.deepEqual(record.errors, []);
    } finally {
      await context.close();
    }
  }
});
