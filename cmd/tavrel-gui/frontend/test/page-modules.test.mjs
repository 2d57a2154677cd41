// The list's rules of wording, run in the page's own engine and locale:
// sizes, gauges, conversion and recovery lines, plural forms.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { closeBrowser, openDashboard } from './harness.mjs';

let opened;
before(async () => {
  opened = await openDashboard({ host: () => null, locale: 'en-GB' });
});
after(async () => {
  await opened?.context.close();
  await closeBrowser();
});

// Runs fn(modules, arg) in the page with the page modules imported. The
// driver evaluates outside the page's policy, which refuses eval inside it.
async function inPage(fn, arg, language = 'en') {
  await opened.page.evaluate(async (language) => {
    if (!globalThis.__m) {
      globalThis.__m = {
        i18n: await import('./modules/i18n.js'),
        format: await import('./modules/format.js'),
        storage: await import('./modules/storage-capacity.js'),
        conversion: await import('./modules/conversion-progress.js'),
        retained: await import('./modules/retained-recovery.js'),
        repoView: await import('./modules/repo-view.js'),
        fit: await import('./modules/window-fit.js'),
      };
    }
    globalThis.__m.i18n.setLanguagePreference(language);
  }, language);
  return opened.page.evaluate(`(${fn.toString()})(globalThis.__m, ${JSON.stringify(arg ?? null)})`);
}

test('sizes step through the units with one fraction digit below ten', async () => {
  const table = [
    [0, 'en', '0 B'],
    [1023, 'en', '1023 B'],
    [1536, 'en', '1.5 KB'],
    [1536, 'pl', '1,5 KB'],
    [10240, 'en', '10 KB'],
    [5 * 1024 ** 3, 'en', '5 GB'],
    [3 * 1024 ** 5, 'en', '3,072 TB'],
  ];
  for (const [bytes, language, want] of table) {
    assert.equal(await inPage((m, b) => m.format.formatBytes(b), bytes, language), want, `${bytes} in ${language}`);
  }
});

test('a storage gauge is fresh only within three minutes of its deadline; severity only when fresh', async () => {
  const table = [
    { ahead: 60, used: 84, want: { fresh: true, severity: 'normal', percent: 84 } },
    { ahead: 60, used: 85, want: { fresh: true, severity: 'warning', percent: 85 } },
    { ahead: 60, used: 95, want: { fresh: true, severity: 'critical', percent: 95 } },
    { ahead: 200, used: 95, want: { fresh: false, severity: '', percent: 95 } },
    { ahead: -5, used: 50, want: { fresh: false, severity: '', percent: 50 } },
  ];
  for (const { ahead, used, want } of table) {
    const got = await inPage(
      (m, a) => {
        const now = Date.now();
        const g = m.storage.storageGauge(
          { state: 'fresh', total_bytes: 1000, available_bytes: 1000 - a.used * 10, expires_at: new Date(now + a.ahead * 1000).toISOString() },
          now,
        );
        return { fresh: g.fresh, severity: g.severity, percent: g.percent };
      },
      { ahead, used },
    );
    assert.deepEqual(got, want, `${used} % used, deadline ${ahead} s ahead`);
  }
  const unknown = await inPage((m) => m.storage.storageGauge({ state: 'fresh', total_bytes: 0, available_bytes: 0 }, Date.now()));
  assert.equal(unknown.known, false);
});

test('a conversion shows counters only when they are consistent', async () => {
  const table = [
    [{ operation_id: 'op', phase: 'preserving', counters_known: true, done: 3, total: 2 }, 'Preserving changes'],
    [{ operation_id: 'op', phase: 'preserving', counters_known: true, done: 3, total: 5 }, 'Preserving changes · 3 of 5'],
    [{ operation_id: 'op', phase: 'verifying', check: 'local', counters_known: false, done: 7, total: 0 }, 'Verifying · local changes check · checked: 7'],
    [{ operation_id: 'op', phase: 'complete', counters_known: true, done: 1, total: 1 }, ''],
    [{ phase: 'creating' }, ''],
    [{ operation_id: 'op', phase: 'odd' }, 'Conversion in progress'],
    [{ operation_id: 'op', phase: 'creating', error: 'disk full', recovery_path: '/r' }, 'Conversion stopped · Creating the new copy · disk full · backup: /r'],
  ];
  for (const [conversion, want] of table) {
    assert.equal(await inPage((m, c) => m.conversion.conversionLine(c), conversion), want, JSON.stringify(conversion));
  }
});

test('retained files list at most 256 paths and count the rest', async () => {
  const text = await inPage((m) => {
    const retained = Array.from({ length: 256 }, (_, i) => ({ path: `f${i}`, reason: i === 0 ? 'odd' : 'remote_changed' }));
    const el = document.createElement('div');
    el.innerHTML = m.retained.retainedHTML({ working_copy_recovery: { phase: 'blocked', retained, retained_total: 300 } });
    return { items: el.querySelectorAll('li').length, first: el.querySelector('li').textContent, text: el.textContent };
  });
  assert.equal(text.items, 256);
  assert.equal(text.first, 'f0 · unverified');
  assert.ok(text.text.includes('Files set aside: 300'));
  assert.ok(text.text.includes('…and 44 more'));
  assert.ok(text.text.includes('Last known list.'));
});

test('plural forms follow each language, and English stands in for a missing key', async () => {
  const table = [
    ['pl', 1, '1 folder'],
    ['pl', 22, '22 foldery'],
    ['pl', 25, '25 folderów'],
    ['pl', 0, '0 folderów'],
    ['en', 1, '1 folder'],
    ['fr', 0, '0 dossier'],
    ['es', 0, '0 carpetas'],
    ['es', 2000000, '2000000 de carpetas'],
    ['de', 0, '0 Ordner'],
  ];
  for (const [language, count, want] of table) {
    assert.equal(await inPage((m, c) => m.i18n.tn('count.folders', c), count, language), want, `${language} ${count}`);
  }
  const fallback = await inPage((m) => [
    m.i18n.translate({ es: {}, en: { 'x.y': { one: 'one {count}', other: 'many {count}' } } }, 'es', 'x.y', { count: 1 }),
    m.i18n.translate({ es: {}, en: {} }, 'es', 'x.y', {}),
    m.i18n.translate({ en: { 'x.y': 'a {count} and {total}' } }, 'en', 'x.y', { count: 2 }),
    m.i18n.translate({ en: { 'x.y': 'v' } }, 'en', 'toString', {}),
  ]);
  assert.deepEqual(fallback, ['one 1', '[x.y]', 'a 2 and {total}', '[toString]']);
  const resolved = await inPage((m) => [
    m.i18n.resolveLocale('system', ['pl-PL']),
    m.i18n.resolveLocale('system', ['pt-BR']),
    m.i18n.resolveLocale('system', ['en', 'pl']),
    m.i18n.resolveLocale('system', ['de_AT']),
    m.i18n.resolveLocale('fr', ['pl-PL']),
  ]);
  assert.deepEqual(resolved, ['pl', 'en', 'en', 'de', 'fr']);
});

test('a folder folds by its last commit and its marks', async () => {
  const day = 24 * 60 * 60 * 1000;
  const table = [
    [{ days: 20 }, { inactive: 14, archive: 30 }, 'inactive'],
    [{ days: 40 }, { inactive: 14, archive: 30 }, 'archived'],
    [{ days: 40 }, { inactive: 14, archive: 0 }, 'inactive'],
    [{ days: 40, unarchived: true }, { inactive: 14, archive: 30 }, 'inactive'],
    [{ days: 40, unread: true }, { inactive: 14, archive: 30 }, 'active'],
    [{ days: 40, fold: false }, { inactive: 14, archive: 30 }, 'active'],
    [{ days: 2, archivedMark: true }, { inactive: 14, archive: 30 }, 'archived'],
    [{ days: -3 }, { inactive: 14, archive: 30 }, 'active'],
  ];
  for (const [folder, thresholds, want] of table) {
    const got = await inPage(
      (m, a) => {
        const now = Date.now();
        const repo = { id: 'r', server_id: 's', can_fold_inactive: a.folder.fold !== false, last_commit_at: new Date(now - a.folder.days * a.day).toISOString() };
        const key = m.repoView.folderKey(repo);
        const prefs = m.repoView.normalizeViewPreferences({
          ...a.thresholds,
          unarchived: a.folder.unarchived ? { [key]: repo.last_commit_at } : {},
          archived: a.folder.archivedMark ? { [key]: repo.last_commit_at } : {},
        });
        return m.repoView.folderSection(repo, prefs, now, Boolean(a.folder.unread));
      },
      { folder, thresholds, day },
    );
    assert.equal(got, want, JSON.stringify(folder));
  }
});

test('the window widens by the overflow, within the work area', async () => {
  const table = [
    [{ overflow: 2, width: 1000, workAreaWidth: 1920 }, null],
    [{ overflow: 10, width: 1000, workAreaWidth: 1920 }, 1028],
    [{ overflow: 100, width: 1000, workAreaWidth: 1920 }, 1172],
    [{ overflow: 100, width: 1000, workAreaWidth: 1100 }, 1076],
    [{ overflow: 100, width: 1900, workAreaWidth: 1920 }, null],
  ];
  for (const [input, want] of table) {
    assert.equal(await inPage((m, a) => m.fit.fitTarget(a), input), want, JSON.stringify(input));
  }
});
