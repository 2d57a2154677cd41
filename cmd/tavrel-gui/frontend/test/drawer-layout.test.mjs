// The drawer document's rules, its changes and the compare-and-swap loop of
// a change, on the module alone. The swap's answers are scripted here: the
// third conflict in a row cannot be made on demand by a real server (the
// two-program case on the real daemon is drawers-testhost.test.mjs).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  DrawerError, applyChange, commitChange, createDrawers, drawerHue, parseDrawers, serializeDrawers,
} from '../modules/drawer-layout.js';

const schema = 'tavrel.gui.drawers/v1';
const doc = (drawers, repos = {}) => JSON.stringify({ schema, drawers, repos });
const many = (n, f) => Array.from({ length: n }, (_, i) => f(i));
const isInvalid = (fn) => assert.throws(fn, (e) => e instanceof DrawerError && e.key === 'drawers.invalid');

test('documents the rules take and refuse', () => {
  const cases = [
    ['empty text: no drawers', '', true],
    ['one drawer, one folder', doc([{ id: 'd-1', name: ' Work ' }], { 'r-1': 'd-1' }), true],
    ['128 drawers', doc(many(128, (i) => ({ id: `d${i}`, name: 'n' })), {}), true],
    ['129 drawers', doc(many(129, (i) => ({ id: `d${i}`, name: 'n' })), {}), false],
    ['2048 assignments', doc([{ id: 'd', name: 'n' }], Object.fromEntries(many(2048, (i) => [`r${i}`, 'd']))), true],
    ['2049 assignments', doc([{ id: 'd', name: 'n' }], Object.fromEntries(many(2049, (i) => [`r${i}`, 'd']))), false],
    ['another schema', JSON.stringify({ schema: 'tavrel.gui.drawers/v2', drawers: [], repos: {} }), false],
    ['an extra member', JSON.stringify({ schema, drawers: [], repos: {}, x: 1 }), false],
    ['a repeated id', doc([{ id: 'd', name: 'a' }, { id: 'd', name: 'b' }]), false],
    ['an id with a blank', doc([{ id: 'd 1', name: 'a' }]), false],
    ['an id of 81 characters', doc([{ id: 'd'.repeat(81), name: 'a' }]), false],
    ['a blank name', doc([{ id: 'd', name: '   ' }]), false],
    ['a name of 80 characters', doc([{ id: 'd', name: 'ż'.repeat(80) }]), true],
    ['a name of 81 characters', doc([{ id: 'd', name: 'n'.repeat(81) }]), false],
    ['a folder in an unlisted drawer', doc([{ id: 'd', name: 'a' }], { r: 'e' }), false],
    ['a folder key that is no id', doc([{ id: 'd', name: 'a' }], { 'r/1': 'd' }), false],
    ['not JSON', '{', false],
    ['over 32768 bytes', doc([{ id: 'd', name: 'a' }]).padEnd(32769, ' '), false],
  ];
  for (const [name, text, ok] of cases) {
    if (ok) assert.doesNotThrow(() => parseDrawers(text), name);
    else isInvalid(() => parseDrawers(text), name);
  }
  assert.deepEqual(parseDrawers(doc([{ id: 'd-1', name: ' Work ' }])).drawers, [{ id: 'd-1', name: 'Work' }]);
});

test('changes apply to a copy of the document', () => {
  const start = parseDrawers(doc([{ id: 'a', name: 'A' }, { id: 'b', name: 'B' }], { r1: 'a', r2: 'b' }));
  const cases = [
    ['create', { op: 'create', id: 'c', name: ' C ' }, ['a', 'b', 'c'], { r1: 'a', r2: 'b' }],
    ['create of an existing id changes nothing', { op: 'create', id: 'a', name: 'X' }, ['a', 'b'], { r1: 'a', r2: 'b' }],
    ['delete takes its folders out', { op: 'delete', id: 'a' }, ['b'], { r2: 'b' }],
    ['assign', { op: 'assign', repo: 'r1', drawer: 'b' }, ['a', 'b'], { r1: 'b', r2: 'b' }],
    ['unassign', { op: 'assign', repo: 'r2', drawer: '' }, ['a', 'b'], { r1: 'a' }],
  ];
  for (const [name, change, drawers, repos] of cases) {
    const next = applyChange(start, change);
    assert.deepEqual(next.drawers.map((d) => d.id), drawers, name);
    assert.deepEqual(next.repos, repos, name);
  }
  assert.deepEqual(start.repos, { r1: 'a', r2: 'b' }, 'the original is untouched');
  assert.throws(() => applyChange(start, { op: 'assign', repo: 'r1', drawer: 'gone' }), (e) => e.key === 'drawers.changed');
  isInvalid(() => applyChange(start, { op: 'create', id: 'c', name: 'n'.repeat(81) }));
  const full = parseDrawers(doc(many(128, (i) => ({ id: `d${i}`, name: 'n' }))));
  assert.equal(applyChange(full, { op: 'create', id: 'new', name: 'N' }).drawers.length, 128);
});

test('a new drawer whose text would pass 32768 bytes is refused before anything is sent', async () => {
  // The most drawers of 80 four-byte characters that still fit.
  const name = '😀'.repeat(80);
  let n = 1;
  while (new TextEncoder().encode(doc(many(n + 1, (i) => ({ id: `d${i}`, name })))).length <= 32768) n += 1;
  const big = doc(many(n, (i) => ({ id: `d${i}`, name })));
  assert.doesNotThrow(() => parseDrawers(big));
  let sent = 0;
  await assert.rejects(
    commitChange({
      state: { version: '', data: big },
      scope: 's',
      change: { op: 'create', id: 'x', name: '😀'.repeat(80) },
      set: async () => {
        sent += 1;
      },
    }),
    (e) => e.key === 'drawers.invalid',
  );
  assert.equal(sent, 0);
});

test('a conflict re-applies the change to the newer document, at most three attempts', async () => {
  const v = (n) => `00000000-0000-4000-8000-00000000000${n}`;
  const other = doc([{ id: 'o', name: 'Other' }]);
  const script = (answers) => {
    const sent = [];
    return {
      sent,
      set: async (data, expected) => {
        sent.push({ data: JSON.parse(data), expected });
        return answers.shift()(data);
      },
    };
  };
  // One conflict: the second write carries the other program's drawer too.
  const once = script([
    () => ({ scope: 's', version: v(2), data: other, conflict: true }),
    (data) => ({ scope: 's', version: v(3), data }),
  ]);
  const state = await commitChange({ state: { version: v(1), data: '' }, scope: 's', change: { op: 'create', id: 'm', name: 'Mine' }, set: once.set });
  assert.equal(state.version, v(3));
  assert.deepEqual(once.sent.map((x) => x.expected), [v(1), v(2)]);
  assert.deepEqual(once.sent[1].data.drawers.map((d) => d.id), ['o', 'm']);

  const always = script(many(3, (i) => () => ({ scope: 's', version: v(i + 2), data: other, conflict: true })));
  await assert.rejects(
    commitChange({ state: { version: v(1), data: '' }, scope: 's', change: { op: 'create', id: 'm', name: 'M' }, set: always.set }),
    (e) => e.key === 'drawers.changed',
  );
  assert.equal(always.sent.length, 3);

  for (const [name, answer, key] of [
    ['another scope', { scope: 't', version: v(2), data: '' }, 'drawers.changed'],
    ['an invalid document', { scope: 's', version: v(2), data: '{"schema":"x"}' }, 'drawers.invalid'],
  ]) {
    await assert.rejects(
      commitChange({ state: { version: v(1), data: '' }, scope: 's', change: { op: 'create', id: 'm', name: 'M' }, set: async () => answer }),
      (e) => e.key === key,
      name,
    );
  }
});

test('the cache starts from a stored copy of the same scope only, and reads at most every 30 s', async () => {
  const good = JSON.stringify({ scope: 'scope-1', version: 'v', data: doc([{ id: 'd', name: 'Kept' }]) });
  const store = new Map([
    ['tavrel.drawers.v1:["srv","scope-1"]', good],
    ['tavrel.drawers.v1:["srv","scope-2"]', JSON.stringify({ scope: 'scope-1', version: 'v', data: '' })],
    ['tavrel.drawers.v1:["bad","scope-1"]', '{not json'],
  ]);
  const storage = { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => store.set(k, v) };
  let clock = 1000;
  let reads = 0;
  let answer = null;
  const drawers = createDrawers({
    storage,
    now: () => clock,
    getBlob: async () => {
      reads += 1;
      return answer;
    },
    setBlob: async () => null,
  });
  const snapshot = { connected: true, capabilities: ['realm.gui_blob.v1'] };
  const layoutOf = (id, scope) => drawers.layout(snapshot, { id, gui_scope: scope });
  assert.deepEqual(layoutOf('srv', 'scope-1').doc.drawers, [{ id: 'd', name: 'Kept' }]);
  assert.equal(layoutOf('srv', 'scope-2').doc, null, 'a copy of another scope is ignored');
  assert.equal(layoutOf('bad', 'scope-1').doc, null, 'an unreadable copy is ignored');
  assert.equal(store.get('tavrel.drawers.v1:["bad","scope-1"]'), '{not json', 'and never written back');
  // Reads began with the first layout of each; none again within 30 s.
  await new Promise((r) => setTimeout(r, 0));
  const first = reads;
  layoutOf('srv', 'scope-1');
  assert.equal(reads, first);
  clock += 30000;
  answer = { scope: 'scope-1', version: 'v2', data: doc([{ id: 'e', name: 'New' }]) };
  layoutOf('srv', 'scope-1');
  assert.equal(reads, first + 1);
  await new Promise((r) => setTimeout(r, 0));
  assert.deepEqual(layoutOf('srv', 'scope-1').doc.drawers, [{ id: 'e', name: 'New' }]);
  assert.equal(JSON.parse(store.get('tavrel.drawers.v1:["srv","scope-1"]')).version, 'v2');
  // Without the capability or a connection there is nothing to read.
  assert.equal(drawers.layout({ connected: true, capabilities: [] }, { id: 'srv', gui_scope: 'scope-1' }).shown, false);
  clock += 30000;
  drawers.layout({ ...snapshot, connected: false }, { id: 'srv', gui_scope: 'scope-1' });
  assert.equal(reads, first + 1);
});

test('a drawer\'s hue follows its id alone', () => {
  assert.equal(drawerHue(''), 0);
  assert.equal(drawerHue('a'), 97);
  assert.equal(drawerHue('ab'), (97 * 31 + 98) % 360);
  assert.equal(serializeDrawers({ drawers: [], repos: {} }), doc([], {}));
});
