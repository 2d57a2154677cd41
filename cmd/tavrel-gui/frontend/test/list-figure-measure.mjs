// The measure of the folder list's figure, one function that both engines
// run inside the dashboard page: Chromium's page test passes it to the page
// as it stands, and the desktop window's figures program inlines this file
// into its test script with the leading "export " removed. So it keeps to
// itself: no imports at the top, nothing from outside its body.
//
// For each of `runs` interleaved rounds one row of the Snapshot changes; the
// new list markup is applied by keys to one list and written whole into
// another, each timed with the layout it forces. The medians, the row count
// and whether the keyed list kept its first row's element are returned.
export async function measureListFigure({ snapshot, runs }) {
  const page = (file) => new URL(file, globalThis.location.href).href;
  const { createFolderList } = await import(page('./modules/folder-list.js'));
  const { reconcile } = await import(page('./modules/repository-dom.js'));
  const { readViewPreferences } = await import(page('./modules/repo-view.js'));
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
  keyed.remove();
  rebuilt.remove();
  return {
    rows,
    kept: keyed.querySelector('.folder-row').__kept === true,
    keyedMs: median(keyedTimes),
    rebuiltMs: median(rebuiltTimes),
  };
}
