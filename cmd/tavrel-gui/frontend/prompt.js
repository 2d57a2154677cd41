// The prompt window's page: one question at a time (a text, a choice, a
// confirmation or a note), answered through the prompt bridge. After an
// accepted answer the page never hides itself: it looks for the question
// that follows, and the host hides the window when none comes.
import { on, windowOp } from './runtime.js';
import { PromptBridge } from './modules/bindings.js';
import { applyTranslations, initializeLanguage, t } from './modules/i18n.js';
import { initializeTheme } from './modules/theme-preference.js';
import { detailsBody } from './modules/prompt-details.js';

const $ = (id) => document.getElementById(id);
// The select keys whose option labels come from the catalogue, and those
// with an eyebrow line of their own.
const optionKeys = ['visibility', 'updateChannel', 'replacePredecessor', 'detachFolder', 'createArchive'].map((n) => `select.${n}`);
const eyebrowKeys = Object.fromEntries(
  [['createArchive', 'eyebrow'], ['updateChannel', 'label'], ['replacePredecessor', 'eyebrow'], ['detachFolder', 'eyebrow']].map(
    ([n, part]) => [`select.${n}`, `select.${n}.${part}`],
  ),
);
const modeEyebrows = { text: 'prompt.input', select: 'prompt.select', info: 'prompt.info' };
const lookPausesMs = [0, 25, 75, 150, 300];

const page = { shown: null, lastEvent: null, sending: false };

const keyed = (s, part) => t(`${s.presentation_key}.${part}`, s.presentation_args ?? {});

function texts(s) {
  const k = s.presentation_key;
  const mode = s.mode;
  const out = {
    title: s.title || 'Tavrel',
    text: s.text ?? '',
    label: s.label || (mode === 'select' ? t('field.server') : t('field.value')),
    placeholder: s.placeholder ?? '',
    confirm: s.confirm_text || t(mode === 'info' ? 'action.understood' : 'action.continue'),
    cancel: s.cancel_text || t('action.cancel'),
  };
  if (!k) return out;
  out.title = keyed(s, 'title');
  const details = detailsBody(k, s.presentation_args ?? {});
  out.text = details !== null ? details : keyed(s, 'text');
  if (mode === 'text' || mode === 'select') out.label = keyed(s, 'label');
  if (s.placeholder) out.placeholder = keyed(s, 'placeholder');
  out.confirm = keyed(s, 'confirm');
  out.cancel = keyed(s, 'cancel');
  return out;
}

function optionLabel(s, o) {
  if (optionKeys.includes(s.presentation_key)) return t(`${s.presentation_key}.${o.value}`);
  return o.detail && o.detail !== o.label ? `${o.label} — ${o.detail}` : o.label;
}

function eyebrow(s, refusal) {
  const el = $('eyebrow');
  if (refusal !== undefined) {
    el.textContent = t('prompt.submitFailed', { reason: refusal || 'dialog_rejected' });
    el.classList.add('refused');
    return;
  }
  el.classList.remove('refused');
  el.textContent = t(eyebrowKeys[s.presentation_key] ?? modeEyebrows[s.mode] ?? 'prompt.confirm');
}

function field(s) {
  const area = s.multiline && !s.secret;
  $('text-area').hidden = !(s.mode === 'text' && area);
  $('text-line').hidden = !(s.mode === 'text' && !area);
  const input = area ? $('text-area') : $('text-line');
  if (s.mode === 'text') {
    input.value = s.default ?? '';
    if (!area) input.type = s.secret ? 'password' : 'text';
    if (Number(s.max_length) > 0) input.maxLength = Number(s.max_length);
    else input.removeAttribute('maxlength');
  }
  return input;
}

function choices(s) {
  const options = Array.isArray(s.options) ? s.options : [];
  const radio = s.mode === 'select' && s.radio === true;
  $('select-list').hidden = !(s.mode === 'select' && !radio);
  $('radio-group').hidden = !radio;
  if (s.mode !== 'select') return;
  if (radio) {
    const selected = options.some((o) => o.value === s.default) ? s.default : options[0]?.value;
    $('radio-options').replaceChildren(
      ...options.map((o) => {
        const label = document.createElement('label');
        const input = document.createElement('input');
        input.type = 'radio';
        input.name = 'prompt-choice';
        input.value = o.value;
        input.checked = o.value === selected;
        const text = document.createElement('span');
        text.textContent = optionLabel(s, o);
        label.append(input, text);
        return label;
      }),
    );
    return;
  }
  const list = $('select-list');
  list.replaceChildren(
    ...options.map((o) => {
      const option = document.createElement('option');
      option.value = o.value;
      option.textContent = optionLabel(s, o);
      return option;
    }),
  );
  list.value = s.default ?? options[0]?.value ?? '';
}

function relabel(s) {
  const x = texts(s);
  $('title').textContent = x.title;
  document.title = `${x.title} — Tavrel`;
  $('body').textContent = x.text;
  $('field-label').textContent = s.mode === 'select' && s.radio ? s.label ?? '' : x.label;
  $('text-line').placeholder = x.placeholder;
  $('text-area').placeholder = x.placeholder;
  $('confirm').textContent = x.confirm;
  $('cancel').textContent = x.cancel;
  eyebrow(s);
}

function render(s) {
  if (!s || Number(s.revision) === 0) return;
  page.shown = s;
  document.body.dataset.mode = s.mode;
  $('cancel').hidden = s.mode === 'info';
  $('field-row').hidden = s.mode !== 'text' && !(s.mode === 'select' && !s.radio);
  const input = field(s);
  choices(s);
  relabel(s);
  setButtons(false);
  setTimeout(() => {
    if (s.mode === 'text') {
      input.focus();
      input.select?.();
    } else if (s.mode === 'select' && s.radio) {
      document.querySelector('input[name="prompt-choice"]:checked')?.focus();
    } else if (s.mode === 'select') {
      $('select-list').focus();
    } else {
      $('confirm').focus();
    }
  }, 80);
}

function setButtons(disabled) {
  for (const b of [$('confirm'), $('cancel'), $('close-button')]) b.disabled = disabled;
}

function currentValue(s) {
  if (s.mode === 'text') return (s.multiline && !s.secret ? $('text-area') : $('text-line')).value;
  if (s.mode === 'select' && s.radio) return document.querySelector('input[name="prompt-choice"]:checked')?.value ?? '';
  if (s.mode === 'select') return $('select-list').value;
  return '';
}

// Looks for the question after the answered one, as its event may have come
// before the answer's reply.
async function followingQuestion(answered) {
  for (const pause of lookPausesMs) {
    await new Promise((r) => setTimeout(r, pause));
    let next = page.lastEvent && Number(page.lastEvent.revision) > answered ? page.lastEvent : null;
    if (!next) next = await PromptBridge.Snapshot().catch(() => null);
    if (next && Number(next.revision) > answered) {
      // The host shows and focuses the window with each question.
      if (Number(page.shown?.revision) !== Number(next.revision)) render(next);
      return;
    }
  }
}

async function answer(confirmed) {
  const s = page.shown;
  if (!s || page.sending) return;
  page.sending = true;
  setButtons(true);
  const value = confirmed ? currentValue(s) : '';
  const choice = { revision: Number(s.revision), confirmed, ...(value !== '' ? { value } : {}) };
  try {
    const got = await PromptBridge.Resolve(choice);
    if (!got.accepted) {
      eyebrow(s, got.code);
      setButtons(false);
      return;
    }
    await followingQuestion(Number(s.revision));
  } catch (error) {
    eyebrow(s, String(error?.message ?? error));
    setButtons(false);
  } finally {
    page.sending = false;
    // A question that arrived while the answer was out is shown now.
    if (page.lastEvent && Number(page.lastEvent.revision) > Number(page.shown?.revision ?? 0)) render(page.lastEvent);
  }
}

function start() {
  initializeTheme();
  initializeLanguage();
  applyTranslations(document);
  $('prompt-form').addEventListener('submit', (event) => {
    event.preventDefault();
    answer(true);
  });
  $('cancel').addEventListener('click', () => answer(false));
  $('close-button').addEventListener('click', () => answer(false));
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') answer(false);
  });
  $('titlebar').addEventListener('dblclick', (event) => {
    if (event.target.closest('button')) return;
    windowOp('workArea')
      .then((area) => windowOp('size').then((size) => windowOp('setPosition', area.x + (area.width - size.width) / 2, area.y + (area.height - size.height) / 2)))
      .catch(() => {});
  });
  on('tavrel:prompt-snapshot', (s) => {
    page.lastEvent = s;
    if (!page.sending) render(s);
  });
  globalThis.addEventListener('tavrel:language-changed', () => {
    applyTranslations(document);
    if (page.shown) relabel(page.shown);
  });
  PromptBridge.Snapshot()
    .then((s) => render(s))
    .catch(() => {});
}

start();
