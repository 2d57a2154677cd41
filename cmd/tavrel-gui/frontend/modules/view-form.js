// The folder list view preferences form: the two age thresholds, shown from
// the stored record and saved back with the manual marks kept.
import { readViewPreferences, saveViewPreferences } from './repo-view.js';

const wholeDays = (text) => {
  const trimmed = String(text).trim();
  if (!/^\d+$/.test(trimmed)) return null;
  const n = Number(trimmed);
  return n <= 36500 ? n : null;
};

// block: the collapsible <details>; its summary is refocused after a save.
// toast({level, title, message}) and t(key) are the page's; saved() runs
// after a stored change (re-render and refit).
export function bindViewForm({ block, toast, t, saved = () => {} }) {
  const form = block.querySelector('form');
  const inactive = form.elements.namedItem('inactive');
  const archive = form.elements.namedItem('archive');
  const fill = (prefs) => {
    inactive.value = String(prefs.inactive);
    archive.value = String(prefs.archive);
  };
  fill(readViewPreferences());
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    const a = wholeDays(inactive.value);
    const b = wholeDays(archive.value);
    if (a === null || b === null) {
      toast({ level: 'critical', title: t('view.daysTitle'), message: t('view.daysInvalid') });
      return;
    }
    const current = readViewPreferences();
    try {
      saveViewPreferences({ ...current, inactive: a, archive: b });
    } catch (error) {
      console.warn('Tavrel view preferences not saved', error);
      toast({ level: 'critical', title: t('view.saveFailed') });
      return;
    }
    block.open = false;
    block.querySelector('summary')?.focus();
    toast({ level: 'normal', title: t('view.saved'), message: t('view.applied') });
    saved();
  });
  // Stored here, in another window or by the folder window.
  return { refill: () => fill(readViewPreferences()) };
}
