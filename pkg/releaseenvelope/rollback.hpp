// rollback.hpp: the anti-rollback rule over a release envelope.
//
// An installation remembers the highest sequence and security epoch it has
// installed and the release that carried that sequence (the update state
// keeps them); an envelope that would lower either number, or that names
// another release under the remembered sequence, is refused.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/base/error.hpp"
#include "pkg/releaseenvelope/envelope.hpp"

namespace tavrel::releaseenvelope {

// What an installation has installed so far (all zero and empty at first).
struct HighWater {
  uint64_t HighestSequence = 0;
  uint64_t SecurityEpoch = 0;
  std::string ReleaseID;  // of the envelope that raised HighestSequence
};

// Refusals, in the order tested (all comparisons unsigned): "security epoch
// rollback: %d < %d", "release sequence rollback: %d < %d" (the envelope's
// value, then the installed one), "release sequence fork: %s and %s use
// sequence %d" (the installed release, the envelope's, the sequence).
[[nodiscard]] base::Status CheckHighWater(const HighWater& installed, const Envelope& envelope);

}  // namespace tavrel::releaseenvelope
