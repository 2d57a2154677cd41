// The page calls its host methods by the FNV-1a hash of their names.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { methodIds } from '../modules/bindings.js';

function fnv1a32(text) {
  let hash = 0x811c9dc5;
  for (const byte of new TextEncoder().encode(text)) {
    hash ^= byte;
    hash = Math.imul(hash, 0x01000193) >>> 0;
  }
  return hash >>> 0;
}

test('each method identifier is the hash of "main." and its service and method names', () => {
  for (const [name, id] of Object.entries(methodIds)) assert.equal(id, fnv1a32(`main.${name}`), name);
  // The published identifier of a method the page does not call yet checks the hash itself.
  assert.equal(fnv1a32('main.GUIService.Trigger'), 2848325702);
});
