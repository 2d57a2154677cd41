// Scripted Snapshots: the bridge's fixtures, made by the real projection,
// loaded and changed where a test needs another state.
import { readFileSync } from 'node:fs';
import path from 'node:path';

export function fixture(name) {
  const dir = process.env.TAVREL_GUI_FIXTURES;
  if (!dir) throw new Error('TAVREL_GUI_FIXTURES names no fixture folder (CMake target tavrel_gui_fixtures_json)');
  return JSON.parse(readFileSync(path.join(dir, name), 'utf8'));
}

export function withRevision(snapshot, revision) {
  return { ...structuredClone(snapshot), revision };
}

// The first folder of the connected fixture as a template for more rows.
export function folderTemplate() {
  const base = fixture('snapshot-connected.json');
  return { base, repo: base.repositories[0], server: base.servers[0] };
}

export function withFolders(snapshot, folders) {
  const s = structuredClone(snapshot);
  s.repositories = folders;
  return s;
}
