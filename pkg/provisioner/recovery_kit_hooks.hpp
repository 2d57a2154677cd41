// recovery_kit_hooks.hpp: the deletion's recovery kits over the kit package.
//
// The provisioner only sees recoveryKitView; the kit itself (key pair, pin,
// manifest) travels in its Kit member as a recoverykit::Kit, so a draft
// loaded from disk and one just made are finalised and stored the same way.
#pragma once

#include "pkg/provisioner/provisioner.hpp"

namespace tavrel::provisioner {

// Every member set: drafts without a realm, Finalize, owner-only Store and
// the registry's write-once receipts.
detail::recoveryKitHooks NewRecoveryKitHooks();

}  // namespace tavrel::provisioner
