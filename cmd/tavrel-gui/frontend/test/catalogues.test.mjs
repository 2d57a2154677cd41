// One structure check over the five catalogue files, read the way the host
// reads them: the same keys, the same placeholders, each language's plural
// categories, and no untranslated text outside a few technical keys.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { frontendDir } from './harness.mjs';

const localesDir = path.join(frontendDir, 'locales');
const languages = ['pl', 'en', 'de', 'es', 'fr'];
const translatedLanguages = ['de', 'es', 'fr'];
// Texts that are the same in every language: a product name or a format.
const technicalKeys = new Set(['journal.stage.published', 'notification.received.body']);
const marker = 'export default ';

// A JSON reader that refuses a member named twice, which JSON.parse keeps
// silently.
function duplicateMembers(text) {
  const found = [];
  const stack = [];
  let i = 0;
  const skipString = () => {
    let out = '';
    i += 1;
    while (text[i] !== '"') {
      if (text[i] === '\\') {
        out += text.slice(i, i + 2);
        i += 2;
      } else out += text[i++];
    }
    i += 1;
    return out;
  };
  while (i < text.length) {
    const c = text[i];
    if (c === '{') {
      stack.push({ keys: new Set(), expectKey: true });
      i += 1;
    } else if (c === '}') {
      stack.pop();
      i += 1;
    } else if (c === '"') {
      const top = stack[stack.length - 1];
      const s = skipString();
      if (top && top.expectKey) {
        if (top.keys.has(s)) found.push(s);
        top.keys.add(s);
        top.expectKey = false;
      }
    } else if (c === ',') {
      if (stack.length) stack[stack.length - 1].expectKey = true;
      i += 1;
    } else i += 1;
  }
  return found;
}

function readCatalogue(language) {
  const text = readFileSync(path.join(localesDir, `${language}.js`), 'utf8');
  const lines = text.split('\n');
  assert.match(lines[0], /^\/\/ /, `${language}.js starts with a one-line comment`);
  assert.ok(lines[1].startsWith(marker), `${language}.js has the marker on its second line`);
  let body = text.slice(text.indexOf(marker) + marker.length).trim();
  assert.ok(body.endsWith(';'), `${language}.js ends with a semicolon`);
  body = body.slice(0, -1);
  assert.deepEqual(duplicateMembers(body), [], `${language}.js names no key twice`);
  const value = JSON.parse(body);
  assert.equal(typeof value, 'object');
  assert.ok(!Array.isArray(value));
  return value;
}

const catalogues = Object.fromEntries(languages.map((l) => [l, readCatalogue(l)]));

function placeholders(entry) {
  const texts = typeof entry === 'string' ? [entry] : Object.values(entry);
  const named = new Set();
  const ordered = new Set();
  for (const text of texts) {
    for (const m of text.matchAll(/\{([A-Za-z][A-Za-z0-9_]*)\}/g)) named.add(m[1]);
    ordered.add((text.match(/%[sd]/g) || []).join(''));
  }
  return { named: [...named].sort(), ordered: [...ordered] };
}

test('the folder holds exactly the five catalogues', () => {
  const files = readdirSync(localesDir).filter((f) => f.endsWith('.js')).sort();
  assert.deepEqual(files, languages.map((l) => `${l}.js`).sort());
});

test('every catalogue holds the same keys', () => {
  const english = Object.keys(catalogues.en).sort();
  for (const language of languages) {
    assert.deepEqual(Object.keys(catalogues[language]).sort(), english, language);
  }
  for (const key of english) assert.match(key, /^[A-Za-z_]+(\.[A-Za-z0-9_]+)*$/, key);
});

test('every text is plain text with the same placeholders in every language', () => {
  for (const [key, entry] of Object.entries(catalogues.en)) {
    const want = placeholders(entry);
    for (const language of languages) {
      const value = catalogues[language][key];
      const texts = typeof value === 'string' ? [value] : Object.values(value);
      for (const text of texts) {
        assert.equal(typeof text, 'string', `${language} ${key}`);
        assert.doesNotMatch(text, /<[A-Za-z/!]/, `${language} ${key} holds markup`);
        assert.notEqual(text.trim(), '', `${language} ${key} is empty`);
      }
      const got = placeholders(value);
      assert.deepEqual(got.named, want.named, `${language} ${key} named placeholders`);
      // Positional forms fill in order: every form keeps the English order.
      for (const order of got.ordered) assert.ok(want.ordered.includes(order), `${language} ${key} positional placeholders`);
    }
  }
});

test('plural entries carry exactly the categories of each language', () => {
  const plural = Object.keys(catalogues.en).filter((k) => typeof catalogues.en[k] === 'object');
  assert.ok(plural.includes('count.folders'));
  const expected = { pl: ['few', 'many', 'one', 'other'], en: ['one', 'other'], de: ['one', 'other'], es: ['many', 'one', 'other'], fr: ['many', 'one', 'other'] };
  for (const language of languages) {
    const categories = new Intl.PluralRules(language).resolvedOptions().pluralCategories.slice().sort();
    assert.deepEqual(categories, expected[language], `${language} plural rules of this engine`);
    for (const key of plural) {
      assert.equal(typeof catalogues[language][key], 'object', `${language} ${key} is a plural entry`);
      assert.deepEqual(Object.keys(catalogues[language][key]).sort(), categories, `${language} ${key}`);
    }
    for (const [key, value] of Object.entries(catalogues[language])) {
      if (!plural.includes(key)) assert.equal(typeof value, 'string', `${language} ${key} is a text`);
    }
  }
});

test('German, Spanish and French are translated', () => {
  for (const language of translatedLanguages) {
    const same = Object.keys(catalogues.en).filter(
      (key) => !technicalKeys.has(key) && JSON.stringify(catalogues[language][key]) === JSON.stringify(catalogues.en[key]),
    );
    assert.deepEqual(same, [], `${language} texts equal to the English ones`);
  }
});

// Keys the page builds from a prefix and a value of the Snapshot, and the
// keys the host reads for its tray menu and the journal.
const builtKeys = [
  ...['active', 'busy', 'initializing', 'baselining', 'paused', 'stopping', 'offline', 'attention', 'unattached', 'disabled', 'revoked', 'unknown', 'deleted'].map((s) => `state.${s}`),
  ...['waiting', 'inspecting', 'retaining', 'retained', 'creating', 'preserving', 'verifying', 'cleanup', 'rolling_back', 'finalizing', 'unknown'].map((p) => `conversion.phase.${p}`),
  ...['source', 'custody', 'placeholders', 'local'].map((c) => `conversion.check.${c}`),
  ...['running', 'waiting', 'blocked', 'decision_required'].map((p) => `progress.localRecovery.${p}`),
  ...['ready', 'partial', 'stale', 'waiting'].map((s) => `localAllocation.${s}`),
  ...['preparing', 'connecting', 'failed', 'unknown'].map((p) => `anchorRuntime.${p}`),
  ...['remote_deleted', 'remote_changed', 'unverified'].map((r) => `retained.${r}`),
  'copy.kind.working_copy', 'copy.kind.sparse',
  'tray.starting', 'tray.show', 'journal.title', 'tray.announcements', 'tray.refresh', 'tray.activate', 'tray.timeMachine',
  'tray.restart', 'tray.quit', 'tray.status.disconnected', 'tray.status.refreshing', 'tray.status.connected',
  'tray.status.locks', 'tray.status.partial', 'tray.status.mirror', 'tray.status.stale', 'tray.status.unverified',
  'tray.status.summary', 'tray.status.unread', 'journal.time.justNow', 'journal.time.yesterday',
  'pending.lock', 'pending.unlock',
  ...['warning', 'draining', 'deferred', 'cooldown', 'restarting', 'recovery_required'].map((p) => `memory.${p}`),
  ...['intent', 'commitRecovery'].flatMap((d) => [`${d}.paused`, `${d}.help`, `${d}.resolve`]),
  // The folder window's action rows and the prompt's eyebrows and select texts.
  ...['manage_grants', 'public_shares', 'upload_channels', 'quarantine', 'browse_history', 'disable_editing_lock',
    'enable_editing_lock', 'connect_repositories', 'locate_folder', 'move_folder', 'convert_folder', 'retry_conversion',
    'rollback_conversion', 'explorer_shortcut', 'retry_lifecycle', 'abandon_lifecycle', 'resolve_intents',
    'resolve_commit_recovery', 'detach_folder', 'delete_repository', 'load_dump'].flatMap((a) => [`repoAction.${a}.label`, `repoAction.${a}.description`]),
  'select.createArchive.eyebrow', 'select.updateChannel.label', 'select.replacePredecessor.eyebrow', 'select.detachFolder.eyebrow',
  ...['title', 'text', 'label', 'confirm', 'cancel', 'listed', 'hidden'].map((p) => `select.visibility.${p}`),
];

function keysInSources() {
  const files = ['index.html', 'app.js', 'repository.html', 'repository.js', 'prompt.html', 'prompt.js', 'settings.html', 'settings.js', 'pairing.html', 'pairing.js',
    'timemachine.html', 'timemachine.js',
    ...readdirSync(path.join(frontendDir, 'modules')).map((f) => `modules/${f}`)];
  const keys = new Set();
  for (const file of files) {
    const text = readFileSync(path.join(frontendDir, file), 'utf8');
    for (const m of text.matchAll(/\b(?:t|tn)\('([A-Za-z_.]+)'/g)) keys.add(m[1]);
    for (const m of text.matchAll(/data-i18n(?:-[a-z-]+)?="([A-Za-z_.]+)"/g)) keys.add(m[1]);
    for (const m of text.matchAll(/'([a-z][A-Za-z]+\.[A-Za-z_.]+)'/g)) if (!m[1].startsWith('GUIService.')) keys.add(m[1]);
  }
  return keys;
}

// The host's own lookups with a Polish fallback: a text call given a key
// and its fallback, a state table's {key, text} rows, and the keys a request
// hands to a window (text_key, state_key, access_key, editing_key). A key
// missing here shows its fallback in every language.
const hostDirs = ['internal/gui', 'cmd/tavrel-gui'];
const hostSkipped = new Set(['frontend', 'fixtures', 'testhost']);
const notHostSource = /(_test|_bench|_fake|_figures|test_)[^/]*$/;
const keyLiteral = '"([a-z][A-Za-z]*(?:\\.[A-Za-z0-9_]+)+)"';

function hostSources(dir, out = []) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const file = path.join(dir, entry.name);
    if (entry.isDirectory()) {
      if (!hostSkipped.has(entry.name)) hostSources(file, out);
    } else if (/\.(cpp|hpp)$/.test(entry.name) && !notHostSource.test(entry.name)) out.push(file);
  }
  return out;
}

// The parts of every question the host hands the prompt window by its
// presentation key: the window words the question with these alone, and a
// part missing shows its bracketed key. A text or choice question (input.,
// select.) has its field's label too; the bodies built from details are
// worded elsewhere, and a progress item by its title and text.
function promptKeysInHost() {
  const root = path.resolve(frontendDir, '..', '..', '..');
  const keys = new Set();
  for (const file of hostDirs.flatMap((d) => hostSources(path.join(root, d)))) {
    const text = readFileSync(file, 'utf8');
    for (const m of text.matchAll(/\bpresentation_key\s*=([^;,}]*)/g)) {
      for (const k of m[1].matchAll(new RegExp(keyLiteral, 'g'))) {
        const key = k[1];
        if (key.startsWith('progress.') || key.startsWith('details.')) continue;
        const parts = ['title', 'text', 'confirm', 'cancel'];
        if (key.startsWith('input.') || key.startsWith('select.')) parts.push('label');
        for (const part of parts) keys.add(`${key}.${part}`);
      }
    }
    // A progress item shown by its key is worded by its title and text, but
    // for the stage "progress.anchor": it is no catalogue key (other stages
    // send it with words of their own), and its items carry theirs.
    for (const m of text.matchAll(new RegExp(`\\bShow(?:Updatable)?ProgressKey\\(\\s*\\w+,\\s*${keyLiteral}`, 'g'))) {
      if (m[1] === 'progress.anchor') continue;
      for (const part of ['title', 'text']) keys.add(`${m[1]}.${part}`);
    }
  }
  return keys;
}

function keysInHost() {
  const root = path.resolve(frontendDir, '..', '..', '..');
  const lookups = new RegExp(`\\b(?:[Tt]ext|UIText|NativeText\\([^,()]+,)\\(?\\s*${keyLiteral}\\s*,`, 'g');
  const rows = new RegExp(`\\breturn \\{${keyLiteral},\\s*"`, 'g');
  const handed = /\b(?:text|state|access|editing)_key\s*=([^;,]*)/g;
  const keys = new Set();
  for (const file of hostDirs.flatMap((d) => hostSources(path.join(root, d)))) {
    const text = readFileSync(file, 'utf8');
    for (const m of text.matchAll(lookups)) keys.add(m[1]);
    for (const m of text.matchAll(rows)) keys.add(m[1]);
    for (const m of text.matchAll(handed)) for (const k of m[1].matchAll(new RegExp(keyLiteral, 'g'))) keys.add(k[1]);
  }
  return keys;
}

test('every key the page and the host ask for is in the catalogues', () => {
  const host = keysInHost();
  // The scan must see the lookups it is there for, or it proves nothing.
  for (const key of ['view.folder', 'repoState.connecting', 'repoState.freeEditing', 'display.recovering', 'anchorConsent.body', 'feedback.n002']) {
    assert.ok(host.has(key), `the host scan finds ${key}`);
  }
  const prompts = promptKeysInHost();
  for (const key of ['dialog.createRepository.text', 'confirm.deleteFinal.confirm', 'select.detachFolder.label', 'progress.detachServer.text']) {
    assert.ok(prompts.has(key), `the prompt scan finds ${key}`);
  }
  const wanted = new Set([...keysInSources(), ...builtKeys, ...host, ...prompts]);
  assert.ok(wanted.size > 100);
  const missing = [...wanted].filter((key) => !Object.hasOwn(catalogues.en, key)).sort();
  assert.deepEqual(missing, []);
});

test('the journal keys carry the placeholders the host fills', () => {
  const table = [
    ['journal.queueFailed', '%s%s%d'],
    ['journal.stage.received', '%s%d'],
    ['journal.forceDropped', '%s'],
    ['journal.releaseQueue.running', '%s'],
  ];
  for (const [key, order] of table) assert.deepEqual(placeholders(catalogues.pl[key]).ordered, [order], key);
  assert.deepEqual(placeholders(catalogues.en['journal.queueReceived']).named, ['count', 'repo', 'revision']);
});
