// remote_mutations.cpp: remote file delete and remote tree move.
#include "native/tavrel-svn/errors.hpp"
#include "native/tavrel-svn/verbs.hpp"

namespace tavrel::svnhelper {
namespace {

// The feature words of this family; works is true only once the capability
// really works in this build.
constexpr FeatureWord kFeatures[] = {
    {"remote_tree_move_bound_v1", false},      // remote-tree-move
    {"remote_file_delete_bound_v1", false},    // remote-file-delete
};

}  // namespace

std::span<const FeatureWord> RemoteMutationsFeatures() { return kFeatures; }

// Not built yet: every verb refuses and no feature word is announced.
svn_error_t* RunRemoteTreeMove(Invocation& inv) { return VerbNotAvailable(inv.verb()); }

svn_error_t* RunRemoteFileDelete(Invocation& inv) { return VerbNotAvailable(inv.verb()); }

}  // namespace tavrel::svnhelper
