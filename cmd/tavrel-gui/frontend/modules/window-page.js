// What the secondary windows' pages share: the toast stack, the choice
// buttons that stay disabled while their call runs, and the close that goes
// to the window's service (and hides the window itself when that fails).
import { windowOp } from '../runtime.js';
import { t } from './i18n.js';

// A toast of title and message, gone after lifeMs.
export function toast(stack, { title, message, level = 'warning', lifeMs = 5000 }) {
  const el = document.createElement('div');
  el.className = `toast toast-${level}`;
  el.setAttribute('role', 'status');
  const head = document.createElement('strong');
  head.textContent = title;
  const body = document.createElement('span');
  body.textContent = message;
  el.append(head, body);
  stack.append(el);
  setTimeout(() => el.remove(), lifeMs);
  return el;
}

let calls = 0;
// How many choice calls are running: a page rebuilds no button meanwhile.
export const callsInFlight = () => calls;

// Sends one choice from button: disabled while the call runs and again
// enabled after releaseMs. A refusal shows its code as returned (else the
// fallback's text), a failed call the error's message. settled runs once the
// button is back.
// A refusal's code as the toast words it; an action the program has no
// operation for reads as the gestures' refusal does.
function refusalText(code, fallback) {
  if (code === 'actions_unavailable') return t('error.actionsUnavailable');
  if (code !== '') return code;
  return fallback ? t(fallback) : '';
}

export async function sendChoice(stack, button, send, { fallback = '', releaseMs = 450, settled = () => {} } = {}) {
  if (button) button.disabled = true;
  calls += 1;
  let accepted = false;
  try {
    const answer = await send();
    accepted = answer.accepted;
    if (!accepted) {
      toast(stack, { title: t('ui.unavailable'), message: refusalText(answer.code, fallback) });
    }
  } catch (error) {
    toast(stack, { title: t('ui.sendFailed'), message: String(error?.message ?? error), level: 'critical' });
  } finally {
    const release = () => {
      if (button) button.disabled = false;
      calls -= 1;
      settled();
    };
    if (releaseMs > 0) setTimeout(release, releaseMs);
    else release();
  }
  return accepted;
}

// The window's close: the service's Cancel, else the page hides its window.
export async function closeWindow(cancel) {
  try {
    await cancel();
  } catch {
    await windowOp('hide').catch(() => {});
  }
}

// A snapshot worth rendering: a revision above 0 and a context it names.
export function renderable(snapshot, contextOf) {
  return (
    snapshot !== null &&
    typeof snapshot === 'object' &&
    Number(snapshot.revision) > 0 &&
    String(contextOf(snapshot) ?? '') !== ''
  );
}

// A new element of tag with class and text (never markup).
export function element(tag, className, text) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined && text !== null) el.textContent = String(text);
  return el;
}
