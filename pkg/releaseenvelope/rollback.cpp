// rollback.cpp: sequence, security epoch and fork checks of an envelope.
#include "pkg/releaseenvelope/rollback.hpp"

#include "pkg/base/format.hpp"

namespace tavrel::releaseenvelope {

// Compares an envelope with what the installation remembers and returns the first refusal it
// meets, without changing either argument. Equal numbers pass, so the recorded release can be
// checked again under its own sequence.
base::Status CheckHighWater(const HighWater& installed, const Envelope& envelope) {
  if (envelope.SecurityEpoch < installed.SecurityEpoch) {
    return base::Fail(
        base::Sprintf("security epoch rollback: %d < %d", envelope.SecurityEpoch, installed.SecurityEpoch));
  }
  if (envelope.Sequence < installed.HighestSequence) {
    return base::Fail(
        base::Sprintf("release sequence rollback: %d < %d", envelope.Sequence, installed.HighestSequence));
  }
  // An empty ReleaseID means no release is recorded, so sequence 0 against a fresh HighWater
  // passes.
  if (envelope.Sequence == installed.HighestSequence && !installed.ReleaseID.empty() &&
      envelope.ReleaseID != installed.ReleaseID) {
    return base::Fail(base::Sprintf("release sequence fork: %s and %s use sequence %d", installed.ReleaseID,
                                    envelope.ReleaseID, envelope.Sequence));
  }
  return base::Ok();
}

}  // namespace tavrel::releaseenvelope
