// The secondary windows' pages: the folder window in each of its views and
// the prompt window, under the policy the desktop window sends. Markup in
// every server text stays text, runs nothing and breaks no policy; choices
// reach the host as its page calls, and refusals show their codes.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { closeBrowser, deferred, deliver, openDashboard, waitFor } from './harness.mjs';
import { methodIds } from '../modules/bindings.js';

after(closeBrowser);

const hostile = (what) => `<img src=x onerror="globalThis.__pwned='${what}'"><script>globalThis.__pwned='${what}'</script>${what}`;

function folderSnapshot(mode, revision = 3) {
  const h = hostile;
  return {
    shelf_can_import: true,
    text_prefix: mode === 'shelf' ? h('prefix') : undefined,
    revision,
    mode,
    title: h('title'),
    text: h('text'),
    busy: false,
    context: {
      can_fold_inactive: true,
      server_id: 's1',
      server_name: h('server'),
      address: h('address'),
      realm: h('realm'),
      repo_id: 'r1',
      name: h('name'),
      local_path: h('path'),
      state: h('state'),
      access: h('access'),
      editing: h('editing'),
    },
    problem: mode === 'actions' ? { kind: 'borrow_pending', path: h('ppath'), holder: h('holder'), code: h('code'), reason: h('reason'), remedy: 'disable_editing_lock', action_id: 'editing_policy' } : undefined,
    actions: mode === 'actions' ? [{ id: 'public_shares', label_key: 'repoAction.public_shares.label', description_key: 'repoAction.public_shares.description', tone: 'primary' }] : [],
    shares: mode === 'shares' ? [{ can_resend: true, public_url: `https://x.test/${h('url')}`, channel_id: 'c1', address: h('share'), state: h('shareState'), source_root: h('root'), recipients: h('recipients'), password: h('pw'), revision: h('rev'), can_edit: true, can_revoke: true, can_delete: true }] : [],
    grants: mode === 'grants' ? [{ realm_id: 'k1', alias: h('alias'), access: h('gaccess'), state: 'active', can_read: true, can_write: true, can_revoke: true }] : [],
    uploads: mode === 'uploads' ? [{ can_resend: true, channel_id: 'u1', address: h('upload'), state: h('ustate'), recipients: h('contributors'), can_edit: true, can_revoke: true, can_delete: true }] : [],
    quarantine: mode === 'quarantine' ? [{ upload_id: 'q1', original_name: h('qname'), size: 10, size_label: h('qsize'), av_verdict: h('verdict'), remaining_hours: 4 }] : null,
    shelf: mode === 'shelf' ? [{ upload_id: 'p1', repo_path: h('rpath'), original_name: h('oname'), size: 5, size_label: '5 B', accepted_at: h('when') }] : null,
    shelf_name: mode === 'shelf' ? h('shelf') : undefined,
    focus_channel_id: mode === 'shelf' ? 'u1' : mode === 'shares' ? 'c1' : undefined,
  };
}

async function openFolder(snapshot, answers = {}) {
  const opened = await openDashboard({
    pagePath: 'repository.html',
    host: (m) => {
      if (m.call === methodIds['RepositoryService.Snapshot']) return snapshot;
      for (const [name, answer] of Object.entries(answers)) if (m.call === methodIds[name]) return answer(m);
      return null;
    },
  });
  await waitFor(() => opened.page.evaluate(() => document.getElementById('name').textContent !== ''), 'the shown name');
  return opened;
}

for (const mode of ['actions', 'shares', 'grants', 'uploads', 'quarantine', 'shelf']) {
  test(`the folder window's ${mode} view keeps every server text as text`, async () => {
    const { page, record, context } = await openFolder(folderSnapshot(mode));
    try {
      const seen = await page.evaluate(() => ({
        ran: globalThis.__pwned ?? null,
        injected: document.querySelectorAll('main script, main img, main iframe, main [onerror]').length,
        text: document.body.textContent,
        mode: document.body.dataset.mode,
      }));
      assert.equal(seen.ran, null);
      assert.equal(seen.injected, 0);
      assert.equal(seen.mode, mode);
      // Only the folder view shows the facts and the actions; each list its own card.
      assert.equal(await page.isVisible('#facts'), mode === 'actions');
      assert.equal(await page.isVisible('#actions-card'), mode === 'actions');
      if (mode !== 'actions') assert.equal(await page.isVisible(`#${mode}-card`), true);
      assert.ok(seen.text.includes('<script>'), 'the markup shows as text');
      assert.deepEqual(record.violations, []);
      assert.deepEqual(record.errors, []);
    } finally {
      await context.close();
    }
  });
}

test('a key the catalogue lacks shows the plain text sent beside it; a known key its catalogue text', async () => {
  const snapshot = folderSnapshot('actions');
  snapshot.text = 'Działania dotyczą wyłącznie tego folderu.';
  snapshot.text_key = 'view.noSuchKey';
  snapshot.context.state = 'aktywne';
  snapshot.context.state_key = 'repoState.noSuchKey';
  snapshot.context.access = 'plain access';
  snapshot.context.access_key = 'access.rw';
  const { page, context } = await openFolder(snapshot);
  try {
    const shown = await page.evaluate(() => ({
      explain: document.getElementById('explain').textContent,
      state: document.getElementById('fact-state').textContent,
      access: document.getElementById('fact-access').textContent,
    }));
    assert.equal(shown.explain, 'Działania dotyczą wyłącznie tego folderu.');
    assert.equal(shown.state, 'aktywne');
    assert.notEqual(shown.access, 'plain access');
    assert.ok(!shown.access.startsWith('['), shown.access);
  } finally {
    await context.close();
  }
});

test('a choice in the folder window is a page call; a refusal shows its code', async () => {
  const sent = [];
  const { page, context } = await openFolder(folderSnapshot('actions'), {
    'RepositoryService.ChooseAction': (m) => {
      sent.push(m.args[0]);
      return { accepted: false, code: 'repository_context_changed' };
    },
  });
  try {
    await page.click('button[data-action="public_shares"]');
    await waitFor(() => sent.length === 1, 'the choice');
    assert.deepEqual(sent[0], { server_id: 's1', repo_id: 'r1', action: 'public_shares' });
    await waitFor(() => page.evaluate(() => document.getElementById('toasts').textContent.includes('repository_context_changed')), 'the refusal');
    // A snapshot without a repository is not shown.
    await deliver(page, 'tavrel:repository-snapshot', { ...folderSnapshot('shares', 9), context: { repo_id: '' } });
    assert.equal(await page.evaluate(() => document.body.dataset.mode), 'actions');
    await deliver(page, 'tavrel:repository-snapshot', folderSnapshot('shares', 9));
    await waitFor(() => page.evaluate(() => document.body.dataset.mode === 'shares'), 'the shares view');
  } finally {
    await context.close();
  }
});

test('a change of language rebuilds no button whose call is in flight', async () => {
  const held = deferred();
  const { page, context } = await openFolder(folderSnapshot('actions'), {
    'RepositoryService.ChooseAction': () => held.promise,
  });
  try {
    await page.click('button[data-action="public_shares"]');
    await page.evaluate(() => {
      globalThis.__clicked = document.querySelector('button[data-action="public_shares"]');
      localStorage.setItem('tavrel.language-preference', 'en');
      new BroadcastChannel('tavrel-language').postMessage('en');
    });
    await waitFor(() => page.evaluate(() => document.documentElement.lang === 'en'), 'English');
    assert.deepEqual(await page.evaluate(() => ({ kept: globalThis.__clicked.isConnected, disabled: globalThis.__clicked.disabled })), { kept: true, disabled: true });
    held.resolve({ accepted: true });
    await waitFor(() => page.evaluate(() => !globalThis.__clicked.isConnected), 'the view drawn again once idle');
    assert.equal(await page.textContent('button[data-action="public_shares"] .action-label'), 'Public shares');
  } finally {
    await context.close();
  }
});

function promptSnapshot(extra) {
  return { revision: 4, mode: 'select', title: hostile('ptitle'), text: hostile('ptext'), label: hostile('plabel'), confirm_text: '', options: [{ value: 'a', label: hostile('oa') }, { value: 'b', label: 'B', detail: hostile('od') }], default: 'b', ...extra };
}

test('the prompt keeps server texts as text and answers through Resolve', async () => {
  const resolved = [];
  let refuse = true;
  const opened = await openDashboard({
    pagePath: 'prompt.html',
    host: (m) => {
      if (m.call === methodIds['PromptBridge.Snapshot']) return promptSnapshot();
      if (m.call === methodIds['PromptBridge.Resolve']) {
        resolved.push(m.args[0]);
        return refuse ? { accepted: false, code: 'prompt_invalid_choice' } : { accepted: true };
      }
      return null;
    },
  });
  const { page, record, context } = opened;
  try {
    await waitFor(() => page.evaluate(() => document.getElementById('title').textContent !== ''), 'the question');
    const seen = await page.evaluate(() => ({
      ran: globalThis.__pwned ?? null,
      injected: document.querySelectorAll('form script, form img').length,
      value: document.getElementById('select-list').value,
    }));
    assert.equal(seen.ran, null);
    assert.equal(seen.injected, 0);
    assert.equal(seen.value, 'b');
    await page.click('#confirm');
    await waitFor(() => page.evaluate(() => document.getElementById('eyebrow').textContent.includes('prompt_invalid_choice')), 'the refusal in the eyebrow');
    assert.deepEqual(resolved[0], { revision: 4, confirmed: true, value: 'b' });
    refuse = false;
    await page.keyboard.press('Escape');
    await waitFor(() => resolved.length === 2, 'the cancel');
    assert.deepEqual(resolved[1], { revision: 4, confirmed: false });
    assert.deepEqual(record.violations, []);
    assert.deepEqual(record.errors, []);
  } finally {
    await context.close();
  }
});

test('a secret text question is one masked line; a keyed question takes the catalogue', async () => {
  const { page, context } = await openDashboard({
    pagePath: 'prompt.html',
    locale: 'en-GB',
    host: (m) =>
      m.call === methodIds['PromptBridge.Snapshot']
        ? { revision: 2, mode: 'select', presentation_key: 'select.visibility', presentation_args: { name: '<b>K</b>' }, title: 'x', text: 'y', confirm_text: '', options: [{ value: 'listed', label: 'Visible' }, { value: 'hidden', label: 'Hidden' }], default: 'listed' }
        : null,
  });
  try {
    await waitFor(() => page.evaluate(() => document.getElementById('title').textContent === 'Realm visibility'), 'the keyed title');
    assert.equal(await page.evaluate(() => document.getElementById('body').textContent), 'Should the realm <b>K</b> be visible to others in the list of recipients?');
    await deliver(page, 'tavrel:prompt-snapshot', { revision: 3, mode: 'text', multiline: true, secret: true, title: 'PIN', text: '', confirm_text: 'OK' });
    await waitFor(() => page.evaluate(() => document.getElementById('text-line').type === 'password'), 'the masked line');
    assert.equal(await page.evaluate(() => document.getElementById('text-area').hidden), true);
  } finally {
    await context.close();
  }
});

test('the next question shows after the answer even when its event came before the reply', async () => {
  const held = deferred();
  const { page, context } = await openDashboard({
    pagePath: 'prompt.html',
    host: (m) => {
      if (m.call === methodIds['PromptBridge.Snapshot']) return { revision: 4, mode: 'confirm', title: 'Pierwsze', text: '', confirm_text: '' };
      if (m.call === methodIds['PromptBridge.Resolve']) return held.promise;
      return null;
    },
  });
  try {
    await waitFor(() => page.evaluate(() => document.getElementById('title').textContent === 'Pierwsze'), 'the first question');
    await page.click('#confirm');
    await deliver(page, 'tavrel:prompt-snapshot', { revision: 5, mode: 'info', title: 'Drugie', text: '', confirm_text: '' });
    assert.equal(await page.textContent('#title'), 'Pierwsze');
    held.resolve({ accepted: true });
    await waitFor(() => page.evaluate(() => document.getElementById('title').textContent === 'Drugie'), 'the second question');
    assert.equal(await page.isHidden('#cancel'), true);
  } finally {
    await context.close();
  }
});
