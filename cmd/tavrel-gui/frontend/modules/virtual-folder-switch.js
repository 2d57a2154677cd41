// The virtual-folder switch of a server panel. It is offered only where the
// Snapshot carries the server's virtual-folder status; a click asks the host
// for the other state under the Snapshot's revision, one call at a time for
// the whole page, and a refusal shows the text of its code. The page never
// shows the asked-for state itself: the next Snapshot sets the switch.
import { escapeHTML as e } from './escape.js';
import { t } from './i18n.js';

// The switch of one server's header; empty when the Snapshot offers none.
// While a call is out every switch of the page is disabled.
export function virtualFolderSwitchHTML(server, busy = false) {
  const status = server.virtual_folders;
  if (!status || typeof status !== 'object') return '';
  return `<button type="button" class="switch" data-idle-key="virtual-folders" data-virtual-folders aria-pressed="${
    status.enabled === true ? 'true' : 'false'
  }" title="${e(t('virtualFolders.help'))}"${busy ? ' disabled' : ''}>${e(t('virtualFolders.label'))}</button>`;
}

// snapshot() is the Snapshot on the page; call(serverId, enabled, revision)
// the host's DashboardVirtualFolders; refresh() the host's Refresh; changed()
// draws the list again (the switches' disabled state).
export function createVirtualFolderSwitch({ snapshot, call, refresh, toast, changed }) {
  let busy = false;
  const refused = (code) =>
    toast({ level: 'critical', title: t('virtualFolders.label'), message: t(code || 'virtualFolders.notConfirmed') });

  async function toggle(button) {
    if (busy) return;
    const s = snapshot();
    const id = button.closest('.server-panel')?.dataset.serverId;
    const status = s?.servers?.find((server) => server.id === id)?.virtual_folders;
    if (!s || !status) return;
    busy = true;
    changed();
    try {
      const answer = await call(id, status.enabled !== true, Number(s.revision) || 0);
      if (!answer.accepted) refused(answer.code);
    } catch (error) {
      console.debug('Tavrel virtual-folder switch failed', error);
      refused('');
    } finally {
      busy = false;
      changed();
      refresh().catch((error) => console.debug('Tavrel refresh failed', error));
    }
  }

  return {
    get busy() {
      return busy;
    },
    bind(list) {
      list.addEventListener('click', (event) => {
        const button = event.target.closest('button[data-virtual-folders]');
        if (!button || button.disabled) return;
        event.preventDefault();
        toggle(button);
      });
    },
  };
}
