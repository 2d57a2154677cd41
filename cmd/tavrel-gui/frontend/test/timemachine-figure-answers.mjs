// The answers of the time machine's first-paint figure, by call identifier:
// a history of `commits` commits, one an hour from 2024-01-01, each its own
// bar; with none, no repository to show (the page without data). And the
// script that takes the time of the first frame painted with it.
import { methodIds } from '../modules/bindings.js';

const hour = 3600 * 1000;
const start = Date.parse('2024-01-01T00:00:00Z');

export function figureAnswers(commits) {
  const id = (m) => methodIds[`TimeMachineService.${m}`];
  if (commits === 0) return { [id('Repositories')]: [], [id('Context')]: { server_id: '', repo_id: '', sequence: 0 } };
  const head = commits;
  const buckets = Array.from({ length: commits }, (_, i) => ({
    start: new Date(start + i * hour).toISOString(),
    end: new Date(start + (i + 1) * hour).toISOString(),
    changed_paths: 1 + (i % 7),
    unique_paths: 1 + (i % 7),
    unique_exact: true,
    commits: 1,
    shouts: 0,
  }));
  return {
    [id('Repositories')]: [{ server_id: 's1', server_name: 'Dom', repo_id: 'r1', name: 'Projekty' }],
    [id('Context')]: { server_id: 's1', repo_id: 'r1', sequence: 1 },
    [id('Resolve')]: {
      snapshot_id: 'h1', server_id: 's1', repo_id: 'r1', repository_uuid: '00000000-0000-0000-0000-000000000000',
      revision: head, requested_moment: new Date(start + commits * hour).toISOString(), saved_at: buckets.at(-1).start,
    },
    [id('Density')]: {
      first_date: buckets[0].start, last_indexed_date: buckets.at(-1).start, head_revision: head,
      indexed_revision: head, indexing: false, buckets, next_cursor: '',
    },
    [id('List')]: { revision: head, path: '', entries: [{ name: 'notes.txt', kind: 'file', size: 6, last_changed_revision: head }], next_cursor: '' },
  };
}

// Runs in the page before its modules: the time, from the navigation, of the
// first frame after the page shows its state (the chart's bars drawn) or
// that it has none to show.
export function firstPaintScript() {
  const done = () => {
    const bars = document.querySelectorAll('#chart .tm-bar').length;
    const empty = document.getElementById('no-repositories');
    return bars > 0 || (empty !== null && !empty.hidden);
  };
  const observer = new MutationObserver(() => {
    if (!done()) return;
    observer.disconnect();
    requestAnimationFrame(() =>
      setTimeout(() => {
        globalThis.__firstPaint = { ms: performance.now(), bars: document.querySelectorAll('#chart .tm-bar').length };
        globalThis.webkit?.messageHandlers?.tavrel?.postMessage({ event: 'tavrel:test.first-paint', data: globalThis.__firstPaint });
      }, 0),
    );
  });
  observer.observe(document, { attributes: true, childList: true, subtree: true });
}
