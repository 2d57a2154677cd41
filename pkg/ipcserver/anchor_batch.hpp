// anchor_batch.hpp: the refusals of the Explorer folder actions (download
// or release every file below a folder of an anchor), shared by the
// contract's handlers and the anchors that carry the actions out, and the
// mapping of a folder action's failure onto its catalogue entry.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.hpp"

namespace tavrel::ipcserver {

// "folder selection changed; preview and confirm again".
const base::Error& ErrAnchorSelectionChanged();
// "folder publication requires verified recovery".
const base::Error& ErrAnchorRecoveryRequired();
// "repository path is absent from the local folder".
const base::Error& ErrAnchorPathMissing();

struct AnchorBatchCode {
  std::string code;
  std::string key;
  std::string hint;
};

// The catalogue entry of a folder action's failure, for the action
// ("download" or "release").
AnchorBatchCode AnchorBatchFailure(const base::Error& err, std::string_view action);

}  // namespace tavrel::ipcserver
