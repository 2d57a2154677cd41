// The long-wait overlay: it covers the window while the daemon does what
// cannot be shortened (creating a repository, its first publication, a
// first checkout), fed by "tavrel:progress" events, and can be parked into
// a strip for the rest of the operation.
import { t } from './i18n.js';
import { formatBytes } from './format.js';
import { esc, writeRegion } from './card-text.js';
import { parseTime } from './format.js';

export const backgroundOfferMs = 10000;

const normalPath = (p) => String(p ?? '').replace(/\\/g, '/').replace(/\/+$/, '').toLowerCase();
const clamp = (x) => Math.min(1, Math.max(0, x));

function stageText(item, suffix, own) {
  const key = typeof item.presentation_key === 'string' ? item.presentation_key : '';
  if (key !== '') {
    const name = `${key}.${suffix}`;
    const text = t(name, item.presentation_args ?? {});
    if (text !== `[${name}]`) return text;
  }
  return String(item[own] ?? '');
}

function publication(done, total, sent, size) {
  const line = t('progress.published', {
    done: String(done), total: String(total), sent: formatBytes(sent), size: formatBytes(size),
  });
  const share = Number(size) > 0 ? clamp(Number(sent) / Number(size)) : clamp(Number(done) / Number(total));
  return { line, share };
}

export function progressMeasure(item, snapshot) {
  const key = String(item.presentation_key ?? '');
  // Stage names in double quotes: they are no catalogue keys.
  if (key === "progress.anchor" || key.startsWith("progress.anchorFolder.")) return null;
  const m = item.measure;
  if (m && Number(m.files_total) > 0) return publication(m.files_done ?? 0, m.files_total, m.bytes_sent ?? 0, m.bytes_total ?? 0);
  const path = normalPath(item.presentation_args?.path);
  if (path === '') return null;
  const repo = (snapshot?.repositories ?? []).find((r) => normalPath(r.local_path) === path);
  if (!repo) return null;
  if (Number(repo.publish_files_total) > 0) {
    return publication(repo.publish_files_done ?? 0, repo.publish_files_total, repo.publish_bytes_sent ?? 0, repo.publish_bytes_total ?? 0);
  }
  if (Number(repo.pending_files) > 0) {
    return { line: t('progress.queue', { files: String(repo.pending_files), size: formatBytes(repo.pending_bytes) }), share: null };
  }
  return null;
}

const elapsedText = (ms) => {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  return t('progress.elapsed', { minutes: String(Math.floor(seconds / 60)), seconds: String(seconds % 60).padStart(2, '0') });
};

// dock: the notification dock (the strip's place); snapshot(): the last one.
export function createLongWait({ dock, snapshot, now = () => Date.now() }) {
  const state = { items: [], parked: false, startedAt: null, ticker: null, overlay: null, strip: null };

  function remove() {
    state.overlay?.remove();
    state.strip?.remove();
    state.overlay = null;
    state.strip = null;
  }

  function render() {
    if (state.items.length === 0) {
      remove();
      state.parked = false;
      state.startedAt = null;
      clearInterval(state.ticker);
      state.ticker = null;
      return;
    }
    if (state.ticker === null) state.ticker = setInterval(render, 1000);
    const item = state.items[state.items.length - 1];
    const title = stageText(item, 'title', 'title');
    const text = stageText(item, 'text', 'text');
    const measure = progressMeasure(item, snapshot());
    const hasShare = measure && typeof measure.share === 'number';
    const percent = hasShare ? `${Math.floor(measure.share * 100)}%` : '';
    const elapsedMs = now() - state.startedAt;
    const elapsed = elapsedText(elapsedMs);
    if (state.parked) {
      state.overlay?.remove();
      state.overlay = null;
      if (!state.strip) {
        state.strip = document.createElement('button');
        state.strip.type = 'button';
        state.strip.className = 'progress-strip';
        state.strip.addEventListener('click', () => {
          state.parked = false;
          render();
        });
        (dock ?? document.body).prepend(state.strip);
      }
      const line = [title, percent, measure?.line || text, elapsed].filter(Boolean).join(' · ');
      writeRegion(state.strip, `<span>${esc(line)}</span> <strong>${esc(t('progress.show'))}</strong>`);
      return;
    }
    state.strip?.remove();
    state.strip = null;
    if (!state.overlay) {
      state.overlay = document.createElement('div');
      state.overlay.className = 'progress-overlay';
      state.overlay.innerHTML = '<section class="progress-dialog" role="alertdialog" aria-modal="true" aria-live="polite"></section>';
      state.overlay.addEventListener('click', (event) => {
        if (event.target.closest('[data-park]')) {
          state.parked = true;
          render();
        }
      });
      document.body.append(state.overlay);
    }
    const width = hasShare ? (measure.share * 100).toFixed(1) : '0';
    const offer = elapsedMs >= backgroundOfferMs;
    const dialog = state.overlay.firstElementChild;
    dialog.setAttribute('aria-label', title);
    writeRegion(
      dialog,
      `<span class="spinner" aria-hidden="true"></span><h2>${esc(title)}</h2><p>${esc(text)}</p>${measure ? `<p class="progress-measure">${esc(measure.line)}${percent ? ` · ${esc(percent)}` : ''}</p>` : ''}<div class="progress-bar"${hasShare ? '' : ' hidden'}><span data-width="${width}"></span></div><p class="progress-elapsed">${esc(elapsed)}</p>${offer ? `<button type="button" data-park>${esc(t('progress.background'))}</button>` : ''}`,
    );
    // The policy allows no inline style in markup: the width is set through
    // the object model.
    const bar = dialog.querySelector('.progress-bar span');
    if (bar) bar.style.width = `${width}%`;
  }

  function receive(payload) {
    const items = payload && typeof payload === 'object' && Array.isArray(payload.items) ? payload.items.filter((i) => i && typeof i === 'object') : [];
    if (items.length > 0 && state.startedAt === null) {
      state.startedAt = parseTime(items[0].started_at) ?? now();
    }
    state.items = items;
    render();
  }

  return { receive, render, state };
}
