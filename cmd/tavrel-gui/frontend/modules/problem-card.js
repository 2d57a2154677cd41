// The folder window's problem card: what currently blocks the folder, built
// as elements from the snapshot's problem record (server texts stay text).
import { t } from './i18n.js';
import { element } from './window-page.js';

// The card's content for a problem, or null when no card is shown. onAction
// runs the card's own action (the editing-policy change of a lease).
export function problemCard(problem, onAction) {
  if (!problem || typeof problem !== 'object') return null;
  const kind = String(problem.kind ?? '');
  const card = document.createDocumentFragment();
  if (kind === 'conversion') {
    card.append(element('h2', 'problem-title', t('conversion.stopped')));
    card.append(element('p', 'problem-reason', problem.reason ?? ''));
    if (problem.path) card.append(element('p', 'problem-path', t('conversion.recovery', { path: problem.path })));
    return card;
  }
  if (kind !== 'borrow_pending') return null;
  card.append(element('h2', 'problem-title', t('problem.borrowPending.title')));
  card.append(element('p', '', t('problem.borrowPending.text', { path: problem.path || '—' })));
  if (problem.holder) card.append(element('p', '', t('problem.heldBy', { holder: problem.holder })));
  if (Number(problem.more) > 0) card.append(element('p', '', t('problem.borrowPending.more', { count: problem.more })));
  if (problem.reason && problem.code) {
    card.append(element('p', '', t('problem.reason', { reason: problem.reason, code: problem.code })));
  } else if (problem.code) {
    card.append(element('p', '', t('problem.code', { code: problem.code })));
  }
  const owner = problem.remedy === 'disable_editing_lock';
  card.append(element('p', 'problem-remedy', t(owner ? 'problem.borrowPending.remedyOwner' : 'problem.borrowPending.remedyGuest')));
  if (owner && problem.action_id) {
    const button = element('button', 'button warning', t('repoAction.disable_editing_lock.label'));
    button.type = 'button';
    button.dataset.action = problem.action_id;
    button.addEventListener('click', () => onAction(problem.action_id, button));
    card.append(button);
  }
  return card;
}

// A key of the card's content, so that it is rebuilt only when it changes.
export const problemKey = (problem) => JSON.stringify(problem ?? null);
