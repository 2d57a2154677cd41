// remote_reads.cpp: remote reads: list, fetch-file, list-tree, fetch-tree.
#include "native/tavrel-svn/errors.hpp"
#include "native/tavrel-svn/verbs.hpp"

namespace tavrel::svnhelper {
namespace {

// The feature words of this family; works is true only once the capability
// really works in this build.
constexpr FeatureWord kFeatures[] = {
    {"history_list_v1", false},        // list
    {"history_raw_file_v1", false},    // fetch-file
    {"history_tree_v1", false},        // list-tree and fetch-tree
};

}  // namespace

std::span<const FeatureWord> RemoteReadsFeatures() { return kFeatures; }

// Not built yet: every verb refuses and no feature word is announced.
svn_error_t* RunList(Invocation& inv) { return VerbNotAvailable(inv.verb()); }

svn_error_t* RunFetchFile(Invocation& inv) { return VerbNotAvailable(inv.verb()); }

svn_error_t* RunListTree(Invocation& inv) { return VerbNotAvailable(inv.verb()); }

svn_error_t* RunFetchTree(Invocation& inv) { return VerbNotAvailable(inv.verb()); }

}  // namespace tavrel::svnhelper
