// The deleted-copy dialog: a folder deleted on the server whose local copy
// was kept, explained, with the detach gesture that the action controller
// checks again on its own.
import { t } from './i18n.js';
import { refusalMessage } from './gestures.js';
import { esc, writeRegion } from './card-text.js';

const qualifies = (s, repoId, serverId) =>
  (s?.repositories ?? []).find((r) => r.id === repoId && r.server_id === serverId && r.server_deleted && r.local_copy_preserved);

// ctx: { snapshot(), trigger(request), toast(t) }.
export function createDeletedCopyDialog(host, ctx) {
  const dialog = document.createElement('dialog');
  dialog.className = 'dialog deleted-copy-dialog';
  dialog.dataset.dialog = 'deleted-copy';
  dialog.innerHTML = '<div class="dialog-body"></div>';
  host.append(dialog);
  const subject = { repoId: null, serverId: null, opener: null };

  function close() {
    if (dialog.open) dialog.close();
  }
  dialog.addEventListener('close', () => {
    const opener = subject.opener;
    subject.repoId = null;
    subject.serverId = null;
    subject.opener = null;
    if (opener && document.contains(opener)) opener.focus();
    else document.getElementById('version-pill')?.focus();
  });

  function render() {
    if (!dialog.open) return;
    const repo = qualifies(ctx.snapshot(), subject.repoId, subject.serverId);
    if (!repo) return close();
    const status = { clean: 'copy.clean', changed: 'copy.changed' }[repo.local_copy_status] ?? 'copy.unverified';
    const help = repo.can_detach_local_copy ? 'copy.detachHelp' : repo.local_cleanup_pending ? 'copy.waitCleanup' : 'copy.waitDaemon';
    writeRegion(
      dialog.firstElementChild,
      `<button type="button" class="dialog-close" data-close aria-label="${esc(t('action.close'))}">×</button><h2>${esc(repo.display_name || repo.id)}</h2><p class="copy-path">${esc(repo.local_path || t('copy.noPath'))}</p><p>${esc(t('copy.description'))}</p><p>${esc(t(status))} · ${esc(t(repo.local_cleanup_pending ? 'copy.cleanupPending' : 'copy.cleanupDone'))}</p>${repo.cleanup_error ? `<details><summary>${esc(t('deleted.diagnostics'))}</summary><pre>${esc(repo.cleanup_error)}</pre></details>` : ''}<div class="dialog-actions"><button type="button" data-detach${repo.can_detach_local_copy ? '' : ' disabled'}>${esc(t('deleted.detach'))}</button></div><p class="dialog-help">${esc(t(help))}</p>`,
    );
  }

  function open(button) {
    const repoId = button.closest('.folder-row')?.dataset.repoId ?? '';
    const serverId = button.closest('.server-panel')?.dataset.serverId ?? '';
    if (!qualifies(ctx.snapshot(), repoId, serverId)) return;
    Object.assign(subject, { repoId, serverId, opener: button });
    dialog.showModal();
    render();
    dialog.querySelector('[data-close]').focus();
  }

  async function detach() {
    const request = { kind: 'detach_repository', repo_id: subject.repoId, server_id: subject.serverId };
    close();
    try {
      const answer = await ctx.trigger(request);
      if (answer?.accepted !== true) ctx.toast({ level: 'normal', title: t('ui.actionUnavailable'), message: refusalMessage(answer, t) });
    } catch (error) {
      ctx.toast({ level: 'critical', title: t('ui.intentFailed'), message: String(error?.message ?? error) });
    }
  }

  dialog.addEventListener('click', (event) => {
    if (event.target === dialog || event.target.closest('[data-close]')) close();
    else if (event.target.closest('[data-detach]')) detach();
  });
  return { open, render };
}
