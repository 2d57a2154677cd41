// The figure of the folder list: the re-render after one changed row of a
// thousand-folder Snapshot, applied by keys, beside a rebuild of the whole
// list, in Chromium; medians of interleaved runs.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { closeBrowser, openDashboard } from './harness.mjs';
import { fixture } from './snapshots.mjs';

const runs = 15;

after(closeBrowser);

test('one changed row of a thousand re-renders by keys; beside it a rebuild of the whole list', async () => {
  const snapshot = fixture('snapshot-1000.json');
  assert.ok(snapshot.repositories.length >= 1000);
  const { page, context } = await openDashboard({ host: () => null, locale: 'en-GB' });
  try {
    const figure = await page.evaluate(
      async ({ snapshot, runs }) => {
        const { createFolderList } = await import('./modules/folder-list.js');
        const { reconcile } = await import('./modules/repository-dom.js');
        const { readViewPreferences } = await import('./modules/repo-view.js');
        const list = createFolderList();
        const options = { query: '', prefs: readViewPreferences(), now: Date.now(), formatTime: String };
        const keyed = document.createElement('div');
        const rebuilt = document.createElement('div');
        keyed.className = rebuilt.className = 'folder-list';
        document.body.append(keyed, rebuilt);
        const first = list.render(snapshot, options).markup;
        reconcile(keyed, first);
        rebuilt.innerHTML = first;
        const rows = keyed.querySelectorAll('.folder-row').length;
        const marked = keyed.querySelector('.folder-row');
        marked.__kept = true;
        const median = (values) => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];
        const keyedTimes = [];
        const rebuiltTimes = [];
        for (let i = 0; i < runs; i += 1) {
          const changed = { ...snapshot, repositories: snapshot.repositories.slice() };
          const at = (i * 37) % changed.repositories.length;
          changed.repositories[at] = { ...changed.repositories[at], pending_files: i + 1, pending_bytes: 2048 * (i + 1) };
          for (const [target, apply, times] of [
            [keyed, (m) => reconcile(keyed, m), keyedTimes],
            [rebuilt, (m) => {
              rebuilt.innerHTML = m;
            }, rebuiltTimes],
          ]) {
            const start = performance.now();
            apply(list.render(changed, options).markup);
            void target.offsetHeight;
            times.push(performance.now() - start);
          }
        }
        return {
          rows,
          kept: keyed.querySelector('.folder-row').__kept === true,
          keyedMs: median(keyedTimes),
          rebuiltMs: median(rebuiltTimes),
        };
      },
      { snapshot, runs },
    );
    console.log(
      `# folder list of ${figure.rows} rows, one row changed: keyed ${figure.keyedMs.toFixed(1)} ms, ` +
        `whole rebuild ${figure.rebuiltMs.toFixed(1)} ms, ratio ${(figure.rebuiltMs / figure.keyedMs).toFixed(2)} ` +
        `(medians of ${runs} interleaved runs)`,
    );
    assert.equal(figure.rows, snapshot.repositories.length);
    assert.equal(figure.kept, true);
  } finally {
    await context.close();
  }
});
