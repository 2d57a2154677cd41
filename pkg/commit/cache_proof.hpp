// cache_proof.hpp: the canonical bytes of a commit cache, for proving that a staging queue did not change.
//
// The cache is written from an unordered map: two saves of the same queue
// may list the entries in another order and differ in white space. The proof
// form sorts the entries and removes insignificant white space, so equal
// queues give equal bytes; a rebuild hashes it to tell that the queue it
// planned over is the queue it runs over.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.hpp"

namespace tavrel::commit {

// The proof form of a commit cache text: "null" stays "null"; a queue (an
// array of entries) becomes the compact array of its compacted entries in
// ascending byte order; the receipt form (an object of schema
// "tavrel.commit-cache/v2") becomes a compact object with its members in
// ascending name order, its entries in proof form and every other member
// compacted as it is. Inside strings <, >, &, U+2028 and U+2029 are written
// as \u escapes. Errors: "commit cache is not an object or queue", "invalid
// commit cache field", "duplicate commit cache field", "trailing commit
// cache data", "unsupported commit cache schema", and the JSON decoding
// errors of a value.
[[nodiscard]] base::Result<std::string> RecoveryCacheProof(std::string_view text);

// The proof form of a queue text (a JSON array). Errors: the JSON decoding
// errors, "json: value is not an array".
[[nodiscard]] base::Result<std::string> recoveryQueueProof(std::string_view text);

// What a proof hashes: the proof form, or the raw bytes when the text cannot
// be brought into it.
std::string RecoveryCacheProofBytes(std::string_view text);

}  // namespace tavrel::commit
