// conversation_util.hpp: what the package's SSH conversations share (not for
// other packages).
#pragma once

#include "pkg/base/error.hpp"

namespace tavrel::deploy::detail {

// The error a conversation step failed with, without the conversation's own
// step prefix: the callers word each step themselves.
inline base::Error StepCause(const base::Error& err) { return err.Causes().empty() ? err : err.Causes().front(); }

}  // namespace tavrel::deploy::detail
