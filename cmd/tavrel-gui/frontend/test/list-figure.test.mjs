// The figure of the folder list: the re-render after one changed row of a
// thousand-folder Snapshot, applied by keys, beside a rebuild of the whole
// list, in Chromium; medians of interleaved runs. The desktop window's
// figures program runs the same measure in WebKitGTK.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { closeBrowser, openDashboard } from './harness.mjs';
import { fixture } from './snapshots.mjs';
import { measureListFigure } from './list-figure-measure.mjs';

// CI checks the measure with a few runs; the figure is taken with
// TAVREL_GUI_FIGURE_RUNS=15.
const runs = Number(process.env.TAVREL_GUI_FIGURE_RUNS ?? 3);

after(closeBrowser);

test('one changed row of a thousand re-renders by keys; beside it a rebuild of the whole list', async () => {
  const snapshot = fixture('snapshot-1000.json');
  assert.ok(snapshot.repositories.length >= 1000);
  const { page, context } = await openDashboard({ host: () => null, locale: 'en-GB' });
  try {
    const figure = await page.evaluate(measureListFigure, { snapshot, runs });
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
