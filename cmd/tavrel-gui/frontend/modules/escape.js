// The one escaping function of the pages: every text that did not come from
// the page's own markup (server names, paths, messages, catalogue texts)
// passes it before it stands in markup, as element text or attribute value.

const entities = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

export function escapeHTML(value) {
  if (value === null || value === undefined) return '';
  return String(value).replace(/[&<>"']/g, (c) => entities[c]);
}
