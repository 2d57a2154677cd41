// wc_verbs.cpp: status, info, properties and plain working-copy verbs.
#include "native/tavrel-svn/errors.hpp"
#include "native/tavrel-svn/verbs.hpp"

namespace tavrel::svnhelper {
namespace {

// The feature words of this family; works is true only once the capability
// really works in this build.
constexpr FeatureWord kFeatures[] = {
    {"info_inspect_remote_v1", false},     // info with --inspect-wc or --url
    {"status_remote_locks_v1", false},     // status with --show-updates, local_lock and repos_lock
    {"status_conflicted_v1", false},       // conflicted in status entries
    {"conversion_inventory_v1", false},    // status with --conversion-inventory
};

}  // namespace

std::span<const FeatureWord> WcVerbsFeatures() { return kFeatures; }

// Not built yet: every verb refuses and no feature word is announced.
svn_error_t* RunStatus(Invocation& inv) { return VerbNotAvailable(inv.verb()); }

svn_error_t* RunInfo(Invocation& inv) { return VerbNotAvailable(inv.verb()); }

svn_error_t* RunAdd(Invocation& inv) { return VerbNotAvailable(inv.verb()); }

svn_error_t* RunDelete(Invocation& inv) { return VerbNotAvailable(inv.verb()); }

svn_error_t* RunPropget(Invocation& inv) { return VerbNotAvailable(inv.verb()); }

svn_error_t* RunPropset(Invocation& inv) { return VerbNotAvailable(inv.verb()); }

svn_error_t* RunPropdel(Invocation& inv) { return VerbNotAvailable(inv.verb()); }

svn_error_t* RunCleanup(Invocation& inv) { return VerbNotAvailable(inv.verb()); }

svn_error_t* RunRevert(Invocation& inv) { return VerbNotAvailable(inv.verb()); }

svn_error_t* RunResolve(Invocation& inv) { return VerbNotAvailable(inv.verb()); }

}  // namespace tavrel::svnhelper
