// The figure of the time machine's start in Chromium: from the navigation to
// the first frame painted with a history of a thousand commits (one an hour,
// a bar each), beside the same page without data (no repository to show);
// medians of interleaved page loads. WebKitGTK's figure is window_figures
// --timemachine, over the same answers (timemachine-figure-answers.mjs).
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { closeBrowser, openDashboard, waitFor } from './harness.mjs';
import { figureAnswers, firstPaintScript } from './timemachine-figure-answers.mjs';

// CI checks one load of each; the figure is taken with TAVREL_GUI_FIGURE_RUNS=9.
const runs = Number(process.env.TAVREL_GUI_FIGURE_RUNS ?? 1);

after(closeBrowser);

async function load(commits) {
  const answers = figureAnswers(commits);
  const { page, context, record } = await openDashboard({
    pagePath: 'timemachine.html',
    viewport: { width: 1320, height: 880 },
    host: (m) => answers[m.call] ?? null,
    initScript: firstPaintScript,
  });
  try {
    const painted = await waitFor(() => page.evaluate(() => globalThis.__firstPaint ?? null), 'the first paint', 60000);
    assert.equal(painted.bars, commits);
    assert.deepEqual(record.errors, []);
    return painted.ms;
  } finally {
    await context.close();
  }
}

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];

test('the time machine paints a thousand commits for the first time', async () => {
  const full = [];
  const bare = [];
  for (let i = 0; i < runs; i += 1) {
    // Interleaved, the order turned each round.
    if (i % 2 === 0) {
      full.push(await load(1000));
      bare.push(await load(0));
    } else {
      bare.push(await load(0));
      full.push(await load(1000));
    }
  }
  console.log(
    `# time machine first paint in Chromium: 1000 commits median ${median(full).toFixed(0)} ms, ` +
      `without data ${median(bare).toFixed(0)} ms, ratio ${(median(full) / median(bare)).toFixed(2)} ` +
      `(${runs} loads each: ${full.map((x) => x.toFixed(0)).join(',')} / ${bare.map((x) => x.toFixed(0)).join(',')})`,
  );
});
