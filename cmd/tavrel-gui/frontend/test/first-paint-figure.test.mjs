// The figure of the dashboard's start: from the navigation to the first
// frame painted with the thousand-folder Snapshot in every region, in
// Chromium; the median of several page loads.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { closeBrowser, openDashboard, waitFor } from './harness.mjs';
import { fixture } from './snapshots.mjs';

// CI checks one load; the figure is taken with TAVREL_GUI_FIGURE_RUNS=9.
const runs = Number(process.env.TAVREL_GUI_FIGURE_RUNS ?? 1);
const snapshotId = 1886500514;

after(closeBrowser);

// Runs in the page before its modules: the time of the first frame after the
// root element names the Snapshot's revision, counted from the navigation.
function markFirstPaint() {
  const observer = new MutationObserver(() => {
    if (!document.documentElement.dataset.revision || document.documentElement.dataset.revision === '0') return;
    observer.disconnect();
    requestAnimationFrame(() =>
      setTimeout(() => {
        globalThis.__firstPaintMs = performance.now();
      }, 0),
    );
  });
  observer.observe(document, { attributes: true, subtree: true, attributeFilter: ['data-revision'] });
}

test('the page paints the thousand-folder Snapshot for the first time', async () => {
  const snapshot = fixture('snapshot-1000.json');
  assert.ok(snapshot.repositories.length >= 1000);
  const times = [];
  for (let i = 0; i < runs; i += 1) {
    const { page, context, record } = await openDashboard({
      host: (m) => (m.call === snapshotId ? snapshot : null),
      initScript: markFirstPaint,
    });
    try {
      const ms = await waitFor(() => page.evaluate(() => globalThis.__firstPaintMs ?? null), 'the first paint', 60000);
      const rows = await page.$$eval('.folder-row', (r) => r.length);
      assert.equal(rows, snapshot.repositories.length);
      assert.deepEqual(record.errors, []);
      times.push(ms);
    } finally {
      await context.close();
    }
  }
  const median = times.slice().sort((a, b) => a - b)[Math.floor(times.length / 2)];
  console.log(
    `# page load to first paint with ${snapshot.repositories.length} folders: median ${median.toFixed(0)} ms ` +
      `(${runs} loads; ${times.map((t) => t.toFixed(0)).join(', ')} ms)`,
  );
});
