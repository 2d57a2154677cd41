// Two programs editing one realm's drawers at once, on the real daemon and
// the real user's server: each is a bridge test host (the real bridge and
// session, no window) driven by the page's own drawer module. Both changes
// start from the same version; the server takes one, answers the other with
// "conflict", and the loser's change is applied again to the newer document,
// so that both survive. Also the figure of one drawer open and save.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { endChildren, firstRecord, start } from './children.mjs';
import { frontendDir, waitFor } from './harness.mjs';
import { commitChange, createDrawers, drawerCapability, parseDrawers } from '../modules/drawer-layout.js';

const daemonProgram = process.env.TAVREL_GUI_PAGES_DAEMON;
const hostProgram = process.env.TAVREL_GUI_TESTHOST;
const startLimitMs = 240000;
const roadLimitMs = 120000;
const ids = { snapshot: 1886500514, get: 3325375938, set: 1734090150 };
const figureRuns = 9;

after(async () => {
  await endChildren();
});

// One test host as the page's host calls, with every SetGUIBlob answer kept.
function host(ready) {
  const started = start(hostProgram, [
    '--socket', ready.socket,
    '--activation-state', ready.profiles,
    '--locales', path.join(frontendDir, 'locales'),
  ]);
  const pending = new Map();
  let nextId = 1;
  started.lines.on('line', (line) => {
    const message = JSON.parse(line);
    if (message.id === undefined) {
      // A page acknowledges every Snapshot it is sent, so that the next comes.
      if (message.event === 'tavrel:snapshot') call(1985692882, message.data.revision).catch(() => {});
      return;
    }
    const waiting = pending.get(message.id);
    if (!waiting) return;
    pending.delete(message.id);
    if (Object.hasOwn(message, 'error')) waiting.reject(new Error(message.error));
    else waiting.resolve(message.result);
  });
  function call(id, ...args) {
    return new Promise((resolve, reject) => {
      const n = nextId++;
      pending.set(n, { resolve, reject });
      started.child.stdin.write(`${JSON.stringify({ id: n, call: id, args })}\n`);
    });
  }
  const answers = [];
  return {
    started,
    answers,
    snapshot: () => call(ids.snapshot),
    getBlob: (serverId) => call(ids.get, serverId),
    setBlob: async (serverId, expected, data) => {
      const answer = await call(ids.set, serverId, expected, data);
      answers.push(answer);
      return answer;
    },
  };
}

// The browser storage of one program.
function memoryStorage() {
  const m = new Map();
  return { getItem: (k) => (m.has(k) ? m.get(k) : null), setItem: (k, v) => m.set(k, String(v)) };
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};

test('two programs editing one drawer document settle by compare-and-swap on the real daemon', async () => {
  assert.ok(daemonProgram, 'TAVREL_GUI_PAGES_DAEMON names the daemon rig program');
  assert.ok(hostProgram, 'TAVREL_GUI_TESTHOST names the bridge\'s test host');
  const daemon = start(daemonProgram, ['--gtest_brief=1']);
  const ready = await firstRecord(daemon, startLimitMs, 'daemon');
  const a = host(ready);
  const b = host(ready);

  // Each bridge's Snapshot once it offers the server's document.
  const usable = async (h) => {
    let found = null;
    await waitFor(
      async () => {
        const s = await h.snapshot();
        const server = (s.servers ?? []).find((x) => x.gui_scope);
        if (s.connected && server && s.capabilities.includes(drawerCapability)) found = { s, server };
        return found;
      },
      'a connected server with a GUI scope',
      roadLimitMs,
    );
    return found;
  };
  const [va, vb] = await Promise.all([usable(a), usable(b)]);
  assert.equal(va.server.gui_scope, vb.server.gui_scope, 'one realm, one scope');
  const serverId = va.server.id;
  const failures = [];
  const program = (h) =>
    createDrawers({
      getBlob: h.getBlob,
      setBlob: h.setBlob,
      storage: memoryStorage(),
      fail: (key, error) => failures.push(`${key}: ${error?.message}`),
    });
  const pa = program(a);
  const pb = program(b);
  // The first render of each program reads the document.
  for (const [p, v] of [[pa, va], [pb, vb]]) {
    p.layout(v.s, v.server);
    await waitFor(() => p.entry(serverId, v.server.gui_scope)?.ready, 'the first read', roadLimitMs);
  }
  const before = pa.entry(serverId, va.server.gui_scope).state;
  assert.equal(before.version, pb.entry(serverId, vb.server.gui_scope).state.version);

  // Both create a drawer from the same version at once.
  const made = await Promise.all([
    pa.change(va.s, va.server, { op: 'create', name: 'Alpha' }),
    pb.change(vb.s, vb.server, { op: 'create', name: 'Beta' }),
  ]);
  assert.deepEqual(made, [true, true], failures.join('\n'));
  const conflicts = [...a.answers, ...b.answers].filter((x) => x.conflict === true);
  assert.equal(conflicts.length, 1, 'one of the two writes was refused and done again');
  assert.equal(a.answers.length + b.answers.length, 3);
  const onServer = parseDrawers((await b.getBlob(serverId)).data);
  assert.deepEqual(onServer.drawers.map((d) => d.name).sort(), ['Alpha', 'Beta']);

  // The program whose write came first now holds an outdated version: its
  // next change meets the conflict, re-reads and re-applies.
  const newest = (await a.getBlob(serverId)).version;
  const stale = [pa, pb].find((p) => p.entry(serverId, va.server.gui_scope).state.version !== newest);
  assert.ok(stale, 'one program is behind the server');
  // Its picker offers the drawer it knows: the one it created.
  const known = parseDrawers(stale.entry(serverId, va.server.gui_scope).state.data).drawers;
  assert.equal(known.length, 1);
  const alpha = known[0].id;
  const setsBefore = a.answers.length + b.answers.length;
  assert.equal(await stale.change(va.s, va.server, { op: 'assign', repo: ready.repo_id, drawer: alpha }), true, failures.join('\n'));
  assert.equal(a.answers.length + b.answers.length, setsBefore + 2, 'a conflict, then the swap taken');
  const assigned = parseDrawers((await a.getBlob(serverId)).data);
  assert.equal(assigned.repos[ready.repo_id], alpha);
  assert.equal(assigned.drawers.length, 2, 'the re-applied change kept the other program\'s drawer');

  // A bridge refuses a document over the limit before the daemon sees it.
  await assert.rejects(a.setBlob(serverId, newest, 'x'.repeat(32769)), /invalid GUI blob size or encoding/);

  // The figure: a drawer's open (read through the bridge and the daemon)
  // and save (one swap of an assignment), each the median of several runs.
  const opens = [];
  const saves = [];
  let state = await a.getBlob(serverId);
  for (let i = 0; i < figureRuns; i += 1) {
    let t0 = performance.now();
    state = await a.getBlob(serverId);
    parseDrawers(state.data);
    opens.push(performance.now() - t0);
    t0 = performance.now();
    state = await commitChange({
      state,
      scope: state.scope,
      change: { op: 'assign', repo: ready.repo_id, drawer: i % 2 === 0 ? '' : alpha },
      set: (data, expected) => a.setBlob(serverId, expected, data),
    });
    saves.push(performance.now() - t0);
  }
  console.log(
    `# figure: drawer open median ${median(opens).toFixed(1)} ms, save median ${median(saves).toFixed(1)} ms ` +
      `(${figureRuns} runs; open ${opens.map((x) => x.toFixed(0)).join(' ')}; save ${saves.map((x) => x.toFixed(0)).join(' ')})`,
  );
  assert.deepEqual(failures, []);
});
