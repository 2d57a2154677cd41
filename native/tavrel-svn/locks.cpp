// locks.cpp: locks: lock and unlock.
#include "native/tavrel-svn/errors.hpp"
#include "native/tavrel-svn/verbs.hpp"

namespace tavrel::svnhelper {
namespace {

// The feature words of this family; works is true only once the capability
// really works in this build.
constexpr FeatureWord kFeatures[] = {
    {"unlock_token_receipt_v1", false},    // unlock with --token-stdin
};

}  // namespace

std::span<const FeatureWord> LocksFeatures() { return kFeatures; }

// Not built yet: every verb refuses and no feature word is announced.
svn_error_t* RunLock(Invocation& inv) { return VerbNotAvailable(inv.verb()); }

svn_error_t* RunUnlock(Invocation& inv) { return VerbNotAvailable(inv.verb()); }

}  // namespace tavrel::svnhelper
