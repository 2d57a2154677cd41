// The page tests' browser: Debian's headless Chromium driven by
// playwright-core, the page files served from the source folder under the
// policy the desktop window sends, and the page runtime's host answered by
// the test.
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const frontendDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
export const origin = 'http://tavrel.test';
export const csp = "default-src 'self'; script-src 'self'; img-src 'self' data:";
const browserPath = process.env.TAVREL_CHROMIUM || '/usr/bin/chromium-headless-shell';

// playwright-core is installed into the build tree, never beside the sources.
function requirePlaywright() {
  const modules = process.env.TAVREL_GUI_NODE_MODULES;
  const require = createRequire(modules ? path.join(modules, 'index.js') : import.meta.url);
  const pw = require('playwright-core');
  const version = require('playwright-core/package.json').version;
  return { pw, version };
}

function browserVersionText() {
  try {
    return execFileSync(browserPath, ['--version'], { encoding: 'utf8', timeout: 20000 }).trim();
  } catch (error) {
    return `unknown (${browserPath}: ${error.message.split('\n')[0]})`;
  }
}

let shared = null;

export async function launch() {
  if (shared) return shared;
  const { pw, version } = requirePlaywright();
  let browser;
  try {
    browser = await pw.chromium.launch({ executablePath: browserPath, headless: true, args: ['--no-sandbox'] });
  } catch (error) {
    throw new Error(
      `the browser ${browserVersionText()} cannot be launched by playwright-core ${version}: ${error.message}`,
    );
  }
  console.log(`# browser: ${browserVersionText()} (reports ${browser.version()}); playwright-core ${version}`);
  shared = { browser, version };
  return shared;
}

export async function closeBrowser() {
  if (shared) await shared.browser.close();
  shared = null;
}

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};
const notPageFiles = new Set(['test', 'node_modules', 'package.json', 'package-lock.json', 'frontend.cmake']);

async function serve(route) {
  const url = new URL(route.request().url());
  const relative = decodeURIComponent(url.pathname).replace(/^\/+/, '') || 'index.html';
  const file = path.resolve(frontendDir, relative);
  const top = relative.split('/')[0];
  const headers = { 'Content-Security-Policy': csp, 'Cache-Control': 'no-store' };
  if (!file.startsWith(frontendDir + path.sep) || notPageFiles.has(top)) {
    await route.fulfill({ status: 404, headers, body: 'not a page file' });
    return;
  }
  try {
    const body = await readFile(file);
    headers['Content-Type'] = types[path.extname(file)] ?? 'application/octet-stream';
    await route.fulfill({ status: 200, headers, body });
  } catch {
    await route.fulfill({ status: 404, headers, body: 'missing' });
  }
}

// Opens the dashboard (or another page of the program, by pagePath).
// host(message) answers each runtime message: its
// value is the reply, a throw the rejection. Returns the page with the
// violations, errors and messages it recorded.
export async function openDashboard({
  host,
  locale = 'pl-PL',
  viewport = { width: 1180, height: 800 },
  storage = {},
  clock = false,
  initScript = null,
  timezoneId = undefined,
  pagePath = 'index.html',
} = {}) {
  const { browser } = await launch();
  const context = await browser.newContext({ locale, viewport, ...(timezoneId ? { timezoneId } : {}) });
  const record = { messages: [], violations: [], errors: [], console: [], dialogs: [] };
  await context.route(`${origin}/**`, serve);
  await context.route((url) => !url.href.startsWith(origin), (route) => route.abort());
  const page = await context.newPage();
  page.on('pageerror', (error) => record.errors.push(String(error)));
  page.on('dialog', (dialog) => {
    record.dialogs.push(dialog.message());
    dialog.dismiss().catch(() => {});
  });
  page.on('console', (m) => record.console.push(`${m.type()}: ${m.text()}`));
  await page.exposeBinding('__tavrelHost', async (_source, message) => {
    record.messages.push(message);
    return host ? host(message) : null;
  });
  await page.exposeBinding('__tavrelViolation', (_source, v) => {
    record.violations.push(v);
  });
  await page.addInitScript((stored) => {
    for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, v);
    document.addEventListener('securitypolicyviolation', (e) =>
      globalThis.__tavrelViolation({ directive: e.violatedDirective, blocked: e.blockedURI, sample: e.sample }),
    );
  }, storage);
  if (initScript) await page.addInitScript(initScript);
  // The page's timers under the test's hand, for the behaviours that wait.
  if (clock) await page.clock.install();
  await page.goto(`${origin}/${pagePath}`);
  return { page, context, record };
}

export function deliver(page, name, data) {
  return page.evaluate(([n, d]) => globalThis.__tavrelDeliver(n, d), [name, data]);
}

// A promise with its resolve function, for host answers held back by a test.
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export async function waitFor(predicate, what, limitMs = 10000) {
  const end = Date.now() + limitMs;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}
