// Catalogue lookup and the language preference. The static markup is Polish;
// the catalogue of the resolved language replaces it at load and after every
// change of the preference, here or in another window of the program.
import { escapeHTML } from './escape.js';
import pl from '../locales/pl.js';
import en from '../locales/en.js';
import fr from '../locales/fr.js';
import de from '../locales/de.js';
import es from '../locales/es.js';

export const languages = Object.freeze([
  { code: 'pl', label: 'Polski', catalogue: pl },
  { code: 'en', label: 'English', catalogue: en },
  { code: 'fr', label: 'Français', catalogue: fr },
  { code: 'de', label: 'Deutsch', catalogue: de },
  { code: 'es', label: 'Español', catalogue: es },
]);

const catalogues = Object.freeze(Object.fromEntries(languages.map((l) => [l.code, l.catalogue])));
const storageKey = 'tavrel.language-preference';
const channelName = 'tavrel-language';
const own = (object, key) => object !== null && typeof object === 'object' && Object.hasOwn(object, key);
const placeholder = /\{([A-Za-z][A-Za-z0-9_]*)\}/g;

const pluralRules = new Map();
function pluralCategory(locale, count) {
  let rules = pluralRules.get(locale);
  if (!rules) {
    rules = new Intl.PluralRules(locale, { type: 'cardinal' });
    pluralRules.set(locale, rules);
  }
  return rules.select(count);
}

export function translate(set, language, key, args) {
  let entry;
  let entryLocale = language;
  if (own(set[language], key)) {
    entry = set[language][key];
  } else if (own(set.en, key)) {
    entry = set.en[key];
    entryLocale = 'en';
  }
  if (entry !== null && typeof entry === 'object') {
    const count = args && own(args, 'count') ? Number(args.count) : NaN;
    const category = Number.isNaN(count) ? 'other' : pluralCategory(entryLocale, count);
    entry = own(entry, category) ? entry[category] : entry.other;
  }
  if (typeof entry !== 'string') return `[${key}]`;
  return entry.replace(placeholder, (whole, name) => (args && own(args, name) ? String(args[name]) : whole));
}

let preference = 'system';
let locale = 'en';
let initialized = false;
let channel = null;

export const t = (key, args) => translate(catalogues, locale, key, args);
export const tn = (key, count, args) => t(key, { ...(args || {}), count });
export const getLocale = () => locale;
export const getLanguagePreference = () => preference;

export function normalizePreference(value) {
  return languages.some((l) => l.code === value) ? value : 'system';
}

export function systemLanguages() {
  const given = globalThis.__tavrelSystemLanguages;
  if (Array.isArray(given) && given.length > 0) return given;
  const nav = globalThis.navigator;
  if (nav && Array.isArray(nav.languages) && nav.languages.length > 0) return nav.languages;
  return nav && nav.language ? [nav.language] : [];
}

export function resolveLocale(pref, system) {
  if (languages.some((l) => l.code === pref)) return pref;
  const first = String((system && system[0]) || '').replaceAll('_', '-').toLowerCase();
  const hit = languages.find((l) => first === l.code || first.startsWith(`${l.code}-`));
  return hit ? hit.code : 'en';
}

export function labelHTML(key) {
  return `<span data-i18n="${escapeHTML(key)}">${escapeHTML(t(key))}</span>`;
}

// Formatters cost more to make than to use: one per locale and options.
const formatters = new Map();
function formatter(kind, options) {
  const key = `${kind}\u0000${locale}\u0000${JSON.stringify(options ?? {})}`;
  let made = formatters.get(key);
  if (!made) {
    made = kind === 'number' ? new Intl.NumberFormat(locale, options) : new Intl.DateTimeFormat(locale, options);
    formatters.set(key, made);
  }
  return made;
}
export const formatNumber = (value, options) => formatter('number', options).format(value);
export const formatDate = (value, options) => formatter('date', options).format(value);

const translatedAttributes = ['title', 'aria-label', 'placeholder', 'alt', 'data-hint'];

export function applyTranslations(root = document) {
  for (const el of root.querySelectorAll('[data-i18n]')) el.textContent = t(el.getAttribute('data-i18n'));
  for (const attribute of translatedAttributes) {
    for (const el of root.querySelectorAll(`[data-i18n-${attribute}]`)) {
      el.setAttribute(attribute, t(el.getAttribute(`data-i18n-${attribute}`)));
    }
  }
}

function readStored() {
  try {
    return normalizePreference(globalThis.localStorage.getItem(storageKey));
  } catch {
    return 'system';
  }
}

function apply(value) {
  preference = normalizePreference(value);
  locale = resolveLocale(preference, systemLanguages());
  const root = document.documentElement;
  root.lang = locale;
  root.dataset.languagePreference = preference;
  applyTranslations(document);
  const selector = document.getElementById('language-preference');
  if (selector) selector.value = preference;
  globalThis.dispatchEvent(new CustomEvent('tavrel:language-changed', { detail: { preference, locale } }));
}

export function setLanguagePreference(value) {
  const next = normalizePreference(value);
  try {
    if (next === 'system') globalThis.localStorage.removeItem(storageKey);
    else globalThis.localStorage.setItem(storageKey, next);
  } catch {
    // Storage denied: this window and its open peers still follow.
  }
  apply(next);
  try {
    channel?.postMessage(next);
  } catch {
    // A closed channel only loses the other windows' update.
  }
}

function fillSelector() {
  const selector = document.getElementById('language-preference');
  if (!selector) return;
  const options = [['system', t('language.system')], ...languages.map((l) => [l.code, l.label])];
  selector.replaceChildren(
    ...options.map(([value, label]) => {
      const option = document.createElement('option');
      option.value = value;
      option.textContent = label;
      return option;
    }),
  );
  selector.addEventListener('change', () => setLanguagePreference(selector.value));
}

export function initializeLanguage() {
  if (initialized) return;
  initialized = true;
  fillSelector();
  apply(readStored());
  const onSystem = () => {
    if (preference === 'system') apply('system');
  };
  globalThis.addEventListener('tavrel:system-languages', onSystem);
  globalThis.addEventListener('languagechange', onSystem);
  globalThis.addEventListener('storage', (event) => {
    if (event.key === storageKey || event.key === null) apply(readStored());
  });
  if (typeof BroadcastChannel === 'function') {
    channel = new BroadcastChannel(channelName);
    channel.addEventListener('message', (event) => {
      let stored = null;
      try {
        stored = globalThis.localStorage.getItem(storageKey);
      } catch {
        stored = null;
      }
      apply(stored !== null ? stored : event.data);
    });
  }
}
