// The programs a page test starts (the daemon rig, the bridge's test host):
// their output as lines, their standard error kept for the messages of
// failures, and their end when the test file ends.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import readline from 'node:readline';

const children = [];

// A child whose output arrives as lines.
export function start(program, args) {
  const child = spawn(program, args, { stdio: ['pipe', 'pipe', 'pipe'] });
  children.push(child);
  child.stdin.on('error', () => {});
  const lines = readline.createInterface({ input: child.stdout });
  const stderr = [];
  child.stderr.on('data', (chunk) => {
    stderr.push(chunk.toString());
    if (stderr.length > 200) stderr.shift();
  });
  return { child, lines, stderr: () => stderr.join('') };
}

// The first line that is a JSON object (the test framework prints its own
// lines before it).
export function firstRecord(started, limitMs, what) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no ${what} within ${limitMs} ms:\n${started.stderr()}`)), limitMs);
    const onLine = (line) => {
      if (!line.startsWith('{')) return;
      started.lines.off('line', onLine);
      clearTimeout(timer);
      resolve(JSON.parse(line));
    };
    started.lines.on('line', onLine);
    started.child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${what}: the program ended with ${code}:\n${started.stderr()}`));
    });
  });
}

// Closes every child's input, which ends it, and waits for it.
export async function endChildren() {
  for (const child of children.splice(0)) {
    child.stdin.end();
    if (child.exitCode === null) await once(child, 'exit');
  }
}
