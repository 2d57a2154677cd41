// The window fit: an overflowing folder list widens the window within the
// work area, and a shrink by the user's hand stops the widening until the
// user widens the window again. The page's timers run on the test's clock.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { closeBrowser, deliver, openDashboard, waitFor } from './harness.mjs';
import { folderTemplate, withFolders, withRevision } from './snapshots.mjs';

after(closeBrowser);

test('the window widens to the overflow, then follows the user\'s shrink and widening', async () => {
  const { base, repo } = folderTemplate();
  const workArea = { width: 1920, height: 1080 };
  const win = { width: 1180, height: 800, x: 1500, y: 10 };
  let page = null;
  const resizes = [];
  const host = (m) => {
    switch (m.window) {
      case 'isMaximised':
      case 'isFullscreen':
        return false;
      case 'size':
        return { width: win.width, height: win.height };
      case 'workArea':
        return workArea;
      case 'position':
        return { x: win.x, y: win.y };
      case 'setSize':
        [win.width, win.height] = m.args;
        resizes.push(m.args[0]);
        page.setViewportSize({ width: win.width, height: win.height }).catch(() => {});
        return null;
      case 'setPosition':
        [win.x, win.y] = m.args;
        return null;
      default:
        return null;
    }
  };
  const opened = await openDashboard({ host, locale: 'en-GB', clock: true, viewport: { width: win.width, height: win.height } });
  page = opened.page;
  const longName = 'a-folder-name-that-does-not-fit-'.repeat(4);
  try {
    await deliver(page, 'tavrel:snapshot', withFolders(withRevision(base, 2), [{ ...repo, display_name: longName }]));
    await page.clock.runFor(50);
    await waitFor(() => resizes.length === 1, 'the first fit');
    assert.equal(resizes[0], workArea.width - 24);
    await waitFor(() => win.x !== 1500, 'the move into the work area');
    assert.deepEqual([win.x, win.y], [24, 10]);
    const nameColumn = await page.evaluate(() => document.querySelector('.server-panel').style.getPropertyValue('--name-col'));
    assert.match(nameColumn, /^\d+px$/);
    assert.ok(Number.parseInt(nameColumn, 10) > 240);

    // The resize the fit itself caused is not the user's.
    await page.clock.runFor(1000);
    assert.equal(resizes.length, 1);

    win.width = 1600;
    await page.setViewportSize({ width: win.width, height: win.height });
    await page.clock.runFor(200);
    await page.waitForSelector('#folder-list[data-auto-fit="false"]');
    await deliver(page, 'tavrel:snapshot', withFolders(withRevision(base, 3), [{ ...repo, display_name: `${longName}${longName}` }]));
    await page.clock.runFor(200);
    assert.equal(resizes.length, 1, 'no widening after the user shrank the window');

    win.width = workArea.width - 24 - 4;
    await page.setViewportSize({ width: win.width, height: win.height });
    await page.clock.runFor(200);
    await page.waitForSelector('#folder-list[data-auto-fit="true"]');
    await page.clock.runFor(50);
    await waitFor(() => resizes.length === 2, 'the fit after widening');
    assert.equal(resizes[1], workArea.width - 24);
  } finally {
    await opened.context.close();
  }
});
