// The server settings and the pairing windows' pages under the policy the
// desktop window sends: markup in every server text stays text, runs nothing
// and breaks no policy; choices and switches reach the host as its page
// calls, and refusals show their translated codes.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { closeBrowser, deliver, openDashboard, waitFor } from './harness.mjs';
import { methodIds } from '../modules/bindings.js';

after(closeBrowser);

const hostile = (what) => `<img src=x onerror="globalThis.__pwned='${what}'"><script>globalThis.__pwned='${what}'</script>${what}`;
const onePixel = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAAAAAA6fptVAAAACklEQVR4nGP4DwABAQEAsTj2FAAAAABJRU5ErkJggg==';

function settingsSnapshot(extra = {}) {
  const h = hostile;
  return {
    virtual_folders: { server_id: 's1', enabled: false },
    revision: 5,
    title: h('title'),
    text: h('text'),
    server: {
      id: 's1', name: h('name'), address: h('address'), realm: h('realm'), client_id: h('client'),
      session_timeout_min: 0, can_set_session_timeout: false,
      actions: [{ id: 'detach_server', label_key: 'settingsAction.DetachServer.label', description_key: 'settingsAction.DetachServer.description', tone: 'warning' }],
    },
    ...extra,
  };
}

async function openSettings(snapshot, answers = {}, locale) {
  const opened = await openDashboard({
    pagePath: 'settings.html',
    locale,
    host: (m) => {
      if (m.call === methodIds['SettingsService.Snapshot']) return snapshot;
      for (const [name, answer] of Object.entries(answers)) if (m.call === methodIds[name]) return answer(m);
      return null;
    },
  });
  await waitFor(() => opened.page.evaluate(() => document.getElementById('name').textContent !== ''), 'the server');
  return opened;
}

test('the settings window keeps every server text as text and its choices are page calls', async () => {
  const chosen = [];
  const { page, record, context } = await openSettings(settingsSnapshot(), {
    'SettingsService.Choose': (m) => {
      chosen.push(m.args[0]);
      return { accepted: false, code: 'settings_action_unavailable' };
    },
  });
  try {
    const seen = await page.evaluate(() => ({
      ran: globalThis.__pwned ?? null,
      injected: document.querySelectorAll('main script, main img, main [onerror]').length,
      text: document.body.textContent,
      timeout: document.getElementById('timeout-value').textContent,
      change: document.getElementById('timeout-change').disabled,
    }));
    assert.equal(seen.ran, null);
    assert.equal(seen.injected, 0);
    assert.ok(seen.text.includes('<script>'), 'the markup shows as text');
    assert.equal(seen.timeout, '30');
    assert.equal(seen.change, true);
    await page.click('button[data-action="detach_server"]');
    await waitFor(() => chosen.length === 1, 'the choice');
    assert.deepEqual(chosen[0], { action: 'detach_server', server_id: 's1' });
    await waitFor(() => page.evaluate(() => document.getElementById('toasts').textContent.includes('settings_action_unavailable')), 'the refusal');
    assert.deepEqual(record.violations, []);
    assert.deepEqual(record.errors, []);
  } finally {
    await context.close();
  }
});

test('the virtual-folder switch is a page call with the shown revision; a refusal puts it back', async () => {
  const sent = [];
  const { page, record, context } = await openSettings(settingsSnapshot(), {
    'SettingsService.VirtualFolders': (m) => {
      sent.push(m.args);
      return { accepted: false, code: 'virtualFolders.notConfirmed' };
    },
  }, 'en-GB');
  try {
    assert.equal(await page.isVisible('#virtual-card'), true);
    await page.click('#virtual-toggle');
    await waitFor(() => sent.length === 1, 'the switch');
    assert.deepEqual(sent[0], [true, 5]);
    await waitFor(() => page.evaluate(() => document.getElementById('toasts').textContent.includes('was not confirmed')), 'the translated refusal');
    assert.equal(await page.isChecked('#virtual-toggle'), false);
    // A snapshot without a status offers no switch.
    await deliver(page, 'tavrel:settings-snapshot', settingsSnapshot({ revision: 6, virtual_folders: undefined }));
    await waitFor(() => page.evaluate(() => document.getElementById('virtual-card').hidden), 'no switch');
    assert.deepEqual(record.violations, []);
  } finally {
    await context.close();
  }
});

async function openPairing(snapshot, answers = {}) {
  return openDashboard({
    pagePath: 'pairing.html',
    host: (m) => {
      if (m.call === methodIds['PairingBridge.Snapshot']) return snapshot;
      for (const [name, answer] of Object.entries(answers)) if (m.call === methodIds[name]) return answer(m);
      return null;
    },
  });
}

test('the pairing window shows the code, its server and the seconds left, and closes by revision', async () => {
  const closes = [];
  const until = new Date(Date.now() + 20_000).toISOString();
  const { page, record, context } = await openPairing(
    { revision: 3, active: true, address: hostile('address'), qr_data_url: onePixel, display_until: until },
    {
      'PairingBridge.Close': (m) => {
        closes.push(m.args[0]);
        return closes.length === 1 ? { accepted: false, code: 'pairing_busy' } : { accepted: true };
      },
    },
  );
  try {
    await waitFor(() => page.evaluate(() => document.getElementById('qr').getAttribute('src') !== null), 'the code');
    const seen = await page.evaluate(() => ({
      ran: globalThis.__pwned ?? null,
      address: document.getElementById('address').textContent,
      remaining: document.getElementById('remaining').textContent,
      images: document.querySelectorAll('img').length,
      loaded: document.getElementById('qr').complete && document.getElementById('qr').naturalWidth,
    }));
    assert.equal(seen.ran, null);
    assert.ok(seen.address.includes('<script>'));
    assert.match(seen.remaining, /^(19|20) s$/);
    assert.equal(seen.images, 1);
    assert.equal(seen.loaded, 1);
    await page.click('#done');
    await waitFor(() => closes.length === 1, 'the close');
    assert.deepEqual(closes[0], { revision: 3 });
    await waitFor(() => page.evaluate(() => !document.getElementById('done').disabled), 'enabled again after a refusal');
    await page.keyboard.press('Escape');
    await waitFor(() => closes.length === 2, 'the second close');
    // The end of the presentation clears the card; a code that is not the
    // host's PNG is never an image source.
    await deliver(page, 'tavrel:pairing-snapshot', { revision: 4, active: false });
    await waitFor(() => page.evaluate(() => document.getElementById('qr').getAttribute('src') === null), 'the cleared code');
    await deliver(page, 'tavrel:pairing-snapshot', { revision: 5, active: true, address: 'a', qr_data_url: 'data:text/html,<script>globalThis.__pwned=1</script>' });
    assert.equal(await page.evaluate(() => document.getElementById('qr').getAttribute('src')), null);
    assert.deepEqual(record.violations, []);
    assert.deepEqual(record.errors, []);
  } finally {
    await context.close();
  }
});
