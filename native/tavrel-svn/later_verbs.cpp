// later_verbs.cpp: sparse exclusion and resume, local tree move metadata and local file delete metadata.
#include "native/tavrel-svn/errors.hpp"
#include "native/tavrel-svn/verbs.hpp"

namespace tavrel::svnhelper {
namespace {

// The feature words of this family; works is true only once the capability
// really works in this build.
constexpr FeatureWord kFeatures[] = {
    {"sparse_exclude_retained_v1", false},             // exclude-retained
    {"sparse_inspect_excluded_v1", false},             // inspect-excluded
    {"sparse_inspect_excluded_idle_v1", false},        // the idle flag of inspect-excluded
    {"local_tree_metadata_bound_v1", false},           // local-tree
    {"local_file_delete_metadata_bound_v1", false},    // local-file-delete
    {"local_file_delete_preflight_v1", false},         // the preflight phase of local-file-delete
};

}  // namespace

std::span<const FeatureWord> LaterVerbsFeatures() { return kFeatures; }

// These verbs come in a later build; until then each refuses.
svn_error_t* RunExcludeRetained(Invocation& inv) { return VerbNotAvailable(inv.verb()); }

svn_error_t* RunExcludeBound(Invocation& inv) { return VerbNotAvailable(inv.verb()); }

svn_error_t* RunResumeBound(Invocation& inv) { return VerbNotAvailable(inv.verb()); }

svn_error_t* RunInspectExcluded(Invocation& inv) { return VerbNotAvailable(inv.verb()); }

svn_error_t* RunLocalTree(Invocation& inv) { return VerbNotAvailable(inv.verb()); }

svn_error_t* RunLocalFileDelete(Invocation& inv) { return VerbNotAvailable(inv.verb()); }

}  // namespace tavrel::svnhelper
