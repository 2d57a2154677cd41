// The header's language popup: radio buttons for "system" and each offered
// language, opened by the language button.
import { escapeHTML } from './escape.js';
import { getLanguagePreference, languages, setLanguagePreference, t } from './i18n.js';

export function initializeLanguageMenu({ button, popup }) {
  if (!button || !popup) return;
  const choices = [['system', null], ...languages.map((l) => [l.code, l.label])];
  popup.innerHTML = choices
    .map(
      ([code, label]) =>
        `<label class="language-choice"><input type="radio" name="tavrel-language" value="${escapeHTML(code)}">` +
        (label === null ? '<span data-i18n="language.system"></span>' : `<span>${escapeHTML(label)}</span>`) +
        '</label>',
    )
    .join('');
  popup.querySelector('[data-i18n="language.system"]').textContent = t('language.system');
  const radios = () => [...popup.querySelectorAll('input[name="tavrel-language"]')];
  const mark = () => {
    for (const radio of radios()) radio.checked = radio.value === getLanguagePreference();
  };
  let pointerChoice = false;
  const isOpen = () => !popup.hidden;
  const open = () => {
    popup.hidden = false;
    button.setAttribute('aria-expanded', 'true');
    mark();
    (radios().find((r) => r.checked) || radios()[0]).focus();
  };
  const close = (refocus) => {
    if (!isOpen()) return;
    popup.hidden = true;
    button.setAttribute('aria-expanded', 'false');
    if (refocus) button.focus();
  };
  popup.hidden = true;
  button.setAttribute('aria-haspopup', 'true');
  button.setAttribute('aria-expanded', 'false');
  button.addEventListener('click', () => (isOpen() ? close(false) : open()));
  button.addEventListener('keydown', (event) => {
    if (event.key === 'ArrowDown' && !isOpen()) {
      event.preventDefault();
      open();
    }
  });
  // Escape is taken before the page's other handlers.
  document.addEventListener(
    'keydown',
    (event) => {
      if (event.key === 'Escape' && isOpen()) {
        event.preventDefault();
        event.stopImmediatePropagation();
        close(true);
      }
    },
    true,
  );
  const outside = (event) => {
    if (isOpen() && !popup.contains(event.target) && !button.contains(event.target)) close(false);
  };
  document.addEventListener('pointerdown', outside, true);
  document.addEventListener('focusin', outside, true);
  popup.addEventListener('pointerdown', () => {
    pointerChoice = true;
  });
  popup.addEventListener('change', (event) => {
    setLanguagePreference(event.target.value);
    if (pointerChoice) close(true);
    pointerChoice = false;
  });
  popup.addEventListener('keydown', () => {
    pointerChoice = false;
  });
  globalThis.addEventListener('tavrel:language-changed', mark);
  mark();
}
