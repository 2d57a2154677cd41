// Gestures: a click on a button that names a gesture kind (data-action)
// becomes one Trigger request composed from the button's surroundings. The
// host answers at once whether the intent was queued; a refusal or a failed
// call shows a toast. A button is never sent twice within the re-enable
// delay, even when the list re-renders it meanwhile.

export const gestureReenableMs = 450;

// Reason or code of a refused gesture -> the catalogue key of its text.
export const refusalKeys = Object.freeze({
  action_disconnected: 'error.action_disconnected',
  action_stale: 'error.action_stale',
  action_repository_missing: 'error.action_repository_missing',
  action_repository_initializing: 'error.action_repository_initializing',
  action_not_attached: 'error.action_not_attached',
  action_read_only: 'error.action_read_only',
  action_capability_unavailable: 'error.action_capability_unavailable',
  actions_unavailable: 'error.actionsUnavailable',
  action_unavailable: 'error.actionUnavailable',
  action_queue_busy: 'error.queueBusy',
});

// Kinds whose buttons are not gestures: they open a window or a dialog of
// their own.
const notGestures = new Set(['browse_head', 'deleted_copy_info']);
// Lock-release decisions go through their dialog's own path.
const ownPath = new Set(['accept_lock_release', 'dismiss_lock_release']);

// What gives a gesture its meaning: a row, a server, or a global group. A
// decision alert stands for its folder's row.
const rowSelector = '.folder-row, [data-gesture-row]';
const contexts =
  '.folder-row, [data-gesture-row], .server-panel, [data-reservation-id], [data-lock-release-request-id], [data-notice-id], [data-channel-id], [data-global-actions], .titlebar';

const attr = (button, selector, name) => button.closest(selector)?.getAttribute(name) ?? '';

// The request of a gesture button; null when the button means nothing here.
export function gestureRequest(button) {
  const kind = button.getAttribute('data-action') ?? '';
  if (kind === '' || notGestures.has(kind) || ownPath.has(kind)) return null;
  if (!button.closest(contexts)) return null;
  const request = {
    kind,
    repo_id: attr(button, rowSelector, 'data-repo-id'),
    server_id: attr(button, '[data-server-id]', 'data-server-id'),
    reservation_id: attr(button, '[data-reservation-id]', 'data-reservation-id'),
    lock_release_request_id: attr(button, '[data-lock-release-request-id]', 'data-lock-release-request-id'),
    notice_id: attr(button, '[data-notice-id]', 'data-notice-id'),
    channel_id: attr(button, '[data-channel-id]', 'data-channel-id'),
    path: button.getAttribute('data-path') ?? '',
  };
  for (const [key, value] of Object.entries(request)) if (value === '' && key !== 'kind') delete request[key];
  return request;
}

// The message of a refused gesture: the reason's text, else the code's,
// else the code itself.
export function refusalMessage(answer, t) {
  for (const value of [answer?.reason, answer?.code]) {
    if (value && refusalKeys[value]) return t(refusalKeys[value]);
  }
  return String(answer?.code ?? answer?.reason ?? '');
}

// A stable name of the button across re-renders of its markup.
function buttonKey(request) {
  return JSON.stringify(request);
}

// Sends the gestures of every button inside root. trigger(request) answers
// the ActionAcceptance; toast({level, title, message}) shows one toast.
export function bindGestures(root, { trigger, toast, t, onAccepted = () => {} }) {
  const inFlight = new Set();
  root.addEventListener('click', async (event) => {
    const button = event.target.closest('button[data-action]');
    if (!button || !root.contains(button) || button.disabled) return;
    const request = gestureRequest(button);
    if (!request) return;
    const key = buttonKey(request);
    if (inFlight.has(key)) return;
    inFlight.add(key);
    button.disabled = true;
    button.dataset.gestureBusy = 'true';
    try {
      const answer = await trigger(request);
      if (answer?.accepted === true) onAccepted(request, answer);
      else toast({ level: 'normal', title: t('ui.actionUnavailable'), message: refusalMessage(answer, t) });
    } catch (error) {
      toast({ level: 'critical', title: t('ui.intentFailed'), message: String(error?.message ?? error) });
    } finally {
      setTimeout(() => {
        inFlight.delete(key);
        delete button.dataset.gestureBusy;
        // A button that the page's state disables (data-gesture-disabled)
        // stays disabled; one drawn anew meanwhile has its own state.
        button.disabled = button.dataset.gestureDisabled === 'true';
      }, gestureReenableMs);
    }
  });
}
