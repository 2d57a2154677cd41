// The folder search: every word of the query must occur in the folder's or
// its server's names, path or address, compared without accents and case.
export function normalizeSearch(text) {
  return String(text ?? '')
    .normalize('NFD')
    .replace(/\p{M}+/gu, '')
    .toLowerCase()
    .replaceAll('ł', 'l')
    .trim();
}

export function searchWords(query) {
  const normalized = normalizeSearch(query);
  return normalized === '' ? [] : normalized.split(/\s+/u);
}

export function searchText(repo, server) {
  return normalizeSearch(
    [repo.display_name, repo.own_name, repo.local_path, server?.display_name, server?.realm_alias, server?.address, server?.id]
      .filter((v) => v !== undefined && v !== null)
      .join(' '),
  );
}

export function matches(words, repo, server) {
  if (words.length === 0) return true;
  const text = searchText(repo, server);
  return words.every((word) => text.includes(word));
}
