// The bodies the prompt builds from a question's arguments when its
// presentation key begins "details.": the texts come from the catalogue, the
// arguments' values are inserted as text.
import { t } from './i18n.js';

function intentBody(args) {
  let paths = [];
  try {
    const parsed = JSON.parse(String(args.paths ?? '[]'));
    if (Array.isArray(parsed)) paths = parsed;
  } catch {
    paths = [];
  }
  const lines = paths.map((p) =>
    t(p?.Operation === 'add' ? 'details.intent.add' : 'details.intent.delete', { path: String(p?.Path ?? ''), size: String(p?.Size ?? '') }),
  );
  return [String(args.name ?? ''), '', t('details.intent.warning'), '', ...lines, '', t('details.intent.next')].join('\n');
}

function serverBody(args) {
  return t('details.server.body', {
    ...args,
    address: args.address || t('details.unknown'),
    client: args.client || t('details.unknown'),
    role: t(args.role === 'ro' ? 'details.readOnly' : 'details.full'),
    creation: t(args.creation === 'true' ? 'details.allowed' : 'details.denied'),
  });
}

function updateBody(asks, args) {
  if (args.missing === 'true') return t('details.update.missing');
  let body = t('details.update.versions', args);
  if (args.release) body += `\n${t('details.update.release', args)}`;
  body += args.changes ? `\n\n${t('details.update.changes')}\n${args.changes}` : `\n\n${t('details.update.noChanges')}`;
  if (args.restart === 'true') body += `\n\n${t('details.update.restart')}`;
  if (asks) body += `\n\n${t('details.update.question')}`;
  return body;
}

const prefix = 'details.';

// The body of a key beginning with the prefix, or null for any other key.
export function detailsBody(key, args = {}) {
  if (!key.startsWith(prefix)) return null;
  const name = key.slice(prefix.length);
  if (name === 'intent') return intentBody(args);
  if (['commitRecovery', 'conflictRecovery', 'canonicalRecovery'].includes(name)) return t(`${key}.warning`, args);
  if (name === 'server') return serverBody(args);
  if (name === 'update' || name === 'updateApply') return updateBody(name === 'updateApply', args);
  return '';
}
