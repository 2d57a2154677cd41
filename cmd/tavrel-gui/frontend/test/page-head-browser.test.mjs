// The server browser's page under the policy the desktop window sends:
// names from other realms' users stay text, the rows and their actions
// follow the repository's flags, busy actions run one at a time and read
// the repository and the listing again, an older listing is dropped, and a
// move runs only for the focus its dialog opened with.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { closeBrowser, deferred, deliver, openDashboard, waitFor } from './harness.mjs';
import { methodIds } from '../modules/bindings.js';

after(closeBrowser);

const hostile = (what) => `<img src=x onerror="globalThis.__pwned='${what}'"><script>globalThis.__pwned='${what}'</script>${what}`;
const id = (name) => methodIds[`HeadBrowserService.${name}`];

const partial = (extra = {}) => ({
  server_id: 's1', repo_id: 'r1', server_name: hostile('server'), name: hostile('repo'), access: 'rw',
  attached: true, sparse: true, local_path: '/home/u/r1', can_release: true, can_batch: true, can_move: true, ...extra,
});

const rootEntries = [
  { name: 'file10.txt', kind: 'file', size: 1536, local: true },
  { name: hostile('evil.SH'), kind: 'file', size: 10, availability: 'remote' },
  { name: 'file9.txt', kind: 'file', size: 12 },
  { name: 'Zdjęcia', kind: 'dir', availability: 'hybrid' },
  { name: 'archiwum', kind: 'dir', availability: 'remote' },
  { name: '.hidden', kind: 'file', size: 0 },
];

// A host of the browser: each operation answered by the test's function
// (a thrown error becomes the call's rejection), every call recorded.
async function openBrowser(answers, locale) {
  const calls = [];
  const opened = await openDashboard({
    pagePath: 'headbrowser.html',
    locale,
    host: async (m) => {
      const name = Object.keys(methodIds).find((k) => methodIds[k] === m.call)?.split('.')[1];
      calls.push({ name, args: m.args });
      const answer = answers[name];
      return answer ? answer(...m.args) : null;
    },
  });
  return { ...opened, calls };
}

const rows = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('#entries .entry:not(.up)')].map((r) => ({
      name: r.querySelector('.name').textContent,
      badge: r.querySelector('.badge')?.textContent ?? '',
      size: r.querySelector('.size').textContent,
      availability: r.querySelector('.availability').textContent,
      actions: [...r.querySelectorAll('.row-actions button')].map((b) => `${b.dataset.action}${b.disabled ? '(off)' : ''}`),
    })),
  );

test('names from the server stay text and the rows follow the repository', async () => {
  const { page, record, context } = await openBrowser(
    {
      Context: () => ({ server_id: 's1', repo_id: 'r1', sequence: 1 }),
      Repository: () => partial(),
      List: () => ({ path: '', entries: rootEntries }),
    },
    'en-GB',
  );
  try {
    await waitFor(async () => (await rows(page)).length === rootEntries.length, 'the rows');
    const seen = await page.evaluate(() => ({
      ran: globalThis.__pwned ?? null,
      injected: document.querySelectorAll('main script, main img, main [onerror]').length,
      text: document.body.textContent,
      status: document.getElementById('copy-status').textContent,
      fill: !document.getElementById('fill').hidden,
    }));
    assert.equal(seen.ran, null);
    assert.equal(seen.injected, 0);
    assert.ok(seen.text.includes('<script>'), 'the markup shows as text');
    assert.equal(seen.status, 'Partial copy on this computer');
    assert.equal(seen.fill, true);
    const got = await rows(page);
    assert.deepEqual(got.map((r) => r.name), ['archiwum', 'Zdjęcia', '.hidden', hostile('evil.SH'), 'file9.txt', 'file10.txt']);
    const byName = Object.fromEntries(got.map((r) => [r.name, r]));
    // A folder that is only on the server cannot be released.
    assert.deepEqual(byName.archiwum.actions, ['move', 'materialize', 'release(off)']);
    assert.deepEqual(byName['Zdjęcia'].actions, ['move', 'materialize', 'release']);
    assert.equal(byName['Zdjęcia'].availability, 'partly here');
    assert.deepEqual(byName['file10.txt'], { name: 'file10.txt', badge: 'TXT', size: '1.5 KB', availability: 'on this computer', actions: ['preview', 'open', 'release'] });
    assert.deepEqual(byName['file9.txt'].actions, ['preview', 'materialize']);
    assert.equal(byName['file9.txt'].availability, 'on the server');
    assert.equal(byName['.hidden'].badge, '—');
    assert.equal(byName[hostile('evil.SH')].badge, 'SH');
    assert.equal(byName[hostile('evil.SH')].size, '10 B');
    assert.deepEqual(record.violations, []);
    assert.deepEqual(record.errors, []);
  } finally {
    await context.close();
  }
});

test('busy actions run one at a time and read the repository and the folder again', async () => {
  const held = deferred();
  const { page, record, context, calls } = await openBrowser({
    Context: () => ({ server_id: 's1', repo_id: 'r1', sequence: 1 }),
    Repository: () => partial({ attached: false, sparse: false, can_release: false, can_batch: false, can_move: false }),
    List: () => ({ path: '', entries: [{ name: 'docs', kind: 'dir' }, { name: 'a.txt', kind: 'file', size: 1 }] }),
    Materialize: async () => {
      await held.promise;
      return { local_path: '/home/u/r1', path: 'docs', state: 'attaching', operation_id: 'op-1' };
    },
    Operation: () => ({ operation_id: 'op-1', state: 'attached', server_id: 's1', local_path: '/home/u/r1' }),
    Preview: () => {
      throw new Error(hostile('preview failed'));
    },
  });
  try {
    await waitFor(async () => (await rows(page)).length === 2, 'the rows');
    await page.click('.entry[data-kind="dir"] button[data-action="materialize"]');
    await waitFor(() => page.evaluate(() => document.getElementById('busy-key').textContent !== ''), 'the busy key');
    // While one runs, the others are disabled and a second is not sent.
    assert.equal(await page.isDisabled('.entry[data-kind="file"] button[data-action="preview"]'), true);
    const before = calls.length;
    held.resolve();
    await waitFor(() => calls.filter((c) => c.name === 'List').length === 2, 'the folder listed again');
    const after = calls.slice(before).map((c) => c.name);
    assert.deepEqual(after, ['Operation', 'Repository', 'List']);
    assert.equal(calls.filter((c) => c.name === 'Materialize').length, 1);
    await waitFor(() => page.evaluate(() => document.getElementById('busy-key').textContent === ''), 'idle again');
    // A failed call is one toast with the error's text.
    await page.click('.entry[data-kind="file"] button[data-action="preview"]');
    await waitFor(() => page.evaluate(() => document.getElementById('toasts').textContent.includes('preview failed')), 'the toast');
    assert.equal(await page.evaluate(() => globalThis.__pwned ?? null), null);
    assert.deepEqual(record.violations, []);
    assert.deepEqual(record.errors, []);
  } finally {
    await context.close();
  }
});

test('an older listing is dropped and a move runs only for the focus its dialog opened with', async () => {
  const slow = deferred();
  const moves = [];
  let slowOnce = true;
  const { page, record, context, calls } = await openBrowser({
    Context: () => ({ server_id: 's1', repo_id: 'r1', sequence: 1 }),
    Repository: () => partial(),
    List: async (path) => {
      if (path === 'docs' && slowOnce) {
        slowOnce = false;
        await slow.promise;
        return { path: 'docs', entries: [{ name: 'stale.txt', kind: 'file', size: 1 }] };
      }
      return { path, entries: [{ name: 'docs', kind: 'dir', availability: 'local' }] };
    },
    MoveFolder: (source, target) => {
      moves.push([source, target]);
      return 'moved';
    },
  });
  try {
    await waitFor(async () => (await rows(page)).length === 1, 'the rows');
    // Entering a folder clears the rows at once; its late answer, overtaken
    // by a new focus, leaves nothing behind.
    await page.click('.entry[data-kind="dir"] .name');
    await waitFor(async () => (await rows(page)).length === 0, 'the rows cleared');
    const lists = calls.filter((c) => c.name === 'List').length;
    await deliver(page, 'tavrel:head-browser-context', { server_id: 's1', repo_id: 'r1', sequence: 2 });
    await waitFor(() => calls.filter((c) => c.name === 'List').length === lists + 1, 'the new listing');
    await waitFor(async () => (await rows(page)).length === 1, 'the root again');
    slow.resolve();
    await waitFor(() => page.evaluate(() => document.querySelectorAll('.crumbs button').length === 1), 'still at the root');
    assert.deepEqual((await rows(page)).map((r) => r.name), ['docs']);

    await page.click('button[data-action="move"]');
    assert.equal(await page.inputValue('#move-target'), 'docs');
    await page.fill('#move-target', 'archive/docs');
    await page.click('#move-continue');
    await waitFor(() => moves.length === 1, 'the move');
    assert.deepEqual(moves[0], ['docs', 'archive/docs']);

    // A new focus while the dialog is open closes it: no move is sent.
    await waitFor(() => page.evaluate(() => document.getElementById('busy-key').textContent === ''), 'idle again');
    await page.click('button[data-action="move"]');
    await deliver(page, 'tavrel:head-browser-context', { server_id: 's1', repo_id: 'r1', sequence: 3 });
    await waitFor(() => page.evaluate(() => !document.getElementById('move-dialog').open), 'the dialog closed');
    assert.equal(moves.length, 1);
    assert.deepEqual(record.violations, []);
    assert.deepEqual(record.errors, []);
  } finally {
    await context.close();
  }
});
