// A share's recipient address as the server gave it, taken only when it is
// a plain secure web address: no blanks, control characters or backslashes,
// a host, and no user, password, query or fragment. Nothing is ever built
// from other fields, and nothing is added to it.
export function publicShareURL(value) {
  if (typeof value !== 'string' || value === '' || value !== value.trim()) return null;
  if (/[\u0000-\u0020\u007f\\]/.test(value)) return null;
  let url;
  try {
    url = new URL(value);
  } catch {
    return null;
  }
  if (url.protocol !== 'https:' || url.hostname === '') return null;
  if (url.username !== '' || url.password !== '' || url.search !== '' || url.hash !== '') return null;
  if (value.includes('?') || value.includes('#') || value.includes('@')) return null;
  return url.href;
}
