// The public shares card: the shares in Snapshot order under a header per
// server, each row's policy and its buttons, and the selection of one
// server's revocable shares for a bulk revocation.
import { t } from './i18n.js';
import { gestureReenableMs, refusalMessage } from './gestures.js';
import { esc, shortTime, show, writeRegion } from './card-text.js';

function serverLabel(s, id) {
  const server = (s.servers ?? []).find((x) => x.id === id);
  return server?.display_name || server?.realm_alias || id || t('share.server');
}

function stateText(state) {
  const key = { active: 'share.active', revoked: 'share.revoked', deleted: 'share.deleted' }[state];
  return key ? t(key) : state || t('share.unknown');
}

function row(s, share, selected) {
  const what = `${esc(share.address || t('share.default'))}</strong><span>${esc(share.repository || share.repo_id)} · ${esc(t('share.files', { count: Number(share.object_count) || 0 }))} · ${esc(t(share.follow_head ? 'share.follow' : 'share.frozen'))} · ${esc(shortTime(share.updated_at))}</span>`;
  const open = share.can_open
    ? `<button type="button" class="share-open" data-action="manage_public_shares" aria-label="${esc(t('share.openName', { name: share.address || t('share.default') }))}"><strong>${what}</button>`
    : `<div class="share-open is-inert"><strong>${what}<span>${esc(t(share.stale ? 'share.awaitingRefresh' : 'ui.unavailable'))}</span></div>`;
  const audience = Number(share.recipient_count) > 0 ? t('share.recipients', { count: Number(share.recipient_count) }) : t('share.open');
  const stale = share.stale
    ? ` · ${t(s.connected ? 'summary.lastKnownUnverified' : 'summary.lastKnown')} ${shortTime(share.observed_at)}`
    : '';
  const box = share.can_revoke
    ? `<input type="checkbox" data-select-share${selected ? ' checked' : ''} aria-label="${esc(share.address || t('share.default'))}">`
    : '';
  const revoke = share.can_revoke ? `<button type="button" data-action="revoke_public_share">${esc(t('share.revoke'))}</button>` : '';
  return `<li class="share-row" data-channel-id="${esc(share.channel_id)}" data-server-id="${esc(share.server_id)}">${box}${open}<span class="share-policy">${esc(stateText(share.state))} · ${esc(audience)} · ${esc(t('share.lifetime'))}${esc(stale)}</span>${revoke}</li>`;
}

// ctx: { trigger(request), toast(t) }; toggle(open) is the markup of the
// card's chevron.
export function createShareCard(section, ctx, toggle = () => '') {
  const selection = { server: null, channels: new Set() };
  let last = null;

  function revocable(s) {
    return new Map((Array.isArray(s.public_shares) ? s.public_shares : []).filter((x) => x.can_revoke).map((x) => [x.channel_id, x]));
  }

  let open = true;
  function render(s, isOpen = open) {
    last = s;
    open = isOpen;
    const shares = Array.isArray(s.public_shares) ? s.public_shares : [];
    const visible = s.public_shares_known === true && shares.length > 0;
    show(section, visible);
    if (!visible) {
      selection.channels.clear();
      writeRegion(section, '');
      return;
    }
    const can = revocable(s);
    for (const id of [...selection.channels]) {
      if (can.get(id)?.server_id !== selection.server) selection.channels.delete(id);
    }
    if (selection.channels.size === 0) selection.server = null;
    const active = shares.filter((x) => x.state === 'active').length;
    const badge = active === shares.length ? String(active) : `${active}/${shares.length}`;
    const parts = [];
    let server = null;
    for (const share of shares) {
      if (share.server_id !== server) {
        server = share.server_id;
        const own = shares.some((x) => x.server_id === server && x.can_revoke);
        parts.push(`<li class="share-group" data-share-server="${esc(server)}"><strong>${esc(serverLabel(s, server))}</strong>${own ? `<button type="button" data-revoke-all>${esc(t('share.all'))}</button>` : ''}</li>`);
      }
      parts.push(row(s, share, selection.channels.has(share.channel_id)));
    }
    const bar = selection.channels.size > 0
      ? `<div class="share-selection"><span>${esc(t('share.selected', { count: selection.channels.size }))}</span><button type="button" data-revoke-selected>${esc(t('share.bulk'))}</button></div>`
      : '';
    writeRegion(
      section,
      `<header><h3>${esc(t('share.title'))}</h3><span class="card-badge">${esc(badge)}</span>${toggle(open)}</header>${open ? `${bar}<ul class="share-list">${parts.join('')}</ul>` : ''}`,
    );
  }

  async function revokeAll(button, serverId, channels) {
    if (channels.length === 0) return;
    button.disabled = true;
    try {
      const answer = await ctx.trigger({ kind: 'revoke_public_shares', server_id: serverId, channel_ids: channels });
      if (answer?.accepted === true) {
        selection.channels.clear();
        selection.server = null;
        if (last) render(last);
      } else ctx.toast({ level: 'normal', title: t('ui.actionUnavailable'), message: refusalMessage(answer, t) });
    } catch (error) {
      ctx.toast({ level: 'critical', title: t('ui.intentFailed'), message: String(error?.message ?? error) });
    } finally {
      setTimeout(() => {
        button.disabled = false;
      }, gestureReenableMs);
    }
  }

  section.addEventListener('change', (event) => {
    const box = event.target.closest('[data-select-share]');
    if (!box || !last) return;
    const share = revocable(last).get(box.closest('[data-channel-id]').dataset.channelId);
    if (!share) return;
    if (box.checked) {
      if (selection.server !== share.server_id) selection.channels.clear();
      selection.server = share.server_id;
      selection.channels.add(share.channel_id);
    } else selection.channels.delete(share.channel_id);
    render(last);
  });
  section.addEventListener('click', (event) => {
    if (!last) return;
    const all = event.target.closest('[data-revoke-all]');
    const selected = event.target.closest('[data-revoke-selected]');
    if (all) {
      const serverId = all.closest('[data-share-server]').dataset.shareServer;
      const ids = [...revocable(last).values()].filter((x) => x.server_id === serverId).map((x) => x.channel_id);
      revokeAll(all, serverId, [...new Set(ids.filter(Boolean))]);
    } else if (selected) {
      revokeAll(selected, selection.server, [...selection.channels].filter(Boolean));
    }
  });

  return { render, selection };
}
