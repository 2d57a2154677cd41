// The dashboard's banners, side cards, dialogs and long-wait overlay, from
// the projection's fixtures: what each region shows, the dialogs' decisions
// and keyboard rules, and the overlay driven by progress events.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { closeBrowser, deferred, deliver, openDashboard, waitFor } from './harness.mjs';
import { fixture, withRevision } from './snapshots.mjs';

const ackId = 1985692882;
const snapshotId = 1886500514;
const triggerId = 2848325702;

after(closeBrowser);

const acked = (record, revision) => record.messages.some((m) => m.call === ackId && m.args[0] === revision);
const triggers = (record) => record.messages.filter((m) => m.call === triggerId).map((m) => m.args[0]);

// Opens the dashboard on snapshot; trigger(request) answers Trigger.
async function showing(snapshot, { trigger = () => ({ accepted: true }), ...options } = {}) {
  const opened = await openDashboard({
    host: (m) => (m.call === snapshotId ? snapshot : m.call === triggerId ? trigger(m.args[0]) : null),
    ...options,
  });
  await waitFor(() => acked(opened.record, snapshot.revision), `revision ${snapshot.revision}`);
  return opened;
}

async function push(opened, snapshot) {
  await deliver(opened.page, 'tavrel:snapshot', snapshot);
  await waitFor(() => acked(opened.record, snapshot.revision), `revision ${snapshot.revision}`);
}

const text = (page, selector) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, selector);
const visible = (page, selector) =>
  page.evaluate((s) => {
    const el = document.querySelector(s);
    return Boolean(el) && !el.closest('[hidden]');
  }, selector);

test('every banner and card shows the projected state in Polish', async () => {
  const opened = await showing(withRevision(fixture('snapshot-cards.json'), 2));
  const { page, record, context } = opened;
  try {
    const table = [
      ['[data-region="pause"]', 'Synchronizacja wstrzymana'],
      ['[data-region="memory"]', 'Tavrel używa dużo pamięci.'],
      ['[data-region="decisions"]', 'Desk: publikacja czeka na decyzję'],
      ['[data-region="announcement"]', '2 nieprzeczytane'],
      ['[data-region="lock-requests"]', '2 prośby o zwolnienie'],
      ['[data-region="pending-actions"]', 'Publishing Desk · w toku'],
      ['#hero h1', 'Niektóre foldery czekają na decyzję'],
      ['[data-card="update"]', 'Pobieranie: 1 MB z 4 MB'],
      ['[data-card="locks"]', 'Poproś o zwolnienie'],
      ['[data-card="locks"]', 'Prośba o zwolnienie: plan.txt'],
      ['[data-card="announcements"]', 'Maintenance tonight'],
      ['[data-card="activity"]', 'Desk / plan.txt'],
      ['[data-card="detached"]', 'Niedawno odłączone'],
    ];
    for (const [selector, want] of table) {
      assert.ok(await visible(page, selector), `${selector} is shown`);
      const got = (await text(page, selector)).replace(/\s+/g, ' ');
      assert.ok(got.includes(want), `${selector}: ${JSON.stringify(got)} has ${JSON.stringify(want)}`);
    }
    // The announcements list unread ones first, then the read one.
    const order = await page.$$eval('[data-card="announcements"] li', (li) => li.map((l) => l.dataset.noticeId));
    assert.deepEqual(order, ['n-1', 'n-2', 'n-3']);
    // The detached card names nothing until it is opened.
    assert.equal((await text(page, '[data-card="detached"]')).includes('/home/ala/Archive'), false);
    await page.click('[data-toggle="detached"]');
    assert.ok((await text(page, '[data-card="detached"]')).includes('/home/ala/Archive'));
    assert.ok((await text(page, '[data-card="detached"]')).includes('Serwer Archive odłączył ten komputer'));
    assert.deepEqual(record.errors, []);
    assert.deepEqual(record.violations, []);
  } finally {
    await context.close();
  }
});

test('each card folds to its header with its chevron, and stays so across Snapshots', async () => {
  const opened = await showing(withRevision(fixture('snapshot-cards.json'), 2));
  const { page, record, context } = opened;
  try {
    // card, the chevron's label while open, a text only the body holds
    const table = [
      ['update', 'Zwiń aktualizację', 'Pobieranie: 1 MB z 4 MB'],
      ['locks', 'Zwiń blokady', 'Prośba o zwolnienie: plan.txt'],
      ['shares', 'Zwiń udostępnienia publiczne', 'Odwołaj'],
      ['announcements', 'Zwiń ogłoszenia', 'Maintenance tonight'],
      ['activity', 'Zwiń ostatnią aktywność', 'Desk / plan.txt'],
    ];
    const chevron = (card) => page.$eval(`[data-card="${card}"] [data-toggle]`, (b) => ({
      label: b.textContent, expanded: b.getAttribute('aria-expanded'), focused: document.activeElement === b,
    }));
    for (const [card, label, body] of table) {
      assert.deepEqual(await chevron(card), { label, expanded: 'true', focused: false }, card);
      const title = await text(page, `[data-card="${card}"] h3`);
      await page.click(`[data-card="${card}"] [data-toggle]`);
      const folded = await chevron(card);
      assert.equal(folded.label, label.replace('Zwiń', 'Rozwiń'), card);
      assert.equal(folded.expanded, 'false', card);
      assert.ok(folded.focused, `${card}: the focus stays on the chevron`);
      assert.equal(await text(page, `[data-card="${card}"] h3`), title, card);
      assert.equal((await text(page, `[data-card="${card}"]`)).includes(body), false, `${card} hides its body`);
    }
    // A newer Snapshot keeps them folded; each opens again with its chevron.
    await push(opened, withRevision(fixture('snapshot-cards.json'), 3));
    for (const [card, label, body] of table) {
      assert.equal((await chevron(card)).expanded, 'false', card);
      await page.click(`[data-card="${card}"] [data-toggle]`);
      assert.equal((await chevron(card)).label, label, card);
      assert.ok((await text(page, `[data-card="${card}"]`)).includes(body), `${card} shows its body again`);
    }
    // The activity card's journal button stays in its header while folded.
    await page.click('[data-card="activity"] [data-toggle]');
    assert.ok(await visible(page, '[data-card="activity"] [data-open="journal"]'));
    assert.deepEqual(record.errors, []);
    assert.deepEqual(record.violations, []);
  } finally {
    await context.close();
  }
});

test('the connected fixture shows no banner and no card that has nothing to say', async () => {
  const { page, context } = await showing(withRevision(fixture('snapshot-connected.json'), 2));
  try {
    for (const selector of ['[data-region="pause"]', '[data-region="memory"]', '[data-region="announcement"]',
      '[data-region="lock-requests"]', '[data-region="pending-actions"]', '[data-card="update"]', '[data-card="locks"]',
      '[data-card="announcements"]', '[data-card="detached"]']) {
      assert.equal(await visible(page, selector), false, selector);
    }
    assert.equal(await page.$$eval('[data-region="decisions"] > *', (e) => e.length), 0);
    assert.ok(await visible(page, '[data-card="activity"]'));
    assert.equal((await text(page, '#hero h1')).replace(/\s+/g, ' '), 'Twoje foldery są w zgodzie');
  } finally {
    await context.close();
  }
});

// The daemon went away after it had said the folders are in step: the
// runner keeps that last state and its time, and the heading must not go on
// claiming it in the accent colour above the "not answering" card.
test('without the service the heading says the last known state and since when, not that the folders are in step', async () => {
  const heading = (page) => text(page, '#hero h1').then((t) => t.replace(/\s+/g, ' ').trim());
  const inStep = withRevision(fixture('snapshot-connected.json'), 2);
  assert.equal(inStep.last_refresh, '2026-03-05T11:59:50Z');
  const lastKnown = { ...inStep, connected: false, stale: true };
  const table = [
    ['en-GB', lastKnown, 'Last known state from 03/05/2026, 11:59 AM.', 'Your folders are in step'],
    ['pl-PL', lastKnown, 'Ostatni znany stan z 05.03.2026, 11:59.', 'Twoje foldery są w zgodzie'],
    ['en-GB', { ...lastKnown, last_refresh: '' }, 'No saved state.', 'Your folders are in step'],
  ];
  for (const [locale, offline, want, back] of table) {
    const opened = await showing(offline, { locale, timezoneId: 'UTC' });
    const { page, record, context } = opened;
    try {
      assert.ok(await visible(page, '#offline-card'), locale);
      assert.equal(await heading(page), want, locale);
      assert.equal(await visible(page, '#hero h1 em'), false, `${locale}: no accent`);

      // The answer comes back: the live state words the heading again.
      await push(opened, { ...inStep, revision: 3 });
      assert.equal(await heading(page), back, locale);
      assert.ok(await visible(page, '#hero h1 em'), `${locale}: the accent`);
      assert.deepEqual(record.errors, []);
    } finally {
      await context.close();
    }
  }
});

test('a change of language while the service is away words the last known state with its time', async () => {
  const lastKnown = { ...withRevision(fixture('snapshot-connected.json'), 2), connected: false, stale: true };
  const { page, context } = await showing(lastKnown, { locale: 'pl-PL', timezoneId: 'UTC' });
  try {
    await page.click('#language-button');
    await page.click('input[name="tavrel-language"][value="en"]');
    await waitFor(async () => (await text(page, '#hero h1')).trim() === 'Last known state from 03/05/2026, 11:59 AM.',
      'the English heading with its time');
    assert.equal(await visible(page, '#hero h1 em'), false);
  } finally {
    await context.close();
  }
});

test('gesture buttons of the cards and alerts send their rows in the request', async () => {
  const opened = await showing(withRevision(fixture('snapshot-cards.json'), 2));
  const { page, record, context } = opened;
  try {
    await page.click('[data-region="decisions"] button[data-action="resolve_commit_recovery"]');
    await page.click('[data-card="locks"] button[data-action="request_lock_release"]');
    await page.click('[data-card="update"] button[data-action="update_apply"]');
    await waitFor(() => triggers(record).length === 3, 'three gestures');
    assert.deepEqual(triggers(record), [
      { kind: 'resolve_commit_recovery', repo_id: 'repo-desk', server_id: 'srv-1' },
      { kind: 'request_lock_release', server_id: 'srv-1', reservation_id: 'res-1', path: 'plan.txt' },
      { kind: 'update_apply' },
    ]);
  } finally {
    await context.close();
  }
});

test('a lock-release decision is sent once and disables its row and dialog buttons together', async () => {
  const answer = deferred();
  const s = withRevision(fixture('snapshot-cards.json'), 2);
  const opened = await showing(s, { trigger: () => answer.promise });
  const { page, record, context } = opened;
  try {
    await page.click('[data-region="lock-requests"] [data-open]');
    assert.ok(await visible(page, '[data-dialog="lock-release"]'));
    assert.equal(await page.evaluate(() => document.activeElement.matches('[data-dialog="lock-release"] [data-close]')), true);
    await page.click('[data-dialog="lock-release"] [data-decide="accept"]');
    await page.evaluate(() => document.querySelector('[data-lock-release-request-id="lrr-1"] [data-decision="accept"]').click());
    const disabled = await page.evaluate(() => ({
      row: document.querySelector('[data-lock-release-request-id="lrr-1"] [data-decision="accept"]').disabled,
      dialog: document.querySelector('[data-dialog="lock-release"] [data-decide="accept"]').disabled,
      status: document.querySelector('[data-dialog="lock-release"] .dialog-status').textContent,
    }));
    assert.deepEqual(disabled, { row: true, dialog: true, status: 'Wysyłanie decyzji…' });
    answer.resolve({ accepted: true });
    await waitFor(
      () => page.evaluate(() => !document.querySelector('[data-dialog="lock-release"] [data-decide="accept"]').disabled),
      'the decision to end',
    );
    assert.deepEqual(triggers(record), [{ kind: 'accept_lock_release', lock_release_request_id: 'lrr-1' }]);
    // The decided request leaves the Snapshot: the dialog moves to the other.
    const next = withRevision(s, 3);
    next.lock_release_requests = next.lock_release_requests.slice(1);
    await push(opened, next);
    assert.ok((await text(page, '[data-dialog="lock-release"] h2')).includes('notes.txt'));
    const none = withRevision(s, 4);
    none.lock_release_requests = [];
    await push(opened, none);
    assert.equal(await visible(page, '[data-dialog="lock-release"]'), false);
  } finally {
    await context.close();
  }
});

test('an acknowledgement waits for its Snapshot, moves on, and is released after 8 s without one', async () => {
  const s = withRevision(fixture('snapshot-cards.json'), 2);
  const opened = await showing(s, { clock: true });
  const { page, record, context } = opened;
  try {
    await page.click('[data-region="announcement"] [data-open]');
    assert.ok((await text(page, '[data-dialog="announcement"] h2')).includes('Maintenance tonight'));
    assert.equal(await page.evaluate(() => document.activeElement.matches('[data-ack]')), true);
    await page.click('[data-dialog="announcement"] [data-ack]');
    await waitFor(() => triggers(record).length === 1, 'the acknowledgement');
    assert.deepEqual(triggers(record), [{ kind: 'ack_notice', notice_id: 'n-1' }]);
    assert.equal(await page.evaluate(() => document.querySelector('[data-ack]').disabled), true);
    const read = withRevision(s, 3);
    read.notices[0].acked = true;
    await push(opened, read);
    assert.ok((await text(page, '[data-dialog="announcement"] h2')).includes('New layout'));
    await page.click('[data-dialog="announcement"] [data-ack]');
    await waitFor(() => triggers(record).length === 2, 'the second acknowledgement');
    assert.equal(await page.evaluate(() => document.querySelector('[data-ack]').disabled), true);
    await page.clock.runFor(8000);
    await waitFor(() => page.evaluate(() => !document.querySelector('[data-ack]').disabled), 'the release of the mark');
    const allRead = withRevision(read, 4);
    allRead.notices[1].acked = true;
    await page.click('[data-dialog="announcement"] [data-ack]');
    await waitFor(() => triggers(record).length === 3, 'the third acknowledgement');
    await push(opened, allRead);
    assert.equal(await visible(page, '[data-dialog="announcement"]'), false);
  } finally {
    await context.close();
  }
});

test('Escape closes the lock-release dialog before the announcement one, and Tab cycles inside it', async () => {
  const opened = await showing(withRevision(fixture('snapshot-cards.json'), 2));
  const { page, context } = opened;
  try {
    await page.click('[data-region="lock-requests"] [data-open]');
    const focusOrder = [];
    for (let i = 0; i < 4; i += 1) {
      await page.keyboard.press('Tab');
      focusOrder.push(await page.evaluate(() => document.activeElement.textContent));
    }
    assert.deepEqual(focusOrder, ['Następna prośba', 'Zachowaj', 'Zwolnij', '×']);
    await page.keyboard.press('Shift+Tab');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Zwolnij');
    await page.keyboard.press('Escape');
    assert.equal(await visible(page, '[data-dialog="lock-release"]'), false);
    assert.equal(await page.evaluate(() => document.activeElement.matches('[data-region="lock-requests"] [data-open]')), true);
    // The host's request for an announcement closes the lock dialog first.
    await page.click('[data-region="lock-requests"] [data-open]');
    await deliver(page, 'tavrel:open-announcement', null);
    assert.equal(await visible(page, '[data-dialog="lock-release"]'), false);
    assert.ok(await visible(page, '[data-dialog="announcement"]'));
    await page.keyboard.press('Escape');
    assert.equal(await visible(page, '[data-dialog="announcement"]'), false);
    await deliver(page, 'tavrel:open-journal', null);
    assert.ok((await text(page, '[data-dialog="journal"]')).includes('05:03:2026 11:40'));
    await page.keyboard.press('Escape');
    assert.equal(await visible(page, '[data-dialog="journal"]'), false);
  } finally {
    await context.close();
  }
});

// One long wait, driven as the action controller drives it: stages arrive as
// events, the clock is the page's own under the test's hand.
test('the long-wait overlay follows its progress events, offers the background after 10 s and stays parked', async () => {
  const s = withRevision(fixture('snapshot-1000.json'), 2);
  const opened = await showing(s, { clock: true });
  const { page, record, context } = opened;
  // The page's time stands still but for the test's steps, so that the
  // elapsed time shown is the 10 s run below, however slowly the machine
  // drives the page meanwhile.
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
  const started = await page.evaluate(() => new Date(Date.now()).toISOString());
  const overlay = () => text(page, '.progress-overlay');
  try {
    const cases = [
      // An own measure: bytes give the share.
      [{ id: 'a', presentation_key: 'progress.publishStage', presentation_args: {}, title: 'Publikacja', text: 'Wysyłanie', started_at: started,
        measure: { files_done: 1, files_total: 4, bytes_sent: 1024, bytes_total: 4096 } }, ['Publikacja', 'Wysyłanie', '25%', 'Wysłano 1 z 4 plików']],
      // The folder's counters by its path, written another way.
      [{ id: 'b', presentation_args: { path: '\\HOME\\ala\\folders\\folder-0000\\' }, title: 'Folder', text: 'Pierwsza publikacja', started_at: started },
        ['Folder', '12%']],
      // A hydration stage has no measure even on a folder that has one.
      [{ id: 'c', presentation_key: 'progress.anchor', presentation_args: { path: '/home/ala/folders/folder-0000' }, title: 'Kotwica', text: 'Zakładanie' },
        ['Kotwica', 'Zakładanie']],
    ];
    for (const [item, wants] of cases) {
      await deliver(page, 'tavrel:progress', { items: [item] });
      const got = await overlay();
      for (const want of wants) assert.ok(got?.includes(want), `${item.id}: ${JSON.stringify(got)} has ${want}`);
      const bar = await page.evaluate(() => ({
        hidden: document.querySelector('.progress-bar').hidden,
        width: document.querySelector('.progress-bar span').dataset.width,
        style: document.querySelector('.progress-bar span').style.width,
      }));
      if (item.id === 'c') assert.equal(bar.hidden, true);
      if (item.id === 'a') assert.deepEqual(bar, { hidden: false, width: '25.0', style: '25%' });
    }
    assert.equal(await page.$('[data-park]'), null);
    await page.clock.runFor(10000);
    // A later stage started a moment ago: the offer counts from the first.
    await deliver(page, 'tavrel:progress', { items: [{ id: 'd', title: 'Etap', text: 'Dalej', started_at: new Date().toISOString() }] });
    await waitFor(() => page.$('[data-park]'), 'the background offer');
    assert.ok((await overlay()).includes('Upłynęło 0:10'));
    await page.click('[data-park]');
    assert.equal(await page.$('.progress-overlay'), null);
    await deliver(page, 'tavrel:progress', { items: [{ id: 'e', title: 'Następny etap', text: 'Jeszcze' }] });
    assert.equal(await page.$('.progress-overlay'), null);
    assert.ok((await text(page, '#notification-dock .progress-strip')).includes('Następny etap · Jeszcze · Upłynęło 0:10'));
    await page.click('.progress-strip');
    assert.ok((await overlay()).includes('Następny etap'));
    await deliver(page, 'tavrel:progress', { items: 'none' });
    assert.equal(await page.$('.progress-overlay, .progress-strip'), null);
    assert.deepEqual(record.violations, []);
    assert.deepEqual(record.errors, []);
  } finally {
    await context.close();
  }
});

test('markup and script in every server text of the cards and dialogs run nothing and break no policy', async () => {
  const hostile = withRevision(fixture('snapshot-hostile.json'), 2);
  const opened = await showing(hostile);
  const { page, record, context } = opened;
  try {
    await page.click('[data-toggle="detached"]');
    await page.click('[data-region="lock-requests"] [data-open]');
    const lockDialog = await text(page, '[data-dialog="lock-release"]');
    await page.keyboard.press('Escape');
    await page.click('[data-card="announcements"] [data-open="notice"]');
    const noticeDialog = await text(page, '[data-dialog="announcement"]');
    await page.keyboard.press('Escape');
    await page.click('[data-card="activity"] [data-open="journal"]');
    const journalDialog = await text(page, '[data-dialog="journal"]');
    await deliver(page, 'tavrel:progress', {
      items: [{ id: 'x', title: hostile.repositories[0].display_name, text: hostile.servers[0].display_name }],
    });
    const shown = await page.evaluate(() => ({
      ran: globalThis.__pwned ?? null,
      injected: document.querySelectorAll('#banners script, #banners img, #side-column script, #side-column img, .dialog-host script, .dialog-host img, .progress-overlay img').length,
      banners: document.getElementById('banners').textContent,
      cards: document.getElementById('side-column').textContent,
      overlay: document.querySelector('.progress-overlay').textContent,
    }));
    assert.equal(shown.ran, null);
    assert.equal(shown.injected, 0);
    const texts = [
      [shown.banners, hostile.pending_actions[0].label],
      [shown.banners, hostile.repositories[0].display_name],
      [shown.cards, hostile.update.summary],
      [shown.cards, hostile.update.available_version],
      [shown.cards, hostile.reservations[0].path],
      [shown.cards, hostile.reservations[0].owner_label],
      [shown.cards, hostile.lock_release_requests[0].counterparty_realm_alias],
      [shown.cards, hostile.notices[0].title],
      [shown.cards, hostile.detachments[0].working_copies[0]],
      [shown.cards, hostile.journal[0].summary],
      [shown.cards, hostile.public_shares[0].address],
      [shown.cards, hostile.public_shares[0].repository],
      [shown.cards, hostile.servers[0].display_name],
      [lockDialog, hostile.lock_release_requests[0].path],
      [noticeDialog, hostile.notices[0].title],
      [journalDialog, hostile.journal.find((e) => e.diagnostics)?.diagnostics ?? ''],
      [shown.overlay, hostile.servers[0].display_name],
    ];
    for (const [where, want] of texts) assert.ok(want && where.includes(want), JSON.stringify(want));
    assert.deepEqual(record.violations, []);
    assert.deepEqual(record.errors, []);
    assert.deepEqual(record.dialogs, []);
  } finally {
    await context.close();
  }
});

test('shares are grouped by server, selected within one server, and revoked together', async () => {
  const answer = { accepted: true };
  const opened = await showing(withRevision(fixture('snapshot-cards.json'), 2), { trigger: () => answer });
  const { page, record, context } = opened;
  try {
    const groups = await page.$$eval('[data-card="shares"] .share-group strong', (g) => g.map((x) => x.textContent));
    assert.deepEqual(groups, ['Studio', 'Backup']);
    assert.equal(await text(page, '[data-card="shares"] .card-badge'), '3');
    const box = (id) => `[data-card="shares"] [data-channel-id="${id}"] [data-select-share]`;
    await page.check(box('ch-1'));
    await page.check(box('ch-2'));
    assert.equal(await text(page, '[data-card="shares"] .share-selection span'), 'Zaznaczono 2');
    // A share of another server starts a new selection.
    await page.check(box('ch-3'));
    const checked = await page.$$eval('[data-card="shares"] [data-select-share]', (b) =>
      b.filter((x) => x.checked).map((x) => x.closest('[data-channel-id]').dataset.channelId));
    assert.deepEqual(checked, ['ch-3']);
    await page.click('[data-card="shares"] [data-revoke-selected]');
    await waitFor(() => triggers(record).length === 1, 'the bulk revocation');
    assert.deepEqual(triggers(record), [{ kind: 'revoke_public_shares', server_id: 'srv-3', channel_ids: ['ch-3'] }]);
    await waitFor(async () => (await page.$('[data-card="shares"] .share-selection')) === null, 'the selection cleared');
    await page.click('[data-card="shares"] [data-share-server="srv-1"] [data-revoke-all]');
    await waitFor(() => triggers(record).length === 2, 'the server\'s revocation');
    assert.deepEqual(triggers(record)[1], { kind: 'revoke_public_shares', server_id: 'srv-1', channel_ids: ['ch-2', 'ch-1'] });
    // A row's own revocation is a gesture of its share.
    await page.click('[data-card="shares"] [data-channel-id="ch-1"] [data-action="revoke_public_share"]');
    await waitFor(() => triggers(record).length === 3, 'the row\'s revocation');
    assert.deepEqual(triggers(record)[2], { kind: 'revoke_public_share', server_id: 'srv-1', channel_id: 'ch-1' });
  } finally {
    await context.close();
  }
});

test('a selected share that is no longer revocable is dropped at the next Snapshot', async () => {
  const s = withRevision(fixture('snapshot-cards.json'), 2);
  const opened = await showing(s);
  const { page, context } = opened;
  try {
    await page.check('[data-card="shares"] [data-channel-id="ch-1"] [data-select-share]');
    await page.check('[data-card="shares"] [data-channel-id="ch-2"] [data-select-share]');
    const next = withRevision(s, 3);
    next.public_shares.find((x) => x.channel_id === 'ch-1').can_revoke = false;
    await push(opened, next);
    assert.equal(await text(page, '[data-card="shares"] .share-selection span'), 'Zaznaczono 1');
  } finally {
    await context.close();
  }
});

test('the version dialog words the update state and its buttons follow it', async () => {
  const s = withRevision(fixture('snapshot-cards.json'), 2);
  const opened = await showing(s);
  const { page, record, context } = opened;
  const status = () => text(page, '[data-dialog="version"] .dialog-status');
  const actions = () => page.$$eval('[data-dialog="version"] [data-action]', (b) => b.map((x) => `${x.dataset.action}${x.disabled ? ' off' : ''}`));
  try {
    await page.click('#version-pill');
    assert.equal(await page.evaluate(() => document.activeElement.matches('[data-dialog="version"] [data-close]')), true);
    assert.equal(await status(), 'Dostępna wersja 1.5.0 (zainstalowana: 1.4.0). Pobieranie: 1 MB z 4 MB');
    assert.deepEqual(await actions(), ['update_plan', 'update_apply']);
    const cases = [
      [{ state: 'restart_required', restart_required: false }, [], 'Uruchom Tavrel ponownie, aby dokończyć aktualizację.', ['restart_tavrel']],
      [{ state: 'store', available_version: '2.0.0' }, [], 'Aktualizacjami zarządza sklep z aplikacjami.', []],
      [null, [], 'Brak informacji o aktualizacjach.', []],
      [{ state: 'available', available_version: '1.5.0', download: 'failed' }, [{ id: 'u', kind: 'update_apply', phase: 'running' }],
        'Dostępna wersja 1.5.0 (zainstalowana: nieznane wydanie). Pobieranie nie powiodło się', ['update_plan off', 'update_apply off']],
    ];
    let revision = 3;
    for (const [update, pendingActions, wantStatus, wantActions] of cases) {
      const next = withRevision(s, revision++);
      next.update = update;
      next.pending_actions = pendingActions;
      await push(opened, next);
      assert.equal(await status(), wantStatus, JSON.stringify(update));
      assert.deepEqual(await actions(), wantActions, JSON.stringify(update));
      // A restart without its flag shows no update card, only the dialog's button.
      if (update?.state === 'restart_required') assert.equal(await visible(page, '[data-card="update"]'), false);
    }
    await page.keyboard.press('Escape');
    assert.equal(await visible(page, '[data-dialog="version"]'), false);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'version-pill');
    assert.deepEqual(record.errors, []);
  } finally {
    await context.close();
  }
});

test('the deleted-copy dialog explains the kept copy, follows the Snapshot and sends the detach', async () => {
  const s = withRevision(fixture('snapshot-cards.json'), 2);
  const opened = await showing(s);
  const { page, record, context } = opened;
  const info = '.folder-row[data-repo-id="repo-gone"] button[data-action="deleted_copy_info"]';
  try {
    await page.click(info);
    const shown = (await text(page, '[data-dialog="deleted-copy"]')).replace(/\s+/g, ' ');
    for (const want of ['Retired', '/home/ala/Retired', 'kopia ma lokalne zmiany', 'sprzątanie zakończone', 'Diagnostyka', 'Odłączenie zostawia pliki']) {
      assert.ok(shown.includes(want), `${JSON.stringify(shown)} has ${want}`);
    }
    assert.equal(await page.evaluate(() => document.activeElement.matches('[data-dialog="deleted-copy"] [data-close]')), true);
    const waiting = withRevision(s, 3);
    Object.assign(waiting.repositories.find((r) => r.id === 'repo-gone'), { can_detach_local_copy: false, local_cleanup_pending: true });
    await push(opened, waiting);
    assert.equal(await page.evaluate(() => document.querySelector('[data-detach]').disabled), true);
    assert.ok((await text(page, '[data-dialog="deleted-copy"]')).includes('Odłączenie będzie możliwe po sprzątaniu.'));
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => document.querySelector('[data-dialog="deleted-copy"]').open), false);
    assert.equal(await page.evaluate((sel) => document.activeElement === document.querySelector(sel), info), true);
    await push(opened, withRevision(s, 4));
    await page.click(info);
    await page.click('[data-dialog="deleted-copy"] [data-detach]');
    await waitFor(() => triggers(record).length === 1, 'the detach');
    assert.deepEqual(triggers(record), [{ kind: 'detach_repository', repo_id: 'repo-gone', server_id: 'srv-1' }]);
    assert.equal(await page.evaluate(() => document.querySelector('[data-dialog="deleted-copy"]').open), false);
    // A folder that no longer qualifies closes its open dialog.
    await page.click(info);
    const back = withRevision(s, 5);
    back.repositories.find((r) => r.id === 'repo-gone').local_copy_preserved = false;
    await push(opened, back);
    assert.equal(await page.evaluate(() => document.querySelector('[data-dialog="deleted-copy"]').open), false);
  } finally {
    await context.close();
  }
});

test('the pause and memory banners word each state, and the same decision is not written again', async () => {
  const s = withRevision(fixture('snapshot-cards.json'), 2);
  const opened = await showing(s);
  const { page, context } = opened;
  try {
    await page.evaluate(() => {
      document.querySelector('[data-region="decisions"] .decision-alert').__kept = true;
    });
    const cases = [
      [{ manual: false, draft: true, draining: false }, 'ok', 'Synchronizacja wstrzymana na czas szkicu', null],
      [{ manual: true, draft: true, draining: false }, 'recovery_required', 'Synchronizacja wstrzymana ręcznie i na czas szkicu', 'Po kłopotach z pamięcią potrzebne jest odzyskiwanie.'],
      [{ manual: true, draft: false, draining: true }, 'restarting', 'Wstrzymywanie po bieżącej publikacji…', 'Tavrel uruchamia się ponownie, by zwolnić pamięć.'],
      [{ manual: false, draft: false, draining: true }, 'warning', null, 'Tavrel używa dużo pamięci.'],
    ];
    let revision = 3;
    for (const [pause, phase, pauseText, memoryText] of cases) {
      const next = withRevision(s, revision++);
      next.sync_pause = pause;
      next.memory_safety = { ...next.memory_safety, phase };
      await push(opened, next);
      const got = await page.evaluate(() => ({
        pause: document.querySelector('[data-region="pause"]').hidden ? null : document.querySelector('[data-region="pause"]').textContent,
        memory: document.querySelector('[data-region="memory"]').hidden ? null : document.querySelector('[data-region="memory"]').textContent,
        paused: document.getElementById('pulse').hasAttribute('data-paused'),
      }));
      assert.deepEqual(got, { pause: pauseText, memory: memoryText, paused: pauseText !== null }, JSON.stringify(pause));
    }
    assert.equal(await page.evaluate(() => document.querySelector('[data-region="decisions"] .decision-alert').__kept), true);
  } finally {
    await context.close();
  }
});
